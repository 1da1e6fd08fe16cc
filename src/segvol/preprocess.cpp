/*
 * Turns a scanned volume into the cropped, normalised array the network works on, and maps a mask
 * on that array back to the volume. `prepare` records the axis order, flips, full extents and crop
 * start in `Prepared`, and `mask_to_volume_grid` undoes them, so the two must change together. The
 * memory check, `crop` and the two resize functions also serve the inference code. Prepared arrays
 * are row-major with axis 0 outermost, while the volume has its axis 0 innermost.
 */
#include "segvol/preprocess.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <unistd.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "nn/invariant.hpp"

namespace qrv::segvol::preprocess {

namespace {

// Key of the IEEE total order of f32: comparing keys as signed integers orders the floats.
std::int32_t total_order_key(float v) {
    auto b = std::bit_cast<std::int32_t>(v);
    // For a negative float the shift gives 0x7FFFFFFF, and the XOR flips all bits but the sign; a
    // positive one is unchanged. −1 (0xBF800000) becomes 0xC07FFFFF and −2 (0xC0000000) becomes
    // 0xBFFFFFFF, so −2 sorts below −1. NaNs get a fixed place too, which gives nth_element the
    // strict ordering it requires.
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// The q-th percentile of buf with linear interpolation; reorders buf by partial selection.
float percentile(std::vector<float>& buf, double q) {
    // `buf` must not be empty, or f − 1 would wrap; `foreground_stats` returns before calling this
    // with no values.
    const std::size_t f = buf.size();
    // A fractional rank from 0. For 10, 20, 30, 40 and q = 0.5 the position is 1.5, so k = 1, the
    // neighbours are 20 and 30, and the result is 25.
    const double pos = q * static_cast<double>(f - 1);
    const double kf = std::floor(pos);
    const auto k = static_cast<std::size_t>(kf);
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end(), total_less);
    const float vk = buf[k];
    // A whole-number position needs no second neighbour.
    if (std::ceil(pos) == kf) return vk;
    float hi = vk;
    if (k + 1 < f) {
        // nth_element leaves the values after k no smaller than buf[k] but unsorted, so the next
        // one in order is their minimum, found by one scan.
        hi = buf[k + 1];
        for (std::size_t i = k + 2; i < f; ++i)
            if (total_less(buf[i], hi)) hi = buf[i];
    }
    const auto t = static_cast<float>(pos - kf);
    return (1.0f - t) * vk + t * hi;
}

// 65,536 values per parallel task. The size affects how work is split, not the result.
constexpr std::size_t kChunk = 1 << 16;

// The values strictly above `mean` (in double), in input order, gathered in parallel chunks.
std::vector<float> above(std::span<const float> values, double mean) {
    const std::size_t n = values.size();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    // Two passes: count the matches of each chunk, then copy them. Counts are stored one place to
    // the right, so after the running sum entry c is where chunk c starts writing. Counts 3, 0, 2
    // become 0, 3, 3, 5, and the last entry is the total.
    std::vector<std::size_t> counts(chunks + 1, 0);
    par::for_each_index(chunks, [&](std::size_t c) {
        std::size_t k = 0;
        for (std::size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i)
            k += static_cast<double>(values[i]) > mean;
        counts[c + 1] = k;
    });
    for (std::size_t c = 0; c < chunks; ++c) counts[c + 1] += counts[c];
    std::vector<float> out(counts[chunks]);
    par::for_each_index(chunks, [&](std::size_t c) {
        std::size_t o = counts[c];
        // The test must be the same as in the counting pass, or a chunk would write into its
        // neighbour's range.
        for (std::size_t i = c * kChunk, e = std::min(n, i + kChunk); i < e; ++i)
            if (static_cast<double>(values[i]) > mean) out[o++] = values[i];
    });
    return out;
}

}  // namespace

ForegroundStats foreground_stats(std::span<const float> values) {
    double sum = 0.0;
    for (float v : values) sum += v;
    // The divisor is at least 1, so empty input gives 0 and not NaN.
    const double global = sum / static_cast<double>(std::max<std::size_t>(values.size(), 1));
    std::vector<float> fg = above(values, global);
    // In a constant volume no value is above the mean, so all values are then taken as foreground.
    if (fg.empty()) fg.assign(values.begin(), values.end());
    ForegroundStats s;
    // Still empty only for empty input, which returns the struct's defaults.
    if (fg.empty()) return s;
    const auto f = static_cast<double>(fg.size());
    double fsum = 0.0;
    for (float v : fg) fsum += v;
    const double mean = fsum / f;
    double sq = 0.0;
    for (float v : fg) {
        const double d = static_cast<double>(v) - mean;
        sq += d * d;
    }
    s.mean = static_cast<float>(mean);
    // Divided by the number of values, not by one less, so a single value gives 0.
    s.std = static_cast<float>(std::sqrt(sq / f));
    // `percentile` reorders `fg`, which does no harm here: the second call needs only the same
    // values, in whatever order.
    s.low = percentile(fg, 0.0005);
    s.high = percentile(fg, 0.9995);
    return s;
}

std::uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    // 0 stands for an unknown size, and `check_memory` then lets the request pass.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

std::uint64_t checked_bytes(const Extent& dims, std::uint64_t per_voxel) {
    std::uint64_t n = per_voxel;
    for (std::size_t d : dims)
        if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(d), &n)) return UINT64_MAX;
    return n;
}

