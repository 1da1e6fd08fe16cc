// The default gestures of a slice view and its button bar: left button places the crosshair, a
// right drag changes the shared window, a middle drag (or a left drag in hand mode) pans, the wheel
// steps through slices, Ctrl+wheel zooms about the pointer; reset, zoom out and zoom in buttons.
#pragma once

#include <optional>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/state/playback/state.hpp"
#include "app/views/context.hpp"
#include "app/views/slice_view.hpp"

namespace qrv::app::views {

// Clamps a scale to [0.2 × fit, 40 × fit].
double clamp_zoom(double scale, double fit);

// Pan (mm) that keeps the point under `pointer` fixed when the scale goes from `scale` to `next`.
std::array<float, 2> pan_keeping(ImVec2 pointer, ImVec2 pane_centre, double scale, double next,
                                 std::array<float, 2> pan);

// Reads this frame's input over the pane and applies it. `g` is the frame's layout of the view.
// `shows_phases`: the workspace shows a 4D group with phases (the bar offers ▶4D). Returns the run
// that the pane's ▶3D or ▶4D asks to start or stop; the caller hands it to the playback module.
std::optional<play::PlayTarget> view_input(const Site& app, int ws, int view_index, const PlaneGeometry& g,
                                           ImVec2 pane_min, ImVec2 pane_max, bool several_slices, bool shows_phases);

}  // namespace qrv::app::views
