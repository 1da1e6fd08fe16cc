// Frames of the viewer with the Export DICOM window open on a 10-phase 4D CT of 1,500 files, and
// with the archive window listing 1,000 studies, in a real GLFW + OpenGL window (run it under Xvfb
// with llvmpipe; bench/app/windows_llvmpipe.py does), against the same viewer's bare frame on the
// same data in the same run. The export tree is drawn as the window opens it (workspace, patient,
// study and 4D group nodes open, the series rows closed).
//
//   bench_windows_llvmpipe
//
// Prints "name value" lines: median frames in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "app/platform/shell.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/windows.hpp"
#include "support/archive_list.hpp"
#include "support/bench_ct.hpp"
#include "support/gl_shell.hpp"
#include "support/gl_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

bool loading(const app::ViewerApp& a) {
    return a.model.jobs[qrv::app::kLoadJob] || a.loading.pending_load || a.loading.pending_files ||
           a.loading.pending_series || !a.loading.restore_queue.empty();
}

}  // namespace

int main() {
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-windows-llvmpipe";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    const fs::path fourd = qrv_bench::ensure_4d_folder(10, 150);

    bench::GlBenchWindow window;
    if (!window.open(1680, 940, "windows llvmpipe")) return 1;
    bench::BenchShell shell;
    int status = 0;
    {
        app::ViewerApp viewer = app::ViewerApp::create(shell, fourd, std::nullopt, std::nullopt);
        auto draw = [&] { viewer.ui(shell); };
        auto frame = [&] { window.frame(draw); };
        auto run = [&](int n) { return window.median_frames(n, draw); };
        const auto end = Clock::now() + std::chrono::minutes(10);
        frame();
        while (loading(viewer) && Clock::now() < end) frame();
        if (loading(viewer) || !viewer.model.slots[0].study) {
            std::fputs("the 4D CT did not load\n", stderr);
            status = 1;
        } else {
            std::printf("bare_frame_4d %.3f\n", run(300));
            viewer.frame.scripted_menu = app::MenuRequests{};
            viewer.frame.scripted_menu->export_dicom = true;
            const double open = run(300);
            std::printf("export_window_frame %.3f\nexport_window_open %d\n", open,
                        viewer.features.windows.export_.open ? 1 : 0);
            viewer.features.windows.export_.open = false;
            viewer.features.windows.export_.plan.reset();

            std::printf("bare_frame_archive %.3f\n", run(300));
            viewer.prefs.archive_dir_text = (scratch / "archive").string();
            viewer.open_pacs_window();
            for (int i = 0; i < 600 && viewer.model.jobs[qrv::app::pacs_win::kArchiveJob]; ++i) frame();
            auto list = qrv_bench::archive_listing(scratch / "archive", 1000);
            if (!viewer.features.windows.pacs) {
                std::fputs("the archive window did not open\n", stderr);
                status = 1;
            } else {
                viewer.features.windows.pacs->patients = std::move(list);
                viewer.features.windows.pacs->expanded = 500;
                std::printf("archive_window_1000_frame %.3f\n", run(300));
            }
        }
    }
    fs::remove_all(scratch);
    return status;
}
