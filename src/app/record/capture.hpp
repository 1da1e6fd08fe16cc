// The per-frame steps that take pictures from the window's screenshots: the recording of a
// playback run, one picture per step of the run, and the armed snapshot of the save-image window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "app/model/model.hpp"
#include "app/model/pane_rect.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "app/widgets/rects.hpp"

namespace qrv::app {
class Shell;
namespace play {
struct PlayState;
}  // namespace play
namespace dispatch {
struct Dialogs;
}  // namespace dispatch
}  // namespace qrv::app

namespace qrv::app::record {

struct Recorder;

// What a recording reads and writes: the file choice of "⏺ Record", the shell's screenshots and
// scale, the workspaces (the run's position), the recorder, the run it follows, where the panes
// were drawn and the items its rows note for scripted clicks.
struct RecordCtx {
    ViewerCalls calls;
    Shell* shell = nullptr;
    const Model& model;
    Recorder& rec;
    play::PlayState& play;
    const std::vector<PaneRect>& pane_rects;
    widgets::ItemRects& item_rects;
};

// A button of the recording controls.
enum class RowClick : std::uint8_t { Record, Stop };
// The recording controls of `r`, their items noted in `rects`; a click on "⏺ Record" or "⏹ Stop and
// save" runs `on_click` at once.
void recording_controls(Recorder& r, widgets::ItemRects& rects, const std::function<void(RowClick)>& on_click);

// The recording controls at the end of the Playback section.
void recording_row(const RecordCtx& ctx);

// Arms the recorder: asks where the recording goes and, once answered, waits for the next run.
void arm_recording(const RecordCtx& ctx);

// Once per frame, after the playback tick: picks up a run, stores the picture of each step and
// ends the recording when the run stops, changes, completes a cycle or reaches the limit.
void recording_capture_step(const RecordCtx& ctx);

// Ends the recording and writes what was taken.
void finish_recording(const RecordCtx& ctx, bool limit_reached);

// The position the run shows now (slice, phase or log step), if it has one.
std::optional<std::size_t> run_position(const RecordCtx& ctx);

}  // namespace qrv::app::record

namespace qrv::app::snapshot {

// What the armed snapshot reads and writes: the shell's screenshots and scale, the status line and
// the save-image window's request and message.
struct SnapCtx {
    Shell* shell = nullptr;
    Model& model;
    dispatch::Dialogs& dialogs;
};

// Once per frame, after the recording step: sends the screenshot command for an armed snapshot two
// frames after arming and, when the picture arrives, cuts, scales and writes it.
void snapshot_capture_step(const SnapCtx& ctx);

}  // namespace qrv::app::snapshot
