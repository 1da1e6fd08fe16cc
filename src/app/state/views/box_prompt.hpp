// The box prompt of the slice propagation tool: a box dragged around a structure on one slice of
// one view, with include and exclude clicks, in image pixels of that slice (pixel centres at whole
// numbers). The views hand it presses, drags and releases; the tool reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qrv::volume {
struct Volume;
}

namespace qrv::app::box_seg {

// The slice view whose slices run along the tool's stack axis: 0 axial, 1 sagittal, 2 coronal.
std::uint8_t tool_view(const volume::Volume& vol);

using Pt = std::array<float, 2>;

struct BoxClick {
    float x = 0.0f;
    float y = 0.0f;
    bool include = true;
};

// What the current drag does: draw a fresh box, resize by a corner, or move the box.
enum class BoxDrag : std::uint8_t { None, NewBox, Corner, Move };
// What a press on the tool's view does.
enum class BoxTool : std::uint8_t { Box, Include, Exclude };

struct BoxPrompt {
    std::vector<BoxClick> clicks;
    std::size_t slice = 0;
    std::uint8_t plane = 0;  // 0 axial, 1 sagittal, 2 coronal
    Pt a{0.0f, 0.0f};
    Pt b{0.0f, 0.0f};
    BoxDrag drag = BoxDrag::None;
    Pt press_point{0.0f, 0.0f};
    std::array<float, 4> box_at_press{0.0f, 0.0f, 0.0f, 0.0f};

    // (x0, y0, x1, y1): the corners ordered.
    std::array<float, 4> normalised() const;
    // Hit test of a press at p with grab radius r: the nearest corner within r (top-left,
    // top-right, bottom-right, bottom-left on ties) is grabbed and jumps to p; inside the box
    // (edges included) moves it; anywhere else starts a new box at p.
    void press(Pt p, float r);
    // Corners limited to the image; clicks outside it dropped (width, height ≥ 1).
    void clamp(unsigned width, unsigned height);
};

// A press in the tool's view at p (image pixels) on `slice` of `plane`. True when the tool state
// changed (a click was added).
bool box_press(std::optional<BoxPrompt>& prompt, BoxTool tool, std::size_t slice, std::uint8_t plane, Pt p, float grab);
// The pointer at q while the primary button is held.
void box_drag(std::optional<BoxPrompt>& prompt, BoxTool tool, Pt q);
// The release: the box clamped to the image; a box under 2 pixels either way is dropped with its
// clicks. Otherwise the tool state changed and, unless the user set the range, the slice range
// becomes 32 slices either side (floored at 0).
struct BoxRelease {
    bool changed = false;
    std::optional<std::pair<std::size_t, std::size_t>> range;
};
BoxRelease box_release(std::optional<BoxPrompt>& prompt, BoxTool tool, unsigned width, unsigned height,
                       bool range_touched);

// The pointer in image pixels: (pointer − image origin on screen) / (pixel spacing × points per mm) − 0.5.
Pt image_pixel(Pt pointer, Pt image_origin, std::array<double, 2> spacing_mm, double points_per_mm);
// 9 screen points in image pixels (the on-screen pixel floored at 0.001 points).
float grab_radius(double spacing_x_mm, double points_per_mm);

}  // namespace qrv::app::box_seg
