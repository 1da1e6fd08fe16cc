// `layout` on the real window: the main window's panels and panes, the open popups and the result
// tables' column widths of the last frame, as one JSON line. `modules-open KEY…`: every module
// switched on and the sections of these keys (editor, dose, …) unfolded. `edit-roi WS INDEX`:
// that structure of the workspace's shown set selected for editing. `editor-part N`: the structure
// editor's part N unfolded (0 Insert, 1 Edit, 2 Combine). `long-names` (in either mode): see
// make_names_long.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// The length of every name make_names_long makes, in characters, and the start every image
// series' description then shares.
inline constexpr std::size_t kLongName = 120;
inline constexpr std::string_view kSharedHead = "Two series share this long description: ";
static_assert(kSharedHead.size() == 40);

// Every name of the loaded studies made long, as a study from another planning system may have
// them, and a long warning added: the texts whose room the layout checks measure. Patients,
// studies, series and structures are named in exactly kLongName characters; the image series all
// begin with kSharedHead and end in their own description, so a label shortened by a character
// count would tell them apart by nothing but their number. What was made:
// {"long_names": {"patients": [...], "series": [...], "rois": [...]}}.
nlohmann::ordered_json make_names_long(app::ViewerApp& a);

// True when `w` is one of these commands (the layout line is printed).
bool layout_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
