// Frames of the viewer with the DVH window open on the 40 curves of the 512×512×200 CT with 40
// spheres and a 2.5 mm dose grid, in a real GLFW + OpenGL window (run it under Xvfb with
// llvmpipe; bench/app/dvh_llvmpipe.py does), against the same viewer's bare frame on the same
// study in the same run, cumulative and differential.
//
//   bench_dvh_llvmpipe
//
// Prints "name value" lines: median frames in milliseconds, and the curves drawn.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/platform/shell.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "support/gl_shell.hpp"
#include "support/gl_window.hpp"
#include "support/sphere_study.hpp"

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
    dcmtk_setup::ensure();
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-dvh-llvmpipe";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    const fs::path dir = scratch / "spheres";
    qrv_bench::write_sphere_study(dir);

    bench::GlBenchWindow window;
    if (!window.open(1680, 940, "dvh llvmpipe")) return 1;
    bench::BenchShell shell;
    int status = 0;
    {
        app::ViewerApp viewer = app::ViewerApp::create(shell, dir, std::nullopt, std::nullopt);
        auto draw = [&] { viewer.ui(shell); };
        auto frame = [&] { window.frame(draw); };
        auto run = [&](int n) { return window.median_frames(n, draw); };
        const auto end = Clock::now() + std::chrono::minutes(10);
        frame();
        while (loading(viewer) && Clock::now() < end) frame();
        if (loading(viewer) || !viewer.model.slots[0].study) {
            std::fputs("the study did not load\n", stderr);
            status = 1;
        } else {
            std::printf("bare_frame %.3f\n", run(100));
            const auto& set = viewer.model.slots[0].study->structure_sets.at(viewer.model.slots[0].set);
            std::vector<app::ItemRef> items;
            for (std::size_t i = 0; i < set.rois.size(); ++i) items.push_back({viewer.model.slots[0].set, i, 0});
            app::dvh_win::open_dvh_dialog(viewer, 0, items);
            while (viewer.model.jobs[app::dvh_win::kDvhJob] && Clock::now() < end) frame();
            for (int i = 0; i < 10; ++i) frame();
            std::printf("curves %zu\n", viewer.features.dvh_dialog ? viewer.features.dvh_dialog->curves.size() : 0);
            std::printf("dvh_window_cumulative %.3f\n", run(60));
            viewer.features.dvh_dialog->cumulative = false;
            std::printf("dvh_window_differential %.3f\n", run(60));
            viewer.open.dvh_open = false;
            std::printf("bare_frame_after %.3f\n", run(100));
        }
    }
    fs::remove_all(scratch);
    return status;
}
