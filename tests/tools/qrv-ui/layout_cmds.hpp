// `layout` on the real window: the main window's panels and panes, the open popups and the result
// tables' column widths of the last frame, as one JSON line. `modules-open KEY…`: every module
// switched on and the sections of these keys (editor, dose, …) unfolded. `edit-roi WS INDEX`:
// that structure of the workspace's shown set selected for editing. `editor-part N`: the structure
// editor's part N unfolded (0 Insert, 1 Edit, 2 Combine).
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// True when `w` is one of these commands (the layout line is printed).
bool layout_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