Result<void> check_memory(const Extent& dims, std::uint64_t bytes) {
    const std::uint64_t have = physical_memory();
    if (have == 0 || bytes <= have) return {};
    // An overflowed count is reported as 2^64 bytes. The message uses units of 10^9 bytes and one
    // decimal, so 2,147,483,648 bytes read as 2.1 GB.
    const double gb = bytes == UINT64_MAX ? std::ldexp(1.0, 64) / 1e9 : static_cast<double>(bytes) / 1e9;
    return fail(ErrorKind::InvalidArgument,
                "the SegVol working volume of {}×{}×{} voxels needs {} GB, more than this machine has", dims[0],
                dims[1], dims[2], text::plain(std::round(gb * 10.0) / 10.0));
}

Result<Prepared> prepare(const volume::Volume& vol) {
    const std::size_t cols = vol.dims[0], rows = vol.dims[1], slices = vol.dims[2];
    std::uint64_t count = checked_bytes(vol.dims, 1);
    // The product of the extents must equal the number of stored voxels, because the strided loop
    // below reads by computed offset with no further check.
    if (cols == 0 || rows == 0 || slices == 0 || count == UINT64_MAX || count != vol.voxels.size())
        return fail(ErrorKind::InvalidArgument, "the volume has no voxels");

    Prepared p;
    const auto [axes, flips] = vol.grid().canonical_axes();
    p.axes = axes;
    p.flips = flips;
    // axes[k] names the volume axis that supplies canonical axis k.
    for (std::size_t k = 0; k < 3; ++k) p.canonical_dims[k] = vol.dims[p.axes[k]];
    // Values, foreground copy, canonical buffer and crop: at most four floats per voxel.
    if (auto ok = check_memory(p.canonical_dims, checked_bytes(p.canonical_dims, 16)); !ok) return fail(ok.error());

    const std::size_t n = vol.voxels.size();
    std::vector<float> values(n);
    par::for_each_range(n, kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) values[i] = static_cast<float>(vol.voxels[i]);
    });
    const ForegroundStats st = foreground_stats(values);
    values = {};

    const Extent& cd = p.canonical_dims;
    // Axis 0 of the volume is contiguous, axis 1 steps by a row and axis 2 by a slice.
    const std::array<std::ptrdiff_t, 3> vstride{1, static_cast<std::ptrdiff_t>(cols),
                                                static_cast<std::ptrdiff_t>(cols * rows)};
    // Volume offset step and start for each canonical axis.
    std::array<std::ptrdiff_t, 3> step{};
    std::ptrdiff_t origin = 0;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::ptrdiff_t s = vstride[p.axes[k]];
        if (p.flips[k]) {
            // A flipped axis starts at its last voxel and walks backwards. With 4 voxels and
            // stride 1 the origin moves by 3 and the step is −1, so voxels 3, 2, 1, 0 are read.
            origin += static_cast<std::ptrdiff_t>(cd[k] - 1) * s;
            step[k] = -s;
        } else {
            step[k] = s;
        }
    }
    // The floor avoids a division by zero when all foreground values are equal.
    const float scale = 1.0f / std::max(st.std, 1e-8f);
    const std::size_t slab = cd[1] * cd[2];
    std::vector<float> buf(n, 0.0f);
    par::for_each_index(cd[0], [&](std::size_t c0) {
        float* out = buf.data() + c0 * slab;
        for (std::size_t c1 = 0; c1 < cd[1]; ++c1) {
            std::ptrdiff_t src =
                origin + static_cast<std::ptrdiff_t>(c0) * step[0] + static_cast<std::ptrdiff_t>(c1) * step[1];
            for (std::size_t c2 = 0; c2 < cd[2]; ++c2, src += step[2]) {
                // Values are clipped to the two percentiles before the mean is subtracted, so
                // extreme voxels do not stretch the range that is rescaled below.
                const float x = static_cast<float>(vol.voxels[static_cast<std::size_t>(src)]);
                *out++ = (std::min(st.high, std::max(st.low, x)) - st.mean) * scale;
            }
        }
    });

    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (float x : buf) {
        if (x < lo) lo = x;
        if (x > hi) hi = x;
    }
    // Maps the buffer to 0 through 1. In a constant volume hi − lo is 0; the floor then makes the
    // values 0 and not NaN.
    const float range = std::max(hi - lo, 1e-8f);
    par::for_each_range(n, kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) buf[i] = (buf[i] - lo) / range;
    });

    // Box around the voxels above 0, that is, above the minimum just mapped to 0. Both bounds are
    // inclusive, and `first` starts past the end so that any hit lowers it.
    Extent first{cd[0], cd[1], cd[2]}, last{0, 0, 0};
    bool any = false;
    for (std::size_t c0 = 0; c0 < cd[0]; ++c0)
        for (std::size_t c1 = 0; c1 < cd[1]; ++c1) {
            const float* row = buf.data() + (c0 * cd[1] + c1) * cd[2];
            // `a` equal to cd[2] means that nothing was found in the row yet. The row 0, 0, 0.4,
            // 0, 0.1 gives a = 2 and z = 4.
            std::size_t a = cd[2], z = 0;
            for (std::size_t c2 = 0; c2 < cd[2]; ++c2)
                if (row[c2] > 0.0f) {
                    if (a == cd[2]) a = c2;
                    z = c2;
                }
            if (a == cd[2]) continue;
            any = true;
            first = {std::min(first[0], c0), std::min(first[1], c1), std::min(first[2], a)};
            last = {std::max(last[0], c0), std::max(last[1], c1), std::max(last[2], z)};
        }
    if (any) {
        p.crop_start = first;
        p.dims = {last[0] - first[0] + 1, last[1] - first[1] + 1, last[2] - first[2] + 1};
        p.data = crop(buf, cd, p.crop_start, p.dims);
    } else {
        // With no voxel above 0, as in a constant volume, the whole array is kept, so the dims are
        // never 0.
        p.crop_start = {0, 0, 0};
        p.dims = cd;
        p.data = std::move(buf);
    }
    return p;
}

