/*
 * Builds byte masks, 1 inside and 0 outside with x running fastest, from a geometric shape, a
 * value range, the imaged field of a scan or a dose level. The functions don't call one another
 * and share no state. Those that read a volume first check its voxel count against its dimensions
 * and return an error on a mismatch; those given only a grid return a plain mask. Parallel loops
 * write separate stretches of the output, so they need no locking.
 */
#include "masks/generate.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::generate {
namespace {

// Saturating conversion to an index: negative values and NaN give 0.
std::size_t to_index(double v) { return static_cast<std::size_t>(base::saturating_count(v)); }

Status check_volume(const volume::Volume& v) { return morphology::check_length(v.voxels.size(), v.dims, "volume"); }

}  // namespace

// Returns an empty mask, not an all-zero one, when the grid has no usable voxel count. A shape
// wholly off the lattice gives a full-size mask of zeros.
Mask shape_mask(ShapeKind kind, const volume::Grid& grid, const geometry::Vec3& centre, const geometry::Vec3& half) {
    const auto n = morphology::voxel_count(grid.dims);
    if (!n || *n == 0) return Mask{};
    Mask mask(*n, 0);
    // Keeps the divisions below finite when a half-extent is zero or negative.
    const double hx = std::max(half.x, 1e-6), hy = std::max(half.y, 1e-6), hz = std::max(half.z, 1e-6);

    // The index box of the shape's bounding box, widened by one voxel.
    std::array<std::size_t, 3> lo{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
                                  std::numeric_limits<std::size_t>::max()};
    std::array<std::size_t, 3> hi{0, 0, 0};
    // All eight corners are needed because the lattice may be rotated against the patient axes.
    // The bits of c pick the signs: c = 5 is +x, -y, +z.
    for (int c = 0; c < 8; ++c) {
        const geometry::Vec3 p{centre.x + ((c & 1) ? hx : -hx), centre.y + ((c & 2) ? hy : -hy),
                               centre.z + ((c & 4) ? hz : -hz)};
        const geometry::Vec3 idx = grid.index_of(p);
        for (int a = 0; a < 3; ++a) {
            // Corner indices spanning 3.4 to 7.2 give lo = 2 and hi = 9.
            lo[a] = std::min(lo[a], to_index(std::floor(idx[a]) - 1.0));
            hi[a] = std::max(hi[a], to_index(std::ceil(idx[a]) + 1.0));
        }
    }
    for (int a = 0; a < 3; ++a) {
        // The dimensions are non-zero here, so the subtraction can't wrap. With 10 voxels and a
        // shape spanning 15 to 18, lo = 14 exceeds hi = 9 and nothing is marked.
        hi[a] = std::min(hi[a], grid.dims[a] - 1);
        if (lo[a] > hi[a]) return mask;
    }

    const std::size_t nx = grid.dims[0], plane = nx * grid.dims[1];
    for (std::size_t k = lo[2]; k <= hi[2]; ++k)
        for (std::size_t j = lo[1]; j <= hi[1]; ++j)
            for (std::size_t i = lo[0]; i <= hi[0]; ++i) {
                const geometry::Vec3 q =
                    grid.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                // Offsets are scaled so that the surface lies at 1 along each patient axis. The
                // cylinder therefore runs along patient z, and voxel centres exactly on the
                // surface count as inside.
                const double u = (q.x - centre.x) / hx, v = (q.y - centre.y) / hy, w = (q.z - centre.z) / hz;
                bool inside = false;
                switch (kind) {
                    case ShapeKind::Box: inside = std::abs(u) <= 1.0 && std::abs(v) <= 1.0 && std::abs(w) <= 1.0; break;
                    case ShapeKind::Cylinder: inside = u * u + v * v <= 1.0 && std::abs(w) <= 1.0; break;
                    case ShapeKind::Sphere:
                    case ShapeKind::Ellipsoid: inside = u * u + v * v + w * w <= 1.0; break;
                }
                if (inside) mask[i + nx * j + plane * k] = 1;
            }
    return mask;
}

