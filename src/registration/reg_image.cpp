/*
 * Turns volumes into float images on a patient-space lattice, builds their smoothed pyramids, and
 * measures images against each other at sampled points. A level must go through prepare_sampling
 * before anything is drawn from it: that call fills the list of eligible voxels which the dense,
 * jittered and random samplers, the range and the eligible centre of gravity all read. Every
 * listed voxel has a +1 neighbour on each axis, so the samplers interpolate about it without
 * bounds tests, while arbitrary points are checked by locate first. Random positions depend only
 * on a sample's number and the seed, so threads may fill the samples in any order.
 */
#include "registration/reg_image.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/par.hpp"

namespace qrv::registration {

namespace {

// Trilinear interpolation of the cell whose low corner is voxel `base`, in single precision.
struct Cell {
    // The three digits are the corner's offsets along x, y and z: c110 is one voxel on in x and y,
    // in the low z plane.
    float c000, c100, c010, c110, c001, c101, c011, c111;
};

// Reads one voxel beyond base on every axis without a test, so base must not lie on the last
// column, row or slice. locate and the eligible list both ensure this.
Cell cell_at(const RegImage& im, std::size_t base) {
    const std::size_t sx = 1, sy = im.dims[0], sz = im.dims[0] * im.dims[1];
    const float* v = im.voxels.data() + base;
    return {v[0], v[sx], v[sy], v[sx + sy], v[sz], v[sx + sz], v[sy + sz], v[sx + sy + sz]};
}

// Collapses the cell along x, then y, then z. Fractions are expected between 0 and 1, where 0
// gives the low corner's plane.
float interpolate(const Cell& c, float fx, float fy, float fz) {
    const float c00 = c.c000 + fx * (c.c100 - c.c000);
    const float c10 = c.c010 + fx * (c.c110 - c.c010);
    const float c01 = c.c001 + fx * (c.c101 - c.c001);
    const float c11 = c.c011 + fx * (c.c111 - c.c011);
    const float c0 = c00 + fy * (c10 - c00);
    const float c1 = c01 + fy * (c11 - c01);
    return c0 + fz * (c1 - c0);
}

// The cell of a patient point: its low corner index and fractions, or nothing outside.
struct Located {
    std::size_t base = 0;
    float fx = 0, fy = 0, fz = 0;
};

// Projects the offset from the origin onto the three axes and divides by the spacing to get
// fractional voxel indices. With 10 voxels on an axis 8.99 is inside and 9.0 is not, as its cell
// would need a voxel 10.
std::optional<Located> locate(const RegImage& im, const Vec3& p) {
    const Vec3 d = p - im.origin;
    const double u[3] = {d.dot(im.row) / im.spacing[0], d.dot(im.column) / im.spacing[1],
                         d.dot(im.normal) / im.spacing[2]};
    std::size_t i0[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        // Written as a negated comparison because NaN fails every comparison and so is turned away
        // here, before the cast below.
        if (!(u[a] >= 0.0)) return std::nullopt;  // negative or NaN
        // ⌊u⌋ + 1 ≥ n  ⇔  u ≥ n − 1 (also keeps the cast in range)
        if (im.dims[a] < 2 || u[a] >= static_cast<double>(im.dims[a] - 1)) return std::nullopt;
        const double fl = std::floor(u[a]);
        i0[a] = static_cast<std::size_t>(fl);
        // The subtraction is done in double, so large indices cost the fraction no precision. A
        // remainder just below 1 may round to 1.0f, which still interpolates to the high corner of
        // the same cell.
        f[a] = static_cast<float>(u[a] - fl);
    }
    return Located{i0[0] + im.dims[0] * (i0[1] + im.dims[1] * i0[2]), f[0], f[1], f[2]};
}

// One xorshift step.
inline std::uint64_t xorshift(std::uint64_t x) {
    // Zero maps to zero for ever, so a state must start out non-zero; sample_state sees to that.
    // The step can be inverted, so a non-zero state never becomes zero.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1); 1 itself
// is never returned.
inline double unit(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1.0p-53; }

}  // namespace

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeFrom = std::size_t{8} << 20;  // smaller buffers stay on the heap

}  // namespace

// Small buffers come from malloc, large ones are aligned to 2 MiB so that the kernel can back them
// with huge pages. Throws std::bad_alloc on failure and leaves the memory uninitialised.
void* image_storage(std::size_t bytes) {
    if (bytes < kHugeFrom) {
        // malloc(0) may return null, which the next line would take for a failure, so an empty
        // request asks for one byte.
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // Rounded up to whole huge pages, since the size given to aligned_alloc should be a multiple
    // of the alignment: 9 MiB becomes 10 MiB.
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    // Advice only: without transparent huge pages the buffer is used as it is.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

// Both malloc and aligned_alloc memory is released by free, so the size is not needed to tell the
// two apart.
void free_image_storage(void* p, std::size_t /*bytes*/) noexcept { std::free(p); }

// Copy on write: returns values that no other copy holds, creating an empty set when there is none
// yet. Code that only reads should go through const access instead, or it may trigger a full copy
// of the voxels.
SharedVoxels::Values& SharedVoxels::own() {
    if (!values_) {
        hold(std::make_shared<Values>());
    } else if (values_.use_count() > 1) {
        // The copies that hold these values go on reading them; this one takes its own.
        hold(std::make_shared<Values>(*values_));
    } else {
        // The last holder: every other copy's reads of these values are done before it let go.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *values_;
}

RegImage RegImage::from_volume(const volume::Volume& v) {
    RegImage im;
    im.dims = v.dims;
    im.spacing = {v.spacing.x, v.spacing.y, v.spacing.z};
    im.origin = v.origin;
    im.row = v.row_dir;
    im.column = v.col_dir;
    im.normal = v.normal;
    const std::size_t total = v.dims[0] * v.dims[1] * v.dims[2];
    const std::size_t n = std::min(v.voxels.size(), total);
    im.voxels.allocate(total);
    float* out = im.voxels.data();
    // Every value written here; voxels the volume lacks are 0.
    par::for_each_range(total, 1 << 16, [&](std::size_t b, std::size_t e) {
        // Splits the chunk where the volume's data ends. With 100 000 values, the chunk [65 536,
        // 131 072) copies up to 100 000 and zeroes the rest; a chunk wholly past the end gets m =
        // b and is all zeros.
        const std::size_t m = std::clamp(n, b, e);
        for (std::size_t i = b; i != m; ++i) out[i] = static_cast<float>(v.voxels[i]);
        std::fill(out + m, out + e, 0.0f);
    });
    return im;
}

// Undoes idx = i + nx · (j + ny · k). On a 4 × 3 plane index 17 gives k = 1 with remainder 5,
// hence i = 1 and j = 1. The plane must not be empty.
Vec3 RegImage::position_of_index(std::size_t idx) const {
    const std::size_t plane = dims[0] * dims[1];
    const std::size_t k = idx / plane, rem = idx % plane;
    return position(static_cast<double>(rem % dims[0]), static_cast<double>(rem / dims[0]), static_cast<double>(k));
}

// ---- pyramid ------------------------------------------------------------------------------

RegImage RegImage::downsample() const {
    RegImage out;
    std::size_t f[3];
    const Vec3 dir[3] = {row, column, normal};
    out.origin = origin;
    for (int a = 0; a < 3; ++a) {
        // Axes of 7 voxels or fewer keep their size, so repeated calls never shrink an axis below
        // 4 if it began longer. An odd count rounds down: 9 becomes 4 with a factor of 9 / 4 = 2,
        // and the last input voxel is only met as a neighbour.
        out.dims[a] = dims[a] > 7 ? dims[a] / 2 : dims[a];
        f[a] = out.dims[a] > 0 ? dims[a] / out.dims[a] : 1;
        out.spacing[a] = static_cast<double>(f[a]) * spacing[a];
        out.origin += dir[a] * ((static_cast<double>(f[a]) - 1.0) * spacing[a] / 2.0);
    }
    out.row = row;
    out.column = column;
    out.normal = normal;
    const std::size_t onx = out.dims[0], ony = out.dims[1], onz = out.dims[2];
    // An image whose buffer is shorter than its dimensions yields a level of zeros with the right
    // geometry, rather than reads past the end.
    if (onx * ony * onz == 0 || voxels.size() < voxel_count()) {
        out.voxels.assign(onx * ony * onz, 0.0f);
        return out;
    }
    out.voxels.allocate(onx * ony * onz);  // every value is written below
    float* const out_values = out.voxels.data();
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    // The weights sum to 1 on each axis, so a constant image keeps its value. They apply to axes
    // that are not halved as well, so those are still smoothed.
    static constexpr float w[3] = {0.25f, 0.5f, 0.25f};
    // Taps beyond the border repeat the border voxel, which gives the first voxel a weight of 0.75
    // on that axis. The test for c == 0 comes before the subtraction because the index is
    // unsigned.
    const auto clamp_tap = [](std::size_t c, int d, std::size_t n) -> std::size_t {
        if (d < 0) return c == 0 ? 0 : c - 1;
        if (d > 0) return c + 1 >= n ? n - 1 : c + 1;
        return c;
    };
    par::for_each_index(onz, [&](std::size_t ok) {
        const std::size_t ck = ok * f[2];
        std::size_t tk[3];
        for (int d = 0; d < 3; ++d) tk[d] = clamp_tap(ck, d - 1, nz);
        for (std::size_t oj = 0; oj < ony; ++oj) {
            const std::size_t cj = oj * f[1];
            std::size_t tj[3];
            for (int d = 0; d < 3; ++d) tj[d] = clamp_tap(cj, d - 1, ny);
            float* dst = out_values + (ok * ony + oj) * onx;
            for (std::size_t oi = 0; oi < onx; ++oi) {
                const std::size_t ci = oi * f[0];
                std::size_t ti[3];
                for (int d = 0; d < 3; ++d) ti[d] = clamp_tap(ci, d - 1, nx);
                float acc = 0.0f;
                // 27 taps around the centre voxel. A NaN among them makes the output voxel NaN,
                // and it spreads further with each coarser level.
                for (int c = 0; c < 3; ++c)
                    for (int b = 0; b < 3; ++b) {
                        const float* line = voxels.data() + (tk[c] * ny + tj[b]) * nx;
                        const float wbc = w[b] * w[c];
                        for (int a = 0; a < 3; ++a) acc += (w[a] * wbc) * line[ti[a]];
                    }
                dst[oi] = acc;
            }
        }
    });
    return out;
}

// Each level is made from the one before it, finest first, and the list is then turned round, so
// back() is the full-resolution image. Asking for 0 levels still gives one.
std::vector<RegImage> build_pyramid(RegImage image, std::size_t levels) {
    std::vector<RegImage> out;
    const std::size_t want = std::max<std::size_t>(levels, 1);
    out.reserve(want);
    out.push_back(std::move(image));
    while (out.size() < want) out.push_back(out.back().downsample());
    std::reverse(out.begin(), out.end());
    return out;
}

std::shared_ptr<const PreparedPyramid> PreparedPyramid::of(const volume::Volume& v, std::size_t levels) {
    auto out = std::make_shared<PreparedPyramid>();
    // Stores the count asked for, not the number built, because fits compares it with another
    // request: a pyramid made for 0 levels holds one image yet matches only a request for 0.
    out->levels = levels;
    out->pyramid = build_pyramid(RegImage::from_volume(v), levels);
    return out;
}

// Compares the level count and the finest level's geometry exactly, with no tolerance. Voxel
// values are not compared, so the caller must know that the volume holds the same data.
bool PreparedPyramid::fits(const volume::Volume& v, std::size_t asked) const {
    if (asked != levels || pyramid.empty()) return false;
    const RegImage& top = pyramid.back();
    return top.dims == v.dims && top.spacing == std::array<double, 3>{v.spacing.x, v.spacing.y, v.spacing.z} &&
           top.origin == v.origin && top.row == v.row_dir && top.column == v.col_dir && top.normal == v.normal &&
           top.voxels.size() == v.dims[0] * v.dims[1] * v.dims[2];
}

std::optional<float> RegImage::sample(const Vec3& p) const {
    const auto at = locate(*this, p);
    if (!at) return std::nullopt;
    return interpolate(cell_at(*this, at->base), at->fx, at->fy, at->fz);
}

// Value and gradient come from the same cell and fractions, so the gradient is the exact
// derivative of the interpolated value inside the cell, up to rounding. It jumps between cells, as
// trilinear interpolation does.
std::optional<ValueGrad> RegImage::sample_grad(const Vec3& p) const {
    const auto at = locate(*this, p);
    if (!at) return std::nullopt;
    const Cell c = cell_at(*this, at->base);
    const float fx = at->fx, fy = at->fy, fz = at->fz;
    ValueGrad out;
    out.value = interpolate(c, fx, fy, fz);
    // The derivative along x in voxel units: the four cell edges running along x each give a
    // difference, weighted bilinearly by the position in y and z. The next two do the same for y
    // and z.
    const float gu = (1 - fy) * (1 - fz) * (c.c100 - c.c000) + fy * (1 - fz) * (c.c110 - c.c010) +
                     (1 - fy) * fz * (c.c101 - c.c001) + fy * fz * (c.c111 - c.c011);
    const float gv = (1 - fx) * (1 - fz) * (c.c010 - c.c000) + fx * (1 - fz) * (c.c110 - c.c100) +
                     (1 - fx) * fz * (c.c011 - c.c001) + fx * fz * (c.c111 - c.c101);
    const float gw = (1 - fx) * (1 - fy) * (c.c001 - c.c000) + fx * (1 - fy) * (c.c101 - c.c100) +
                     (1 - fx) * fy * (c.c011 - c.c010) + fx * fy * (c.c111 - c.c110);
    // Dividing by the spacing turns a change per voxel into one per mm: a step of 10 over 2 mm
    // voxels gives 5. The axis vectors then turn it into patient space.
    out.gradient = row * (static_cast<double>(gu) / spacing[0]) + column * (static_cast<double>(gv) / spacing[1]) +
                   normal * (static_cast<double>(gw) / spacing[2]);
    return out;
}

// ---- sampling -----------------------------------------------------------------------------

namespace {

// The voxels at or above the threshold (never NaN), grown by `band[a]` voxels along each axis a
// (a box of (2·band + 1) voxels on each axis about every such voxel): one byte per voxel.
std::vector<std::uint8_t> grown_mask(const RegImage& im, float threshold, const std::array<std::size_t, 3>& band) {
    const std::size_t nx = im.dims[0], ny = im.dims[1], nz = im.dims[2];
    std::vector<std::uint8_t> mask(im.voxel_count(), 0);
    par::for_each_range(mask.size(), 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) mask[i] = im.voxels[i] >= threshold ? 1 : 0;
    });
    const std::size_t n[3] = {nx, ny, nz};
    const std::size_t stride[3] = {1, nx, nx * ny};
    std::vector<std::uint8_t> next(mask.size(), 0);
    for (int a = 0; a < 3; ++a) {
        const std::size_t r = band[static_cast<std::size_t>(a)];
        if (r == 0) continue;
        // The two other axes number the lines. Each line belongs to one chunk, so the threads
        // write separate bytes of next.
        const int b1 = (a + 1) % 3, b2 = (a + 2) % 3;
        const std::size_t lines = n[b1] * n[b2];
        // Along each line a running count of set voxels within the window [x − r, x + r].
        par::for_each_range(lines, 64, [&](std::size_t lb, std::size_t le) {
            for (std::size_t l = lb; l != le; ++l) {
                const std::size_t base = (l % n[b1]) * stride[b1] + (l / n[b1]) * stride[b2];
                const std::size_t len = n[a], st = stride[a];
                std::size_t count = 0;
                for (std::size_t x = 0; x < std::min(r, len); ++x) count += mask[base + x * st];
                for (std::size_t x = 0; x < len; ++x) {
                    if (x + r < len) count += mask[base + (x + r) * st];
                    next[base + x * st] = count > 0 ? 1 : 0;
                    if (x >= r) count -= mask[base + (x - r) * st];
                }
            }
        });
        // The next axis must grow the result of this one. What is left in next does no harm, as a
        // pass overwrites every entry.
        mask.swap(next);
    }
    return mask;
}

}  // namespace

namespace {

// Candidate indices [lo, hi) along one axis of a level.
struct Span {
    std::size_t lo = 0, hi = 0;
};

// Every voxel with a +1 neighbour on each axis.
std::array<Span, 3> full_span(const RegImage& im) {
    // The half-open end leaves out the last voxel of each axis. The counts must be at least 1 or
    // the subtraction wraps; prepare_sampling turns away anything below 2 first.
    return {Span{0, im.dims[0] - 1}, Span{0, im.dims[1] - 1}, Span{0, im.dims[2] - 1}};
}

// The voxels of a level whose nearest voxel of the region's lattice may lie inside the region's
// box, one voxel wider on every side than the rounding allows: a region's registration samples
// only there, and a level's voxels far outside need no test. The whole level where the two
// lattices' axes do not run along each other.
std::array<Span, 3> region_span(const RegImage& im, const RegionMask& region) {
    const std::array<Span, 3> full = full_span(im);
    const volume::Grid& g = region.grid;
    const Vec3 at0 = g.index_of(im.position(0, 0, 0));
    // The index mapping is affine, so three unit steps from the first voxel describe how this
    // level's lattice runs through the region's.
    const Vec3 step[3] = {g.index_of(im.position(1, 0, 0)) - at0, g.index_of(im.position(0, 1, 0)) - at0,
                          g.index_of(im.position(0, 0, 1)) - at0};
    const auto comp = [](const Vec3& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; };
    std::array<Span, 3> out = full;
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b)
            if (b != a && std::abs(comp(step[b], a)) > 1e-6) return full;
        const double s = comp(step[a], a);
        if (!(std::abs(s) > 1e-9)) return full;
        const auto ua = static_cast<std::size_t>(a);
        // Solves at0 + s · x for the box faces, half a voxel out for nearest-voxel rounding. With
        // s = 2, at0 = 0 and a box from 10 to 19 this gives 4.75 and 9.75, hence the candidates 3
        // to 11. A negative s swaps the two ends, which the min and max below put right.
        const double lo = (static_cast<double>(region.box_lo[ua]) - 0.5 - comp(at0, a)) / s;
        const double hi = (static_cast<double>(region.box_hi[ua]) + 0.5 - comp(at0, a)) / s;
        const double first = std::floor(std::min(lo, hi)) - 1.0, last = std::ceil(std::max(lo, hi)) + 1.0;
        if (!std::isfinite(first) || !std::isfinite(last)) return full;
        const double n = static_cast<double>(full[ua].hi);
        // Clamping before the cast keeps negative or huge values out of the unsigned conversion. A
        // box wholly beside the level ends with both limits equal, so nothing is tried.
        out[ua].lo = static_cast<std::size_t>(std::clamp(first, 0.0, n));
        out[ua].hi = static_cast<std::size_t>(std::clamp(last + 1.0, 0.0, n));
    }
    return out;
}

}  // namespace

