// Cost of the DRR, Structure details and Structure comparison windows, headless (the harness's
// ImGui context without a renderer; texture uploads are copies into the recording manager), on a
// synthetic 512 × 512 × 200 CT, with their peers in the same run:
//   - a render with both projectors (512 × 512 detector) from the Render request to the frame that
//     shows the tiles, against `drr::render` of both projectors called directly;
//   - frames while the black level moves every frame (two 512² textures rebuilt and uploaded),
//     against the bare frame with the window open;
//   - the Structure details frame that computes 40 structures, and the later frames, against the
//     bare frame;
//   - a comparison of two lung-sized structures with the rigid offset, against `motion::overlap`
//     and `motion::surface_fit` alone.
// Figures are milliseconds (medians where repeated), one per line as "name value".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analysis/motion.hpp"
#include "app/structure/tools/items.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/compare_win.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/stats_win.hpp"
#include "qrv-ui/harness.hpp"
#include "support/analysis_ct.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using bench::figure;

}  // namespace

int main(int argc, char** argv) {
    // `bench_analysis_windows details` runs the Structure details part only.
    const bool only_details = argc > 1 && std::string_view(argv[1]) == "details";
    const fs::path scratch = fs::temp_directory_path() / "qrv-bench-analysis";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ::setenv("XDG_CONFIG_HOME", (scratch / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);

    qrv::ui::Harness h;
    h.start();
    auto& a = h.app();
    const auto ct = bench::big_ct();
    loader::LoadedStudy st;
    st.volume = ct;
    st.structure_sets.push_back(bench::forty(*ct));
    a.model.slots[0].study = std::move(st);
    a.model.slots[0].roi_visible.assign(40, false);
    for (int i = 0; i < 5; ++i) h.frame();
    figure("bare_frame_ms", bench::median_ms(50, [&] { h.frame(); }));

    // ---- DRR ------------------------------------------------------------------------------------
    if (!only_details) {
        app::drr_win::open_drr_dialog(a);
        h.frame();
        figure("drr_window_frame_ms", bench::median_ms(50, [&] { h.frame(); }));
        for (int round = 1; round <= 2; ++round) {
            {
                const auto t0 = Clock::now();
                app::drr_win::Requests req;
                req.render = true;
                app::drr_win::DrrDialog d = std::move(*a.features.drr_dialog);
                a.features.drr_dialog.reset();
                app::drr_win::carry_out(a, std::move(d), req, true);
                while (a.model.jobs[qrv::app::drr_win::kDrrJob] || a.features.drr_dialog->textures.size() != 2)
                    h.frame();
                figure(fmt::format("drr_render_both_click_to_tiles_{}_ms", round).c_str(), ms_since(t0));
            }
            {
                progress::ProgressSink none;
                auto p = a.features.drr_dialog->params;
                const auto t0 = Clock::now();
                p.engine = drr::Engine::Siddon;
                const bool ok1 = drr::render(*ct, p, none).has_value();
                p.engine = drr::Engine::RayCast;
                const bool ok2 = drr::render(*ct, p, none).has_value();
                figure(fmt::format("drr_render_both_direct_{}_ms", round).c_str(), ms_since(t0));
                if (!ok1 || !ok2) return 1;
            }
        }
        figure("drr_tiles_repaint_frame_ms", bench::median_ms(50, [&] { h.frame(); }));
        int step = 0;
        figure("drr_black_drag_frame_ms", bench::median_ms(50, [&] {
                   a.features.drr_dialog->black = 0.001f * static_cast<float>(++step % 300);
                   h.frame();
               }));
        a.features.drr_dialog.reset();
        h.frame();
    }

    // ---- Structure details --------------------------------------------------------------------
    app::stats_win::open_stats_dialog(a);
    {
        const auto t0 = Clock::now();
        h.frame();
        figure("details_40_computing_frame_ms", ms_since(t0));
    }
    std::printf("details_rows %zu\n", a.features.stats_dialog ? a.features.stats_dialog->rows.size() : 0);
    figure("details_later_frame_ms", bench::median_ms(50, [&] { h.frame(); }));
    a.features.stats_dialog.reset();
    h.frame();

    if (only_details) return 0;
    // ---- Structure comparison: the two lungs, with the rigid offset -------------------------------
    app::compare_win::open_compare_dialog(a);
    a.features.windows.tools.find<app::compare_win::CompareDialog>()->pick_a = 1;
    a.features.windows.tools.find<app::compare_win::CompareDialog>()->pick_b = 2;
    for (int round = 1; round <= 2; ++round) {
        const auto t0 = Clock::now();
        app::compare_win::compare_now(a);
        figure(fmt::format("compare_lungs_rigid_{}_ms", round).c_str(), ms_since(t0));
        const auto c = app::editor::combine_candidates(a.model.slots, 0);
        auto m1 = app::editor::item_mask_grid(a.model.slots, 0, c[1].first);
        auto m2 = app::editor::item_mask_grid(a.model.slots, 0, c[2].first);
        if (!m1 || !m2) return 1;
        const auto t1 = Clock::now();
        const bool ov = motion::overlap(m1->mask, m2->mask, m1->grid).has_value();
        const bool fit = motion::surface_fit(m1->mask, m2->mask, m1->grid).has_value();
        figure(fmt::format("overlap_plus_surface_fit_alone_{}_ms", round).c_str(), ms_since(t1));
        if (!ov || !fit) return 1;
    }
    return 0;
}
