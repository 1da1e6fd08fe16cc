// Whether the slice views keep answering while a registration runs on the pool: wheel steps over
// workspace A's axial pane in harness frames of the phantom (A) and its moved copy (B), first with
// nothing running (the peer), then while a rigid registration with many iterations runs. Prints
// (milliseconds, frames):
//   wheel_frame_idle_ms / wheel_frame_running_ms: the median frame that takes a wheel step;
//   wheel_frames_to_step_running: the most frames any step needed before the slice moved (the
//     target is at most two);
//   running_steps: how many steps were timed while the job ran.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <imgui.h>

#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "qrv-ui/harness.hpp"
#include "registration/simulate.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/timing.hpp"

using namespace qrv;

int main() {
    const auto dir = std::filesystem::temp_directory_path() / "qrv_bench_reg_wheel";
    std::filesystem::remove_all(dir);
    gen_test_data::GenParams gp;
    gp.extras = false;
    if (!gen_test_data::generate(dir / "a", gp, [](std::string_view) {})) return 1;
    progress::Progress p;
    auto src = loader::load_directory(dir / "a", p);
    if (!src) return 1;
    simulate::SimParams sp;
    sp.translation_mm = {5.0, -3.0, 0.0};
    if (!simulate::write_study(simulate::generate_transformed_study(*src, sp, p), dir / "b")) return 1;

    ui::Harness h;
    h.start(dir / "a", dir / "b");
    if (!h.settle()) return 1;
    auto& a = h.app();
    for (int i = 0; i < 5; ++i) h.frame();
    const app::PaneRect* pane = nullptr;
    for (const auto& r : a.frame.pane_rects)
        if (r.ws == 0 && r.kind == settings::PaneKind::Axial) pane = &r;
    if (!pane) {
        std::printf("no axial pane of A\n");
        return 1;
    }
    const ImVec2 at((pane->min.x + pane->max.x) / 2, (pane->min.y + pane->max.y) / 2);
    int direction = -1;
    // One wheel step: frames until the slice moved; the time of the frame that took it.
    auto step = [&](double& ms) {
        auto& view = a.model.slots[0].views[0];
        const std::size_t before = view.slice;
        if (view.slice == 0) direction = -1;
        if (view.slice + 1 >= a.model.slots[0].study->volume->dims[2]) direction = 1;
        ImGui::GetIO().MousePos = at;
        ImGui::GetIO().MouseWheel = static_cast<float>(direction);
        int frames = 0;
        const auto t0 = std::chrono::steady_clock::now();
        while (view.slice == before && frames < 20) {
            h.frame();
            ImGui::GetIO().MouseWheel = 0.0f;
            if (frames == 0)
                ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            ++frames;
        }
        return frames;
    };
    std::vector<double> idle;
    for (int i = 0; i < 40; ++i) {
        double ms = 0;
        step(ms);
        idle.push_back(ms);
    }
    a.features.reg.reg_iterations = 5000;
    a.features.reg.reg_levels = 3;
    app::reg::start_registration(a, false);
    if (!a.model.jobs[qrv::app::reg::kRegJob]) {
        std::printf("the registration did not start: %s\n", a.model.status.value_or("").c_str());
        return 1;
    }
    std::vector<double> running;
    int worst = 0;
    while (a.model.jobs[qrv::app::reg::kRegJob] && running.size() < 400) {
        double ms = 0;
        worst = std::max(worst, step(ms));
        if (a.model.jobs[qrv::app::reg::kRegJob]) running.push_back(ms);
    }
    if (a.model.jobs[qrv::app::reg::kRegJob]) a.model.jobs[qrv::app::reg::kRegJob]->progress->cancel();
    while (a.model.jobs[qrv::app::reg::kRegJob]) h.frame();
    bench::figure("wheel_frame_idle_ms", bench::median(idle));
    bench::figure("wheel_frame_running_ms", running.empty() ? -1.0 : bench::median(running));
    std::printf("wheel_frames_to_step_running %d\n", worst);
    std::printf("running_steps %zu\n", running.size());
    std::filesystem::remove_all(dir);
    return 0;
}