// Rebuilds the eligible list from nothing. The list is cleared before any early return, so an
// image that cannot be sampled ends with an empty list and never with a stale one. A positive band
// also admits voxels below the threshold that lie near one above it.
void RegImage::prepare_sampling(float threshold, const RegionMask* region, double band_mm) {
    eligible.clear();
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    if (nx < 2 || ny < 2 || nz < 2 || voxels.size() < voxel_count()) return;
    // Indices are stored in 32 bits: a larger level is never sampled.
    if (voxel_count() - 1 > std::numeric_limits<std::uint32_t>::max()) return;
    std::array<std::size_t, 3> band{0, 0, 0};
    // The band is rounded up to whole voxels per axis and capped at 64: 5 mm at a spacing of 2 mm
    // grows by 3 voxels.
    if (band_mm > 0.0)
        for (std::size_t a = 0; a < 3; ++a)
            band[a] = spacing[a] > 0.0 ? static_cast<std::size_t>(std::min(std::ceil(band_mm / spacing[a]), 64.0)) : 0;
    const bool grown = band[0] + band[1] + band[2] > 0;
    const std::vector<std::uint8_t> mask = grown ? grown_mask(*this, threshold, band) : std::vector<std::uint8_t>{};
    // Read only: the values may be another registration's too (the list is this image's own).
    const SharedVoxels& values = voxels;
    // Only voxels whose nearest region voxel can lie in the region's box are tried.
    const std::array<Span, 3> span = region ? region_span(*this, *region) : full_span(*this);
    // One list per candidate slice, joined in slice order.
    std::vector<std::vector<std::uint32_t>> per_slice(nz - 1);
    // Each slice fills its own list, so no lock is needed, and joining them in order makes the
    // indices ascend whatever the thread timing. The strided samplers depend on that order to pick
    // the same voxels on every run.
    par::for_each_index(nz - 1, [&](std::size_t k) {
        auto& out = per_slice[k];
        if (k < span[2].lo || k >= span[2].hi) return;
        for (std::size_t j = span[1].lo; j < span[1].hi; ++j) {
            const std::size_t base = (k * ny + j) * nx;
            for (std::size_t i = span[0].lo; i < span[0].hi; ++i) {
                if (grown ? mask[base + i] == 0 : !(values[base + i] >= threshold)) continue;
                // Needed for the grown mask, which can cover a NaN voxel beside a bright one; the
                // plain threshold test has already refused NaN.
                if (std::isnan(values[base + i])) continue;
                if (region && !region->contains_nearest(
                                  position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k))))
                    continue;
                out.push_back(static_cast<std::uint32_t>(base + i));
            }
        }
    });
    std::size_t total = 0;
    for (const auto& s : per_slice) total += s.size();
    eligible.reserve(total);
    for (const auto& s : per_slice) eligible.insert(eligible.end(), s.begin(), s.end());
}

