// The per-frame steps that take pictures from the window's screenshots: the recording of a
// playback run, one picture per step of the run, and the armed snapshot of the save-image window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/widgets/rects.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::record {

struct Recorder;

// A button of the recording controls.
enum class RowClick : std::uint8_t { Record, Stop };
// The recording controls of `r`, their items noted in `rects`; a click on "⏺ Record" or "⏹ Stop and
// save" runs `on_click` at once.
void recording_controls(Recorder& r, widgets::ItemRects& rects, const std::function<void(RowClick)>& on_click);

// The recording controls at the end of the Playback section.
void recording_row(ViewerApp& app);

// Arms the recorder: asks where the recording goes and, once answered, waits for the next run.
void arm_recording(ViewerApp& app);

// Once per frame, after the playback tick: picks up a run, stores the picture of each step and
// ends the recording when the run stops, changes, completes a cycle or reaches the limit.
void recording_capture_step(ViewerApp& app);

// Ends the recording and writes what was taken.
void finish_recording(ViewerApp& app, bool limit_reached);

// The position the run shows now (slice, phase or log step), if it has one.
std::optional<std::size_t> run_position(const ViewerApp& app);

}  // namespace qrv::app::record

namespace qrv::app::snapshot {

// Once per frame, after the recording step: sends the screenshot command for an armed snapshot two
// frames after arming and, when the picture arrives, cuts, scales and writes it.
void snapshot_capture_step(ViewerApp& app);

}  // namespace qrv::app::snapshot
