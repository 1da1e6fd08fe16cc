// Renaming data-tree rows and the tree's keyboard focus: the rename window, what a rename writes
// for each kind of row, and the focus step, F2 and Delete on the focused row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/actions.hpp"
#include "study/loader.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::rename {

// "patient", "study", "series", "RT structure set", … as the rename window names the row.
std::string kind_word(const RenameTarget& t);
// What a rename of the row writes ("SeriesDescription", "ROIName", …).
std::string writes(const RenameTarget& t);
// The row's current name; nothing when the row does not exist.
std::optional<std::string> current_name(const loader::LoadedStudy& study, const RenameTarget& t);

// Turns a taken rename request into the open rename window.
void open_rename(ViewerApp& app, RenameTarget t);
// Applies a rename with the text trimmed at both ends; false (and no change) for a text that is
// empty after trimming. A row that no longer exists changes nothing; a structure or segment
// of an approved structure set keeps its name and the notice says why.
bool apply_rename(ViewerApp& app, const RenameTarget& t, std::string_view text);
// The rename window, drawn every frame while `rename` is set.
void rename_window(ViewerApp& app);

// Moves the focus one row up (step −1) or down (+1) within its level and shows the new row.
void step_focus(ViewerApp& app, int step);
// Takes the focus and records the removal of its row.
void delete_focused(ViewerApp& app);

}  // namespace qrv::app::rename
