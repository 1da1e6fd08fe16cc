// The keyboard levels of the data tree: the rows among which ↑ and ↓ step from a focused row,
// the " #n" ordinal that tells apart series of equal descriptions, and the "⌨" mark of the
// focused row.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/model/actions.hpp"
#include "study/loader.hpp"

namespace qrv::app::tree {

// The rows of the focused row's level, in display order, all in workspace `ws`: the patients or
// the studies of the tree; for a series, the resolved members of the shown 4D group that holds
// it (searched first in each study), else its modality group; for a set or an item, every set or
// item of its list; for a dose, plan, planar image, registration or record, every one of the
// workspace; for a 4D group, every group that is not dissolved (a dissolved group has no row).
// Empty when the focused row is in no level.
std::vector<rename::RenameTarget> tree_level_of(const loader::LoadedStudy& study, int ws,
                                                const rename::RenameTarget& focused);

// " #{n}" with n the number of earlier series of the same description, when two or more series
// share it; else (also past the end of the list) empty.
std::string name_ordinal(const loader::LoadedStudy& study, std::size_t index);
// name_ordinal of every series at once.
std::vector<std::string> name_ordinals(const loader::LoadedStudy& study);

inline constexpr const char* kKeyboardTip =
    "The keyboard is on this row: ↑ and ↓ step to the row above and below at this level, F2 renames it, "
    "Delete removes it";
// The "⌨" mark on the same line as the row before it, when `focused`; nothing otherwise.
void keyboard_badge(bool focused);

}  // namespace qrv::app::tree
