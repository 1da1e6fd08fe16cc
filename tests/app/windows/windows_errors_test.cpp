// A tool window's failure is shown in that window, where the user acted, and in the main window's
// notice bar: for each window whose job can fail, a worker that dies leaves its text in both; for
// each window that saves a CSV, a file that cannot be written leaves its reason in both, and a
// later save that succeeds clears the window's line.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/motion_report.hpp"
#include "app/state/windows/motion_state.hpp"
#include "app/state/windows/state.hpp"
#include "app/support/dying_job.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/compare_win.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/stats_win.hpp"
#include "base/fsio.hpp"
#include "qrv-ui/windows.hpp"

namespace qrv::app::testing {
namespace {

using WindowErrorsTest = ViewerTest;

TEST_F(WindowErrorsTest, AFailedJobIsShownInItsOwnWindow) {
    const struct {
        std::string kind;
        std::function<void(ViewerApp&)> open_and_fail;
        std::function<std::optional<std::string>(ViewerApp&)> error;
        // The poll alone, for a window that a frame without a study would close first.
        std::function<void(ViewerApp&)> poll = nullptr;
    } cases[] = {
        {"Export", [](ViewerApp& a) { dying(a.model.jobs[export_win::kExportJob]); },
         [](ViewerApp& a) { return a.features.windows.export_.error; }},
        {"Archive",
         [](ViewerApp& a) {
             a.features.windows.pacs.emplace();
             dying(a.model.jobs[pacs_win::kArchiveJob]);
         },
         [](ViewerApp& a) { return a.features.windows.pacs ? a.features.windows.pacs->error : std::nullopt; }},
        {"Test data download", [](ViewerApp& a) { dying(a.model.jobs[testdata_win::kTestdataJob]); },
         [](ViewerApp& a) { return a.features.windows.testdata.error; }},
        {"DRR",
         [](ViewerApp& a) {
             a.features.drr_dialog.emplace();
             dying(a.model.jobs[drr_win::kDrrJob]);
         },
         [](ViewerApp& a) { return a.features.drr_dialog ? a.features.drr_dialog->error : std::nullopt; }},
        {"Structure motion",
         [](ViewerApp& a) {
             a.features.windows.motion.dialog.emplace();
             dying(a.model.jobs[motion_win::kMotionJob]);
         },
         [](ViewerApp& a) {
             return a.features.windows.motion.dialog ? a.features.windows.motion.dialog->error : std::nullopt;
         },
         [](ViewerApp& a) { motion_win::poll_motion_job(a); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        h.start();
        ViewerApp& a = h.app();
        c.open_and_fail(a);
        if (c.poll) {
            c.poll(a);
        } else {
            h.frame();
        }
        const std::string text = fmt::format("{} thread terminated unexpectedly", c.kind);
        EXPECT_EQ(c.error(a), text);
        EXPECT_EQ(a.model.status, text);
    }
}

TEST_F(WindowErrorsTest, AFailedCsvWriteIsShownInItsOwnWindow) {
    // A destination whose parent is a regular file: no user, root included, can write it.
    const fs::path plain = tmp / "plain";
    ASSERT_TRUE(fsio::write_atomic(plain, "not a folder"));
    const fs::path bad = plain / "out.csv", good = tmp / "out.csv";
    const struct {
        std::string kind;
        std::function<void(ViewerApp&)> open;
        std::string button;
        std::function<std::optional<std::string>(ViewerApp&)> error;
        std::string reason;
    } cases[] = {
        {"Structure motion results",
         [](ViewerApp& a) {
             motion::MotionReport r;
             r.title = "#1 A · GTV · ref 0%";
             r.phases = {"0%", "50%"};
             a.features.windows.motion.runs = {r};
             a.features.windows.motion.results_open = true;
         },
         "💾 Export CSV", [](ViewerApp& a) { return a.features.windows.motion.results_error; }, "CSV export: "},
        {"Structure details", [](ViewerApp& a) { stats_win::open_stats_dialog(a); }, "structure_details/Save CSV",
         [](ViewerApp& a) { return a.features.stats_dialog ? a.features.stats_dialog->error : std::nullopt; },
         "Could not write " + bad.string() + ": "},
        {"Structure comparison",
         [](ViewerApp& a) {
             compare_win::open_compare_dialog(a);
             a.features.windows.tools.find<app::compare_win::CompareDialog>()->csv = "a,b\n";
         },
         "compare/Save CSV",
         [](ViewerApp& a) {
             return a.features.windows.tools.find<app::compare_win::CompareDialog>()
                        ? a.features.windows.tools.find<app::compare_win::CompareDialog>()->error
                        : std::nullopt;
         },
         "Could not write " + bad.string() + ": "},
    };
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        // One window at a time: the others of the table closed.
        a.features.windows.motion.results_open = false;
        a.features.stats_dialog.reset();
        a.features.windows.tools.close<app::compare_win::CompareDialog>();
        a.model.status.reset();
        c.open(a);
        ui::windows_frame(h);
        h.shell.path_answers.emplace_back(bad);
        ASSERT_TRUE(ui::windows_click(h, c.button));
        const auto error = c.error(a);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->starts_with(c.reason)) << *error;
        EXPECT_EQ(a.model.status, error);
        a.frame.item_rects.clear();
        ui::windows_frame(h);
        EXPECT_TRUE(a.frame.item_rects.contains("error"));  // drawn in that window
        EXPECT_FALSE(fs::exists(bad));

        h.shell.path_answers.emplace_back(good);
        ASSERT_TRUE(ui::windows_click(h, c.button));
        EXPECT_FALSE(c.error(a));
        EXPECT_TRUE(fs::is_regular_file(good));
        a.frame.item_rects.clear();
        ui::windows_frame(h);
        EXPECT_FALSE(a.frame.item_rects.contains("error"));
        fs::remove(good);
    }
}

}  // namespace
}  // namespace qrv::app::testing
