// Closed triangle surfaces through the planar contours of one structure, and the volume they
// enclose: the structure volume shown everywhere in the system.
//
// The pipeline of `build_surface`: contour points become single-precision vertices, the contour
// planes are turned onto the z axis, rings are ordered by height, keyhole rings are split into
// their outer ring and holes, rings are grouped into planes and nested (even-odd: rings inside an
// odd number of others are holes and run clockwise, the others counter-clockwise), consecutive
// planes are joined by bands of triangles between rings of the same kind, ring sides without a
// band get end caps, remaining open boundaries are closed by fans, and the enclosed volume is
// taken. Holes thus bound cavities: their volume is taken away from the structure's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/geometry.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::rt_surface {

using geometry::Vec3;

// A ring: vertex indices; closed when its first and last index are equal.
using Ring = std::vector<std::size_t>;
// Three vertex indices, counter-clockwise seen from outside the enclosed volume.
using Triangle = std::array<std::size_t, 3>;

// The working surface of one volume computation. Vertices that come from contours, rotations and
// caps hold coordinates exactly representable in single precision.
struct Mesh {
    std::vector<Vec3> vertices;
    std::vector<Ring> lines;
    // The plane spacing (mm) used when the rings themselves show none.
    double default_spacing = 0.0;

    // The mean unit normal of the contour planes, each ring's normal taken from the smallest
    // eigenvector of its points' scatter matrix and signed to agree with the running sum. Rings
    // of no more than max(min_points, 2) distinct vertices are passed over; (0, 0, 0) when no
    // ring counts.
    Vec3 contour_normal(unsigned min_points) const;

    // The typical distance between the levels of consecutive rings (levels (max z + min z) / 2):
    // the mean of the gaps above 0.01 mm that lie within 10 % of their overall mean, or that
    // overall mean when none does; `default_spacing` when there are no such gaps.
    double spacing_between_lines() const;

    // Orders the rings by level (total order of doubles, stable).
    void sort_contours();

    // A copy of the ring moved half the offset along z: one new vertex per entry, the closing
    // entry included, so the polygon's first and last vertices coincide without sharing an index.
    Ring straight_cap(std::span<const std::size_t> ring, double offset);

    // The ring's interior eroded until at most half of it remains, traced back into outlines
    // thinned to about the ring's point count, and placed half the offset beyond the ring's plane.
    // Each returned polygon is closed and counter-clockwise; when nothing is left to trace, the
    // result is a translated copy of the ring.
    std::vector<Ring> smooth_cap(std::span<const std::size_t> contour, double offset);

    // Splits a ring that touches itself (points within 0.001 mm, more than 3 entries apart both
    // ways) into its separate closed rings. A ring of fewer than 2 entries gives nothing.
    static std::vector<Ring> fix_keyholes(std::span<const Vec3> vertices, std::span<const std::size_t> ring);

    // Closes every ring side without a band: cap polygons half a spacing beyond the ring
    // (`cap_mode` 1: smooth caps, any other non-zero value: straight caps), filled by ear clipping
    // and joined to the ring by bands. `hole` marks clockwise rings (cavity boundaries); their
    // smooth cap polygons are turned clockwise too. Only the rings present on entry are capped.
    void end_capping(std::vector<Triangle>& triangles, std::span<const std::uint8_t> has_band_below,
                     std::span<const std::uint8_t> has_band_above, std::span<const std::uint8_t> hole, double spacing,
                     std::uint8_t cap_mode);
};

// Exact nearest-entry index over one ring: the ring's points bucketed on a square grid in x and y.
// Holds views of the vertices and the ring; both must outlive it.
class Nearest {
public:
    Nearest(std::span<const Vec3> vertices, std::span<const std::size_t> ring);

