// The viewer's job table: the frame's order of polls, the stale-result rule, Cancel and quitting
// through the table, the interpolation preview that lives only while the editor is drawn, and a
// harness run that ends while an export writes.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include <dcmtk/dcmdata/dctk.h>
#include <fmt/format.h>

#include "app/frame/job_table.hpp"
#include "base/error_class.hpp"
#include "base/fsio.hpp"
#include "dying_job.hpp"
#include "viewer_fixture.hpp"

namespace qrv::app::testing {
namespace {

using JobTableTest = ViewerTest;
using namespace std::chrono_literals;

std::string terminated(std::string_view kind) { return fmt::format("{} thread terminated unexpectedly", kind); }

// Two jobs that die before the same frame: both report, and the status keeps the text of the one
// the frame polls later. The frame's order puts "Export" before "DRR", "Model download" before
// "Auto-segmentation", "Registration" before "Archive" and "Vector field" after every other job.
TEST_F(JobTableTest, TheFramePollsInTheTablesOrder) {
    const struct {
        std::function<void(ViewerApp&)> first, second;
        std::string later;
    } cases[] = {
        {[](ViewerApp& a) { dying(a.windows.export_.job); }, [](ViewerApp& a) { dying(a.drr_job); }, "DRR"},
        {[](ViewerApp& a) { dying(a.auto_tools.models.job); }, [](ViewerApp& a) { dying(a.auto_tools.autoseg_job); },
         "Auto-segmentation"},
        {[](ViewerApp& a) { dying(a.reg.reg_job); }, [](ViewerApp& a) { dying(a.windows.pacs_job); }, "Archive"},
        {[](ViewerApp& a) { dying(a.prop.prop_job); },
         [](ViewerApp& a) {
             std::optional<Job<registration::dvf::VectorField>> j;
             dying(j);
             a.reg.field_job.emplace(a.reg_revision, std::move(*j));
         },
         "Vector field"},
    };
    for (const auto& c : cases) {
        h.start();
        ViewerApp& a = h.app();
        // Set up in both orders: what decides is the table, not the start.
        for (const bool swap : {false, true}) {
            a.status.reset();
            (swap ? c.second : c.first)(a);
            (swap ? c.first : c.second)(a);
            EXPECT_EQ(jobs::running(a).size(), 2u) << c.later;
            h.frame();
            EXPECT_EQ(a.status, terminated(c.later)) << swap;
            EXPECT_TRUE(jobs::running(a).empty()) << c.later;
        }
    }
}

// A result for a workspace whose study changed or closed while the job ran is dropped by the
// table with the "result was discarded" text; a job started for no workspace is never stale.
TEST_F(JobTableTest, AResultForAChangedWorkspaceIsDiscarded) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    const struct {
        const char* what;
        int owner;
        std::function<void(ViewerApp&)> meanwhile;
        std::optional<std::string> status;
    } cases[] = {
        {"unchanged", 0, [](ViewerApp&) {}, std::nullopt},
        {"another workspace emptied", 0, [](ViewerApp& app) { app.clear_slot(2); }, std::nullopt},
        {"its workspace emptied", 0, [](ViewerApp& app) { app.clear_slot(0); }, discarded_text("Combine structures")},
        {"its workspace closed", 1, [](ViewerApp& app) { app.close_workspace(1); },
         discarded_text("Combine structures")},
        {"no owner", -1, [](ViewerApp& app) { app.clear_slot(0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        a.status.reset();
        auto release = std::make_shared<std::atomic<bool>>(false);
        using Value = std::pair<int, Result<structedit::CombineResult>>;
        const int ws = std::max(c.owner, 0);
        a.struct_tools.combine_job = Job<Value>::spawn(
            std::make_shared<progress::Progress>(),
            [release, ws](progress::Progress&) {
                while (!*release) std::this_thread::sleep_for(1ms);
                // A cancelled run lands without a word: any text afterwards is the table's.
                return Value{ws, Result<structedit::CombineResult>(fail(ErrorKind::Cancelled, "combine cancelled"))};
            },
            c.owner >= 0 ? a.study_revisions.token(c.owner) : job::Token{}, c.owner);
        h.frame();
        c.meanwhile(a);
        h.frame();
        ASSERT_TRUE(a.struct_tools.combine_job) << c.what;  // stays while the worker runs
        *release = true;
        ASSERT_TRUE(a.struct_tools.combine_job->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
        h.frame();
        EXPECT_FALSE(a.struct_tools.combine_job) << c.what;
        EXPECT_EQ(a.status, c.status) << c.what;
    }
}

// Cancel through the table reaches the worker of that kind only; the job stays in its slot until
// the worker returns, and it ends cancelled by its error's kind.
TEST_F(JobTableTest, CancelGoesThroughTheTable) {
    h.start();
    ViewerApp& a = h.app();
    auto until_cancelled = [](progress::Progress& p) {
        while (!p.cancelled()) std::this_thread::sleep_for(1ms);
        return reg::RegMessage{0, Result<reg::RegOutcome>(fail(ErrorKind::Cancelled, "registration cancelled"))};
    };
    a.reg.reg_job = Job<reg::RegMessage>::spawn(std::make_shared<progress::Progress>(), until_cancelled);
    const auto dvh_progress = std::make_shared<progress::Progress>();
    a.dvh_job = Job<dvh_win::DvhDone>::spawn(dvh_progress, [](progress::Progress& p) -> dvh_win::DvhDone {
        while (!p.cancelled()) std::this_thread::sleep_for(1ms);
        throw std::runtime_error("stopped");
    });
    const auto listed = jobs::running(a);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, JobKind::Dvh);  // in the table's order, not the start's
    EXPECT_EQ(listed[1].kind, JobKind::Registration);
    EXPECT_EQ(listed[1].progress, a.reg.reg_job->progress);

    EXPECT_FALSE(jobs::cancel(a, JobKind::Export));  // none runs
    EXPECT_TRUE(jobs::cancel(a, JobKind::Registration));
    ASSERT_TRUE(a.reg.reg_job->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(dvh_progress->cancelled());
    ASSERT_TRUE(a.reg.reg_job);
    std::optional<reg::RegMessage> v;
    ASSERT_EQ(a.reg.reg_job->try_receive(v), Received::Value);
    ASSERT_FALSE(v->second);
    EXPECT_TRUE(is_cancelled(v->second.error()));
    a.reg.reg_job.reset();

    EXPECT_TRUE(jobs::cancel(a, JobKind::Dvh));
    ASSERT_TRUE(a.dvh_job->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    h.frame();
    EXPECT_FALSE(a.dvh_job);
}

// Quitting asks every job to stop and waits for the writers only, up to its limit.
TEST_F(JobTableTest, QuittingWaitsForTheWritersOnly) {
    h.start();
    ViewerApp& a = h.app();
    auto stubborn = [](std::shared_ptr<std::atomic<bool>> release) {
        return [release](progress::Progress&) -> Result<export_::ExportSummary> {
            while (!*release) std::this_thread::sleep_for(1ms);
            return export_::ExportSummary{};
        };
    };
    // A writer that needs a moment (it does not look at its cancel flag), and a reader that stops
    // only when asked.
    auto late = std::make_shared<std::atomic<bool>>(false);
    a.windows.export_.job =
        Job<Result<export_::ExportSummary>>::spawn(std::make_shared<progress::Progress>(), stubborn(late));
    std::thread([late] {
        std::this_thread::sleep_for(200ms);
        *late = true;
    }).detach();
    a.dvh_job = Job<dvh_win::DvhDone>::spawn(std::make_shared<progress::Progress>(),
                                             [](progress::Progress& p) -> dvh_win::DvhDone {
                                                 while (!p.cancelled()) std::this_thread::sleep_for(1ms);
                                                 throw std::runtime_error("stopped");
                                             });
    EXPECT_EQ(jobs::quit(a, 30s), std::vector<JobKind>{});
    EXPECT_TRUE(a.windows.export_.job->finished());
    EXPECT_TRUE(a.dvh_job->progress->cancelled());

    // A writer that does not end within the limit is named; quitting does not wait beyond it.
    auto never = std::make_shared<std::atomic<bool>>(false);
    a.windows.export_.job =
        Job<Result<export_::ExportSummary>>::spawn(std::make_shared<progress::Progress>(), stubborn(never));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(jobs::quit(a, 100ms), std::vector<JobKind>{JobKind::Export});
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    *never = true;
    ASSERT_TRUE(a.windows.export_.job->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
}

// The interpolation preview is discarded in a frame that does not draw the structure editor.
TEST_F(JobTableTest, TheInterpolationPreviewGoesWhenTheEditorIsNotDrawn) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    a.module_switches.fill(false);
    a.struct_tools.interp = editor::InterpPreview{};
    a.struct_tools.shown = true;  // as the frame before left it
    h.frame();
    EXPECT_FALSE(a.struct_tools.interp);
    EXPECT_FALSE(a.struct_tools.shown);
}

// A harness run whose script ends while "💾 Export" writes the phantom: the program waits for the
// writer, exits 0, and every file in the folder is complete (no temporary left, each one parses).
TEST_F(JobTableTest, AHarnessRunThatEndsDuringAnExportLeavesCompleteFiles) {
    const fs::path out = tmp / "quit export";
    const fs::path script = tmp / "quit_export.ui";
    {
        std::ofstream s(script);
        s << "start " << phantom_dir().string() << "\nsettle\nopen export\nframe 3\n"
          << "export-folder " << out.string() << "\nclick 💾 Export\nframe\nprint\njobs\n";
    }
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", QRV_UI_EXE, script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\"status\":null"), std::string::npos) << r.output;
    // The script ended while the export still wrote.
    EXPECT_NE(r.output.find(R"({"jobs":["Export"]})"), std::string::npos) << r.output;
    ASSERT_TRUE(fs::is_directory(out)) << r.output;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(e.path().c_str()).good()) << e.path();
        ++files;
    }
    // The export does not stop between files: it finishes the whole selection.
    EXPECT_GE(files, 43u);

    const fs::path py = tmp / "read_all.py";
    ASSERT_TRUE(fsio::write_atomic(py, R"(import pathlib, sys
try:
    import pydicom
except ImportError:
    print("no pydicom")
    sys.exit(0)
n = 0
for p in sorted(pathlib.Path(sys.argv[1]).rglob("*")):
    if p.is_file():
        ds = pydicom.dcmread(p)
        if "PixelData" in ds:
            assert len(ds.PixelData) > 0, p
        n += 1
print(n)
)"));
    const auto read = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 {} {}", qrv::testing::quoted(py), qrv::testing::quoted(out)));
    ASSERT_EQ(read.status, 0) << read.output;
    if (read.output == "no pydicom\n") GTEST_SKIP() << "pydicom is not installed: the files were read by DCMTK only";
    EXPECT_EQ(read.output, fmt::format("{}\n", files));
}

}  // namespace
}  // namespace qrv::app::testing
