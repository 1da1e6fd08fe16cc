// The viewer's job table: every background job of the viewer, by kind, in the order the frame
// polls them. The frame polls through it, Cancel goes through it, a result whose workspace
// changed while it ran is dropped by it, and quitting asks it to stop and waits for the jobs
// that write files.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/model/job.hpp"
#include "app/viewer/job_polls.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::jobs {

// The registered polls in the frame's order (the kinds' order); a kind registered twice stops the
// viewer with its name on standard error, as two polls of one slot would race for its value.
const std::vector<PollRow>& poll_rows();

// Polls the jobs of the stage in the table's order; a finished job whose workspace changed since
// it started is dropped with the "result was discarded" text instead of being landed.
void poll(ViewerApp& app, Stage stage);

// Every job that is running now, in the table's order (the 3D windows' meshing jobs included).
std::vector<JobEntry> running(ViewerApp& app);

// Asks every running job of the kind to stop (the job stays until its worker returns); whether
// one was running.
bool cancel(ViewerApp& app, JobKind kind);

// The end of the frame: asks every running job of each kind whose Cancel was clicked during the
// frame (`ViewerApp::job_cancels`) to stop, and forgets the clicks.
void apply_cancels(ViewerApp& app);

// Which jobs `quit` waits for: those that write files, or every job.
enum class Wait { Writers, All };

// What quitting did with the jobs it waited for.
struct Quit {
    std::vector<JobKind> finished;  // whole-on-quit jobs that ran to their end
    std::vector<JobKind> left;      // jobs still running when it gave up
    // A sentence for each job that was writing: a whole-on-quit job finished (its result whole) or
    // left (nothing of it kept), another writer left (its last file may be missing).
    std::vector<std::string> lines() const;
};

// Leaving the viewer: asks every running job to stop except the whole-on-quit ones, which go on
// to their end, then waits until each job it waits for has ended (a writer asked to stop does so
// between files when it checks its progress, else it finishes), or until `limit` passes.
Quit quit(ViewerApp& app, std::chrono::steady_clock::duration limit, Wait wait = Wait::Writers);

// Closing the viewer while a whole-on-quit job (an export) runs: the window stays up with a
// progress line until each such job has ended or the wait runs out, then says which, and only then
// closes. Every other job is asked to stop when the closing begins.
class Closing {
public:
    // Nothing when no whole-on-quit job runs: the viewer closes at once.
    static std::optional<Closing> begin(ViewerApp& app, std::chrono::steady_clock::duration limit);
    // Looks at the jobs again at `now`; once each has ended or the wait ran out, the outcome is
    // fixed (`outcome`) and the progress line gives way to it.
    void update(std::chrono::steady_clock::time_point now);
    // "Finishing the export before closing…" while the jobs run, then the outcome's sentences.
    std::vector<std::string> lines() const;
    // The running jobs' progress (0 to 1) and text while they run.
    float fraction() const { return fraction_; }
    const std::string& progress_text() const { return progress_text_; }
    // The outcome, once fixed.
    const std::optional<Quit>& outcome() const { return outcome_; }
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::vector<JobEntry> jobs_;
    float fraction_ = 0.0f;
    std::string progress_text_;
    std::optional<Quit> outcome_;
};

}  // namespace qrv::app::jobs