    // The position in the ring of the entry nearest to the point (3D distance; among equally near
    // entries the smallest position) and its squared distance. An empty ring gives
    // (SIZE_MAX, +inf).
    std::pair<std::size_t, double> query(const Vec3& p) const;

private:
    std::vector<std::size_t> starts_;     // bucket b holds positions_[starts_[b] .. starts_[b + 1])
    std::vector<std::size_t> positions_;  // ascending within each bucket
    std::span<const Vec3> vertices_;
    std::span<const std::size_t> ring_;
    std::size_t n_ = 0;
    double min_x_ = 0.0;
    double min_y_ = 0.0;
    double cell_ = 1.0;
    std::int64_t columns_ = 1;
    std::int64_t rows_ = 1;
};

// Appends the band of triangles joining the lower ring to the upper ring: the alignment of the
// two rings that minimises the summed squared span lengths, steered by nearest-point matches.
// n + m - 2 triangles for rings of n and m entries; none when either is empty. With both rings
// counter-clockwise seen from +z and the lower one below, the normals point out of the band.
void triangulate_between(std::span<const Vec3> vertices, std::span<const std::size_t> lower,
                         std::span<const std::size_t> upper, std::vector<Triangle>& triangles);

// For every entry of the ring, the candidate whose index holds the nearest point (ties keep the
// earlier candidate). `indexes` is addressed by candidate value.
std::vector<std::size_t> owners(std::span<const Vec3> vertices, std::span<const std::size_t> ring,
                                std::span<const std::size_t> candidates, std::span<const Nearest> indexes);

// The part of a ring that belongs to one partner: every run of entries it owns, each with the one
// entry that follows it, closed when the ring is. Without an owner list, the whole ring.
Ring divide(std::span<const std::size_t> ring, const std::vector<std::size_t>* owner_list, std::size_t partner);

// The volume enclosed by a triangle surface (unit of the coordinates cubed), in either orientation;
// absent without triangles or when a triangle's normal cannot be classed (a NaN coordinate).
std::optional<double> mass_properties_volume(std::span<const Vec3> vertices, std::span<const Triangle> triangles);

struct SurfaceVolumes {
    double first_volume = 0.0;  // mm³, before the open boundaries were closed
    double final_volume = 0.0;  // mm³
    double patch_area = 0.0;    // mm², of the fans that closed open boundaries
};

// The closed surface itself, for callers that look at the triangles.
struct Surface {
    Mesh mesh;
    std::vector<Triangle> triangles;
    SurfaceVolumes volumes;
};

// One contour's points, in stored order (patient mm).
using PointList = std::span<const Vec3>;

// The closed surface through the contours of one structure (`cap_mode`: 0 leaves ring sides
// without a band to the boundary fans, 1 smooth caps, other values straight caps). Absent when no
// closed surface can be made: no usable contour, no triangle, or a NaN coordinate.
std::optional<Surface> surface_mesh(std::span<const PointList> contours, std::uint8_t cap_mode, double default_spacing);
std::optional<SurfaceVolumes> build_surface(std::span<const PointList> contours, std::uint8_t cap_mode,
                                            double default_spacing);
std::optional<SurfaceVolumes> build_surface(const std::vector<std::vector<Vec3>>& contours, std::uint8_t cap_mode,
                                            double default_spacing);

// The structure volume in cm³: the smooth-capped closed surface through the contours. `spacing`
// (the slice spacing of the image the structure is measured on, mm) is used only when the
// contours show no spacing of their own. Absent when no closed surface can be made.
std::optional<double> surface_volume_cm3(std::span<const PointList> contours, double spacing);
std::optional<double> surface_volume_cm3(const std::vector<std::vector<Vec3>>& contours, double spacing);

// The same for a structure set's contours (only their points are read) and a whole structure.
std::optional<SurfaceVolumes> build_surface(std::span<const rtstruct::Contour> contours, std::uint8_t cap_mode,
                                            double default_spacing);
std::optional<double> surface_volume_cm3(const rtstruct::Roi& roi, double spacing);

}  // namespace qrv::rt_surface
