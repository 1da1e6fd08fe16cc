// ▶4D of the 3D pane in the real viewer window (run it under Xvfb with llvmpipe; bench/app/d3_play.py
// does): the 10-phase fixture of `qrv-dev gen-test-data --4d 10` (every phase with its structure
// set) in workspace A, whose row shows the three slice panes and the 3D pane at 1680 × 940. The
// phases' surfaces are meshed first (the pane's "Prepare"), then ▶4D from the pane plays at 4
// phases/s for SECONDS.
//
//   bench_d3_play FOLDER [SECONDS]
//
// Prints "name value" lines: prepare_s (the phase meshing's wall time), steps, expected (SECONDS ×
// 4), max_gap_intervals (the longest gap between two steps over the interval), mesh_jobs (meshing
// jobs seen while playing).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/d3/state.hpp"
#include "app/frame/contexts.hpp"
#include "app/frame/main_window.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/viewer/viewer_app.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;
namespace play = qrv::app::play;

// Signed time from a to b, so the earlier point goes first.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Finds the 3D pane state of workspace A, or null while there is none. It is looked up again on
// each frame instead of being kept across frames.
app::D3Window* state_of(app::ViewerApp& a) {
    for (auto& w : a.features.d3_windows)
        if (w.workspace == 0) return &w;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: bench_d3_play FOLDER [SECONDS]\n", stderr);
        return 2;
    }
    const double span = argc > 2 ? std::atof(argv[2]) : 30.0;
    constexpr float kRate = 4.0f;
    // The step below is a state machine that does a little work per frame and returns at once:
    // true asks for another frame, false ends the run. `mark` is the start of the current stage,
    // and each limit and duration is measured from it.
    enum class Stage { Loading, Meshing, Reading, Playing, Done } stage = Stage::Loading;
    Clock::time_point mark{};
    std::vector<Clock::time_point> steps;
    std::uint64_t last_shown = 0;
    std::size_t mesh_jobs = 0;
    bool job_seen = false;
    std::string error;
    const auto timeout = [&](double s) { return seconds(mark, Clock::now()) > s; };

    const app::FrameStep step = [&](app::ViewerApp& a, app::Shell&) {
        // Frames without a shell are passed over, because starting playback needs the shell's
        // clock.
        if (a.shell == nullptr) return true;
        auto& ps = a.features.playback.play;
        switch (stage) {
            case Stage::Loading:
                // A load counts as finished only when no job runs, none is waiting and the slot
                // has a volume.
                if (a.model.jobs[qrv::app::kLoadJob] || a.loading.pending_load || !a.model.slots[0].has_volume())
                    return true;
                if (!play::fourd_phases(a.model.slots, 0)) {
                    error = "the folder shows no 4D group";
                    return false;
                }
                a.display.view_rows[0] = {settings::PaneKind::Axial, settings::PaneKind::Sagittal,
                                          settings::PaneKind::Coronal, settings::PaneKind::ThreeD};
                // A maximised pane would hide the other three, and the benchmark wants all four
                // drawn.
                a.display.maximised.reset();
                stage = Stage::Meshing;
                // The preparation time starts here, so it includes meshing the phase on show as
                // well as the others.
                mark = Clock::now();
                return true;
            case Stage::Meshing: {
                auto* w = state_of(a);
                // Checked before the waits below, so the ten-minute limit holds for each of them.
                if (timeout(600)) {
                    error = "the phases were not meshed in time";
                    return false;
                }
                if (!w || a.model.jobs.at(qrv::app::kMeshJob, w->workspace) || !w->meshes) return true;
                const auto [ready, total] = app::d3::phase_meshes_ready(a.model, *w);
                // A total of zero counts as not ready. The request is repeated on each frame until
                // the count is full, for example at 7 of 10.
                if (ready < total || total == 0) {
                    app::d3::start_phase_meshes(a, *w);  // what "Prepare" asks for
                    return true;
                }
                // Even with all phases ready the job must have ended, or it would still be running
                // into the playback and show up in mesh_jobs.
                if (a.model.jobs.at(qrv::app::kPhaseMeshJob, w->workspace)) return true;
                std::printf("prepare_s %.3f\n", seconds(mark, Clock::now()));
                std::printf("phases_meshed %zu/%zu\n", ready, total);
                // Rate and origin are in place before the toggle starts the run.
                ps.speeds[1] = kRate;
                ps.run_origin = play::RunOrigin{0, 255};
                play::toggle_play(play::playing(a), play::PlayTarget{play::RunKind::Phases, 0, 0}, a.shell->now());
                stage = Stage::Reading;
                mark = Clock::now();
                return true;
            }
            case Stage::Reading:
                // The run may first have to read its phases. If no read job is active and nothing
                // is pending, nothing is left that could start it, so the wait ends with the
                // status text as the reason.
                if (!ps.run) {
                    if (timeout(600) || (!a.model.jobs[play::kPhaseReadJob] && !ps.pending)) {
                        error = fmt::format("the run did not start: {}", a.model.status.value_or(""));
                        return false;
                    }
                    return true;
                }
                stage = Stage::Playing;
                // The clock restarts once the run exists, which keeps the reading time out of the
                // span. The current frame count becomes the baseline, so only later changes count
                // as steps.
                mark = Clock::now();
                steps.clear();
                last_shown = ps.frames_shown;
                return true;
            case Stage::Playing: {
                // The counter is compared once per window frame, so a jump from 5 to 7 between two
                // frames is one step.
                if (ps.frames_shown != last_shown) {
                    steps.push_back(Clock::now());
                    last_shown = ps.frames_shown;
                }
                const auto* w = state_of(a);
                const bool job = w && (a.model.jobs.at(qrv::app::kMeshJob, w->workspace) ||
                                       a.model.jobs.at(qrv::app::kPhaseMeshJob, w->workspace));
                // Counts the moment a job appears, not the frames it lasts: off, on, on, off, on
                // makes two.
                if (job && !job_seen) ++mesh_jobs;
                job_seen = job;
                if (seconds(mark, Clock::now()) < span) return true;
                // The longest pause between successive steps, printed in units of the 0.25 s
                // interval: 0.5 s gives 2.0. With fewer than two steps it stays 0. A 30 s span
                // expects 120 steps.
                double gap = 0.0;
                for (std::size_t i = 1; i < steps.size(); ++i) gap = std::max(gap, seconds(steps[i - 1], steps[i]));
                std::printf("steps %zu\n", steps.size());
                std::printf("expected %.0f\n", span * kRate);
                std::printf("max_gap_intervals %.3f\n", gap * kRate);
                std::printf("mesh_jobs %zu\n", mesh_jobs);
                play::stop(play::playing(a));
                stage = Stage::Done;
                return false;
            }
            case Stage::Done: return false;
        }
        return false;
    };
    auto r = app::run_scripted_window(std::filesystem::path(argv[1]), step);
    if (!r) {
        std::fprintf(stderr, "%s\n", fmt::format("{:#}", r.error()).c_str());
        return 1;
    }
    // A window closed by hand returns without an error of its own, so the stage tells whether the
    // measurement was completed.
    if (!error.empty() || stage != Stage::Done) {
        std::fprintf(stderr, "%s\n", error.empty() ? "the window closed early" : error.c_str());
        return 1;
    }
    // _Exit skips destructors and does not flush stdio, so the figures must be pushed out first.
    std::fflush(stdout);
    std::_Exit(0);
}
