// Frames of the viewer in a real GLFW + OpenGL window (run it under Xvfb with llvmpipe;
// bench/app/analysis_llvmpipe.py does), against the same viewer's bare frame on the same
// 512 × 512 × 200 CT with 40 structures in the same run:
//   - the DRR window showing both projectors' 512 × 512 images while the black level moves every
//     frame (two 512² textures rebuilt and uploaded per frame), and while nothing changes;
//   - the Structure details window of the 40 structures: the frame that computes the table, and
//     the frames after it.
//
//   bench_analysis_llvmpipe
//
// Prints "name value" lines: median frames in milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/platform/shell.hpp"
#include "app/state/windows/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/stats_win.hpp"
#include "support/analysis_ct.hpp"
#include "support/gl_shell.hpp"
#include "support/gl_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

}  // namespace

int main() {
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-analysis-llvmpipe";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    bench::GlBenchWindow window;
    if (!window.open(1680, 940, "analysis llvmpipe")) return 1;
    bench::BenchShell shell;
    int status = 0;
    {
        app::ViewerApp viewer = app::ViewerApp::create(shell, std::nullopt, std::nullopt, std::nullopt);
        loader::LoadedStudy st;
        st.volume = bench::big_ct();
        st.structure_sets.push_back(bench::forty(*st.volume));
        viewer.model.slots[0].study = std::move(st);
        viewer.model.slots[0].roi_visible.assign(40, false);
        auto draw = [&] { viewer.ui(shell); };
        auto run = [&](int n) { return window.median_frames(n, draw); };
        std::printf("bare_frame %.3f\n", run(200));

        app::drr_win::open_drr_dialog(viewer);
        if (!viewer.features.drr_dialog) return 1;
        app::drr_win::Requests req;
        req.render = true;
        app::drr_win::DrrDialog d = std::move(*viewer.features.drr_dialog);
        viewer.features.drr_dialog.reset();
        app::drr_win::carry_out(viewer, std::move(d), req, true);
        const auto end = Clock::now() + std::chrono::minutes(10);
        while ((viewer.model.jobs[qrv::app::drr_win::kDrrJob] ||
                (viewer.features.drr_dialog && viewer.features.drr_dialog->textures.size() != 2)) &&
               Clock::now() < end)
            window.frame(draw);
        if (!viewer.features.drr_dialog || viewer.features.drr_dialog->textures.size() != 2) {
            std::fputs("the DRR did not render\n", stderr);
            status = 1;
        } else {
            std::printf("drr_window_repaint_frame %.3f\n", run(200));
            int step = 0;
            std::printf("drr_black_drag_frame %.3f\n", window.median_frames(200, [&] {
                viewer.features.drr_dialog->black = 0.001f * static_cast<float>(++step % 300);
                viewer.ui(shell);
            }));
        }
        viewer.features.drr_dialog.reset();

        std::printf("bare_frame_details %.3f\n", run(200));
        app::stats_win::open_stats_dialog(viewer);
        std::printf("details_40_computing_frame %.3f\n", window.frame(draw));
        std::printf("details_rows %zu\n", viewer.features.stats_dialog ? viewer.features.stats_dialog->rows.size() : 0);
        std::printf("details_later_frame %.3f\n", run(200));
        viewer.features.stats_dialog.reset();
    }
    fs::remove_all(scratch);
    return status;
}
