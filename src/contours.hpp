// Planar contour geometry of structures: rings, regions of one slice with holes, their boolean
// operations, tracing of raster slices back into outlines, and contour stacks along one grid axis.
//
// Ring coordinates are continuous grid indices of the slice plane (voxel centres on whole numbers),
// so tolerances and spacings are in pixels; only the brush capsule and the push tool take
// millimetres, through a per-axis scale. Inside tests everywhere use one rule: a horizontal ray
// towards +x, an edge counted when exactly one of its end points has y ≤ the point's y, crossings
// strictly to the right of the point. Geometric operations never fail: degenerate input comes back
// as a copy or is left out, and an empty result is valid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "geometry.hpp"
#include "render.hpp"

namespace qrv::contours {

// A point of a ring: first and second coordinate of the slice plane.
struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

// A point of a traced outline, in single precision.
struct PointF {
    float x = 0, y = 0;
    bool operator==(const PointF&) const = default;
};

// A closed outline of f32 points; the first point is not repeated at the end.
using Outline = std::vector<PointF>;

// One closed ring: the last point joins the first by an implicit edge. A ring of fewer than three
// points encloses nothing.
struct Poly {
    std::vector<Point> points;

    bool operator==(const Poly&) const = default;
    std::size_t size() const { return points.size(); }

    // Half the shoelace sum over all edges; positive for counter-clockwise rings, 0 below 3 points.
    double signed_area() const;
    // Whether the ring contains the point by the crossing-parity rule (false below 3 points).
    bool contains(Point p) const;

    // A stadium round the segment a–b (a circle when a and b coincide), counter-clockwise, built
    // from max(segments, 8) steps; radius in the units of the points.
    static Poly capsule(Point a, Point b, unsigned segments, double radius);
    // The same, round in millimetres: a, b and the result are in index units, `scale` gives the
    // millimetres per unit of each axis and `radius` is in millimetres.
    static Poly capsule_mm(Point a, Point b, std::array<double, 2> scale, unsigned segments, double radius);

    // True when two non-adjacent edges cross (strict left-of tests; rings of 3 or fewer points never do).
    bool self_intersects() const;
    // `passes` rounds of ¼·previous + ½·point + ¼·next, then scaled about the centroid so the area
    // stays the same. Rings of fewer than 5 points, or 0 passes, come back as a copy.
    Poly smooth(unsigned passes) const;
    // The area centroid; the mean of the points when the area is (nearly) zero; (0, 0) when empty.
    Point centroid() const;
    // max(round(perimeter / spacing), 3) points at equal arc-length steps from the first point.
    Poly resample(double spacing) const;
    // Douglas–Peucker of the closed ring, split at the point farthest from the first one.
    Poly simplify(double tolerance) const;
};

// Douglas–Peucker simplification of an open sequence whose first and last points stay.
std::vector<Point> dp(std::span<const Point> points, double tolerance);

// Removes the vertices where an outline goes straight on (|cross| ≤ 1e-4, in f32). Outlines of 3 or
// fewer points, and outlines that would keep fewer than 3, come back unchanged.
Outline drop_collinear(Outline outline);

// The operators of `Region::boolean`, by their codes.
enum class BoolOp : std::uint8_t { unite = 0, intersection = 1, difference = 2, symmetric_difference = 3 };

// The rings of one slice, read together by the even-odd rule: outer rings, holes and islands.
// Nesting is never stored; a ring's depth is the number of other rings containing its first point.
struct Region {
    std::vector<Poly> rings;

    bool operator==(const Region&) const = default;

    // Drops rings of fewer than 3 points or |area| ≤ 1e-6, and turns rings of even depth
    // counter-clockwise and rings of odd depth clockwise.
    void normalize();
    // The nesting depth of every ring, in ring order.
    std::vector<std::size_t> depths() const;
    // Covered area: rings of even depth add, rings of odd depth subtract; never negative.
    double area() const;
    // Whether the point lies inside an odd number of rings.
    bool contains(Point p) const;
    // The smallest ring containing the point (the earliest among equal areas).
    std::optional<std::size_t> ring_at(Point p) const;
    // Whether an edge of the closed polygon properly crosses an edge of a ring.
    bool touches(std::span<const Point> polygon) const;
    // Whether the ring lies wholly inside (true) or wholly outside (false) the covered area; none
    // when that cannot be decided without a boolean operation.
    std::optional<bool> exact_toggle(const Poly& ring) const;
    // Adds the ring's interior to the region. Fails only when the general path needs a boolean
    // raster larger than its sample budget; the region is then unchanged.
    Status add_ring(const Poly& ring);
    // Cuts the ring's interior out of the region; fails like `add_ring`.
    Status subtract_ring(const Poly& ring);
    // Keeps only the largest piece with its holes and islands.
    void keep_largest();
    // Removes the rings of odd depth.
    void remove_holes();
    // Removes pieces smaller than `min_area` square units together with their holes and islands.
    void drop_smaller_than(double min_area);
    // The push tool: moves the points within `radius` millimetres of `from` by a cosine fall-off of
    // the drag to `to`; `scale` gives the millimetres per unit. True when any point moved.
    bool nudge(Point from, Point to, std::array<double, 2> scale, double radius);

