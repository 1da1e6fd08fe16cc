/*
 * Turns pointer input on a slice view into a box with clicks. image_pixel and grab_radius convert
 * screen values to image pixels; box_press then picks the drag mode, box_drag moves corners
 * according to it, and box_release ends the drag, limits the box to the image and keeps or drops
 * it. Between press and release the corners a and b may be in any order and lie outside the image,
 * so readers go through normalised().
 */
#include "app/state/views/box_prompt.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/volume.hpp"
#include "medsam2/preprocess.hpp"

namespace qrv::app::box_seg {

std::uint8_t tool_view(const volume::Volume& vol) {
    const auto axis = medsam2::preprocess::axial_axes(vol).axes[0];
    return axis == 2 ? 0 : axis == 0 ? 1 : 2;
}

std::array<float, 4> BoxPrompt::normalised() const {
    return {std::min(a[0], b[0]), std::min(a[1], b[1]), std::max(a[0], b[0]), std::max(a[1], b[1])};
}

void BoxPrompt::press(Pt p, float r) {
    const auto [x0, y0, x1, y1] = normalised();
    const std::array<Pt, 4> corners{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
    std::optional<std::size_t> best;
    double best_d = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        const double d = std::hypot(double(p[0]) - corners[i][0], double(p[1]) - corners[i][1]);
        if (d <= r && (!best || d < best_d)) {
            best = i;
            best_d = d;
        }
    }
    press_point = p;
    if (best) {
        // Two steps round the corner list is the opposite corner, which stays fixed as a while b
        // follows the pointer: grabbing 3 (x0, y1) fixes 1 (x1, y0).
        a = corners[(*best + 2) % 4];
        b = p;
        drag = BoxDrag::Corner;
    } else if (x0 <= p[0] && p[0] <= x1 && y0 <= p[1] && p[1] <= y1) {
        drag = BoxDrag::Move;
        // box_drag adds the whole offset since the press to this copy, so moves do not accumulate
        // rounding.
        box_at_press = {x0, y0, x1, y1};
    } else {
        a = b = p;
        drag = BoxDrag::NewBox;
    }
}

void BoxPrompt::clamp(unsigned width, unsigned height) {
    // Raising a zero size to 1 first keeps the unsigned subtraction from wrapping round.
    const float wx = static_cast<float>(std::max(width, 1u) - 1);
    const float hy = static_cast<float>(std::max(height, 1u) - 1);
    for (Pt* c : {&a, &b}) {
        (*c)[0] = std::clamp((*c)[0], 0.0f, wx);
        (*c)[1] = std::clamp((*c)[1], 0.0f, hy);
    }
    std::erase_if(clicks, [&](const BoxClick& k) { return !(k.x >= 0.0f && k.x <= wx && k.y >= 0.0f && k.y <= hy); });
}

bool box_press(std::optional<BoxPrompt>& prompt, BoxTool tool, std::size_t slice, std::uint8_t plane, Pt p,
               float grab) {
    const bool here = prompt && prompt->slice == slice && prompt->plane == plane;
    if (tool == BoxTool::Box) {
        if (here) {
            prompt->press(p, grab);
        } else {
            // A press on another slice or plane discards the old prompt with its clicks; a new box
            // on the same slice keeps them.
            prompt = BoxPrompt{};
            prompt->slice = slice;
            prompt->plane = plane;
            prompt->a = prompt->b = p;
            prompt->press_point = p;
            prompt->drag = BoxDrag::NewBox;
        }
        return false;
    }
    if (!here) return false;
    prompt->clicks.push_back(BoxClick{p[0], p[1], tool == BoxTool::Include});
    return true;
}

void box_drag(std::optional<BoxPrompt>& prompt, BoxTool tool, Pt q) {
    if (tool != BoxTool::Box || !prompt) return;
    switch (prompt->drag) {
        case BoxDrag::NewBox:
        case BoxDrag::Corner: prompt->b = q; break;
        case BoxDrag::Move: {
            const float dx = q[0] - prompt->press_point[0], dy = q[1] - prompt->press_point[1];
            const auto& s = prompt->box_at_press;
            prompt->a = {s[0] + dx, s[1] + dy};
            prompt->b = {s[2] + dx, s[3] + dy};
            break;
        }
        case BoxDrag::None: break;
    }
}

BoxRelease box_release(std::optional<BoxPrompt>& prompt, BoxTool tool, unsigned width, unsigned height,
                       bool range_touched) {
    BoxRelease out;
    if (tool != BoxTool::Box || !prompt) return out;
    prompt->drag = BoxDrag::None;
    prompt->clamp(width, height);
    const auto [x0, y0, x1, y1] = prompt->normalised();
    // Measured after clamping, so a box dragged mostly off the image is judged by the part left
    // inside. A press without a drag has zero size and ends here too.
    if (x1 - x0 < 2.0f || y1 - y0 < 2.0f) {
        prompt.reset();
        return out;
    }
    out.changed = true;
    if (!range_touched) {
        const std::size_t s = prompt->slice;
        // The test avoids unsigned wrap below zero: slice 10 gives 0 to 42. The upper end is not
        // limited to the stack here.
        out.range = std::pair{s >= 32 ? s - 32 : 0, s + 32};
    }
    return out;
}

Pt image_pixel(Pt pointer, Pt origin, std::array<double, 2> spacing, double ppmm) {
    const double sx = std::max(spacing[0] * ppmm, 1e-12), sy = std::max(spacing[1] * ppmm, 1e-12);
    // Subtracting 0.5 puts pixel centres on whole numbers: at 2 points per pixel, 3 points from
    // the origin is 3 / 2 - 0.5 = 1.
    return {static_cast<float>((pointer[0] - origin[0]) / sx - 0.5),
            static_cast<float>((pointer[1] - origin[1]) / sy - 0.5)};
}

float grab_radius(double spacing_x, double ppmm) { return static_cast<float>(9.0 / std::max(spacing_x * ppmm, 0.001)); }

}  // namespace qrv::app::box_seg
