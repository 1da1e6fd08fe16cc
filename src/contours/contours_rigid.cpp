/*
 * Moves a stack of planar contours by a rigid transform, going through voxels because a tilted
 * structure no longer lies in the original slices. Stack::rigid_moved finds the source and
 * destination boxes, picks a supersampling factor, paints the contours into a source raster and
 * has resample_row fill the destination row by row. Each destination sample is carried back
 * through the inverse move and interpolated, which leaves no gaps. The resulting mask is traced
 * into contours and shifted back to grid coordinates.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/par.hpp"
#include "contours/contours_internal.hpp"

namespace qrv::contours {

using namespace detail;

// ---- rigid moves ------------------------------------------------------------------------------

unsigned rigid_supersampling(double voxels) {
    // The square root is there because the factor applies to two in-plane axes, so samples grow
    // with its square. A budget of 10 times the voxels gives floor(3.16) = 3; 25 times gives 5,
    // capped to 4.
    const double f = std::floor(std::sqrt(rigid_sample_budget / voxels));
    // Written as a negation so that NaN also ends at 1.
    if (!(f >= 1)) return 1;
    return f >= 4 ? 4 : static_cast<unsigned>(f);
}

// Writes ones and leaves other samples alone, so the output row must arrive zeroed. The row number
// counts y first, then z.
void resample_row(std::span<const std::uint8_t> source, const MoveRaster& src, const MoveRaster& dst,
                  const Rigid& rigid, std::size_t row, std::span<std::uint8_t> out) {
    const std::size_t width = std::min(dst.dims[0], out.size());
    if (dst.dims[1] == 0) return;
    const std::size_t sx = src.dims[0], sy = src.dims[1], sz = src.dims[2];
    // Dividing instead of multiplying the dimensions avoids overflow; a source shorter than its
    // dimensions leaves the row empty.
    if (source.size() / std::max<std::size_t>(sx, 1) / std::max<std::size_t>(sy, 1) < sz) return;
    std::array<double, 3> k{0, static_cast<double>(row % dst.dims[1]), static_cast<double>(row / dst.dims[1])};
    for (std::size_t x = 0; x < width; ++x) {
        k[0] = static_cast<double>(x);
        // Destination sample → grid millimetres → through the inverse move → source raster.
        std::array<double, 3> p{};
        for (unsigned a = 0; a < 3; ++a) {
            // In-plane samples are spread evenly around the voxel centre: with factor 4, samples 0
            // to 3 fall at -0.375, -0.125, 0.125 and 0.375. The slice axis is not supersampled.
            const double g = a == dst.axis ? k[a] : (k[a] + 0.5) / dst.factor - 0.5;
            p[a] = (g + dst.base[a]) * dst.spacing[a];
        }
        const Vec3 q = rigid.inverse({p[0], p[1], p[2]});
        std::array<double, 3> c{};
        for (unsigned a = 0; a < 3; ++a) {
            // The added 1 is the source raster's margin voxel. A point at the base gives 1, then
            // (1 + 0.5) * 4 - 0.5 = 5.5, the middle of samples 4 to 7.
            c[a] = q[static_cast<int>(a)] / src.spacing[a] - src.base[a] + 1;
            if (a != src.axis) c[a] = (c[a] + 0.5) * src.factor - 0.5;
        }
        std::array<double, 3> b{}, w{};
        for (unsigned a = 0; a < 3; ++a) {
            b[a] = std::floor(c[a]);
            w[a] = c[a] - b[a];
        }
        // Most samples lie wholly outside the structure: eight clear neighbours add up to 0.
        if (b[0] >= 0 && b[1] >= 0 && b[2] >= 0 && b[0] + 1 < static_cast<double>(sx) &&
            b[1] + 1 < static_cast<double>(sy) && b[2] + 1 < static_cast<double>(sz)) {
            const std::size_t i0 = static_cast<std::size_t>(b[0]) +
                                   sx * (static_cast<std::size_t>(b[1]) + sy * static_cast<std::size_t>(b[2]));
            const std::size_t dy = sx, dz = sx * sy;
            if ((source[i0] | source[i0 + 1] | source[i0 + dy] | source[i0 + dy + 1] | source[i0 + dz] |
                 source[i0 + dz + 1] | source[i0 + dz + dy] | source[i0 + dz + dy + 1]) == 0)
                continue;
        }
        double sum = 0;
        // Trilinear interpolation: the bits of j pick the lower or upper neighbour on each axis.
        // Neighbours off the raster count as 0, and the range is tested before the cast, since a
        // negative double has no valid unsigned value.
        for (unsigned j = 0; j < 8; ++j) {
            const std::array<unsigned, 3> o{j & 1u, (j >> 1) & 1u, j >> 2};
            double weight = 1;
            for (unsigned a = 0; a < 3; ++a) weight *= o[a] ? w[a] : 1 - w[a];
            if (!(weight > 0)) continue;
            const double ix = b[0] + o[0], iy = b[1] + o[1], iz = b[2] + o[2];
            if (!(ix >= 0 && iy >= 0 && iz >= 0 && ix < static_cast<double>(sx) && iy < static_cast<double>(sy) &&
                  iz < static_cast<double>(sz)))
                continue;
            const auto i =
                static_cast<std::size_t>(ix) + sx * (static_cast<std::size_t>(iy) + sy * static_cast<std::size_t>(iz));
            sum += weight * source[i];
        }
        // With a source of zeros and ones, this fills the sample when at least half the weight is
        // inside.
        if (sum >= 0.5) out[x] = 1;
    }
}

Result<Stack> Stack::rigid_moved(std::array<std::size_t, 3> dims, const Vec3& spacing, const Rigid& rigid) const {
    check_axis(axis);
    const auto box = bbox(dims);
    if (!box) return fail("the structure has no contour on the image grid to move");
    const auto [lo, hi] = *box;
    const std::array<double, 3> sp{usable_spacing(spacing.x), usable_spacing(spacing.y), usable_spacing(spacing.z)};

    // The destination box: the moved corners of the source box, one voxel wider, clipped to the grid.
    constexpr double inf = std::numeric_limits<double>::infinity();
    std::array<double, 3> m{inf, inf, inf}, M{-inf, -inf, -inf};
    std::array<bool, 3> finite{true, true, true};
    for (unsigned corner = 0; corner < 8; ++corner) {
        std::array<double, 3> p{};
        for (unsigned a = 0; a < 3; ++a) p[a] = static_cast<double>((corner >> a) & 1u ? hi[a] : lo[a]) * sp[a];
        const Vec3 q = rigid.apply({p[0], p[1], p[2]});
        for (unsigned a = 0; a < 3; ++a) {
            const double g = q[static_cast<int>(a)] / sp[a];
            // Recorded separately because std::min and std::max as called here would silently drop
            // a NaN.
            if (!std::isfinite(g)) finite[a] = false;
            m[a] = std::min(m[a], g);
            M[a] = std::max(M[a], g);
        }
    }
    std::array<std::size_t, 3> lo2{}, hi2{};
    for (unsigned a = 0; a < 3; ++a) {
        if (!finite[a]) return fail("the move does not give finite positions");
        // Must precede dims[a] - 1, which would wrap for an empty axis.
        if (dims[a] == 0) return fail("the image grid has no voxels along axis {}", a);
        const double l = std::max(std::floor(m[a]) - 1, 0.0);
        const double h = std::min(std::ceil(M[a]) + 1, static_cast<double>(dims[a] - 1));
        // A box moved to -9..-4 gives l = 0 and h = -3, so nothing overlaps the grid.
        if (l > h) return fail("the move carries the structure wholly out of the image grid");
        lo2[a] = static_cast<std::size_t>(l);
        hi2[a] = static_cast<std::size_t>(h);
    }

    double vs = 1, vd = 1;
    for (unsigned a = 0; a < 3; ++a) {
        vs *= static_cast<double>(hi[a] - lo[a] + 3);
        vd *= static_cast<double>(hi2[a] - lo2[a] + 3);
    }
    // The larger box decides, because both rasters share one factor.
    const unsigned f = rigid_supersampling(std::max(vs, vd));
    const double fd = f;
    const auto [u, v] = in_plane(axis);

    // The source raster: the stack painted with one voxel of margin, f samples per in-plane voxel.
    MoveRaster src{{}, axis, fd, {double(lo[0]), double(lo[1]), double(lo[2])}, sp};
    MoveRaster dst{{}, axis, fd, {double(lo2[0]), double(lo2[1]), double(lo2[2])}, sp};
    for (unsigned a = 0; a < 3; ++a) {
        // The source gets a margin voxel on both sides, the destination none, as its box was
        // already widened. For lo 10, hi 19 and factor 4, the in-plane size is 48 samples.
        src.dims[a] = (hi[a] - lo[a] + 3) * (a == axis ? 1 : f);
        dst.dims[a] = (hi2[a] - lo2[a] + 1) * (a == axis ? 1 : f);
    }
    Stack shifted;
    shifted.axis = axis;
    for (const SlicePolys& s : slices) {
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        SlicePolys copy{s.region, s.level - lo[axis] + 1};
        // This must match the source mapping in resample_row, margin included, or the structure
        // would land displaced.
        for (Poly& r : copy.region.rings)
            for (Point& p : r.points)
                p = {(p.x - double(lo[u]) + 1 + 0.5) * fd - 0.5, (p.y - double(lo[v]) + 1 + 0.5) * fd - 0.5};
        shifted.slices.push_back(std::move(copy));
    }
    std::vector<std::uint8_t> source = shifted.rasterize(src.dims);
    shifted = {};

    std::vector<std::uint8_t> dest(dst.dims[0] * dst.dims[1] * dst.dims[2], 0);
    par::rows(dest, dst.dims[0],
              [&](std::size_t r, std::span<std::uint8_t> out) { resample_row(source, src, dst, rigid, r, out); });
    source = {};

    Stack moved = from_mask(dest, dst.dims, axis);
    if (moved.slices.empty()) return fail("nothing of the structure is left on the image grid after the move");
    // Undoes the supersampling and adds the destination base; no margin is taken off here. With
    // factor 4, raster position 1.5 becomes 0, the first voxel of the box.
    for (SlicePolys& s : moved.slices) {
        s.level += lo2[axis];
        for (Poly& r : s.region.rings)
            for (Point& p : r.points)
                p = {(p.x + 0.5) / fd - 0.5 + double(lo2[u]), (p.y + 0.5) / fd - 0.5 + double(lo2[v])};
    }
    return moved;
}

}  // namespace qrv::contours
