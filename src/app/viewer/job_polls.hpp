// The frame's polls of the viewer's jobs, registered from each feature's own unit: a feature that
// starts a kind of job names, beside its poll function, where in the frame the poll happens
// (`const jobs::Poll row{kind, stage, poll};` at namespace scope), and the frame polls every
// registered row in the kinds' order. A poll takes its feature's own context, which the frame makes
// for it; the frame's job table lists no feature.
#pragma once

#include <variant>
#include <vector>

#include "app/model/job.hpp"
#include "app/viewer/viewer_fwd.hpp"

namespace qrv::app {
namespace windows {
struct Context;
}  // namespace windows
namespace reg {
struct RegCtx;
}  // namespace reg
namespace dispatch {
struct DispatchCtx;
}  // namespace dispatch
}  // namespace qrv::app

namespace qrv::app::jobs {

// A poll on the context it reads: the tool windows', the registration modules', the structure
// editor's, the auto tools', playback's or the dialogs'; the viewer whole only for the frame's own
// poll of the loading.
using PollFn =
    std::variant<void (*)(const windows::Context&), void (*)(const reg::RegCtx&),
                 void (*)(const editor::EditingOf<false>&), void (*)(const auto_tools::ToolingOf<false>&),
                 void (*)(const play::PlayingOf<false>&), void (*)(const dispatch::DispatchCtx&), void (*)(ViewerApp&)>;

// Where in the frame a poll happens: the jobs before the playback, recording and snapshot step,
// then the vector field after them.
enum class Stage { Start, AfterSnapshots };

// One kind of job: where in the frame it is polled and by what. Its slot is in the model's job
// table; a kind that its own window polls (the anonymiser's scan, the 3D windows' meshing) has no
// row.
struct PollRow {
    JobKind kind;
    Stage stage;
    PollFn poll;
};

// The rows registered so far, in the order of their registration.
inline std::vector<PollRow>& registered_polls() {
    static std::vector<PollRow> rows;
    return rows;
}

// Registers one row while the program starts.
struct Poll {
    template <class Ctx>
    Poll(JobKind kind, Stage stage, void (*poll)(Ctx&)) {
        registered_polls().push_back({kind, stage, PollFn(poll)});
    }
};

}  // namespace qrv::app::jobs
