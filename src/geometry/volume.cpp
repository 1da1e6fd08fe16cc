#include "geometry/volume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "base/par.hpp"

namespace qrv::volume {

Grid Volume::grid() const { return Grid{frame_of_reference_uid, dims, spacing, origin, row_dir, col_dir, normal}; }

void Volume::set_grid(const Grid& g) {
    frame_of_reference_uid = g.frame_of_reference_uid;
    dims = g.dims;
    spacing = g.spacing;
    origin = g.origin;
    row_dir = g.row_dir;
    col_dir = g.col_dir;
    normal = g.normal;
}

void Volume::extract_slice(int plane, std::size_t index, std::vector<int16_t>& out) const {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    if (nx == 0 || ny == 0 || nz == 0) {
        out.clear();
        return;
    }
    if (plane == 0) {
        const std::size_t k = std::min(index, nz - 1);
        const int16_t* src = voxels.data() + k * nx * ny;
        out.assign(src, src + nx * ny);
        return;
    }
    if (const auto copy = plane == 1 ? sagittal.take() : nullptr) {
        // The copy holds column i's slices one after the other, each a row of the image. The
        // reference keeps it for this image, should the copy be released meanwhile.
        const std::size_t i = std::min(index, nx - 1);
        const int16_t* column = copy->data() + i * nz * ny;
        out.resize(nz * ny);
        par::rows(std::span<int16_t>(out), ny, [&](std::size_t r, std::span<int16_t> row) {
            const int16_t* src = column + (nz - 1 - r) * ny;
            std::copy(src, src + ny, row.begin());
        });
        return;
    }
    if (plane == 1) {
        // Without the copy, every pixel of a sagittal image comes from its own cache line (neighbouring columns
        // are a row of the slice apart), so the image is filled in blocks of a few slices by a
        // few dozen columns: a block's lines fit in the first-level cache, and the blocks are
        // spread over the pool so that many lines are in flight at once.
        constexpr std::size_t kBlockRows = 8, kBlockCols = 64;
        const std::size_t i = std::min(index, nx - 1);
        out.resize(nz * ny);
        const std::size_t row_blocks = (nz + kBlockRows - 1) / kBlockRows;
        const std::size_t col_blocks = (ny + kBlockCols - 1) / kBlockCols;
        par::for_each_index(row_blocks * col_blocks, [&](std::size_t b) {
            const std::size_t r0 = (b / col_blocks) * kBlockRows, r1 = std::min(nz, r0 + kBlockRows);
            const std::size_t c0 = (b % col_blocks) * kBlockCols, c1 = std::min(ny, c0 + kBlockCols);
            for (std::size_t r = r0; r < r1; ++r) {
                const int16_t* base = voxels.data() + (nz - 1 - r) * nx * ny + i;
                int16_t* row = out.data() + r * ny;
                for (std::size_t c = c0; c < c1; ++c) row[c] = base[c * nx];
            }
        });
        return;
    }
    const std::size_t j = std::min(index, ny - 1);
    out.resize(nz * nx);
    par::rows(std::span<int16_t>(out), nx, [&](std::size_t r, std::span<int16_t> row) {
        const std::size_t k = nz - 1 - r;
        const int16_t* src = voxels.data() + (k * ny + j) * nx;
        std::copy(src, src + nx, row.begin());
    });
}

std::optional<float> Volume::sample_patient(const Vec3& p) const {
    const Vec3 d = p - origin;
    const double u = d.dot(row_dir) / spacing.x;
    const double v = d.dot(col_dir) / spacing.y;
    const double w = d.dot(normal) / spacing.z;
    // Negated comparisons so that NaN also gives nothing.
    if (!(u >= 0.0) || !(v >= 0.0) || !(w >= 0.0)) return std::nullopt;
    const double fu0 = std::floor(u), fv0 = std::floor(v), fw0 = std::floor(w);
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    // Compare in floating point first so huge indices cannot overflow the integer conversion.
    if (!(fu0 + 1.0 < static_cast<double>(nx)) || !(fv0 + 1.0 < static_cast<double>(ny)) ||
        !(fw0 + 1.0 < static_cast<double>(nz)))
        return std::nullopt;
    const std::size_t i0 = static_cast<std::size_t>(fu0);
    const std::size_t j0 = static_cast<std::size_t>(fv0);
    const std::size_t k0 = static_cast<std::size_t>(fw0);
    const float fu = static_cast<float>(u - fu0);
    const float fv = static_cast<float>(v - fv0);
    const float fw = static_cast<float>(w - fw0);
    const std::size_t plane = nx * ny;
    const int16_t* p000 = voxels.data() + (k0 * ny + j0) * nx + i0;
    const int16_t* p010 = p000 + nx;
    const int16_t* p001 = p000 + plane;
    const int16_t* p011 = p001 + nx;
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    const float c00 = lerp(p000[0], p000[1], fu);
    const float c10 = lerp(p010[0], p010[1], fu);
    const float c01 = lerp(p001[0], p001[1], fu);
    const float c11 = lerp(p011[0], p011[1], fu);
    const float c0 = lerp(c00, c10, fv);
    const float c1 = lerp(c01, c11, fv);
    return lerp(c0, c1, fw);
}

void Volume::update_range() {
    if (voxels.empty()) {
        min_value = max_value = 0;
        return;
    }
    auto [lo, hi] = std::minmax_element(voxels.begin(), voxels.end());
    min_value = *lo;
    max_value = *hi;
}

bool Grid::matches(const Grid& o) const {
    if (dims != o.dims) return false;
    const double tol = 0.01 * std::min({spacing.x, spacing.y, spacing.z});
    auto below = [](double a, double t) { return std::fabs(a) < t; };  // false for NaN
    if (!below(spacing.x - o.spacing.x, tol) || !below(spacing.y - o.spacing.y, tol) ||
        !below(spacing.z - o.spacing.z, tol))
        return false;
    if (!((origin - o.origin).length() < tol)) return false;
    if (!((row_dir - o.row_dir).length() < 1e-4)) return false;
    if (!((col_dir - o.col_dir).length() < 1e-4)) return false;
    if (!((normal - o.normal).length() < 1e-4)) return false;
    return true;
}

std::pair<std::array<std::size_t, 3>, std::array<bool, 3>> Grid::canonical_axes() const {
    static constexpr Vec3 targets[3] = {{0, 0, 1}, {0, -1, 0}, {-1, 0, 0}};
    const Vec3 axes[3] = {row_dir, col_dir, normal};
    std::array<std::size_t, 3> perm{0, 1, 2};
    std::array<bool, 3> flip{false, false, false};
    bool taken[3] = {false, false, false};
    for (std::size_t t = 0; t < 3; ++t) {
        double best = -std::numeric_limits<double>::infinity();
        std::size_t best_axis = 3;
        for (std::size_t a = 0; a < 3; ++a) {
            if (taken[a]) continue;
            const double v = std::fabs(axes[a].dot(targets[t]));
            // Strictly greater, so a tie keeps the lower axis; the first free axis stands in
            // when a direction holds NaN.
            if (best_axis == 3 || v > best) {
                best = v;
                best_axis = a;
            }
        }
        taken[best_axis] = true;
        perm[t] = best_axis;
        flip[t] = axes[best_axis].dot(targets[t]) < 0.0;
    }
    return {perm, flip};
}

}  // namespace qrv::volume
