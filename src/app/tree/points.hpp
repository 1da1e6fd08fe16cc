// The point actions of a structure row: put the crosshair on a structure, add a point of interest
// at its centre, put a point structure where the three views cross, and make one point the set's
// localization point. The last three change the structure set, so a locked (approved) set
// refuses them with the locked notice.
#pragma once

#include <cstddef>
#include <optional>

#include "app/tree/context.hpp"

namespace qrv::app::tree {

// Moves point structure `roi` of the workspace's active set to the crosshair; false (and no
// change) for a locked set, an index out of range or a structure that is not a point.
bool move_point_to_crosshair(const TreeCtx& ctx, int ws, std::size_t roi);
// Puts the workspace's crosshair on structure `roi` of the active set: on its point, else on the
// centre of gravity of its mask ("That structure has no geometry to centre on." for none).
void localize(const TreeCtx& ctx, int ws, std::size_t roi);
// Adds "{name} centre", a MARKER point at the centre of gravity of structure `roi` of the active
// set; "That structure has no geometry to take a centre of." for none. The new structure's index;
// nothing when the set refuses it (locked).
std::optional<std::size_t> poi_at_centre(const TreeCtx& ctx, int ws, std::size_t roi);
// Makes point structure `roi` of the active set its "ISOCENTER"; a previous localization point of
// the set becomes "MARKER". False (and no change) for a locked set or an index out of range.
bool make_localization_point(const TreeCtx& ctx, int ws, std::size_t roi);

}  // namespace qrv::app::tree
