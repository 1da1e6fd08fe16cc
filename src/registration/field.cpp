/*
 * Samples a registration transform as displacement vectors on a sparse voxel lattice, then turns
 * such a field into shapes to draw. sample takes its lattice from node_lattice and fills it slice
 * by slice through sample_slice; glyphs_3d later places the nodes from the origin, axes and
 * spacing stored with them. The plane functions share one path: a plane point becomes a voxel,
 * then a patient position, is moved by the field and is projected back. plane_axes, plane_voxel
 * and back_project must therefore agree on what each orientation means.
 */
#include "registration/field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::registration::dvf {

using geometry::Vec3;

namespace {

using base::round_count;

double spacing_of(const volume::Grid& g, int a) { return a == 0 ? g.spacing.x : (a == 1 ? g.spacing.y : g.spacing.z); }

// Horizontal and vertical size and spacing of a plane orientation.
struct PlaneAxes {
    std::size_t h = 0, v = 0;
    double sh = 1.0, sv = 1.0;
};
// For orientation 1 the horizontal axis is the grid's y and the vertical its z. Any value other
// than 0 and 1 is treated as coronal.
PlaneAxes plane_axes(const volume::Grid& g, int orientation) {
    switch (orientation) {
        case 0: return {g.dims[0], g.dims[1], g.spacing.x, g.spacing.y};
        case 1: return {g.dims[1], g.dims[2], g.spacing.y, g.spacing.z};
        default: return {g.dims[0], g.dims[2], g.spacing.x, g.spacing.z};
    }
}

// x + step, or n when that would reach or pass n (x < n); a huge step cannot wrap around.
std::size_t next_below(std::size_t x, std::size_t step, std::size_t n) { return n - x > step ? x + step : n; }

}  // namespace

NodeLattice node_lattice(const volume::Grid& grid, const RegionMask* region, double spacing_mm) {
    NodeLattice l;
    for (int a = 0; a < 3; ++a) {
        std::size_t first = 0, len = grid.dims[a];
        if (region) {
            // A box reaching past the grid is cut to it, so a damaged region cannot ask for
            // more nodes than the grid has voxels.
            first = std::min(region->box_lo[a], grid.dims[a]);
            // box_hi is inclusive: a box from 20 to 600 on an axis of 512 voxels ends at 511 and
            // has length 492. The test for an empty axis keeps the unsigned subtraction from
            // wrapping.
            const std::size_t last = std::min(region->box_hi[a], grid.dims[a] == 0 ? 0 : grid.dims[a] - 1);
            len = last >= first && first < grid.dims[a] ? last - first + 1 : 0;
        }
        std::size_t step = round_count(spacing_mm / spacing_of(grid, a));
        // A spacing well below one voxel rounds to 0, which would divide by zero in the count
        // below.
        if (step == 0) step = 1;
        if (len > 0 && step > len) step = len;
        l.first[a] = first;
        l.step[a] = step;
        // Rounding up covers the tail of the box: 10 voxels at step 4 give 3 nodes, at offsets 0,
        // 4 and 8. An axis of length 0 still counts one node.
        l.count[a] = std::max<std::size_t>(1, (len + step - 1) / step);
    }
    return l;
}

// out needs room for count[0] * count[1] vectors. The region is tested at the node's position
// before mapping, so a node inside keeps its vector even where the transform carries it out.
void sample_slice(const volume::Grid& grid, const NodeLattice& l, const RegionMask* region, const Transform3& transform,
                  std::size_t k, Vec3* out) {
    const double vk = static_cast<double>(l.first[2] + k * l.step[2]);
    for (std::size_t j = 0; j < l.count[1]; ++j) {
        const double vj = static_cast<double>(l.first[1] + j * l.step[1]);
        for (std::size_t i = 0; i < l.count[0]; ++i) {
            const double vi = static_cast<double>(l.first[0] + i * l.step[0]);
            const Vec3 p = grid.position(vi, vj, vk);
            Vec3 d;
            if (!region || region->contains_nearest(p)) d = transform.map(p) - p;
            out[j * l.count[0] + i] = d;
        }
    }
}

