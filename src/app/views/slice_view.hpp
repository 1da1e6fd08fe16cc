// One slice view: a plane of a workspace's volume in one pane, as a grey texture under the viewer's
// display window, laid out with fit, zoom and pan (plane_geometry), with its overlays and labels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/views/plane_geometry.hpp"
#include "geometry/volume.hpp"
#include "render/render.hpp"

namespace qrv::app {
class ViewerApp;
class Shell;
}  // namespace qrv::app

namespace qrv::app::views {

// Makes sure the view's grey texture shows `slice` of `volume` under `window`: nothing happens when
// the key (volume identity, slice, window) is unchanged; otherwise the image is rendered and the
// existing texture updated (or a texture "img{ws}_{view}" created). True when it uploaded.
bool refresh_image(Shell& shell, ViewState& view, int ws, int view_index,
                   const std::shared_ptr<const volume::Volume>& volume, std::pair<float, float> window);

// The empty-workspace summary: "{n} {noun}" for each non-empty collection, joined with " · ".
std::string contents_summary(const loader::LoadedStudy& study);

// Draws one slice view of workspace `ws` (view `view_index`) into the pane [pane_min, pane_max].
// Its gestures and button bar follow through `view_input` (the pane calls it right after).
void one_view(ViewerApp& app, ImDrawList* dl, int ws, int view_index, ImVec2 pane_min, ImVec2 pane_max,
              bool several_slices, bool primary);

}  // namespace qrv::app::views
