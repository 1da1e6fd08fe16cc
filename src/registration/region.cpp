#include "registration/region.hpp"

#include <algorithm>
#include <limits>

#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::registration {

namespace {

using base::round_count;

}  // namespace

void dilate_axis(std::vector<std::uint8_t>& mask, const std::array<std::size_t, 3>& dims, int axis, std::size_t r) {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    if (mask.size() != nx * ny * nz || mask.empty() || r == 0) return;
    std::size_t n = 0, stride = 0, lines = 0;
    if (axis == 0) {
        n = nx, stride = 1, lines = ny * nz;
    } else if (axis == 1) {
        n = ny, stride = nx, lines = nx * nz;
    } else {
        n = nz, stride = nx * ny, lines = nx * ny;
    }
    const auto start_of = [&](std::size_t m) -> std::size_t {
        if (axis == 0) return m * nx;
        if (axis == 1) return (m % nx) + (m / nx) * nx * ny;
        return m;
    };
    const std::vector<std::uint8_t> snap = mask;
    // Lines are disjoint, so each task writes its own positions; every read comes from the snapshot.
    par::for_each_range(lines, 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t m = b; m != e; ++m) {
            const std::size_t s = start_of(m);
            const auto at = [&](std::size_t q) { return snap[s + q * stride] != 0 ? 1 : 0; };
            std::size_t count = 0;
            const std::size_t first_end = std::min(n - 1, r);
            for (std::size_t q = 0; q <= first_end; ++q) count += at(q);
            mask[s] = count > 0 ? 1 : 0;
            for (std::size_t q = 1; q < n; ++q) {
                if (r < n - q) count += at(q + r);  // q + r < n without overflow
                if (q > r) count -= at(q - r - 1);
                mask[s + q * stride] = count > 0 ? 1 : 0;
            }
        }
    });
}

std::optional<RegionMask> RegionMask::from_mask(const volume::Volume& fixed, std::span<const std::uint8_t> mask,
                                                std::string label, double margin_mm) {
    const std::size_t nx = fixed.dims[0], ny = fixed.dims[1], nz = fixed.dims[2];
    if (mask.empty() || mask.size() != nx * ny * nz) return std::nullopt;
    RegionMask out;
    out.mask.assign(mask.begin(), mask.end());
    const double sp[3] = {fixed.spacing.x, fixed.spacing.y, fixed.spacing.z};
    for (int a = 0; a < 3; ++a) {
        const std::size_t r = round_count(margin_mm / sp[a]);
        if (r > 0) dilate_axis(out.mask, fixed.dims, a, r);
    }
    std::array<std::size_t, 3> lo{nx, ny, nz}, hi{0, 0, 0};
    std::size_t count = 0;
    for (std::size_t k = 0; k < nz; ++k)
        for (std::size_t j = 0; j < ny; ++j) {
            const std::uint8_t* row = out.mask.data() + (k * ny + j) * nx;
            for (std::size_t i = 0; i < nx; ++i) {
                if (!row[i]) continue;
                ++count;
                lo = {std::min(lo[0], i), std::min(lo[1], j), std::min(lo[2], k)};
                hi = {std::max(hi[0], i), std::max(hi[1], j), std::max(hi[2], k)};
            }
        }
    if (count == 0) return std::nullopt;
    out.label = std::move(label);
    out.grid = fixed.grid();
    out.box_lo = lo;
    out.box_hi = hi;
    out.count = count;
    return out;
}

}  // namespace qrv::registration
