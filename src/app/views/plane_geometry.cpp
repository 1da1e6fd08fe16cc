// Slice view geometry: pane layout, screen/voxel mappings and orientation letters.
#include "app/views/plane_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "render/render.hpp"

namespace qrv::app::views {

const char* plane_name(int plane) {
    switch (plane) {
        case 0: return "Axial";
        case 1: return "Sagittal";
        default: return "Coronal";
    }
}

std::size_t slices_along(const volume::Volume& v, int plane) {
    return plane == 0 ? v.dims[2] : plane == 1 ? v.dims[0] : v.dims[1];
}

// Dividing the offset from the image corner by `scale * mm` gives pixels measured from the edge of
// the first one; the 0.5 then puts integers at pixel centres. With image_min.x = 100, scale = 2
// and mm[0] = 0.5, a pixel is 1 point wide, so x = 100.5 gives column 0 and x = 100 gives -0.5.
std::array<double, 3> PlaneGeometry::screen_to_voxel(ImVec2 p) const {
    const double u = (static_cast<double>(p.x) - image_min.x) / (scale * mm[0]) - 0.5;
    const double v = (static_cast<double>(p.y) - image_min.y) / (scale * mm[1]) - 0.5;
    switch (plane) {
        case 0: return {u, v, slice};
        // Rows run down the screen while k runs up, so the top row is the last slice: with nz =
        // 100, v = 0 gives k = 99. The coronal case flips in the same way, and `voxel_to_screen`
        // must mirror both.
        case 1: return {slice, u, nz - 1.0 - v};
        default: return {u, slice, nz - 1.0 - v};
    }
}

// The component along the plane's normal is dropped, so a voxel of another slice lands where it
// projects onto this one.
ImVec2 PlaneGeometry::voxel_to_screen(const std::array<double, 3>& ijk) const {
    double h = 0.0;
    double w = 0.0;
    switch (plane) {
        case 0: h = ijk[0], w = ijk[1]; break;
        case 1: h = ijk[1], w = nz - 1.0 - ijk[2]; break;
        default: h = ijk[0], w = nz - 1.0 - ijk[2]; break;
    }
    return ImVec2(static_cast<float>(image_min.x + scale * mm[0] * (h + 0.5)),
                  static_cast<float>(image_min.y + scale * mm[1] * (w + 0.5)));
}

std::vector<ImVec2> PlaneGeometry::voxels_to_screen(std::span<const std::array<double, 3>> points) const {
    std::vector<ImVec2> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(voxel_to_screen(p));
    return out;
}

// `row` already counts down from the top of the image, so unlike a k index it is not flipped with
// nz here.
ImVec2 PlaneGeometry::plane_to_screen(float column, float row) const {
    return ImVec2(static_cast<float>(image_min.x + scale * mm[0] * (static_cast<double>(column) + 0.5)),
                  static_cast<float>(image_min.y + scale * mm[1] * (static_cast<double>(row) + 0.5)));
}

PlaneGeometry layout(const volume::Volume& v, int plane, std::size_t slice, float zoom, std::array<float, 2> pan,
                     ImVec2 pane_min, ImVec2 pane_max) {
    PlaneGeometry g;
    g.plane = plane == 0 ? 0 : plane == 1 ? 1 : 2;
    g.slice = static_cast<double>(slice);
    g.nz = static_cast<double>(v.dims[2]);
    const auto sz = render::plane_size(v, static_cast<std::uint8_t>(g.plane));
    g.size = {sz[0], sz[1]};
    switch (g.plane) {
        case 0: g.mm = {v.spacing.x, v.spacing.y}; break;
        case 1: g.mm = {v.spacing.y, v.spacing.z}; break;
        default: g.mm = {v.spacing.x, v.spacing.z}; break;
    }
    const double ext_x = static_cast<double>(g.size[0]) * g.mm[0];
    const double ext_y = static_cast<double>(g.size[1]) * g.mm[1];
    const double pw = static_cast<double>(pane_max.x) - pane_min.x;
    const double ph = static_cast<double>(pane_max.y) - pane_min.y;
    double m = std::min(pw / ext_x, ph / ext_y);
    if (std::isnan(m)) m = pw / ext_x;
    double fit = 0.97 * m;
    if (!(fit >= 0.01)) fit = 0.01;  // also catches NaN
    g.fit = fit;
    g.scale = zoom > 0.0f ? static_cast<double>(zoom) : fit;
    // The pan is in millimetres, so an offset keeps its anatomical length when the zoom changes: a
    // pan of 10 moves the image 20 points at scale 2 and 40 at scale 4.
    const double cx = 0.5 * (static_cast<double>(pane_min.x) + pane_max.x) + g.scale * pan[0];
    const double cy = 0.5 * (static_cast<double>(pane_min.y) + pane_max.y) + g.scale * pan[1];
    g.image_min =
        ImVec2(static_cast<float>(cx - 0.5 * g.scale * ext_x), static_cast<float>(cy - 0.5 * g.scale * ext_y));
    g.image_max =
        ImVec2(static_cast<float>(cx + 0.5 * g.scale * ext_x), static_cast<float>(cy + 0.5 * g.scale * ext_y));
    return g;
}

char direction_letter(const Vec3& d) {
    const double ax = std::abs(d.x);
    const double ay = std::abs(d.y);
    const double az = std::abs(d.z);
    if (ax >= ay && ax >= az) return d.x < 0.0 ? 'R' : 'L';
    if (ay >= az) return d.y < 0.0 ? 'A' : 'P';
    return d.z < 0.0 ? 'I' : 'S';
}

std::array<char, 4> orientation_letters(const volume::Volume& v, int plane) {
    // These axes must match the mappings above: sagittal columns run along j, and outside the
    // axial plane rows run against the normal. An axial view with row_dir (1, 0, 0) and col_dir
    // (0, 1, 0) gives R, L, A, P.
    const Vec3 right = plane == 1 ? v.col_dir : v.row_dir;
    const Vec3 down = plane == 0 ? v.col_dir : v.normal * -1.0;
    return {direction_letter(right * -1.0), direction_letter(right), direction_letter(down * -1.0),
            direction_letter(down)};
}

}  // namespace qrv::app::views
