/*
 * Maps each target voxel index linearly into source index space and copies the mask byte found
 * there, with the steps and offset worked out once before the loops.
 */
#include "dicomseg.hpp"

#include <cmath>

#include "par.hpp"

namespace qrv::dicomseg {

using geometry::Vec3;

std::vector<uint8_t> resample_mask(std::span<const uint8_t> mask, const volume::Grid& src,
                                   const volume::Grid& dst) {
    const std::size_t tx = dst.dims[0], ty = dst.dims[1], tz = dst.dims[2];
    std::vector<uint8_t> out(tx * ty * tz, 0);
    const std::size_t sx = src.dims[0], sy = src.dims[1], sz = src.dims[2];
    // The size check keeps the highest index read below, sx * sy * sz - 1, inside the mask.
    if (sx == 0 || sy == 0 || sz == 0 || mask.size() < sx * sy * sz || out.empty()) return out;

    // Source index coordinates of a patient vector, treating the source axes as orthonormal.
    auto project = [&](const Vec3& d) {
        return Vec3{d.dot(src.row_dir) / src.spacing.x, d.dot(src.col_dir) / src.spacing.y,
                    d.dot(src.normal) / src.spacing.z};
    };
    // With parallel axes, equal origins, target spacing 1 and source spacing 2, dx.x is 0.5, so i
    // = 3 lands at 1.5 and reads source column 2.
    const Vec3 dx = project(dst.row_dir * dst.spacing.x);
    const Vec3 dy = project(dst.col_dir * dst.spacing.y);
    const Vec3 dz = project(dst.normal * dst.spacing.z);
    const Vec3 base = project(dst.origin - src.origin);
    const double lim[3] = {double(sx), double(sy), double(sz)};

    par::rows(std::span<uint8_t>(out), tx * ty, [&](std::size_t k, std::span<uint8_t> slice) {
        const Vec3 qk = dz * double(k) + base;
        for (std::size_t j = 0; j < ty; ++j) {
            const Vec3 qj = qk + dy * double(j);
            uint8_t* row = slice.data() + j * tx;
            for (std::size_t i = 0; i < tx; ++i) {
                // Multiplying by i, rather than adding dx repeatedly, keeps rounding error from
                // building up along a row.
                const Vec3 q = qj + dx * double(i);
                // std::round takes halves away from zero; -0.4 becomes -0 and counts as 0.
                const double u = std::round(q.x), v = std::round(q.y), w = std::round(q.z);
                // Written negated so that NaN is skipped as well.
                if (!(u >= 0.0 && u < lim[0] && v >= 0.0 && v < lim[1] && w >= 0.0 && w < lim[2])) continue;
                // The casts need the range check first, since converting a negative or NaN double
                // to an unsigned type is undefined.
                row[i] = mask[std::size_t(u) + sx * (std::size_t(v) + sy * std::size_t(w))];
            }
        }
    });
    return out;
}

}  // namespace qrv::dicomseg
