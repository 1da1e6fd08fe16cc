/*
 * Converts between a volume's voxel order and the oriented byte stack. An orientation derived from
 * the volume's grid is turned into a signed walk over the flat voxel array, and both directions
 * use that same walk: preparing reads voxels along it, and writing masks back stores along it. The
 * prepared stack keeps its axes and flips, so the way back needs no new derivation. Slice input is
 * a separate last step that resizes and normalises one slice's bytes.
 */
#include "medsam2/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::medsam2::preprocess {
namespace {

// Where stack position (0, 0, 0) lies in the voxel array and how far one step along each stack
// axis moves, in voxels (negative where the stack runs against the volume axis).
struct Walk {
    std::ptrdiff_t origin = 0;
    std::array<std::ptrdiff_t, 3> step{};
};

// A flipped axis starts at its last voxel and steps backwards. For dims 4 × 3 × 2 the strides are
// 1, 4 and 12; flipping the axis of size 3 adds 2 · 4 = 8 to the origin and makes its step −4. An
// axis of size zero would give a negative origin, but then no voxel is visited.
Walk walk(const std::array<std::size_t, 3>& dims, const Orientation& o) {
    const std::array<std::ptrdiff_t, 3> stride{1, static_cast<std::ptrdiff_t>(dims[0]),
                                               static_cast<std::ptrdiff_t>(dims[0] * dims[1])};
    Walk w;
    for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t ax = o.axes[a];
        const auto n = static_cast<std::ptrdiff_t>(dims[ax]);
        if (o.flips[a]) {
            w.origin += (n - 1) * stride[ax];
            w.step[a] = -stride[ax];
        } else {
            w.step[a] = stride[ax];
        }
    }
    return w;
}

Index3 stack_dims(const std::array<std::size_t, 3>& dims, const Orientation& o) {
    return {dims[o.axes[0]], dims[o.axes[1]], dims[o.axes[2]]};
}

}  // namespace

// The depth flag is taken as it is, while the row and column flags are negated, so those two run
// opposite to the canonical direction.
Orientation axial_axes(const volume::Volume& vol) {
    const auto [perm, flags] = vol.grid().canonical_axes();
    return {{perm[0], perm[1], perm[2]}, {flags[0], !flags[1], !flags[2]}};
}

// Must agree with the walk used for preparing: on a flipped axis of size 10, voxel 3 lands at
// stack index 6.
Index3 volume_index_to_prepared(const volume::Volume& vol, const Index3& voxel) {
    const Orientation o = axial_axes(vol);
    Index3 out{};
    for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t v = voxel[o.axes[a]];
        out[a] = o.flips[a] ? vol.dims[o.axes[a]] - 1 - v : v;
    }
    return out;
}

