// `layout` on the real window: the main window's panels and panes, the open popups and the result
// tables' column widths of the last frame, as one JSON line.
#pragma once

#include <string>
#include <vector>

#include "app/viewer_app.hpp"

namespace qrv::ui {

// True when `w` is the layout command (its line is printed).
bool layout_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
