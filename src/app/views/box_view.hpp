// The slice views' side of the slice-propagation box: in the tool's view of the tool's
// workspace, while the tool form is drawn, a left press, drag and release edit the box and its
// clicks, and the box is drawn on every slice of that view.
#pragma once

#include <imgui.h>

#include "app/views/context.hpp"
#include "app/views/plane_geometry.hpp"

namespace qrv::app::views {

// Whether the box takes the left button in this view in this frame.
template <bool Const>
bool box_takes_pointer(const ViewingOf<Const>& ctx, int ws, int view_index);
// Hands this frame's presses, drags and releases to the box and draws it.
void box_view(const Viewing& ctx, ImDrawList* dl, int ws, int view_index, const PlaneGeometry& g, ImVec2 pane_min,
              ImVec2 pane_max);

}  // namespace qrv::app::views
