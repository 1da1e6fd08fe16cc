// Drawing one 3D view state into a rectangle of the GUI: camera input, the software-rendered
// surfaces handed to the painter, deformation arrows and the labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/d3/state.hpp"
#include "geometry/dvf.hpp"
#include "rt/rtdose.hpp"

namespace qrv::app::d3 {

// What the scene reads besides the state, rebuilt every frame.
struct SceneInputs {
    std::span<const bool> roi_visible;
    std::span<const scene3d::RoiEntry> rois;
    std::span<const std::uint8_t> segments;  // visible, r, g, b per segment
    std::span<const bool> other_visible;
    std::shared_ptr<const registration::dvf::VectorField> field;
    std::string field_label;
    const rtdose::DoseGrid* dose = nullptr;
    float reference_dose = 1.0f;  // Gy, floored at 1e-6 by the caller
    bool drag_disabled = false;
    bool segments_meshing = false;  // the segmentations' surfaces are being made
};

// The scene description the renderer takes, from a state and its inputs.
scene3d::Scene scene_of(const D3Window& w, const SceneInputs& in, const scene3d::Rect& rect);

// Hands far-to-near painter vertices to a draw list as unshared vertices, in chunks of at most
// 65,535, each with its vertex offset (16-bit indices). A draw list that does not allow vertex
// offsets gets only the nearest triangles that fit its one index range. Returns the number of
// chunks drawn.
std::size_t submit(ImDrawList* dl, std::span<const scene3d::Vertex> painter);
// Hands a built frame's draw chunks to a draw list, each chunk's shared vertices and 16-bit
// indices in a command of its own with its vertex offset. A draw list that does not allow vertex
// offsets gets only the nearest triangles that fit its one index range, unshared. Returns the
// number of chunks drawn.
std::size_t submit(ImDrawList* dl, const scene3d::Frame& frame);

// The scene widget: a black rectangle, the camera input, the surfaces, the arrows and the labels.
void d3_scene(D3Window& w, ImVec2 pos, ImVec2 size, const SceneInputs& in);

// A label of the 3D pane at the UI font's size, its top left at `at`, shortened with "…" to
// `room` points when wider; shortened, its whole text is the hover text while the pointer is on
// it. Returns the width drawn.
float pane_label(ImDrawList* dl, ImVec2 at, float room, ImU32 colour, const std::string& s);

// The zoom buttons' step: zoom × or ÷ 1.25, clamped to 0.1–40.
void zoom_step(D3Window& w, bool in);

}  // namespace qrv::app::d3
