// Planar-image windows (DX, CR, RT Image): one tool window per opened image, showing it under its
// own window/level with a bar to edit it, a right-drag on the picture, and the image's rows.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "rt/extras.hpp"

namespace qrv::app {
class Shell;
}  // namespace qrv::app

namespace qrv::app::planar {

// Once per frame, after the central area: closes the windows (of `windows`) whose workspace or
// image in `slots` is gone, makes a window's texture again when its window/level changed and draws
// every open window. A hidden window stays in the list with its window/level (its texture freed),
// so showing it again shows it as it was.
void planar_windows_ui(std::vector<PlanarWindow>& windows, const Slots& slots, Shell& shell);

// Grey levels of a planar image under a display window (centre, width): clamp((v − (c − W/2)) ×
// 255 / W, 0, 255) with W = max(width, 1), truncated, opaque.
std::vector<std::uint8_t> planar_pixels(const extras::PlanarImage& image, std::pair<float, float> window);

// "Auto": the centre between the smallest and largest value, the width their span (at least 1).
std::pair<float, float> auto_window(const extras::PlanarImage& image);

// One frame of a right-drag by (dx, dy) points: the width scales by 1 + 0.005 dx within
// [1, 1000000], then the centre moves by 0.002 dy of the new width.
std::pair<float, float> drag_window(std::pair<float, float> window, float dx, float dy);

// The picture's scale (points per mm) for an available width: it fills the width (at least 64
// points) and stands at most 520 points high.
float display_scale(float available_width, double physical_width, double physical_height);

}  // namespace qrv::app::planar
