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
#include "app/views/context.hpp"
#include "app/views/plane_geometry.hpp"
#include "geometry/volume.hpp"
#include "render/render.hpp"

namespace qrv::app {
class Shell;
}  // namespace qrv::app

namespace qrv::app::views {

// Makes sure the view's grey texture shows `slice` of `volume` under `window`: nothing happens when
// the key (volume identity, slice, window) is unchanged; otherwise the image is rendered and the
// existing texture updated (or a texture "img{ws}_{view}" created). True when it uploaded.
bool refresh_image(Shell& shell, ViewState& view, int ws, int view_index,
                   const std::shared_ptr<const volume::Volume>& volume, std::pair<float, float> window);

// Gives back the sagittal copies that no view has made a sagittal image from for
// `volume::SagittalUse::kIdleSeconds` (of the shell's clock), and asks for a frame when the next
// one falls due, so that an idle viewer frees them too. Once a frame. The bytes released.
std::size_t release_idle_sagittal_copies(Shell& shell);

// The rectangles (min, max) that cover the pane but not the part of the image inside it: none
// overlaps the image or another, and together with the image they cover the whole pane. The whole
// pane when the image misses it or is empty.
std::vector<std::pair<ImVec2, ImVec2>> fill_around(ImVec2 pane_min, ImVec2 pane_max, ImVec2 image_min,
                                                   ImVec2 image_max);

// Text on a dark translucent plate, readable over any image under it: a pane's title and slice
// number sit over bright bone or contrast once the image fills the pane. `anchor` is the point of
// the text (0..1 of its extent) placed at `p`.
inline constexpr ImU32 kPlateColour = IM_COL32(0, 0, 0, 160);
void plated_text(ImDrawList* dl, float size, ImVec2 p, ImVec2 anchor, ImU32 colour, const std::string& s);

// The empty-workspace summary: "{n} {noun}" for each non-empty collection, joined with " · ".
std::string contents_summary(const loader::LoadedStudy& study);

// Draws one slice view of workspace `ws` (view `view_index`) into the pane [pane_min, pane_max].
// Its gestures and button bar follow through `view_input` (the pane calls it right after).
void one_view(const Site& app, ImDrawList* dl, int ws, int view_index, ImVec2 pane_min, ImVec2 pane_max,
              bool several_slices, bool primary);

}  // namespace qrv::app::views
