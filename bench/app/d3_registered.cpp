// The 3D view's registered overlay: the phantom's structure set carried through a B-spline
// registration, from switching the overlay on to its surfaces (headless viewer frames, the qrv-ui
// harness). Threads: the pool's default.
//
//   bench_d3_registered
//
// Figures ("name value", milliseconds): reg_overlay_ms (median of 5 switch-ons),
// reg_overlay_rigid_ms (the same through a rigid shift, for comparison).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "qrv-ui/harness.hpp"
#include "rt/gen_test_data.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

// Frames until the window's registered job is idle and its surfaces are present; ms of wall time.
double switch_on(ui::Harness& h, std::size_t ws) {
    // Returns -1 when the workspace has no 3D window or the surfaces take more than 300 s; main
    // turns that into a failing exit code.
    auto& app = h.app();
    app::D3Window* w = nullptr;
    for (auto& s : app.features.d3_windows)
        if (s.workspace == ws) w = &s;
    if (!w) return -1.0;
    // The overlay is off for one drawn frame before the clock starts, so each call times a change
    // from off to on.
    w->show_registered = false;
    h.frame(0.05);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& s : app.features.d3_windows)
        if (s.workspace == ws) s.show_registered = true;
    for (;;) {
        h.frame(0.05);
        // The window is looked up again after each frame, so no pointer from before the frame is
        // used.
        for (auto& s : app.features.d3_windows)
            if (s.workspace == ws) w = &s;
        // Both conditions are needed: the job is also idle before it has been started, and
        // surfaces may be present while a job is still running.
        if (!h.app().model.jobs.at(qrv::app::kRegMeshJob, w->workspace) && w->reg_meshes) break;
        if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(300)) return -1.0;
        // The pause leaves the processor to the meshing threads. It also limits the precision of
        // the result to about one frame plus a millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // the path is taken from it only afterwards.
    char tmpl[] = "/tmp/qrv-bench-d3reg-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    gen_test_data::GenParams a, b;
    b.extras = a.extras = false;
    // The second phantom lies 5 mm along x from the first, the same shift that both transforms
    // below carry.
    b.phantom_shift_x = 5.0;
    if (!gen_test_data::generate(dir / "a", a, [](std::string_view) {}) ||
        !gen_test_data::generate(dir / "b", b, [](std::string_view) {}))
        return 1;
    int rc = 0;
    {
        // The harness lives in this inner block so that the viewer is gone before its data and
        // settings folders are deleted.
        ui::Harness h;
        h.start();
        auto& app = h.app();
        for (int ws : {0, 1}) {
            app.model.open[static_cast<std::size_t>(ws)] = true;
            app.start_load(ws, dir / (ws == 0 ? "a" : "b"));
            // Each load settles before the next begins, and the code below reads the study of both
            // slots without checking for it.
            if (!h.settle()) return 1;
        }
        // The registration names its images by series, so the identifier comes from the series
        // active in that slot.
        const auto uid = [&](std::size_t ws) {
            const auto& st = *app.model.slots[ws].study;
            return st.series[st.active_series].series_instance_uid;
        };
        const auto install = [&](registration::Transform3 t) {
            app::ActiveRegistration r;
            r.fixed_slot = 0;
            r.moving_slot = 1;
            r.fixed_series = uid(0);
            r.moving_series = uid(1);
            r.transform = std::make_shared<const registration::Transform3>(std::move(t));
            app.model.registration = std::move(r);
            // Raised on each install, so the rigid transform carries a different revision from the
            // spline before it.
            ++app.model.reg_revision;
        };
        // A B-spline lattice of 20 mm over the fixed image: 5 mm along x plus a smooth wave.
        auto bs = registration::BSplineTransform::make(app.model.slots[0].study->volume->grid(), 20.0);
        // Three coefficients per control point are stored together, with x running fastest. On a
        // lattice with nx = 10, point (2, 1, 0) starts at 3 × (2 + 10 × 1) = 36 and uses 36, 37
        // and 38. The x values stay between 3 and 7, y within 1.5 and z within 0.5 either way.
        for (std::size_t k = 0; k < bs.nz; ++k)
            for (std::size_t j = 0; j < bs.ny; ++j)
                for (std::size_t i = 0; i < bs.nx; ++i) {
                    const std::size_t n = 3 * (i + bs.nx * (j + bs.ny * k));
                    bs.coefficients[n] = 5.0 + 2.0 * std::sin(0.7 * double(j));
                    bs.coefficients[n + 1] = 1.5 * std::cos(0.5 * double(i));
                    bs.coefficients[n + 2] = 0.5 * std::sin(0.9 * double(k));
                }
        // Must come before the first switch_on, which looks for this window.
        app::d3::open_d3_window(app, 0);
        std::vector<double> spline, rigid;
        // The rigid part is all zeros here, so the whole displacement comes from the spline.
        install(registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}),
                                                   registration::Warp(bs)));
        for (int r = 0; r < 5; ++r) spline.push_back(switch_on(h, 0));
        // No warp is passed this time, so the difference between the two medians shows what the
        // spline adds.
        install(registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 5, 0, 0}, {})));
        for (int r = 0; r < 5; ++r) rigid.push_back(switch_on(h, 0));
        // A single negative time fails the run, though the figures are still printed.
        for (double v : spline) rc |= v < 0 ? 1 : 0;
        for (double v : rigid) rc |= v < 0 ? 1 : 0;
        // Counts the surfaces left by the last switch-on, which is a rigid one.
        std::size_t vertices = 0;
        for (const auto& s : app.features.d3_windows)
            if (s.workspace == 0 && s.reg_meshes)
                for (const auto& m : *s.reg_meshes) vertices += m.positions.size();
        fmt::print("carried_vertices {}\n", vertices);
        bench::figure("reg_overlay_ms", bench::median(spline));
        bench::figure("reg_overlay_rigid_ms", bench::median(rigid));
    }
    fs::remove_all(dir);
    return rc;
}