// Lowest and highest value among the eligible voxels. An empty list gives 0 to 1, so that a caller
// dividing by the width does not meet the reversed starting limits.
std::pair<float, float> RegImage::eligible_range() const {
    if (eligible.empty()) return {0.0f, 1.0f};
    constexpr float big = std::numeric_limits<float>::max();
    using MM = std::pair<float, float>;
    return par::reduce(
        eligible.size(), 1 << 15, MM{big, -big},
        [&](std::size_t b, std::size_t e) {
            MM r{big, -big};
            for (std::size_t i = b; i != e; ++i) {
                const float v = voxels[eligible[i]];
                if (v < r.first) r.first = v;  // NaN fails both tests
                if (v > r.second) r.second = v;
            }
            return r;
        },
        [](MM a, MM b) { return MM{std::min(a.first, b.first), std::max(a.second, b.second)}; });
}

// Takes voxel centres with their stored values, without interpolation. The count is the list's
// length over the stride, rounded up: 10 voxels at a stride of 4 give entries 0, 4 and 8.
std::vector<Sample> RegImage::dense_samples(std::size_t stride) const {
    if (stride == 0) stride = 1;
    const std::size_t n = eligible.empty() ? 0 : (eligible.size() - 1) / stride + 1;
    std::vector<Sample> out(n);
    par::for_each_range(n, 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t != e; ++t) {
            const std::uint32_t idx = eligible[t * stride];
            out[t] = {position_of_index(idx), voxels[idx]};
        }
    });
    return out;
}