std::vector<float> crop(std::span<const float> src, const Extent& dims, const Extent& start, const Extent& size) {
    nn::check_eq(src.size(), dims[0] * dims[1] * dims[2], "crop input length");
    // The start is tested first so that dims − start cannot wrap, and comparing with that
    // difference avoids an overflow in start + size.
    for (std::size_t k = 0; k < 3; ++k)
        if (start[k] > dims[k] || size[k] > dims[k] - start[k]) nn::broken_invariant("crop box outside the array");
    std::vector<float> out(size[0] * size[1] * size[2]);
    par::for_each_index(size[0], [&](std::size_t i) {
        for (std::size_t j = 0; j < size[1]; ++j) {
            const float* s = src.data() + ((start[0] + i) * dims[1] + start[1] + j) * dims[2] + start[2];
            std::copy(s, s + size[2], out.data() + (i * size[1] + j) * size[2]);
        }
    });
    return out;
}

namespace {

// The two neighbouring source samples and the weight of the second; the first gets 1 − w.
struct Coord {
    std::size_t i0, i1;
    float w;
};

Coord linear_coord(std::size_t i, std::size_t s_len, std::size_t d_len) {
    // Sample centres are aligned, half a voxel in. From 4 to 8 samples, i = 1 maps to 0.25, a
    // blend of samples 0 and 1 with weight 0.25. i = 0 maps to −0.25 and is raised to 0, and i = 7
    // maps to 3.25, where both neighbours are sample 3.
    double s = (static_cast<double>(i) + 0.5) * static_cast<double>(s_len) / static_cast<double>(d_len) - 0.5;
    s = std::max(s, 0.0);
    const auto sf = static_cast<float>(s);
    const float f0 = std::floor(sf);
    const auto i0 = static_cast<std::size_t>(f0);
    return {i0, std::min(i0 + 1, s_len - 1), sf - f0};
}

void check_resize(std::span<const float> src, const Extent& from, const Extent& to) {
    if (from[0] == 0 || from[1] == 0 || from[2] == 0) nn::broken_invariant("resize of an empty array");
    // to[0] may be 0, which gives an empty result.
    if (to[1] == 0 || to[2] == 0) nn::broken_invariant("resize to an empty row");
    nn::check_eq(src.size(), from[0] * from[1] * from[2], "resize input length");
}

}  // namespace

