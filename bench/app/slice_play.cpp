// Slice playback and the still window in the real viewer (run it under Xvfb with llvmpipe;
// bench/app/slice_play.py does, with a pixel probe outside the process): a CT in workspace A with
// its three slice panes at 1680 × 940 (by default the benchmarks' 512 × 512 × 300 CT, written once),
// the axial view playing at RATE slices/s for SECONDS, then SECONDS with nothing to do, then SECONDS
// in which the driver turns the wheel over the axial pane. The window waits as an interactive run
// does throughout (the same wait): a frame only for input or for a repaint the viewer asks for.
//
//   bench_slice_play [SECONDS] [RATE] [FOLDER]
//
// Prints one "name value" line each, in this order: folder PATH; pane X0 Y0 X1 Y1 (the axial
// pane's image in window pixels); "playing 1" as the run starts, "still 1" as it has stopped and
// "wheel 1" as the wheel span begins (the probe times its spans by these lines); then steps (the
// run's steps in the playing span), drawn_play, drawn_still and drawn_wheel (the frames the window
// drew in each span), wheel_slices (how far the wheel moved the axial view) and span_s.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/frame/main_window.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/viewer/viewer_app.hpp"
#include "support/bench_ct.hpp"
#include "support/window_run.hpp"

namespace {

using namespace qrv;
namespace fs = std::filesystem;
namespace play = qrv::app::play;

// The benchmarks' single CT of `slices` slices in the temporary directory, written once and kept
// (a marker file beside it says the folder is complete).
fs::path ensure_ct_folder(int slices) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-ct-{}", slices);
    const fs::path marker = dir.string() + ".complete";
    if (fs::exists(marker)) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    qrv::par::for_each_index(static_cast<std::size_t>(slices), [&](std::size_t k) {
        qrv_bench::write_ct_slice(dir / fmt::format("ct{:04}.dcm", k), static_cast<int>(k), qrv_bench::SeriesIds{});
    });
    std::ofstream(marker) << "ok\n";
    return dir;
}

void figure(const char* name, double v) {
    std::printf("%s %.6g\n", name, v);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double span = argc > 1 ? std::clamp(std::atof(argv[1]), 1.0, 600.0) : 10.0;
    const float rate = argc > 2 ? std::clamp(static_cast<float>(std::atof(argv[2])), 1.0f, 60.0f) : 30.0f;
    const fs::path dir = argc > 3 ? fs::path(argv[3]) : ensure_ct_folder(300);
    std::printf("folder %s\n", dir.c_str());
    enum class Stage { Loading, Settling, Playing, Still, Wheel, Done } stage = Stage::Loading;
    bool done = false;
    int settle_frames = 0;
    std::uint64_t steps_before = 0, steps = 0, drawn_play = 0, drawn_still = 0;
    std::size_t wheel_from = 0;
    std::string error;

    const app::FrameStep step = [&](app::ViewerApp& a, app::Shell& shell) {
        if (a.shell == nullptr) return true;
        auto& ps = a.features.playback.play;
        switch (stage) {
            case Stage::Loading:
                if (a.model.jobs[qrv::app::kLoadJob] || a.loading.pending_load || !a.model.slots[0].has_volume())
                    return true;
                stage = Stage::Settling;
                return true;
            case Stage::Settling: {
                if (++settle_frames < 20) return true;
                bool found = false;
                for (const auto& r : a.frame.pane_rects) {
                    if (r.ws != 0 || r.kind != settings::PaneKind::Axial) continue;
                    std::printf("pane %.0f %.0f %.0f %.0f\n", r.min.x, r.min.y, r.max.x, r.max.y);
                    found = true;
                }
                if (!found) {
                    error = "no axial pane of workspace A";
                    return false;
                }
                ps.speeds[0] = rate;
                ps.run_origin = play::RunOrigin{0, 0};
                play::toggle_play(play::playing(a), play::PlayTarget{play::RunKind::Slices, 0, 0}, shell.now());
                if (!ps.run) {
                    error = "the axial run did not start";
                    return false;
                }
                steps_before = ps.frames_shown;
                (void)app::script_idle(shell, shell.now() + span);
                figure("playing", 1);
                stage = Stage::Playing;
                return true;
            }
            case Stage::Playing:
                steps = ps.frames_shown - steps_before;
                play::stop(play::playing(a));
                drawn_play = app::script_idle(shell, shell.now() + span);
                figure("still", 1);
                stage = Stage::Still;
                return true;
            case Stage::Still:
                wheel_from = a.model.slots[0].views[0].slice;
                drawn_still = app::script_idle(shell, shell.now() + span);
                figure("wheel", 1);
                stage = Stage::Wheel;
                return true;
            case Stage::Wheel: {
                const std::uint64_t drawn_wheel = app::script_idle(shell, 0.0);
                const std::size_t at = a.model.slots[0].views[0].slice;
                figure("steps", static_cast<double>(steps));
                figure("drawn_play", static_cast<double>(drawn_play));
                figure("drawn_still", static_cast<double>(drawn_still));
                figure("drawn_wheel", static_cast<double>(drawn_wheel));
                figure("wheel_slices", static_cast<double>(at > wheel_from ? at - wheel_from : wheel_from - at));
                figure("span_s", span);
                stage = Stage::Done;
                done = true;
                return false;
            }
            case Stage::Done: return false;
        }
        return false;
    };
    return bench::run_window_to_end(dir, step, error, done);
}
