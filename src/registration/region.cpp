#include "registration/region.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::registration {

namespace {

using base::round_count;
using Index3 = std::array<std::size_t, 3>;

struct Extent3 {
    Index3 lo{0, 0, 0}, hi{0, 0, 0};  // inclusive; meaningful only when count > 0
    std::size_t count = 0;
};

// The box and number of the set voxels of `mask` inside the inclusive box [lo, hi]: plane by plane
// side by side, joined in plane order.
Extent3 extent_within(const std::uint8_t* mask, const Index3& dims, const Index3& lo, const Index3& hi) {
    const std::size_t nx = dims[0], ny = dims[1];
    const auto planes = par::map_index(hi[2] - lo[2] + 1, [&](std::size_t dk) {
        Extent3 e;
        const std::size_t k = lo[2] + dk;
        e.lo = {hi[0], hi[1], k};
        e.hi = {lo[0], lo[1], k};
        for (std::size_t j = lo[1]; j <= hi[1]; ++j) {
            const std::uint8_t* row = mask + (k * ny + j) * nx;
            std::size_t c = 0;
            for (std::size_t i = lo[0]; i <= hi[0]; ++i) c += row[i] != 0 ? 1 : 0;
            if (c == 0) continue;
            const auto set = [](std::uint8_t b) { return b != 0; };
            const std::size_t first = static_cast<std::size_t>(std::find_if(row + lo[0], row + hi[0] + 1, set) - row);
            const std::size_t after = static_cast<std::size_t>(
                std::find_if(std::reverse_iterator(row + hi[0] + 1), std::reverse_iterator(row + lo[0]), set).base() -
                row);
            e.lo = {std::min(e.lo[0], first), std::min(e.lo[1], j), k};
            e.hi = {std::max(e.hi[0], after - 1), std::max(e.hi[1], j), k};
            e.count += c;
        }
        return e;
    });
    Extent3 all;
    for (const Extent3& e : planes) {
        if (e.count == 0) continue;
        for (int a = 0; a < 3; ++a) {
            all.lo[a] = all.count == 0 ? e.lo[a] : std::min(all.lo[a], e.lo[a]);
            all.hi[a] = all.count == 0 ? e.hi[a] : std::max(all.hi[a], e.hi[a]);
        }
        all.count += e.count;
    }
    return all;
}

// The dilation along `axis` with radius r of the lines through the inclusive box [lo, hi], each
// over its part [lo[axis], hi[axis]]: a voxel there becomes 1 when some voxel within r positions
// on that part was set, else 0. Voxels outside the box are neither read nor written. Lines are
// disjoint, so each task writes its own positions, and reads each line from its own copy.
void dilate_lines(std::uint8_t* mask, const Index3& dims, int axis, std::size_t r, const Index3& lo, const Index3& hi) {
    const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;  // the other two axes, u before v
    const std::size_t nu = hi[u] - lo[u] + 1, lines = nu * (hi[v] - lo[v] + 1);
    const std::size_t n = hi[axis] - lo[axis] + 1;
    const std::size_t stride = axis == 0 ? 1 : axis == 1 ? dims[0] : dims[0] * dims[1];
    par::for_each_range(lines, 64, [&](std::size_t b, std::size_t e) {
        std::vector<std::uint8_t> snap(n);
        for (std::size_t m = b; m != e; ++m) {
            Index3 c{};
            c[axis] = lo[axis];
            c[u] = lo[u] + m % nu;
            c[v] = lo[v] + m / nu;
            std::uint8_t* line = mask + (c[2] * dims[1] + c[1]) * dims[0] + c[0];
            for (std::size_t q = 0; q < n; ++q) snap[q] = line[q * stride] != 0 ? 1 : 0;
            std::size_t count = 0;
            const std::size_t first_end = std::min(n - 1, r);
            for (std::size_t q = 0; q <= first_end; ++q) count += snap[q];
            line[0] = count > 0 ? 1 : 0;
            for (std::size_t q = 1; q < n; ++q) {
                if (r < n - q) count += snap[q + r];  // q + r < n without overflow
                if (q > r) count -= snap[q - r - 1];
                line[q * stride] = count > 0 ? 1 : 0;
            }
        }
    });
}

}  // namespace

void dilate_axis(std::vector<std::uint8_t>& mask, const std::array<std::size_t, 3>& dims, int axis, std::size_t r) {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    if (mask.size() != nx * ny * nz || mask.empty() || r == 0 || axis < 0 || axis > 2) return;
    dilate_lines(mask.data(), dims, axis, r, {0, 0, 0}, {nx - 1, ny - 1, nz - 1});
}

std::optional<RegionMask> RegionMask::from_mask(const volume::Volume& fixed, std::span<const std::uint8_t> mask,
                                                std::string label, double margin_mm) {
    const std::size_t nx = fixed.dims[0], ny = fixed.dims[1], nz = fixed.dims[2];
    if (mask.empty() || mask.size() != nx * ny * nz) return std::nullopt;
    const Index3 dims = fixed.dims, last{nx - 1, ny - 1, nz - 1};
    const Extent3 seed = extent_within(mask.data(), dims, {0, 0, 0}, last);
    if (seed.count == 0) return std::nullopt;
    const double sp[3] = {fixed.spacing.x, fixed.spacing.y, fixed.spacing.z};
    Index3 radius{};
    for (int a = 0; a < 3; ++a) radius[a] = round_count(margin_mm / sp[a]);
    RegionMask out;
    Extent3 grown = seed;
    if (std::all_of(radius.begin(), radius.end(), [](std::size_t r) { return r == 0; })) {
        out.mask.assign(mask.begin(), mask.end());
    } else {
        // Nothing is set outside the seed's box grown by the radii, so the dilations run there only:
        // the rest stays zero, as a dilation of the whole volume would leave it.
        out.mask.assign(mask.size(), 0);
        const std::size_t row = seed.hi[0] - seed.lo[0] + 1;
        par::for_each_index(seed.hi[2] - seed.lo[2] + 1, [&](std::size_t dk) {
            for (std::size_t j = seed.lo[1]; j <= seed.hi[1]; ++j) {
                const std::size_t at = ((seed.lo[2] + dk) * ny + j) * nx + seed.lo[0];
                std::memcpy(out.mask.data() + at, mask.data() + at, row);
            }
        });
        Index3 lo = seed.lo, hi = seed.hi;
        for (int a = 0; a < 3; ++a) {
            const std::size_t r = radius[a];
            if (r == 0) continue;
            lo[a] = seed.lo[a] - std::min(r, seed.lo[a]);
            hi[a] = r >= last[a] - seed.hi[a] ? last[a] : seed.hi[a] + r;
            dilate_lines(out.mask.data(), dims, a, r, lo, hi);
        }
        grown = extent_within(out.mask.data(), dims, lo, hi);
    }
    out.label = std::move(label);
    out.grid = fixed.grid();
    out.box_lo = grown.lo;
    out.box_hi = grown.hi;
    out.count = grown.count;
    return out;
}

}  // namespace qrv::registration