std::vector<float> resize_trilinear(std::span<const float> src, const Extent& from, const Extent& to) {
    check_resize(src, from, to);
    // The tables for the two inner axes are computed once and shared read-only by the parallel
    // planes.
    std::vector<Coord> ty(to[1]), tx(to[2]);
    for (std::size_t j = 0; j < to[1]; ++j) ty[j] = linear_coord(j, from[1], to[1]);
    for (std::size_t l = 0; l < to[2]; ++l) tx[l] = linear_coord(l, from[2], to[2]);
    std::vector<float> out(to[0] * to[1] * to[2]);
    const std::size_t plane = from[1] * from[2];
    par::for_each_index(to[0], [&](std::size_t i) {
        const Coord z = linear_coord(i, from[0], to[0]);
        const float* p0 = src.data() + z.i0 * plane;
        const float* p1 = src.data() + z.i1 * plane;
        float* o = out.data() + i * to[1] * to[2];
        for (std::size_t j = 0; j < to[1]; ++j) {
            const Coord& y = ty[j];
            // The first digit picks the z neighbour and the second the y neighbour. Each voxel is
            // blended along x in the four rows, then along y, then along z.
            const float* r00 = p0 + y.i0 * from[2];
            const float* r01 = p0 + y.i1 * from[2];
            const float* r10 = p1 + y.i0 * from[2];
            const float* r11 = p1 + y.i1 * from[2];
            for (std::size_t l = 0; l < to[2]; ++l) {
                const Coord& x = tx[l];
                const float a00 = (1.0f - x.w) * r00[x.i0] + x.w * r00[x.i1];
                const float a01 = (1.0f - x.w) * r01[x.i0] + x.w * r01[x.i1];
                const float a10 = (1.0f - x.w) * r10[x.i0] + x.w * r10[x.i1];
                const float a11 = (1.0f - x.w) * r11[x.i0] + x.w * r11[x.i1];
                const float q0 = (1.0f - y.w) * a00 + y.w * a01;
                const float q1 = (1.0f - y.w) * a10 + y.w * a11;
                *o++ = (1.0f - z.w) * q0 + z.w * q1;
            }
        }
    });
    return out;
}