VectorField sample(const volume::Grid& grid, const Transform3& transform, const RegionMask* region, double spacing_mm) {
    VectorField f;
    const NodeLattice l = node_lattice(grid, region, spacing_mm);
    f.dims = l.count;
    // The node distance in use, not the one requested: 4 mm on 2.5 mm voxels rounds 1.6 to a step
    // of 2, so 5 mm is stored.
    for (int a = 0; a < 3; ++a) f.spacing[a] = static_cast<double>(l.step[a]) * spacing_of(grid, a);
    f.origin = grid.position(static_cast<double>(l.first[0]), static_cast<double>(l.first[1]),
                             static_cast<double>(l.first[2]));
    f.axes = {grid.row_dir, grid.col_dir, grid.normal};
    if (region) f.label = region->label;
    const std::size_t plane = l.count[0] * l.count[1];
    f.displacements.resize(plane * l.count[2]);
    // Each k writes only its own block of the buffer sized above, so the parallel calls need no
    // lock.
    par::for_each_index(l.count[2], [&](std::size_t k) {
        sample_slice(grid, l, region, transform, k, f.displacements.data() + k * plane);
    });
    const auto& d = f.displacements;
    f.max_length = par::reduce(
        d.size(), 1 << 14, 0.0,
        [&](std::size_t b, std::size_t e) {
            double m = 0.0;
            for (std::size_t i = b; i < e; ++i) {
                const double len = d[i].length();
                if (len > m) m = len;  // NaN never replaces
            }
            return m;
        },
        [](double a, double b) { return std::max(a, b); });
    return f;
}

const char* label(FieldStyle style) {
    switch (style) {
        case FieldStyle::Arrows: return "Arrows";
        case FieldStyle::DeformedGrid: return "Deformed grid";
        case FieldStyle::ColourOnly: return "Colour only";
    }
    return "";
}

// Sagittal and coronal rows run down from the highest z index: with 100 slices, v = 0 is z = 99
// and v = 99 is z = 0. back_project undoes the same flip, so the two must change together.
std::array<double, 3> plane_voxel(const volume::Grid& g, int orientation, std::size_t slice, double u, double v) {
    const double s = static_cast<double>(slice);
    const double top = static_cast<double>(g.dims[2]) - 1.0;
    switch (orientation) {
        case 0: return {u, v, s};
        case 1: return {s, u, top - v};
        default: return {u, s, top - v};
    }
}

std::array<double, 2> back_project(const volume::Grid& g, int orientation, const Vec3& q) {
    const Vec3 u = g.index_of(q);
    const double top = static_cast<double>(g.dims[2]) - 1.0;
    switch (orientation) {
        case 0: return {u.x, u.y};
        case 1: return {u.y, top - u.z};
        default: return {u.x, top - u.z};
    }
}

std::array<float, 2> deformed_point(const volume::Grid& g, int orientation, std::size_t slice, const VectorField& field,
                                    long long a, long long b) {
    const auto vox = plane_voxel(g, orientation, slice, static_cast<double>(a), static_cast<double>(b));
    const Vec3 p = g.position(vox[0], vox[1], vox[2]);
    // The displacement is added in patient mm between the two conversions, so unequal voxel
    // spacings need no extra scaling. The result is not clamped to the plane.
    const auto uv = back_project(g, orientation, p + field.sample_patient(p));
    return {static_cast<float>(uv[0]), static_cast<float>(uv[1])};
}