    // Combines two regions on a common lattice of up to 8 samples per unit and traces the result
    // back into simplified, normalized rings. Fails, before allocating anything, when even one
    // sample per unit needs more than `boolean_sample_budget` samples.
    static Result<Region> boolean(const Region& a, const Region& b, BoolOp op);
};

// The most samples the boolean raster may hold (2^26: about 400 MB for both masks and the field).
inline constexpr std::uint64_t boolean_sample_budget = 67'108'864;

// A point strictly inside a ring: its centroid when inside, else the middle of the widest span
// along the centroid's horizontal line.
Point interior_point(const Poly& ring);

// Splits an outline that revisits a point (bit-for-bit equal) into simple loops of 3 or more
// points, in the order they close; the rest of the path comes last.
std::vector<std::vector<geometry::Vec3>> simple_loops(std::span<const geometry::Vec3> points);

// Joins segments whose ends fall on the same node of a half-unit grid into closed outlines of 3 or
// more points, in the order of their first segments; open chains are dropped.
std::vector<Outline> stitch_loops(std::span<const render::Segment> segments);

// Even-odd scan conversion: sets to 1 every cell of a row-major `columns` × `rows` mask whose centre
// (x0 + (i + ½)·step, y0 + (j + ½)·step) lies inside the rings; other cells keep their value.
// The mask must hold at least columns × rows bytes (std::invalid_argument otherwise).
void fill_region(std::span<const Poly> rings, std::size_t columns, std::size_t rows, std::span<std::uint8_t> mask,
                 double x0, double y0, double step);

// Signed distance in pixels, negative inside, of the pixels (x0 + i, y0 + j) of a width × height
// raster to the nearest pixel of the other class (+inf or −inf when there is none).
std::vector<float> sdf_of(std::span<const Poly> rings, std::size_t width, std::size_t height, double x0, double y0);

// One raster slice of w × h samples with a border of one zero sample on every side; interior
// sample (x, y) is stored at (y + 1)·(w + 2) + x + 1.
struct PaddedField {
    std::vector<float> values;
    std::size_t w = 0;
    std::size_t h = 0;

    PaddedField() = default;
    // A field of zeros.
    PaddedField(std::size_t w, std::size_t h);

    float& at(std::size_t x, std::size_t y) { return values[(y + 1) * (w + 2) + x + 1]; }
    float at(std::size_t x, std::size_t y) const { return values[(y + 1) * (w + 2) + x + 1]; }

    // The iso-line at 0.5 between sample centres, as closed outlines in sample-index coordinates.
    std::vector<Outline> trace() const;
    // `trace` as a normalized region, every point shifted by (ou, ov).
    Region trace_region(double ou, double ov) const;
    // The outlines along the edges of the cells above 0.5: outer boundaries counter-clockwise, holes
    // clockwise, cells touching only at a corner in separate outlines.
    std::vector<Outline> trace_voxels() const;
};

// One slice of a stack.
struct SlicePolys {
    Region region;
    std::uint64_t level = 0;
    bool operator==(const SlicePolys&) const = default;
};

// A structure cut into planar regions on the slices of one grid axis. `slices` are the levels
// inside the grid, strictly increasing; `off_grid` the levels outside it (negative or ≥ the count
// along the axis), strictly increasing, kept so they can be written back unchanged.
struct Stack {
    std::vector<SlicePolys> slices;
    std::vector<std::pair<std::int64_t, Region>> off_grid;
    unsigned axis = 2;

    bool operator==(const Stack&) const = default;

    // The grid axes of the first and second ring coordinate for a stack axis.
    static std::array<unsigned, 2> in_plane(unsigned axis);

    // The region of a level, inserted empty (keeping the order) when missing.
    Region& region_mut(std::uint64_t level);
    // Removes every slice and off-grid entry without a ring of three or more points.
    void prune();
    // Removes the slice of that level, if any.
    void remove_level(std::uint64_t level);
    // Traces every level of a mask (x + dims[0]·(y + dims[1]·z), non-zero inside) along the axis.
    // The mask must hold at least dims[0]·dims[1]·dims[2] bytes and the axis be 0, 1 or 2
    // (std::invalid_argument otherwise, as for `rasterize` with a bad axis).
    static Stack from_mask(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims, unsigned axis);
    // Paints the slices into a mask of 0 and 1, voxel centres at whole ring coordinates.
    std::vector<std::uint8_t> rasterize(std::array<std::size_t, 3> dims) const;
    // The same structure cut along another axis (through its voxels, losing off-grid slices).
    Stack to_axis(std::array<std::size_t, 3> dims, unsigned new_axis) const;
};

}  // namespace qrv::contours