Result<Mask> threshold_mask(const volume::Volume& volume, std::optional<std::span<const std::uint8_t>> limit, float lo,
                            float hi) {
    QRV_CHECK(check_volume(volume));
    const std::size_t n = volume.voxels.size();
    Mask mask(n, 0);
    const std::int16_t* vox = volume.voxels.data();
    std::uint8_t* out = mask.data();
    par::for_each_range(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // Without a limit every voxel is a candidate; a limit shorter than the volume excludes
            // the voxels past its end.
            if (limit && (i >= limit->size() || (*limit)[i] == 0)) continue;
            const float v = static_cast<float>(volume.real_value(vox[i]));
            // Both bounds are inclusive, so lo above hi selects nothing.
            if (lo <= v && v <= hi) out[i] = 1;
        }
    });
    return mask;
}

// Gives no mask, which is not an error, when the padding value can't be told from the corners and
// centre of the middle slice.
Result<std::optional<Mask>> fov_mask(const volume::Volume& volume) {
    QRV_CHECK(check_volume(volume));
    const std::size_t nx = volume.dims[0], ny = volume.dims[1], nz = volume.dims[2];
    if (nx < 4 || ny < 4 || nz == 0) return std::nullopt;
    const std::size_t ref = nz / 2;
    const std::array<std::int16_t, 4> corners{volume.at(0, 0, ref), volume.at(nx - 1, 0, ref),
                                              volume.at(0, ny - 1, ref), volume.at(nx - 1, ny - 1, ref)};
    std::optional<std::int16_t> outside;
    // At most one value can fill three of four corners. Corners -2000, -2000, -2000, 40 give
    // -2000; a two-two split gives none.
    for (std::int16_t c : corners)
        if (std::count(corners.begin(), corners.end(), c) >= 3) outside = c;
    if (!outside) return std::nullopt;
    if (volume.at(nx / 2, ny / 2, ref) == *outside) return std::nullopt;

    const std::size_t plane = nx * ny;
    Mask data(volume.voxels.size(), 0);
    const std::int16_t pad = *outside;
    par::for_each_index(nz, [&](std::size_t k) {
        const std::int16_t* src = volume.voxels.data() + k * plane;
        std::uint8_t* dst = data.data() + k * plane;
        for (std::size_t i = 0; i < plane; ++i) dst[i] = src[i] != pad ? 1 : 0;
    });
    // Must precede the component search, so that enclosed voxels that happen to hold the padding
    // value belong to the piece around them.
    QRV_CHECK(morphology::fill_holes_2d(data, volume.dims, 2));
    QRV_TRY(const auto pieces, morphology::components(data, volume.dims));
    if (pieces.empty()) return std::nullopt;

    const auto centre = static_cast<std::uint32_t>(nx / 2 + nx * (ny / 2) + plane * (nz / 2));
    // Points into pieces. The fallback takes the front piece's size as the largest, so it depends
    // on the order of that list.
    const morphology::Component* chosen = nullptr;
    for (const auto& p : pieces)
        if (std::find(p.voxels.begin(), p.voxels.end(), centre) != p.voxels.end()) {
            chosen = &p;
            break;
        }
    if (!chosen) {
        // The largest piece; among equals the last listed, the one with the highest lowest index.
        for (const auto& p : pieces)
            if (p.voxels.size() == pieces.front().voxels.size()) chosen = &p;
    }
    Mask result(volume.voxels.size(), 0);
    for (std::uint32_t v : chosen->voxels) result[v] = 1;
    return result;
}

Mask dose_mask(const volume::Grid& grid, const rtdose::DoseGrid& dose, float level) {
    const std::size_t nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
    Mask out(nx * ny * nz, 0);
    if (out.empty()) return out;
    const std::size_t plane = nx * ny;
    par::for_each_index(nz, [&](std::size_t k) {
        std::uint8_t* slice = out.data() + k * plane;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                const geometry::Vec3 d = grid.position(double(i), double(j), double(k)) - dose.origin;
                // u and v are in dose pixels, while w stays in mm along the normal: 10 mm along
                // row_dir at 2.5 mm spacing is u = 4.
                const double u = d.dot(dose.row_dir) / dose.spacing[0];
                const double v = d.dot(dose.col_dir) / dose.spacing[1];
                const double w = d.dot(dose.normal);
                const auto value = dose.sample_uvw(u, v, w);
                // Voxels for which the dose grid yields no value stay 0, even when level is zero
                // or negative.
                if (value && *value >= level) slice[j * nx + i] = 1;
            }
        }
    });
    return out;
}

}  // namespace qrv::generate