std::vector<float> resize_nearest_exact(std::span<const float> src, const Extent& from, const Extent& to) {
    check_resize(src, from, to);
    std::array<std::vector<std::size_t>, 3> t;
    for (std::size_t a = 0; a < 3; ++a) {
        t[a].resize(to[a]);
        for (std::size_t i = 0; i < to[a]; ++i) {
            // Takes the source voxel under the centre of each target voxel. From 100 to 32, i = 0
            // gives 1.5625 and so voxel 1, and i = 31 gives 98.4 and so voxel 98.
            const double v =
                std::floor(static_cast<double>(from[a]) * (static_cast<double>(i) + 0.5) / static_cast<double>(to[a]));
            t[a][i] = std::min(static_cast<std::size_t>(std::max(v, 0.0)), from[a] - 1);
        }
    }
    std::vector<float> out(to[0] * to[1] * to[2]);
    par::for_each_index(to[0], [&](std::size_t i) {
        float* o = out.data() + i * to[1] * to[2];
        const float* plane = src.data() + t[0][i] * from[1] * from[2];
        for (std::size_t j = 0; j < to[1]; ++j) {
            const float* row = plane + t[1][j] * from[2];
            for (std::size_t l = 0; l < to[2]; ++l) *o++ = row[t[2][l]];
        }
    });
    return out;
}

std::vector<std::uint8_t> Prepared::mask_to_volume_grid(std::span<const std::uint8_t> mask,
                                                        const volume::Volume& vol) const {
    nn::check_eq(mask.size(), dims[0] * dims[1] * dims[2], "prepared mask length");
    // The volume must have the extents `prepare` saw, because the saved axes, flips and crop refer
    // to them.
    for (std::size_t k = 0; k < 3; ++k) nn::check_eq(vol.dims[axes[k]], canonical_dims[k], "volume extent");
    const std::size_t cols = vol.dims[0], rows = vol.dims[1];
    std::vector<std::uint8_t> out(cols * rows * vol.dims[2], 0);
    // Prepared coordinate of volume index v along canonical axis k, or -1 outside the crop.
    auto prep = [&](std::size_t k, std::size_t v) -> std::ptrdiff_t {
        // Mirroring is its own inverse, so this matches the flip in `prepare`. With extent 10, a
        // flip, crop start 2 and crop size 5, v = 6 gives 3 and then 1, while v = 9 gives 0, which
        // is before the crop.
        const std::size_t c = flips[k] ? canonical_dims[k] - 1 - v : v;
        if (c < crop_start[k] || c - crop_start[k] >= dims[k]) return -1;
        return static_cast<std::ptrdiff_t>(c - crop_start[k]);
    };
    // Canonical axis of each volume axis.
    std::array<std::size_t, 3> kof{};
    // Inverts the permutation in `axes`, since the loops below run over volume axes.
    for (std::size_t k = 0; k < 3; ++k) kof[axes[k]] = k;
    const std::array<std::size_t, 3> pstride{dims[1] * dims[2], dims[2], 1};
    par::for_each_index(vol.dims[2], [&](std::size_t s) {
        const std::ptrdiff_t ps = prep(kof[2], s);
        // Slices, rows and voxels outside the crop keep the 0 that `out` was filled with.
        if (ps < 0) return;
        for (std::size_t r = 0; r < rows; ++r) {
            const std::ptrdiff_t pr = prep(kof[1], r);
            if (pr < 0) continue;
            // The part of the mask offset that is fixed along this row; the loop adds the third
            // coordinate with its own stride, which need not be 1 when axes were permuted.
            const std::size_t base =
                static_cast<std::size_t>(ps) * pstride[kof[2]] + static_cast<std::size_t>(pr) * pstride[kof[1]];
            std::uint8_t* o = out.data() + (s * rows + r) * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                const std::ptrdiff_t pc = prep(kof[0], c);
                if (pc >= 0) o[c] = mask[base + static_cast<std::size_t>(pc) * pstride[kof[0]]];
            }
        }
    });
    return out;
}

}  // namespace qrv::segvol::preprocess
