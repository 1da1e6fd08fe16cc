// Harness frames that also draw the export, archive and test-data windows, as the viewer's
// tool-window turn will, and clicks on their named items.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// One harness frame with the three windows' turns after the viewer's own frame.
void windows_frame(Harness& h, double dt = 0.05);
// Frames until `done` holds; false after `timeout` seconds of wall time.
bool windows_until(Harness& h, const std::function<bool()>& done, double timeout = 120.0);
// Presses and releases the pointer over the item noted as `name` in the last frame; false when no
// such item was drawn.
bool windows_click(Harness& h, const std::string& name);

}  // namespace qrv::ui
