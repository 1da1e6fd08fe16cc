// The frame's polls of the viewer's jobs, registered from each feature's own unit: a feature that
// starts a kind of job names, beside its poll function, where in the frame the poll happens
// (`const jobs::Poll row{kind, stage, poll};` at namespace scope), and the frame polls every
// registered row in the kinds' order. The frame's job table lists no feature.
#pragma once

#include <vector>

#include "app/model/job.hpp"
#include "app/viewer/viewer_fwd.hpp"

namespace qrv::app::jobs {

// Where in the frame a poll happens: the jobs before the playback, recording and snapshot step,
// then the vector field after them.
enum class Stage { Start, AfterSnapshots };

// One kind of job: where in the frame it is polled and by what. Its slot is in the model's job
// table; a kind that its own window polls (the anonymiser's scan, the 3D windows' meshing) has no
// row.
struct PollRow {
    JobKind kind;
    Stage stage;
    void (*poll)(ViewerApp&);
};

// The rows registered so far, in the order of their registration.
inline std::vector<PollRow>& registered_polls() {
    static std::vector<PollRow> rows;
    return rows;
}

// Registers one row while the program starts.
struct Poll {
    Poll(JobKind kind, Stage stage, void (*poll)(ViewerApp&)) { registered_polls().push_back({kind, stage, poll}); }
};

}  // namespace qrv::app::jobs
