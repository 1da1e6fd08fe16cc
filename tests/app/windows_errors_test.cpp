// A tool window's failure is shown in that window, where the user acted, and in the main window's
// notice bar: for each window whose job can fail, a worker that dies leaves its text in both.
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/windows/analysis_state.hpp"
#include "app/windows/motion_state.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/state.hpp"
#include "dying_job.hpp"
#include "viewer_fixture.hpp"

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
        {"Export", [](ViewerApp& a) { dying(a.windows.export_.job); },
         [](ViewerApp& a) { return a.windows.export_.error; }},
        {"Archive",
         [](ViewerApp& a) {
             a.windows.pacs.emplace();
             dying(a.windows.pacs_job);
         },
         [](ViewerApp& a) { return a.windows.pacs ? a.windows.pacs->error : std::nullopt; }},
        {"Test data download", [](ViewerApp& a) { dying(a.windows.testdata.job); },
         [](ViewerApp& a) { return a.windows.testdata.error; }},
        {"DRR",
         [](ViewerApp& a) {
             a.drr_dialog.emplace();
             dying(a.drr_job);
         },
         [](ViewerApp& a) { return a.drr_dialog ? a.drr_dialog->error : std::nullopt; }},
        {"Structure motion",
         [](ViewerApp& a) {
             a.windows.motion.dialog.emplace();
             dying(a.windows.motion.job);
         },
         [](ViewerApp& a) { return a.windows.motion.dialog ? a.windows.motion.dialog->error : std::nullopt; },
         motion_win::poll_motion_job},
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
        EXPECT_EQ(a.status, text);
    }
}

}  // namespace
}  // namespace qrv::app::testing
