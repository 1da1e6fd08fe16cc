// The viewer's job table: every background job of the viewer, by kind, in the order the frame
// polls them. The frame polls through it, Cancel goes through it, a result whose workspace
// changed while it ran is dropped by it, and quitting asks it to stop and waits for the jobs
// that write files.
#pragma once

#include <chrono>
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

}  // namespace qrv::app::jobs