namespace {

// The mixed start state of sample t under a seed.
std::uint64_t sample_state(std::size_t t, std::uint64_t seed) {
    std::uint64_t s = (static_cast<std::uint64_t>(t) * 0x9e3779b97f4a7c15ULL) ^ seed;
    s = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ULL;
    s ^= s >> 27;
    // Setting the lowest bit keeps the state from being zero, where xorshift would stay.
    return xorshift(s | 1);
}

// A point within half a voxel of the eligible voxel `idx` on every axis (mirrored into the lattice
// on its low faces), three fractions drawn from the state x, with the trilinear value there.
Sample jittered_about_voxel(const RegImage& level, std::uint32_t idx, std::uint64_t x) {
    const std::size_t nx = level.dims[0], plane = level.dims[0] * level.dims[1];
    const std::size_t k = idx / plane, rem = idx % plane, j = rem / nx, i = rem % nx;
    const std::size_t at[3] = {i, j, k};
    double pos[3];
    std::size_t lo[3];
    float frac[3];
    for (int a = 0; a < 3; ++a) {
        // The state advances before each draw, so a caller may already have used x to choose the
        // voxel without tying the offset to that choice.
        x = xorshift(x);
        double o = unit(x) - 0.5;
        // At index 0 a negative offset would leave the lattice, so it is mirrored. For index 3 an
        // offset of −0.3 gives position 2.7, low corner 2 and fraction 0.7; for index 0 it becomes
        // +0.3 with low corner 0.
        if (o < 0.0 && at[a] == 0) o = -o;
        pos[a] = static_cast<double>(at[a]) + o;
        lo[a] = o < 0.0 ? at[a] - 1 : at[a];
        frac[a] = static_cast<float>(pos[a] - static_cast<double>(lo[a]));
    }
    return {level.position(pos[0], pos[1], pos[2]),
            interpolate(cell_at(level, lo[0] + nx * (lo[1] + level.dims[1] * lo[2])), frac[0], frac[1], frac[2])};
}

}  // namespace

