// The screen rectangle of a pane the central rows drew: its workspace and kind, and its corners
// in screen points.
#pragma once

#include <array>

#include "app/model/workspace.hpp"
#include "store/settings.hpp"

namespace qrv::app {

struct PaneRect {
    int ws = 0;
    settings::PaneKind kind = settings::PaneKind::Axial;
    Vec2 min{};
    Vec2 max{};
};

// The voxel (fractional i, j, k) under the pointer over a slice view, the view's workspace and
// plane, and the frame it was seen in (no pointer over a view this frame: an older frame).
struct PanePointer {
    int ws = -1;
    int view = -1;
    std::array<double, 3> ijk{0.0, 0.0, 0.0};
    int frame = -1;
};

}  // namespace qrv::app
