// Two rows the tools share: a running job's device, progress, status and Cancel button, and the
// choice of the workspace a tool works on (drawn only when there is a choice to make).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"

namespace qrv::app::rows {

// What `progress_row` shows: the "Running on: {}" line (none without a device), the bar's fill
// (clamped to 0..1) and the status line ("Working" when the status is empty).
struct ProgressLines {
    std::optional<std::string> device;
    float fill = 0.0f;
    std::string status;
};
ProgressLines progress_lines(const progress::Progress& progress);
// The one progress row of a running job: draws the lines and, for a job that can be cancelled, a
// "Cancel" button; true in the frame Cancel was clicked.
bool progress_row(const progress::Progress& progress, bool cancellable = true);

// One radio button of `workspace_row`.
struct WorkspaceRadio {
    int ws = 0;
    bool marked = false;
    bool enabled = false;
};
// The radio buttons: every workspace that is loaded or current; none with fewer than two loaded.
std::vector<WorkspaceRadio> workspace_radios(int current, const std::array<bool, 4>& loaded, bool enabled);
// Draws "Workspace", the radio buttons, "(a run is in flight)" while disabled and a separator;
// the newly chosen workspace when it differs from `current`.
std::optional<int> workspace_row(int current, const std::array<bool, 4>& loaded, bool enabled);

}  // namespace qrv::app::rows
