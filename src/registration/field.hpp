// Sampling a registration's transform into a vector field, and drawing a field on slice planes:
// arrows (glyphs), deformed grid lines and 3D arrows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "geometry/dvf.hpp"
#include "geometry/volume.hpp"
#include "registration/region.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration::dvf {

// The node lattice of a sampling: first voxel, step in voxels and node count per axis.
struct NodeLattice {
    std::array<std::size_t, 3> first{0, 0, 0};
    std::array<std::size_t, 3> step{1, 1, 1};
    std::array<std::size_t, 3> count{0, 0, 0};
};

// The lattice `sample` uses: the region's box (or the whole grid), step round(s / sp) clamped to
// 1 … box length, ⌈L / step⌉ nodes per axis.
NodeLattice node_lattice(const volume::Grid& grid, const RegionMask* region, double spacing_mm);

// The node vectors of node slice k: map(P) − P at each node voxel, zero where the region's
// nearest voxel is unset. Rows outer, columns inner.
void sample_slice(const volume::Grid& grid, const NodeLattice& lattice, const RegionMask* region,
                  const Transform3& transform, std::size_t k, geometry::Vec3* out);

// The whole transform (rigid part or matrix included) sampled on the node lattice, in parallel
// by node slice; max_length by a parallel maximum ignoring NaN.
VectorField sample(const volume::Grid& grid, const Transform3& transform, const RegionMask* region, double spacing_mm);

// One arrow on a slice plane (plane coordinates in voxels of the displayed volume).
struct Glyph {
    std::array<float, 2> base{};
    std::array<float, 2> tip{};
    float magnitude = 0.0f;
    float out_of_plane = 0.0f;
};

enum class FieldStyle : std::uint8_t { Arrows = 0, DeformedGrid = 1, ColourOnly = 2 };
// "Arrows", "Deformed grid", "Colour only".
const char* label(FieldStyle style);

// Plane orientations: 0 axial, 1 sagittal, 2 coronal.
// The voxel of plane point (u, v) on slice s.
std::array<double, 3> plane_voxel(const volume::Grid& grid, int orientation, std::size_t slice, double u, double v);
// Plane coordinates of a patient point.
std::array<double, 2> back_project(const volume::Grid& grid, int orientation, const geometry::Vec3& q);

// The deformed-grid kernel: the plane point (a, b) moved by the field, the out-of-plane part dropped.
std::array<float, 2> deformed_point(const volume::Grid& grid, int orientation, std::size_t slice,
                                    const VectorField& field, long long a, long long b);

// Glyphs every round(spacing / pixel spacing) pixels (at least 1), starting half a step in, for
// displacements longer than 1e-6 mm.
std::vector<Glyph> glyphs_on_plane(const VectorField& field, const volume::Grid& grid, int orientation,
                                   std::size_t slice, double spacing_mm);

// Horizontal lines top to bottom, then vertical lines left to right, each sampled every quarter
// step (at least 1 pixel) and deformed by the field.
std::vector<std::vector<std::array<float, 2>>> deformed_grid_on_plane(const VectorField& field,
                                                                      const volume::Grid& grid, int orientation,
                                                                      std::size_t slice, double spacing_mm);

struct Arrow3 {
    geometry::Vec3 base;
    geometry::Vec3 tip;
    double magnitude = 0.0;
};
// At most 1500 nodes visited (every ⌈n / 1500⌉-th); nodes shorter than 1e-6 mm skipped.
std::vector<Arrow3> glyphs_3d(const VectorField& field);

}  // namespace qrv::registration::dvf
