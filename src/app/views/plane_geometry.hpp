// The geometry of one slice view for one frame: which plane and slice, the image size, the pane
// layout with fit, zoom and pan, the mappings between screen points and fractional voxel positions
// that every overlay and gesture uses, and the orientation letters of the pane's edges.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include <imgui.h>

#include "geometry/volume.hpp"

namespace qrv::app::views {

using geometry::Vec3;

// "Axial", "Sagittal" or "Coronal" (any other byte counts as coronal).
const char* plane_name(int plane);

// Number of slices along the normal of a plane: nz axial, nx sagittal, ny coronal.
std::size_t slices_along(const volume::Volume& v, int plane);

// The geometry of one view for one frame: which plane and slice, the image size in pixels, the
// millimetres a pixel covers across and down, the scale in screen points per mm and the screen
// rectangle the image covers.
struct PlaneGeometry {
    int plane = 0;
    double slice = 0.0;
    double nz = 0.0;
    std::array<std::size_t, 2> size{0, 0};  // width, height in pixels
    std::array<double, 2> mm{1.0, 1.0};     // mm per pixel across, down
    double fit = 1.0;
    double scale = 1.0;
    ImVec2 image_min{0.0f, 0.0f};
    ImVec2 image_max{0.0f, 0.0f};

    // A screen point to a fractional voxel position (i, j, k), not clamped.
    std::array<double, 3> screen_to_voxel(ImVec2 p) const;
    // The exact inverse of screen_to_voxel.
    ImVec2 voxel_to_screen(const std::array<double, 3>& ijk) const;
    std::vector<ImVec2> voxels_to_screen(std::span<const std::array<double, 3>> points) const;
    // Plane coordinates (column, row in voxel units, integers at pixel centres) to the screen.
    ImVec2 plane_to_screen(float column, float row) const;
};

// Lays a plane of `v` out in a pane: fit = 0.97 × the limiting ratio (at least 0.01), scale =
// zoom when positive, else fit, image centred at pane centre + scale × pan.
PlaneGeometry layout(const volume::Volume& v, int plane, std::size_t slice, float zoom, std::array<float, 2> pan,
                     ImVec2 pane_min, ImVec2 pane_max);

// The letter of a patient direction: the largest-magnitude component (ties favour x, then y);
// x → R/L, y → A/P, z → I/S for negative/non-negative.
char direction_letter(const Vec3& d);

// The orientation letters at the left, right, top and bottom edges of a view of `plane`.
std::array<char, 4> orientation_letters(const volume::Volume& v, int plane);

}  // namespace qrv::app::views
