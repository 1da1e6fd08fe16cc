// A row the tools share: the choice of the workspace a tool works on (drawn only when there is a
// choice to make). A running job's row is `widgets::job_progress`.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qrv::app::rows {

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
