// The point actions of a structure row: put a point structure where the three views cross, and
// make one point the set's localization point. Both change the structure set, so a locked
// (approved) set refuses them with the locked notice.
#pragma once

#include <cstddef>

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::tree {

// Moves point structure `roi` of the workspace's active set to the crosshair; false (and no
// change) for a locked set, an index out of range or a structure that is not a point.
bool move_point_to_crosshair(ViewerApp& app, int ws, std::size_t roi);
// Makes point structure `roi` of the active set its "ISOCENTER"; a previous localization point of
// the set becomes "MARKER". False (and no change) for a locked set or an index out of range.
bool make_localization_point(ViewerApp& app, int ws, std::size_t roi);

}  // namespace qrv::app::tree