// Picks the same voxels as dense_samples at this stride but moves each point off its centre. The
// same list, stride and seed always give the same points.
std::vector<Sample> RegImage::jittered_samples(std::size_t stride, std::uint64_t seed) const {
    if (stride == 0) stride = 1;
    const std::size_t n = eligible.empty() ? 0 : (eligible.size() - 1) / stride + 1;
    std::vector<Sample> out(n);
    par::for_each_range(n, 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t != e; ++t)
            out[t] = jittered_about_voxel(*this, eligible[t * stride], sample_state(t, seed));
    });
    return out;
}

// Draws with replacement: a voxel may come up more than once, and n may exceed the number of
// eligible voxels. Returns nothing if the list is empty or n is 0.
std::vector<Sample> draw_samples(const RegImage& level, std::size_t n, std::uint64_t seed) {
    const std::size_t len = level.eligible.size();
    if (len == 0 || n == 0) return {};
    std::vector<Sample> out(n);
    par::for_each_range(n, 256, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t != e; ++t) {
            const std::uint64_t x = sample_state(t, seed);
            out[t] = jittered_about_voxel(level, level.eligible[x % len], x);
        }
    });
    return out;
}

// ---- centres of gravity -------------------------------------------------------------------

namespace {
PointSum add_sums(PointSum a, const PointSum& b) {
    a.sum += b.sum;
    a.count += b.count;
    return a;
}
}  // namespace

