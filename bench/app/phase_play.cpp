// ▶4D in the real viewer window (run it under Xvfb with llvmpipe; bench/app/phase_play.py does):
// the benchmarks' 10-phase 512 × 512 × 150 group in workspace A with its three slice panes at
// 1680 × 940, the phases read into memory by the first ▶4D, then 30 s of playing at 4 and at 10
// phases/s.
//
//   bench_phase_play [SECONDS]
//
// Prints one figure per line as "name value": the wall time of the phase read (s), and per rate
// the steps taken, the longest gap between two steps in intervals, and the bytes the process read
// while the run played (rchar of /proc/self/io, less its own reads). The folder's path comes first as "folder PATH".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/frame/main_window.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/viewer/viewer_app.hpp"
#include "support/bench_ct.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;
namespace play = qrv::app::play;

// The bytes the process has read so far.
std::uint64_t rchar_raw() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

// What one look at /proc/self/io adds to the next look.
std::uint64_t probe_cost() {
    static const std::uint64_t cost = [] {
        const std::uint64_t a = rchar_raw();
        return rchar_raw() - a;
    }();
    return cost;
}

std::uint64_t rchar() { return rchar_raw(); }

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    const double span = argc > 1 ? std::atof(argv[1]) : 30.0;
    const auto dir = qrv_bench::ensure_4d_folder(10, 150);
    std::printf("folder %s\n", dir.c_str());
    probe_cost();
    const std::vector<float> rates{4.0f, 10.0f};
    enum class Stage { Loading, Reading, Playing, Done } stage = Stage::Loading;
    std::size_t rate_at = 0;
    Clock::time_point read_start{}, run_start{};
    std::vector<Clock::time_point> steps;
    std::uint64_t last_shown = 0, read_before = 0;
    std::string error;

    const app::FrameStep step = [&](app::ViewerApp& a, app::Shell&) {
        if (a.shell == nullptr) return true;
        auto& ps = a.features.playback.play;
        switch (stage) {
            case Stage::Loading:
                if (a.model.jobs[qrv::app::kLoadJob] || a.loading.pending_load || !a.model.slots[0].has_volume())
                    return true;
                if (!play::fourd_phases(a.model.slots, 0)) {
                    error = "the folder shows no 4D group";
                    return false;
                }
                ps.speeds[1] = rates[0];
                read_start = Clock::now();
                play::toggle_play(play::playing(a), play::PlayTarget{play::RunKind::Phases, 0, 0}, a.shell->now());
                stage = Stage::Reading;
                return true;
            case Stage::Reading:
                if (!ps.run) {
                    if (!a.model.jobs[play::kPhaseReadJob] && !ps.pending) {
                        error = fmt::format("the read did not start the run: {}", a.model.status.value_or(""));
                        return false;
                    }
                    if (!a.model.jobs[play::kPhaseReadJob] && !play::phase_cache_ready(play::playing(a), 0)) {
                        error = fmt::format("the read failed: {}", a.model.status.value_or(""));
                        return false;
                    }
                    return true;
                }
                std::printf("read_s %.3f\n", seconds(read_start, Clock::now()));
                stage = Stage::Playing;
                run_start = Clock::now();
                steps.clear();
                last_shown = ps.frames_shown;
                read_before = rchar();
                return true;
            case Stage::Playing: {
                if (ps.frames_shown != last_shown) {
                    steps.push_back(Clock::now());
                    last_shown = ps.frames_shown;
                }
                if (seconds(run_start, Clock::now()) < span) return true;
                const std::uint64_t seen = rchar() - read_before;
                const std::uint64_t read = seen > probe_cost() ? seen - probe_cost() : 0;
                const double interval = 1.0 / rates[rate_at];
                double gap = 0.0;
                for (std::size_t i = 1; i < steps.size(); ++i) gap = std::max(gap, seconds(steps[i - 1], steps[i]));
                const int r = static_cast<int>(rates[rate_at]);
                std::printf("steps_at_%d %zu\n", r, steps.size());
                std::printf("expected_at_%d %.0f\n", r, span * rates[rate_at]);
                std::printf("max_gap_intervals_at_%d %.3f\n", r, gap / interval);
                std::printf("bytes_read_at_%d %llu\n", r, static_cast<unsigned long long>(read));
                play::stop(play::playing(a));
                if (++rate_at == rates.size()) {
                    stage = Stage::Done;
                    return false;
                }
                ps.speeds[1] = rates[rate_at];
                play::toggle_play(play::playing(a), play::PlayTarget{play::RunKind::Phases, 0, 0}, a.shell->now());
                if (!ps.run) {
                    error = "the cached phases did not start at once";
                    return false;
                }
                run_start = Clock::now();
                steps.clear();
                last_shown = ps.frames_shown;
                read_before = rchar();
                return true;
            }
            case Stage::Done: return false;
        }
        return false;
    };
    auto r = app::run_scripted_window(dir, step);
    if (!r) {
        std::fprintf(stderr, "%s\n", fmt::format("{:#}", r.error()).c_str());
        return 1;
    }
    if (!error.empty() || stage != Stage::Done) {
        std::fprintf(stderr, "%s\n", error.empty() ? "the window closed early" : error.c_str());
        return 1;
    }
    std::fflush(stdout);
    std::_Exit(0);
}