Result<Prepared> Prepared::prepare(const volume::Volume& vol, float lo, float hi) {
    // NaN is tested by itself because lo > hi is false for it; the clamp below needs ordered
    // bounds.
    if (std::isnan(lo) || std::isnan(hi) || lo > hi)
        return fail("the window {} … {} is not an ascending pair of numbers", text::plain(lo), text::plain(hi));
    const std::size_t n = vol.dims[0] * vol.dims[1] * vol.dims[2];
    if (vol.voxels.size() != n)
        return fail("the volume holds {} voxels, its size {} × {} × {} needs {}", vol.voxels.size(), vol.dims[0],
                    vol.dims[1], vol.dims[2], n);
    const Orientation o = axial_axes(vol);
    Prepared p;
    p.axes = o.axes;
    p.flips = o.flips;
    const Index3 sd = stack_dims(vol.dims, o);
    p.depth = sd[0];
    p.rows = sd[1];
    p.cols = sd[2];
    const std::array<double, 3> sp{vol.spacing.x, vol.spacing.y, vol.spacing.z};
    for (std::size_t a = 0; a < 3; ++a) p.spacing[a] = sp[o.axes[a]];

    auto clamp = [lo, hi](std::int16_t v) { return std::clamp(static_cast<float>(v), lo, hi); };
    // The floor on the range avoids a division by zero: a volume whose clamped values are all
    // equal becomes all zero bytes.
    float r = 1e-6f, m = 0.0f;
    if (n > 0) {
        using MinMax = std::pair<float, float>;
        // Infinities reversed are the neutral start for minimum and maximum, so partial results
        // can be merged in any grouping.
        const MinMax inf{std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
        const auto mm = par::reduce(
            n, std::size_t{1} << 20, inf,
            [&](std::size_t b, std::size_t e) {
                MinMax acc = inf;
                for (std::size_t i = b; i < e; ++i) {
                    const float c = clamp(vol.voxels[i]);
                    acc.first = std::min(acc.first, c);
                    acc.second = std::max(acc.second, c);
                }
                return acc;
            },
            [](MinMax a, MinMax b) { return MinMax{std::min(a.first, b.first), std::max(a.second, b.second)}; });
        m = mm.first;
        r = std::max(mm.second - mm.first, 1e-6f);
    }

    // All slices are allocated before the parallel loop, so each worker writes only to its own
    // slice's buffer.
    p.slices.assign(p.depth, std::vector<std::uint8_t>(p.rows * p.cols, 0));
    const Walk w = walk(vol.dims, o);
    const std::int16_t* src = vol.voxels.data();
    par::for_each_index(p.depth, [&](std::size_t k) {
        std::uint8_t* out = p.slices[k].data();
        for (std::size_t i = 0; i < p.rows; ++i) {
            std::ptrdiff_t at =
                w.origin + static_cast<std::ptrdiff_t>(k) * w.step[0] + static_cast<std::ptrdiff_t>(i) * w.step[1];
            for (std::size_t j = 0; j < p.cols; ++j, at += w.step[2]) {
                // The range is that of the clamped voxels, not the window itself. With window −100
                // … 300 and voxels 0 … 1000, m is 0 and r is 300, so a voxel of 150 gives 127.5
                // and the cast truncates it to 127.
                const float v = (clamp(src[at]) - m) / r * 255.0f;
                out[i * p.cols + j] = static_cast<std::uint8_t>(std::min(255.0f, std::max(0.0f, v)));
            }
        }
    });
    return p;
}

Result<std::vector<std::uint8_t>> Prepared::mask_to_volume_grid(std::span<const std::vector<std::uint8_t>> masks,
                                                                const volume::Volume& vol) const {
    const Orientation o{axes, flips};
    // The stored orientation is applied to the given volume's dims, so a size mismatch must be
    // refused before the walk indexes the output with it.
    if (stack_dims(vol.dims, o) != Index3{depth, rows, cols})
        return fail("the volume of {} × {} × {} voxels is not the one the stack was prepared from", vol.dims[0],
                    vol.dims[1], vol.dims[2]);
    // Lengths are checked up front because the parallel loop below reads the masks without bounds
    // checks and cannot return an error.
    for (std::size_t k = 0; k < std::min(masks.size(), depth); ++k)
        if (!masks[k].empty() && masks[k].size() != rows * cols)
            return fail("the mask of slice {} holds {} bytes, expected {}", k, masks[k].size(), rows * cols);
    std::vector<std::uint8_t> out(vol.dims[0] * vol.dims[1] * vol.dims[2], 0);
    const Walk w = walk(vol.dims, o);
    // Every stack position maps to its own voxel, so the slices fill disjoint voxels.
    par::for_each_index(std::min(masks.size(), depth), [&](std::size_t k) {
        const auto& mask = masks[k];
        // An empty mask, like a missing one at the end, leaves its slice's voxels zero.
        if (mask.empty()) return;
        for (std::size_t i = 0; i < rows; ++i) {
            std::ptrdiff_t at =
                w.origin + static_cast<std::ptrdiff_t>(k) * w.step[0] + static_cast<std::ptrdiff_t>(i) * w.step[1];
            for (std::size_t j = 0; j < cols; ++j, at += w.step[2])
                if (mask[i * cols + j] != 0) out[static_cast<std::size_t>(at)] = 1;
        }
    });
    return out;
}

// Expects rows · cols bytes. The one grey channel is repeated three times, differing only by each
// channel's mean and deviation: byte 255 becomes about 2.25 in the first channel, byte 0 about
// −2.12.
std::vector<float> slice_input(std::span<const std::uint8_t> bytes, std::size_t rows, std::size_t cols) {
    const std::size_t n = prompt::input_size;
    std::vector<std::uint8_t> resized;
    std::span<const std::uint8_t> b = bytes;
    // A slice already at the network size skips resampling and is read in place; otherwise the
    // view points into the local buffer, which must outlive the loop below.
    if (rows != n || cols != n) {
        resized = resample::resize_u8(bytes, {rows, cols}, {n, n}, resample::Filter::Cubic, -0.5, true);
        b = resized;
    }
    std::vector<float> out(3 * n * n);
    for (std::size_t c = 0; c < 3; ++c) {
        float* dst = out.data() + c * n * n;
        for (std::size_t i = 0; i < n * n; ++i) dst[i] = (static_cast<float>(b[i]) / 255.0f - kMean[c]) / kStd[c];
    }
    return out;
}

}  // namespace qrv::medsam2::preprocess