// Sums the positions of the voxels at or above the threshold, each counting once whatever its
// intensity. The caller divides by the count and must first check that it is not 0.
PointSum center_of_gravity(const RegImage& level, float threshold) {
    const std::size_t nz = level.dims[2], ny = level.dims[1], nx = level.dims[0];
    if (level.voxels.size() < level.voxel_count()) return {};
    return par::reduce(
        nz, 1, PointSum{},
        [&](std::size_t b, std::size_t e) {
            PointSum r;
            for (std::size_t k = b; k != e; ++k)
                for (std::size_t j = 0; j < ny; ++j) {
                    const float* line = level.voxels.data() + (k * ny + j) * nx;
                    for (std::size_t i = 0; i < nx; ++i) {
                        if (!(line[i] >= threshold)) continue;
                        r.sum += level.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                        ++r.count;
                    }
                }
            return r;
        },
        add_sums);
}

// Otsu's method: picks the cut between 256 bins that best separates the values into two classes,
// in one pass for the range and one for the histogram.
std::optional<float> otsu_threshold(const RegImage& level) {
    constexpr std::size_t kBins = 256;
    struct Range {
        // Reversed infinite limits are neutral in the merge, so a chunk holding only NaN does not
        // affect the range.
        float lo = std::numeric_limits<float>::infinity();
        float hi = -std::numeric_limits<float>::infinity();
    };
    const std::size_t n = std::min(level.voxels.size(), level.voxel_count());
    const Range r = par::reduce(
        n, 1 << 16, Range{},
        [&](std::size_t b, std::size_t e) {
            Range x;
            for (std::size_t i = b; i != e; ++i) {
                const float v = level.voxels[i];
                if (std::isnan(v)) continue;
                x.lo = std::min(x.lo, v);
                x.hi = std::max(x.hi, v);
            }
            return x;
        },
        [](Range a, const Range& b) { return Range{std::min(a.lo, b.lo), std::max(a.hi, b.hi)}; });
    // No threshold exists when all values are equal, all are NaN or there are none. This also
    // keeps the bin width from being zero.
    if (!(r.hi > r.lo)) return std::nullopt;
    using Hist = std::array<std::uint64_t, kBins>;
    const double width = (static_cast<double>(r.hi) - static_cast<double>(r.lo)) / static_cast<double>(kBins);
    const auto bin_of = [&](float v) {
        const auto b = static_cast<std::size_t>((static_cast<double>(v) - static_cast<double>(r.lo)) / width);
        // The highest value lands on the upper edge of the last bin: over a range of 0 to 256 the
        // value 256 computes bin 256 and is moved into 255.
        return std::min(b, kBins - 1);
    };
    const Hist h = par::reduce(
        n, 1 << 16, Hist{},
        [&](std::size_t b, std::size_t e) {
            Hist x{};
            for (std::size_t i = b; i != e; ++i)
                if (!std::isnan(level.voxels[i])) ++x[bin_of(level.voxels[i])];
            return x;
        },
        [](Hist a, const Hist& b) {
            for (std::size_t k = 0; k < kBins; ++k) a[k] += b[k];
            return a;
        });
    double total = 0.0, sum = 0.0;
    for (std::size_t k = 0; k < kBins; ++k) {
        total += static_cast<double>(h[k]);
        sum += static_cast<double>(k) * static_cast<double>(h[k]);
    }
    double w0 = 0.0, s0 = 0.0, best = -1.0;
    std::size_t cut = 0;
    for (std::size_t k = 0; k + 1 < kBins; ++k) {
        w0 += static_cast<double>(h[k]);
        s0 += static_cast<double>(k) * static_cast<double>(h[k]);
        const double w1 = total - w0;
        if (w0 <= 0.0 || w1 <= 0.0) continue;
        // The difference between the mean bins of the two classes. Its square times both counts is
        // the between-class variance, up to a constant factor that does not change which cut wins.
        const double d = s0 / w0 - (sum - s0) / w1;
        const double between = w0 * w1 * d * d;
        // Being strict, the test keeps the first of equal cuts. With 10 voxels in bin 0 and 30 in
        // bin 255 every cut scores the same, so bin 0 wins and the threshold lies one bin width
        // above the minimum.
        if (between > best) {
            best = between;
            cut = k;
        }
    }
    // Values at or above the upper edge of the cut bin form the foreground.
    return static_cast<float>(static_cast<double>(r.lo) + width * static_cast<double>(cut + 1));
}

