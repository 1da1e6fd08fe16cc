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

#include "base/error.hpp"
#include "geometry/geometry.hpp"
#include "geometry/isolines.hpp"
#include "geometry/rigid.hpp"
#include "geometry/volume.hpp"
#include "rt/rtstruct.hpp"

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
using geometry::BoolOp;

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

// A rigid move in grid millimetres (voxel (i, j, k) at (i·spacing[0], j·spacing[1], k·spacing[2]),
// turning about the grid's own axes): the geometry layer's rigid move.
using geometry::Rigid;

// The samples the rasters of a rigid move may hold: in-plane supersampling stops at this budget.
inline constexpr double rigid_sample_budget = 60'000'000.0;

// The in-plane supersampling factor of a rigid move whose larger box (margins included) holds
// `voxels` voxels: the largest f from 1 to 4 with f²·voxels within the budget, else 1.
unsigned rigid_supersampling(double voxels);

// One raster of a rigid move: its dimensions, the stack axis, the in-plane supersampling, the grid
// voxel its base sample stands for (before the source raster's margin of one voxel) and the
// spacing in millimetres. Along the stack axis a sample is one voxel; along an in-plane axis,
// sample k covers the voxel position (k + ½)/f − ½ relative to the base.
struct MoveRaster {
    std::array<std::size_t, 3> dims{0, 0, 0};
    unsigned axis = 2;
    double factor = 1;
    std::array<double, 3> base{0, 0, 0};
    std::array<double, 3> spacing{1, 1, 1};
};

// Fills destination row `row` (y = row mod dims[1], z = row div dims[1]; dims[0] bytes, zeroed by
// the caller) with the trilinear samples of the 0/1 source raster through the inverse move: a
// sample whose weighted sum is 0.5 or more becomes 1; the rest are not written. The source raster
// holds one voxel of margin, so grid voxel g sits at source index g − base + 1.
void resample_row(std::span<const std::uint8_t> source, const MoveRaster& src, const MoveRaster& dst,
                  const Rigid& rigid, std::size_t row, std::span<std::uint8_t> out);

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

    // ---- exchange with structures ----

    // The stack of a structure's contours on an image grid. "POINT" contours and contours of fewer
    // than 3 points are left out; the others are mapped to grid indices and split into simple
    // loops. The stack runs along the axis on which the loops are thinnest in sum (a challenger must
    // be thinner by more than 0.1 %: axis 2 wins ties against axis 0, that winner ties against axis
    // 1), and every loop is projected onto its mean level, rounded half away from zero. Levels
    // outside the grid go to `off_grid`; in-grid regions are normalized.
    static Stack from_roi(const rtstruct::Roi& roi, const volume::Grid& grid);
    // One "CLOSED_PLANAR" contour in patient millimetres per ring of 3 or more points: the slices
    // in level order, then the off-grid slices.
    std::vector<rtstruct::Contour> to_contours(const volume::Grid& grid) const;
    // Replaces the structure's contours by those of the stack, re-sliced onto the image's own
    // slices (axis 2) when it runs along another axis, followed by its "POINT" contours unchanged.
    void apply_to_roi(rtstruct::Roi& roi, const volume::Grid& grid) const;

    // ---- measures (in-grid slices only) ----

    // The lowest and highest voxel index per grid axis (inclusive) of the slices holding a ring of
    // 3 or more points, points clamped to the grid; nothing when there is no such slice.
    std::optional<std::pair<std::array<std::size_t, 3>, std::array<std::size_t, 3>>> bbox(
        std::array<std::size_t, 3> dims) const;
    // The centroid of the covered area of all slices in ring coordinates: outer rings weigh with
    // their area, holes take theirs away (even-odd nesting). (0, 0) when nothing is covered.
    Point centroid() const;
    // The same in grid index space, (i, j, k), the level standing for the stack axis.
    geometry::Vec3 centroid3() const;

    // ---- edits ----

    // Moves every ring, off-grid ones included, by d index units.
    void translate(Point d);
    // Moves by millimetres along the grid's own axes: in-plane by shift / spacing, along the stack
    // axis by whole slices (rounded half away from zero).
    void translate_mm(const geometry::Vec3& shift, const geometry::Vec3& spacing, std::array<std::size_t, 3> dims);
    // Moves every slice by `shift` levels; slices leaving the grid wait in `off_grid` and come back
    // when a later shift returns them into range.
    void shift_levels(std::int64_t shift, std::array<std::size_t, 3> dims);
    // Scales every ring, off-grid ones included, about the centroid.
    void scale(double factor);
    // Turns every ring, off-grid ones included, counter-clockwise about the centroid (radians).
    void rotate(double angle);
    // Smooths every in-grid ring, keeping its area.
    void smooth(unsigned passes);
    // Caps every in-grid ring at `max_points` (from 3 up) with the least simplification that meets
    // the cap, or by even resampling when that is not enough.
    void limit_points(unsigned max_points);
    // Rebuilds, by a union, every slice whose rings cross each other, then prunes. Fails, and
    // changes nothing, when a slice is too large for the boolean raster.
    Status resolve_overlaps();
    // Removes the pieces smaller than `area` square index units from every slice, then prunes.
    void drop_smaller_than(double area);
    // Only (keep) or all but (not keep) the 6-connected piece of the structure's voxels at a voxel,
    // traced again from voxels; a copy when the voxel is outside the structure.
    Stack component_at(std::array<std::size_t, 3> dims, std::array<std::size_t, 3> voxel, bool keep) const;

    // ---- interpolation and rigid moves ----

    // The missing levels between drawn slices (slices with a ring of 3 or more points) by blending
    // the signed distance fields of the two neighbouring drawn slices; holds only the new slices.
    Stack interpolated(std::array<std::size_t, 3> dims) const;
    // The structure moved rigidly (`spacing` in millimetres, the move in grid millimetres) through a
    // voxel raster supersampled in-plane, traced back on the same axis and clipped to the grid;
    // off-grid slices take no part. Fails, instead of answering with an empty structure, when there
    // is nothing on the grid to move, the move is not finite, the grid is empty, or the structure
    // leaves the grid or covers no voxel after the move.
    Result<Stack> rigid_moved(std::array<std::size_t, 3> dims, const geometry::Vec3& spacing, const Rigid& rigid) const;
};

}  // namespace qrv::contours
