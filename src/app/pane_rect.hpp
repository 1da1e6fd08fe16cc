// The screen rectangle of a pane the central rows drew: its workspace and kind, and its corners
// in screen points.
#pragma once

#include "app/model/workspace.hpp"
#include "store/settings.hpp"

namespace qrv::app {

struct PaneRect {
    int ws = 0;
    settings::PaneKind kind = settings::PaneKind::Axial;
    Vec2 min{};
    Vec2 max{};
};

}  // namespace qrv::app