// The given threshold has a meaning only for values in HU, so other images get one from their own
// histogram. It is still the fallback when the histogram offers no cut.
float foreground_threshold(const RegImage& level, bool in_hu, float hu_threshold) {
    if (in_hu) return hu_threshold;
    return otsu_threshold(level).value_or(hu_threshold);
}

// The unweighted sum over the sampling list, so unlike center_of_gravity it respects the region
// and the grown band that shaped the list.
PointSum eligible_center_of_gravity(const RegImage& level) {
    return par::reduce(
        level.eligible.size(), 1 << 14, PointSum{},
        [&](std::size_t b, std::size_t e) {
            PointSum r;
            for (std::size_t t = b; t != e; ++t) r.sum += level.position_of_index(level.eligible[t]);
            r.count = e - b;
            return r;
        },
        add_sums);
}

// ---- mean squared difference ----------------------------------------------------------------

double msd_of(std::span<const Sample> samples, const RegImage& moving, const std::function<Vec3(std::size_t)>& map) {
    struct Acc {
        double sum = 0.0;
        std::size_t count = 0;
    };
    const Acc acc = par::reduce(
        samples.size(), 512, Acc{},
        [&](std::size_t b, std::size_t e) {
            Acc r;
            for (std::size_t t = b; t != e; ++t) {
                const auto m = moving.sample(map(t));
                if (!m) continue;
                const float d = *m - samples[t].value;
                r.sum += static_cast<double>(d) * static_cast<double>(d);
                ++r.count;
            }
            return r;
        },
        [](Acc a, const Acc& b) {
            a.sum += b.sum;
            a.count += b.count;
            return a;
        });
    // The mean over the samples inside, divided by their share (the overlap is part of the metric).
    if (acc.count == 0) return std::numeric_limits<double>::max();
    const double count = static_cast<double>(acc.count);
    // Of 100 samples, 50 inside with a sum of 200 have a mean of 4, and the share of 0.5 raises it
    // to 8. Without that division a transform could lower its cost by pushing poorly matching
    // samples out of the image.
    return acc.sum / count / (count / static_cast<double>(samples.size()));
}

double msd_value(const RegImage& fixed, const RegImage& moving, const Transform3& transform, std::size_t n) {
    if (fixed.eligible.empty()) return std::numeric_limits<double>::max();
    // The seed is fixed, so two transforms measured with the same n are compared on the same
    // points and their difference is not sampling noise. With n = 0 no sample is drawn and the
    // result is the worst cost.
    const auto samples = draw_samples(fixed, n, kMsdSeed);
    return msd_of(samples, moving, [&](std::size_t t) { return transform.map(samples[t].position); });
}

}  // namespace qrv::registration
