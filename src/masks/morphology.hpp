// Binary voxel masks measured in millimetres: exact squared Euclidean distance maps, ball and
// per-direction morphology, mask extent, connected pieces, hole filling, surface voxels, and the
// blur and persistence filters over voxel lines.
//
// A mask holds one byte per voxel, voxel (x, y, z) at x + nx·(y + ny·z); any nonzero byte is set.
// Every operation checks that its mask or field has nx·ny·nz entries and refuses anything else
// with an error, so a caller's mistake never reads or writes outside a buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/default_init.hpp"
#include "base/error.hpp"

namespace qrv::morphology {

using Mask = std::vector<std::uint8_t>;
// Voxel counts along the columns, rows and slices of a grid (axes 0, 1 and 2).
using Dims = std::array<std::size_t, 3>;
// Voxel spacing in millimetres along axes 0, 1 and 2.
using Spacing = std::array<double, 3>;
// Margins in millimetres toward −x, +x, −y, +y, −z, +z (toward index 0 first).
using Radii = std::array<double, 6>;
// A voxel position (x, y, z).
using Corner = std::array<std::size_t, 3>;

// A distance map is written whole by its first pass, so zero-filling it first would only add a
// serial sweep over hundreds of megabytes: its elements start uninitialised.
template <class T>
using UninitAllocator = base::DefaultInitAllocator<T>;
// One f32 per voxel in mask order: the squared distance in mm² to the nearest feature voxel's
// centre, +inf where there is none.
using DistanceMap = std::vector<float, UninitAllocator<float>>;

// nx·ny·nz, or an error when the product does not fit an index.
Result<std::size_t> voxel_count(const Dims& dims);
// Refuses a buffer whose length is not nx·ny·nz; `what` names it in the error ("mask", "field").
Status check_length(std::size_t length, const Dims& dims, std::string_view what);

// ---- lines and the one-dimensional distance pass -----------------------------------------

// The lines of a grid along one axis: sample i of the line starting at s is voxel s + i·stride.
struct Lines {
    std::vector<std::size_t> starts;
    std::size_t length = 0;
    std::size_t stride = 1;
};
// Axis 0, 1 or 2; any other value selects axis 2.
Lines lines_along(const Dims& dims, int axis);

// Which samples of a line a pass takes into account.
enum class Side : std::uint8_t {
    Both = 0,   // all samples
    Lower = 1,  // the samples at or before each position
    Upper = 2,  // the samples at or after each position
};

// Scratch of the lower envelope of parabolas for lines of n samples, reused from line to line.
struct Envelope {
    std::vector<float> input;          // the line in processing order
    std::vector<std::size_t> apexes;   // sample positions of the envelope's parabolas
    std::vector<float> bounds;         // n + 1: where the piece of apexes[k] begins
    std::vector<float> output;         // the line's results in processing order

    explicit Envelope(std::size_t n) : input(n, 0.0f), apexes(n, 0), bounds(n + 1, 0.0f), output(n, 0.0f) {}

    // output[q] = min over the samples p taken into account of input[p] + ((q − p)·step)²
    // (+inf where no finite sample is taken into account). `side` is Both or one-sided, with the
    // input already in processing order; a step that is not positive and finite copies the input.
    void transform(Side side, float step);
};

// One distance pass in place over every line of the grid along `axis`: each value becomes the
// lower envelope of the parabolas v[p] + ((q − p)·step)² of its line (Side::Lower: only samples at
// lower or equal indices; Side::Upper: only at higher or equal indices). A step that is not a
// positive finite number leaves the values unchanged.
Status pass_along(std::span<float> values, const Dims& dims, int axis, Side side, float step);

// ---- distance maps and ball morphology --------------------------------------------------------

// Squared distance in mm² from every voxel centre to the nearest set voxel's centre; +inf everywhere
// when nothing is set. An axis whose spacing is not a positive finite number is left out.
Result<DistanceMap> dist2_to_foreground(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing);
// The same to the nearest unset voxel.
Result<DistanceMap> dist2_to_background(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing);

// Morphology with the closed ball of `radius` mm. The space outside the grid is neither foreground
// nor background. A radius of zero or less returns an unchanged copy; otherwise entries are 0 or 1.
Result<Mask> dilate_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius);
Result<Mask> erode_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius);
Result<Mask> open_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius);
Result<Mask> close_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius);

