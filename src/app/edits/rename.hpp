// Renaming data-tree rows and the tree's keyboard focus: the rename window, what a rename writes
// for each kind of row, and the focus step, F2 and Delete on the focused row.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/edits/context.hpp"
#include "app/model/actions.hpp"
#include "study/loader.hpp"

namespace qrv::app::rename {

// "patient", "study", "series", "RT structure set", … as the rename window names the row.
std::string kind_word(const RenameTarget& t);
// What a rename of the row writes ("SeriesDescription", "ROIName", …).
std::string writes(const RenameTarget& t);
// The row's current name; nothing when the row does not exist.
std::optional<std::string> current_name(const loader::LoadedStudy& study, const RenameTarget& t);

// Turns a taken rename request into the open rename window.
void open_rename(const edits::Steps& steps, RenameTarget t);
// Applies a rename with the text trimmed at both ends; false (and no change) for a text that is
// empty after trimming. A row that no longer exists changes nothing; a structure or segment
// of an approved structure set keeps its name and the notice says why.
bool apply_rename(const edits::Steps& steps, const RenameTarget& t, std::string_view text);
// The rename window, drawn every frame while `rename` is set.
void rename_window(const edits::Steps& steps);

// Moves the focus one row up (step −1) or down (+1) within its level and shows the new row.
void step_focus(const edits::Steps& steps, int step);
// Takes the focus and records the removal of its row.
void delete_focused(const edits::Steps& steps);

}  // namespace qrv::app::rename