std::vector<Glyph> glyphs_on_plane(const VectorField& field, const volume::Grid& g, int orientation, std::size_t slice,
                                   double spacing_mm) {
    std::vector<Glyph> out;
    const PlaneAxes ax = plane_axes(g, orientation);
    const std::size_t step_h = std::max<std::size_t>(1, round_count(spacing_mm / ax.sh));
    const std::size_t step_v = std::max<std::size_t>(1, round_count(spacing_mm / ax.sv));
    // The grid direction whose index plane_voxel sets to the slice number. The dot product with it
    // below keeps the signed part of the motion that the projected tip cannot show.
    const Vec3 fixed_axis = orientation == 0 ? g.normal : (orientation == 1 ? g.row_dir : g.col_dir);
    // A step of 10 pixels puts arrows at 5, 15, 25 and so on.
    for (std::size_t v = step_v / 2; v < ax.v; v = next_below(v, step_v, ax.v)) {
        for (std::size_t u = step_h / 2; u < ax.h; u = next_below(u, step_h, ax.h)) {
            const auto vox = plane_voxel(g, orientation, slice, static_cast<double>(u), static_cast<double>(v));
            const Vec3 p = g.position(vox[0], vox[1], vox[2]);
            const Vec3 d = field.sample_patient(p);
            const double m = d.length();
            // The negated comparison skips NaN lengths too.
            if (!(m > 1e-6)) continue;
            const auto base = back_project(g, orientation, p);
            const auto tip = back_project(g, orientation, p + d);
            out.push_back({{static_cast<float>(base[0]), static_cast<float>(base[1])},
                           {static_cast<float>(tip[0]), static_cast<float>(tip[1])},
                           static_cast<float>(m),
                           static_cast<float>(d.dot(fixed_axis))});
        }
    }
    return out;
}

std::vector<std::vector<std::array<float, 2>>> deformed_grid_on_plane(const VectorField& field, const volume::Grid& g,
                                                                      int orientation, std::size_t slice,
                                                                      double spacing_mm) {
    std::vector<std::vector<std::array<float, 2>>> lines;
    const PlaneAxes ax = plane_axes(g, orientation);
    const std::size_t step_h = std::max<std::size_t>(1, round_count(spacing_mm / ax.sh));
    const std::size_t step_v = std::max<std::size_t>(1, round_count(spacing_mm / ax.sv));
    // A step of 10 pixels gives a point every 2 along the line. Steps below 4 would divide to 0
    // and next_below would never advance, hence the floor of 1.
    const std::size_t along_h = std::max<std::size_t>(1, step_h / 4);
    const std::size_t along_v = std::max<std::size_t>(1, step_v / 4);
    auto point = [&](std::size_t u, std::size_t v) {
        return deformed_point(g, orientation, slice, field, static_cast<long long>(u), static_cast<long long>(v));
    };
    for (std::size_t v = 0; v < ax.v; v = next_below(v, step_v, ax.v)) {
        std::vector<std::array<float, 2>> line;
        line.reserve(ax.h / along_h + 1);
        for (std::size_t u = 0; u < ax.h; u = next_below(u, along_h, ax.h)) line.push_back(point(u, v));
        lines.push_back(std::move(line));
    }
    for (std::size_t u = 0; u < ax.h; u = next_below(u, step_h, ax.h)) {
        std::vector<std::array<float, 2>> line;
        line.reserve(ax.v / along_v + 1);
        for (std::size_t v = 0; v < ax.v; v = next_below(v, along_v, ax.v)) line.push_back(point(u, v));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<Arrow3> glyphs_3d(const VectorField& field) {
    std::vector<Arrow3> out;
    // The smaller count keeps the reads within the stored vectors if dims and buffer disagree. A
    // non-zero n also means no dimension is 0, so the divisions below are valid.
    const std::size_t n = std::min(field.displacements.size(), field.dims[0] * field.dims[1] * field.dims[2]);
    if (n == 0) return out;
    // 4000 nodes give a step of 3 and 1334 visits; up to 1500 nodes are all visited.
    const std::size_t step = (n + 1499) / 1500;
    const std::size_t nx = field.dims[0], ny = field.dims[1];
    for (std::size_t idx = 0; idx < n; idx += step) {
        const Vec3& d = field.displacements[idx];
        const double m = d.length();
        if (!(m >= 1e-6)) continue;
        // Undoes the storage order of sample_slice, i fastest: with 10 by 8 nodes per slice, index
        // 137 is i = 7, j = 5, k = 1.
        const std::size_t i = idx % nx, j = (idx / nx) % ny, k = idx / (nx * ny);
        const Vec3 base = field.origin + field.axes[0] * (static_cast<double>(i) * field.spacing[0]) +
                          field.axes[1] * (static_cast<double>(j) * field.spacing[1]) +
                          field.axes[2] * (static_cast<double>(k) * field.spacing[2]);
        out.push_back({base, base + d, m});
    }
    return out;
}

}  // namespace qrv::registration::dvf