// The number of nonzero entries.
std::size_t count_set(std::span<const std::uint8_t> mask);

// ---- per-direction margins and extent ----------------------------------------------------------

// Dilation by the ellipsoid whose eight octants have the semi-axes of their directions' radii.
// With no radius above zero, an unchanged copy.
Result<Mask> dilate_radii(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                          const Radii& radii);
// Each face moves inward by the radius of the direction it looks toward; faces on the grid border
// stay. With no radius above zero, an unchanged copy.
Result<Mask> erode_radii(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                         const Radii& radii);

// The inclusive box of a mask's set voxels (absent when none is set) and their count.
struct Extent {
    std::optional<std::pair<Corner, Corner>> box;  // minimum and maximum corner
    std::size_t count = 0;
};
// Reads only nx and ny; the slices follow from the mask's length, which may be anything.
Extent mask_extent(std::span<const std::uint8_t> mask, const Dims& dims);

// ---- connectivity ------------------------------------------------------------------------------

// One 6-connected piece of a mask.
struct Component {
    std::vector<std::uint32_t> voxels;  // the lowest index first, then in flood order
    Corner min_corner{0, 0, 0};
    Corner max_corner{0, 0, 0};          // inclusive
};

// The 6-connected pieces, largest first; equal sizes in the order of their lowest index.
Result<std::vector<Component>> components(std::span<const std::uint8_t> mask, const Dims& dims);
// Sets the background that the mask encloses within each slice across `axis` (4-connected
// background, the slice border counts as outside). Axis 3 or more acts as 2.
Status fill_holes_2d(Mask& mask, const Dims& dims, int axis);
// Sets the background cavities that the mask encloses in three dimensions (6-connected background,
// the grid border counts as outside).
Status fill_holes_3d(Mask& mask, const Dims& dims);
// Whether some listed voxel has a set face neighbour in the mask (the voxel itself is not looked
// at). A listed index outside the grid is refused.
Result<bool> touches(std::span<const std::uint32_t> voxels, std::span<const std::uint8_t> mask, const Dims& dims);

// Calls visit(x, y, z) for every set voxel on the grid border or with a background face neighbour,
// in increasing index order. A mask whose length is not nx·ny·nz yields no visit.
template <class Visit>
void for_each_surface_voxel(std::span<const std::uint8_t> mask, const Dims& dims, Visit&& visit) {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    if (nx == 0 || ny == 0 || nz == 0) return;
    auto n = voxel_count(dims);
    if (!n || *n != mask.size()) return;
    const std::size_t plane = nx * ny;
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t i = x + nx * y + plane * z;
                if (!mask[i]) continue;
                const bool border = x == 0 || y == 0 || z == 0 || x + 1 == nx || y + 1 == ny || z + 1 == nz;
                if (border || !mask[i - 1] || !mask[i + 1] || !mask[i - nx] || !mask[i + nx] || !mask[i - plane] ||
                    !mask[i + plane])
                    visit(x, y, z);
            }
}

// ---- filters -----------------------------------------------------------------------------------

// Three box passes per axis approximating a Gaussian of standard deviation `sigma` mm; a sigma
// that is not positive returns a copy, and an axis whose spacing is not positive and finite is
// left alone.
Result<std::vector<float>> blur_mm(std::span<const float> field, const Dims& dims, const Spacing& spacing,
                                   double sigma);
// Every line along `axis` becomes its running mean over 2r + 1 voxels, the end values repeated.
Status box_pass(std::span<float> field, const Dims& dims, int axis, std::size_t r);
// Keeps the set voxels whose column along `axis` holds at least ceil(fraction·w) set voxels in a
// window of w = round(length / spacing) slices around them (shifted inwards at the ends).
Result<Mask> axis_persistence(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, int axis,
                              double length_mm, double fraction);

}  // namespace qrv::morphology
