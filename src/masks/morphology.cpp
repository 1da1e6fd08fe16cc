/*
 * Grows, shrinks, cleans and measures voxel masks held as byte arrays with x running fastest, and
 * blurs float fields on the same grid. The millimetre operations turn a mask into a squared
 * distance map through passes along x, y and z, which share one parallel line runner, and then
 * threshold that map. The connectivity routines flood through face neighbours using an explicit
 * stack of 32-bit indices. Functions that index by coordinates first check the array length
 * against the grid, because their loops do no bounds checks; mask_extent copes with any length
 * instead.
 */
#include "masks/morphology.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

#include <tbb/enumerable_thread_specific.h>

#include "base/numeric.hpp"
#include "base/par.hpp"
#include "geometry/distance.hpp"

namespace qrv::morphology {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Lines whose starts are consecutive voxels (the strided axes) are gathered this many at a time,
// so that every cache line read from the grid is used whole.
constexpr std::size_t kLanes = 16;

// Zero, negative, NaN and infinite steps all fail this test. The distance passes then leave that
// axis out, so no distance spreads along it.
bool usable_step(float step) { return step > 0.0f && std::isfinite(step); }

// Saturating conversion of a rounded f64 to a count: NaN and negative values give 0.
std::size_t to_count(double v) { return static_cast<std::size_t>(base::saturating_count(v)); }

// The lower envelope of the parabolas of one line (see Envelope::transform). `apex` holds n
// entries and `bounds` n + 1.
void envelope_line(const float* in, float* out, std::size_t n, bool one_sided, float step, std::size_t* apex,
                   float* bounds) {
    geometry::envelope_line<float>(in, out, n, one_sided, step, apex, bounds);
}

// Running mean over 2r + 1 samples with the end values repeated, the sum kept in f32 and updated
// incrementally.
void box_line(const float* v, float* out, std::size_t n, std::size_t r) {
    if (n == 0) return;
    // Signed arithmetic is needed because the window's left edge, j - rr, goes below zero near the
    // start of the line.
    const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n) - 1;
    const std::ptrdiff_t rr = static_cast<std::ptrdiff_t>(r);
    auto at = [&](std::ptrdiff_t i) { return v[std::min(std::max(i, std::ptrdiff_t{0}), last)]; };
    float sum = 0.0f;
    // Sums the whole window of sample 0. The r positions before the line all read v[0], so that
    // value enters r + 1 times.
    for (std::ptrdiff_t i = -rr; i <= rr; ++i) sum += at(i);
    const float width = static_cast<float>(2 * r + 1);
    for (std::ptrdiff_t j = 0; j <= last; ++j) {
        out[j] = sum / width;
        // The window of j + 1 gains sample j + r + 1 and loses sample j - r, so the cost per
        // sample does not grow with r. For v = {0, 3, 6} and r = 1 the sum runs 3, 9, 15 and the
        // output is {1, 3, 5}.
        sum = sum + (at(j + rr + 1) - at(j - rr));
    }
}

// `in` and `out` hold a whole group of lines, one after another. `apex` and `bounds` have room for
// a single line only, which suffices because the kernel works through a group one line at a time.
struct LineScratch {
    std::vector<float> in;
    std::vector<float> out;
    std::vector<std::size_t> apex;
    std::vector<float> bounds;
    LineScratch(std::size_t n, std::size_t lanes) : in(n * lanes), out(n * lanes), apex(n), bounds(n + 1) {}
};

// Runs `kernel(in, out, n, scratch)` over every line along `axis`, in parallel. Each line is
// gathered from load(index) into contiguous per-thread scratch (reversed when `reversed`),
// transformed, and handed back through store(index, value) in the same order. Lines are disjoint,
// so load and store may address the same buffer. Scratch is allocated once per worker thread.
template <class Load, class Store, class Kernel>
void run_lines(const Dims& dims, int axis, bool reversed, Load&& load, Store&& store, Kernel&& kernel) {
    const Lines lines = lines_along(dims, axis);
    const std::size_t n = lines.length;
    const std::size_t count = lines.starts.size();
    if (n == 0 || count == 0) return;
    const std::size_t stride = lines.stride;
    const std::size_t* starts = lines.starts.data();
    tbb::enumerable_thread_specific<LineScratch> scratch([n] { return LineScratch(n, kLanes); });
    // Rounded up, so that a last block with fewer than kLanes lines is still run.
    const std::size_t blocks = (count + kLanes - 1) / kLanes;
    par::for_each_range(blocks, 1, [&](std::size_t b0, std::size_t b1) {
        LineScratch& s = scratch.local();
        float* in = s.in.data();
        float* out = s.out.data();
        for (std::size_t b = b0; b < b1; ++b) {
            const std::size_t t1 = std::min(count, (b + 1) * kLanes);
            for (std::size_t t = b * kLanes; t < t1;) {
                std::size_t m = 1;
                while (t + m < t1 && starts[t + m] == starts[t] + m) ++m;
                const std::size_t start = starts[t];
                // The inner loop reads m neighbouring voxels, while each lane l fills its own
                // stretch of n floats starting at l * n. The kernel thus sees contiguous input
                // even on the strided axes.
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t base = start + (reversed ? n - 1 - i : i) * stride;
                    for (std::size_t l = 0; l < m; ++l) in[l * n + i] = load(base + l);
                }
                for (std::size_t l = 0; l < m; ++l) kernel(in + l * n, out + l * n, n, s);
                // Uses the same index formula as the gather, so result i returns to the voxel that
                // sample i came from, reversed or not. Storing begins only after the whole group
                // has been read, which is what makes in-place work possible.
                for (std::size_t i = 0; i < n; ++i) {
                    const std::size_t base = start + (reversed ? n - 1 - i : i) * stride;
                    for (std::size_t l = 0; l < m; ++l) store(base + l, out[l * n + i]);
                }
                t += m;
            }
        }
    });
}

// Lower and Upper run the same one-sided kernel. Reading the line back to front is what turns it
// into its mirror image for Upper, so the reversal and the one-sided flag must stay in step.
template <class Load, class Store>
void distance_lines(const Dims& dims, int axis, Side side, float step, Load&& load, Store&& store) {
    const bool one_sided = side != Side::Both;
    run_lines(dims, axis, side == Side::Upper, load, store,
              [&](const float* in, float* out, std::size_t n, LineScratch& s) {
                  envelope_line(in, out, n, one_sided, step, s.apex.data(), s.bounds.data());
              });
}

// Distance passes along axes 0, 1, 2 in turn (each with its side; axes whose step is unusable are
// left out). The first pass reads the starting values from init(i), the last hands its values to
// sink(i, v); `buf` (n floats) carries the map between passes. Without any pass, sink gets init.
template <class Init, class Sink>
void distance_pipeline(const Dims& dims, std::size_t n, const std::array<float, 3>& steps,
                       const std::array<Side, 3>& sides, float* buf, Init&& init, Sink&& sink) {
    if (n == 0) return;
    std::array<int, 3> axes{};
    int count = 0;
    // Collects the usable axes before any pass runs, because the position in this list, not the
    // axis number, decides which pass reads init and which one feeds sink.
    for (int a = 0; a < 3; ++a)
        if (usable_step(steps[a])) axes[count++] = a;
    // With no axis to travel along, only the seeds themselves are at distance 0 and the rest stay
    // at infinity. A dilation or erosion then yields the input mask reduced to 0 and 1.
    if (count == 0) {
        par::for_each_range(n, 1 << 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) sink(i, init(i));
        });
        return;
    }
    auto from_buf = [buf](std::size_t i) { return buf[i]; };
    auto to_buf = [buf](std::size_t i, float v) { buf[i] = v; };
    for (int p = 0; p < count; ++p) {
        const int a = axes[p];
        const bool first = p == 0, last = p == count - 1;
        // A single pass goes straight from init to sink and never touches buf. With two or three
        // passes, the first fills buf, a middle one updates it in place and the last only reads
        // it, unless sink itself writes there.
        if (first && last)
            distance_lines(dims, a, sides[a], steps[a], init, sink);
        else if (first)
            distance_lines(dims, a, sides[a], steps[a], init, to_buf);
        else if (last)
            distance_lines(dims, a, sides[a], steps[a], from_buf, sink);
        else
            distance_lines(dims, a, sides[a], steps[a], from_buf, to_buf);
    }
}

std::array<float, 3> spacing_steps(const Spacing& spacing) {
    return {static_cast<float>(spacing[0]), static_cast<float>(spacing[1]), static_cast<float>(spacing[2])};
}

constexpr std::array<Side, 3> kBoth{Side::Both, Side::Both, Side::Both};

Result<DistanceMap> dist2_map(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                              bool to_background) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    const std::size_t n = mask.size();
    DistanceMap map(n);
    float* out = map.data();
    const std::uint8_t* m = mask.data();
    // A feature voxel starts at 0, every other voxel at +inf.
    auto init = [m, to_background](std::size_t i) { return (m[i] != 0) != to_background ? 0.0f : kInf; };
    // The result map doubles as the buffer between passes. The last pass may write into it because
    // run_lines reads each line in full before storing it.
    distance_pipeline(dims, n, spacing_steps(spacing), kBoth, out, init, [out](std::size_t i, float v) { out[i] = v; });
    return map;
}

// Dilation by the closed ball, or erosion: the voxels farther than the radius from background.
Result<Mask> ball(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius,
                  bool erode) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    // Written as a negation so that a NaN radius also takes this exit. The bytes are copied as
    // they are, so a nonzero value other than 1 survives here, while the path below gives only 0
    // and 1.
    if (!(radius > 0.0)) return Mask(mask.begin(), mask.end());
    const std::size_t n = mask.size();
    // The map holds squared distances, so squaring the radius once avoids a square root per voxel.
    const float r2 = static_cast<float>(radius * radius);
    Mask result(n);
    DistanceMap buf(n);  // the first pass writes every entry before any pass reads it
    const std::uint8_t* m = mask.data();
    std::uint8_t* out = result.data();
    // Seeds are the set voxels for a dilation and the clear voxels for an erosion. Only voxels of
    // the grid become seeds, so the space outside does not count as background and the mask is not
    // eroded from the edge of the grid.
    auto init = [m, erode](std::size_t i) { return (m[i] != 0) != erode ? 0.0f : kInf; };
    // The two comparisons complement each other at the exact radius. With a radius of 3 mm and 1
    // mm voxels, r2 is 9: a clear voxel 3 steps from the mask is added by the dilation (9 <= 9),
    // and a set voxel 3 steps from background is removed by the erosion (9 > 9 fails).
    if (erode)
        distance_pipeline(dims, n, spacing_steps(spacing), kBoth, buf.data(), init,
                          [out, r2](std::size_t i, float v) { out[i] = v > r2 ? 1 : 0; });
    else
        distance_pipeline(dims, n, spacing_steps(spacing), kBoth, buf.data(), init,
                          [out, r2](std::size_t i, float v) { out[i] = v <= r2 ? 1 : 0; });
    return result;
}

// Dilation by six radii; with `invert`, the erosion: the complement of the dilated complement
// with the radii mirrored on each axis.
Result<Mask> radii_morph(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                         const Radii& radii_in, bool invert) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    // One positive radius is enough to go on. Zero, negative and NaN radii count as no margin, and
    // if all six are such the bytes are copied unchanged.
    if (std::none_of(radii_in.begin(), radii_in.end(), [](double r) { return r > 0.0; }))
        return Mask(mask.begin(), mask.end());
    Radii radii = radii_in;
    // A set voxel is lost when background lies within the radius on, say, its plus side. Seen from
    // that background voxel, the lost voxel lies on the minus side, so the dilation of the
    // background needs each pair swapped.
    if (invert)
        for (std::size_t a = 0; a < 3; ++a) std::swap(radii[2 * a], radii[2 * a + 1]);
    // Steps in units of the radius: a value of at most 1 lies within the margin.
    std::array<float, 6> steps{};
    // Dividing by the radius makes the three passes add up (distance / radius) squared per axis,
    // so the limit of 1 describes an ellipsoid. With 2 mm voxels and a radius of 5 mm the step is
    // 0.4: two voxels away gives 0.64 and is inside, three gives 1.44 and is outside. Without a
    // radius the step is made so large that, at ordinary spacings, one voxel already exceeds 1.
    for (int i = 0; i < 6; ++i) {
        const double s = spacing[i / 2];
        steps[i] = radii[i] > 0.0 ? static_cast<float>(s / radii[i]) : static_cast<float>(s * 1000000.0);
    }
    const std::size_t n = mask.size();
    const std::uint8_t* m = mask.data();
    const std::uint8_t set = invert ? 0 : 1;
    // Starts out as if nothing had been reached. The octant loop below writes only `set`, so
    // voxels that no octant reaches keep this value.
    Mask result(n, invert ? 1 : 0);
    std::uint8_t* out = result.data();
    DistanceMap buf(n);  // the first pass writes every entry before any pass reads it
    auto init = [m, invert](std::size_t i) { return (m[i] != 0) != invert ? 0.0f : kInf; };
    // When both radii of each axis agree within 1e-9, one two-sided run replaces the eight
    // one-sided ones. The test runs on the swapped radii, which does not change its outcome. A NaN
    // radius fails the comparison and leads to the octant loop.
    bool symmetric = true;
    for (std::size_t a = 0; a < 3; ++a)
        if (!(std::abs(radii[2 * a] - radii[2 * a + 1]) < 1e-9)) symmetric = false;
    if (symmetric) {
        const std::uint8_t unset = invert ? 1 : 0;
        // The odd entries can stand for both directions here, since each pair was just found
        // equal.
        distance_pipeline(dims, n, {steps[1], steps[3], steps[5]}, kBoth, buf.data(), init,
                          [out, set, unset](std::size_t i, float v) { out[i] = v <= 1.0f ? set : unset; });
        return result;
    }
    // Unequal radii make a different ellipsoid in each of the eight octants, so each octant gets
    // its own distance run from the same seeds. The bits of o choose the side per axis: o = 5
    // (binary 101) takes the plus side on x and z and the minus side on y.
    for (int o = 0; o < 8; ++o) {
        std::array<float, 3> st{};
        std::array<Side, 3> sides{};
        for (int a = 0; a < 3; ++a) {
            const bool plus = (o >> a) & 1;
            st[a] = steps[2 * a + (plus ? 1 : 0)];
            sides[a] = plus ? Side::Lower : Side::Upper;
        }
        distance_pipeline(dims, n, st, sides, buf.data(), init, [out, set](std::size_t i, float v) {
            // Writes only on a hit, which makes the result the union of the octants. Writing the
            // unset value as well would erase what earlier octants had marked.
            if (v <= 1.0f) out[i] = set;
        });
    }
    return result;
}

}  // namespace

// Multiplies from left to right and refuses at the first overflow, so a grid whose first two
// dimensions overflow is refused even if the third is 0.
Result<std::size_t> voxel_count(const Dims& dims) {
    std::size_t n = dims[0];
    if (__builtin_mul_overflow(n, dims[1], &n) || __builtin_mul_overflow(n, dims[2], &n))
        return fail(ErrorKind::InvalidArgument, "the grid {}x{}x{} holds more voxels than can be indexed", dims[0],
                    dims[1], dims[2]);
    return n;
}

// The raw pointer loops of this code rely on this check: once it passes, any index built from
// coordinates inside dims lies inside the array. An overflowing grid fails here too, before the
// lengths are compared.
Status check_length(std::size_t length, const Dims& dims, std::string_view what) {
    QRV_TRY(const std::size_t n, voxel_count(dims));
    if (length != n)
        return fail(ErrorKind::InvalidArgument, "the {} holds {} values, but the {}x{}x{} grid has {} voxels", what,
                    length, dims[0], dims[1], dims[2], n);
    return {};
}

// ---- lines and the one-dimensional pass ------------------------------------------------------

Lines lines_along(const Dims& dims, int axis) {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    Lines l;
    if (axis == 0) {
        l.length = nx;
        l.stride = 1;
        l.starts.resize(ny * nz);
        for (std::size_t i = 0; i < l.starts.size(); ++i) l.starts[i] = i * nx;
    } else if (axis == 1) {
        l.length = ny;
        l.stride = nx;
        l.starts.resize(nx * nz);
        for (std::size_t t = 0; t < l.starts.size(); ++t) {
            const std::size_t x = t % nx;
            // Here t counts x + nx * z, so t - x is nx * z and multiplying by ny gives the offset
            // of the slice. With nx = 4 and ny = 3, t = 5 means x = 1, z = 1 and a start of 4 * 3
            // + 1 = 13.
            l.starts[t] = (t - x) * ny + x;
        }
    } else {
        l.length = nz;
        l.stride = nx * ny;
        l.starts.resize(nx * ny);
        for (std::size_t i = 0; i < l.starts.size(); ++i) l.starts[i] = i;
    }
    return l;
}

// Works on one line held in the object and reuses its buffers between calls. The line is taken in
// the order given: Lower and Upper give equal results for equal input here, as the reversal that
// tells them apart takes place in run_lines.
void Envelope::transform(Side side, float step) {
    const std::size_t n = input.size();
    output.resize(n);
    if (!usable_step(step)) {
        std::copy(input.begin(), input.end(), output.begin());
        return;
    }
    apexes.resize(n);
    bounds.resize(n + 1);
    envelope_line(input.data(), output.data(), n, side != Side::Both, step, apexes.data(), bounds.data());
}

Status pass_along(std::span<float> values, const Dims& dims, int axis, Side side, float step) {
    QRV_CHECK(check_length(values.size(), dims, "value list"));
    // The length is checked first, so a wrong length is reported even when the step makes the pass
    // a no-op.
    if (!usable_step(step)) return {};
    float* v = values.data();
    distance_lines(
        dims, axis, side, step, [v](std::size_t i) { return v[i]; }, [v](std::size_t i, float x) { v[i] = x; });
    return {};
}

// ---- distance maps and ball morphology ---------------------------------------------------------

Result<DistanceMap> dist2_to_foreground(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing) {
    return dist2_map(mask, dims, spacing, false);
}

Result<DistanceMap> dist2_to_background(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing) {
    return dist2_map(mask, dims, spacing, true);
}

Result<Mask> dilate_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius) {
    return ball(mask, dims, spacing, radius, false);
}

Result<Mask> erode_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius) {
    return ball(mask, dims, spacing, radius, true);
}

// Opening cannot add voxels: whatever survives the erosion lies farther than the radius from
// background, so growing it back by at most the radius does not reach background. Parts too thin
// to survive the erosion are gone for good.
Result<Mask> open_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    if (!(radius > 0.0)) return Mask(mask.begin(), mask.end());
    QRV_TRY(Mask eroded, erode_mm(mask, dims, spacing, radius));
    return dilate_mm(eroded, dims, spacing, radius);
}

// Closing keeps the original voxels, but near the grid's edge it may add some, since no background
// lies beyond it. On a line of five 1 mm voxels with only voxel 1 set and a radius of 1 mm, the
// dilation sets 0 to 2 and the erosion takes back only 2, leaving 0 and 1.
Result<Mask> close_mm(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, double radius) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    if (!(radius > 0.0)) return Mask(mask.begin(), mask.end());
    QRV_TRY(Mask dilated, dilate_mm(mask, dims, spacing, radius));
    return erode_mm(dilated, dims, spacing, radius);
}

std::size_t count_set(std::span<const std::uint8_t> mask) {
    const std::uint8_t* m = mask.data();
    return par::reduce(
        mask.size(), std::size_t{1} << 20, std::size_t{0},
        [m](std::size_t b, std::size_t e) {
            std::size_t c = 0;
            // Compares with 0 instead of adding the byte, so any nonzero value counts once.
            for (std::size_t i = b; i < e; ++i) c += m[i] != 0;
            return c;
        },
        [](std::size_t a, std::size_t b) { return a + b; });
}

// ---- per-direction margins and extent ----------------------------------------------------------

Result<Mask> dilate_radii(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                          const Radii& radii) {
    return radii_morph(mask, dims, spacing, radii, false);
}

Result<Mask> erode_radii(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing,
                         const Radii& radii) {
    return radii_morph(mask, dims, spacing, radii, true);
}

// Does not require the mask to fit dims: whatever bytes exist are cut into rows and slices, the
// last of which may be short. The box corners are inclusive, and an empty or all-zero mask gives a
// count of 0 and no box.
Extent mask_extent(std::span<const std::uint8_t> mask, const Dims& dims) {
    const std::size_t nx = std::max<std::size_t>(dims[0], 1);
    std::size_t plane = 0;
    // An overflowing plane is set to the largest value, so the whole mask becomes one slice; a
    // plane of 0 is raised to 1 to keep the divisions below defined.
    if (__builtin_mul_overflow(dims[0], dims[1], &plane)) plane = std::numeric_limits<std::size_t>::max();
    plane = std::max<std::size_t>(plane, 1);
    // Rounds up to include a partial slice: 250 bytes on a 10x10 plane give 3 slices, the last
    // with 5 rows.
    const std::size_t slices = mask.size() / plane + (mask.size() % plane != 0 ? 1 : 0);
    struct SliceBox {
        Corner lo{}, hi{};
        std::size_t count = 0;
    };
    const std::uint8_t* m = mask.data();
    const std::size_t total = mask.size();
    auto boxes = par::map_index(slices, [&](std::size_t z) {
        SliceBox sb;
        bool any = false;
        const std::size_t begin = z * plane, end = std::min(total, begin + plane);
        for (std::size_t row = begin, y = 0; row < end; row += nx, ++y) {
            const std::size_t row_end = std::min(end, row + nx);
            // first = row_end marks that nothing has been found yet, as no voxel of the row can
            // have that index.
            std::size_t first = row_end, last = row, c = 0;
            for (std::size_t i = row; i < row_end; ++i)
                if (m[i]) {
                    if (first == row_end) first = i;
                    last = i;
                    ++c;
                }
            if (c == 0) continue;
            sb.count += c;
            const std::size_t fx = first - row, lx = last - row;
            if (!any) {
                sb.lo = {fx, y, z};
                sb.hi = {lx, y, z};
                any = true;
            } else {
                sb.lo[0] = std::min(sb.lo[0], fx);
                sb.hi[0] = std::max(sb.hi[0], lx);
                // Rows are visited with y rising, so the latest row with a set voxel is the
                // highest, and lo[1] keeps the y of the first one.
                sb.hi[1] = y;
            }
        }
        return sb;
    });
    Extent e;
    for (const SliceBox& sb : boxes) {
        if (sb.count == 0) continue;
        e.count += sb.count;
        if (!e.box) {
            e.box.emplace(sb.lo, sb.hi);
            continue;
        }
        // Minimum, maximum and sum do not depend on the order of the slices, so the parallel scan
        // leaves no trace in the result.
        for (int a = 0; a < 3; ++a) {
            e.box->first[a] = std::min(e.box->first[a], sb.lo[a]);
            e.box->second[a] = std::max(e.box->second[a], sb.hi[a]);
        }
    }
    return e;
}

// ---- connectivity ------------------------------------------------------------------------------

namespace {

// The (x, y, z) of a voxel index on a grid of fewer than 2^32 voxels, with two 32-bit divisions
// (this runs once per voxel in the floods).
Corner coords(std::uint32_t v, std::uint32_t nx, std::uint32_t ny) {
    const std::uint32_t row = v / nx, z = row / ny;
    return {v - row * nx, row - z * ny, z};
}

// Masks whose voxels are listed as 32-bit indices must hold fewer than 2^32 voxels.
Result<std::size_t> indexable(std::size_t length, const Dims& dims) {
    QRV_CHECK(check_length(length, dims, "mask"));
    // The largest length let through is 2^32 - 1. For a grid that is not empty, each dimension is
    // then also below 2^32, so the narrowing casts passed to coords lose nothing.
    if (length > std::numeric_limits<std::uint32_t>::max())
        return fail(ErrorKind::InvalidArgument, "the {}x{}x{} grid has too many voxels for 32-bit voxel indices",
                    dims[0], dims[1], dims[2]);
    return length;
}

}  // namespace

// Splits the mask into pieces joined through voxel faces; two voxels that meet only at an edge or
// corner belong to different pieces. Each piece lists its voxels in flood order, not sorted by
// index.
Result<std::vector<Component>> components(std::span<const std::uint8_t> mask, const Dims& dims) {
    QRV_TRY(const std::size_t n, indexable(mask.size(), dims));
    std::vector<Component> pieces;
    if (n == 0) return pieces;
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2], plane = nx * ny;
    const auto nx32 = static_cast<std::uint32_t>(nx), ny32 = static_cast<std::uint32_t>(ny);
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::uint32_t> stack;
    for (std::size_t seed = 0; seed < n; ++seed) {
        if (!mask[seed] || reached[seed]) continue;
        Component c;
        // Starting from inverted limits lets the first voxel set both corners without a special
        // case.
        c.min_corner = {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max(),
                        std::numeric_limits<std::size_t>::max()};
        c.max_corner = {0, 0, 0};
        reached[seed] = 1;
        stack.push_back(static_cast<std::uint32_t>(seed));
        auto visit = [&](std::size_t v) {
            if (mask[v] && !reached[v]) {
                // Marked when pushed, not when popped, so each voxel enters the stack, and hence a
                // piece, once.
                reached[v] = 1;
                stack.push_back(static_cast<std::uint32_t>(v));
            }
        };
        while (!stack.empty()) {
            const std::size_t v = stack.back();
            stack.pop_back();
            const auto [x, y, z] = coords(static_cast<std::uint32_t>(v), nx32, ny32);
            c.min_corner = {std::min(c.min_corner[0], x), std::min(c.min_corner[1], y), std::min(c.min_corner[2], z)};
            c.max_corner = {std::max(c.max_corner[0], x), std::max(c.max_corner[1], y), std::max(c.max_corner[2], z)};
            c.voxels.push_back(static_cast<std::uint32_t>(v));
            // The coordinate tests stop the flood at the grid's faces. Without them v + 1 at the
            // end of a row would step into the next row.
            if (x > 0) visit(v - 1);
            if (x + 1 < nx) visit(v + 1);
            if (y > 0) visit(v - nx);
            if (y + 1 < ny) visit(v + nx);
            if (z > 0) visit(v - plane);
            if (z + 1 < nz) visit(v + plane);
        }
        pieces.push_back(std::move(c));
    }
    // Largest piece first. The stable sort keeps pieces of equal size in the order of their lowest
    // voxel index, so the result is reproducible.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Component& a, const Component& b) { return a.voxels.size() > b.voxels.size(); });
    return pieces;
}

// Fills, in every slice across `axis`, the background that cannot reach the slice's border through
// edge-sharing pixels. Diagonal contact is enough to enclose: in a 3x3 slice with only the four
// side middles set, the centre is filled, while the corners lie on the border and stay clear.
Status fill_holes_2d(Mask& mask, const Dims& dims, int axis) {
    QRV_CHECK(indexable(mask.size(), dims));
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    // Maps each slice to u and v: voxel (u, v) of slice s lies at s * sstride + u * ustride + v *
    // vstride, so a single flood serves the three orientations.
    std::size_t slices, sstride, w, ustride, h, vstride;
    if (axis == 0) {
        slices = nx, sstride = 1, w = ny, ustride = nx, h = nz, vstride = nx * ny;
    } else if (axis == 1) {
        slices = ny, sstride = nx, w = nx, ustride = 1, h = nz, vstride = nx * ny;
    } else {
        slices = nz, sstride = nx * ny, w = nx, ustride = 1, h = ny, vstride = nx;
    }
    if (slices == 0 || w == 0 || h == 0) return {};
    struct Scratch {
        std::vector<std::uint8_t> reached;
        std::vector<std::uint32_t> stack;
    };
    tbb::enumerable_thread_specific<Scratch> scratch;
    std::uint8_t* m = mask.data();
    // Each slice reads and writes only its own voxels, so slices never touch each other's bytes.
    par::for_each_index(slices, [&](std::size_t s) {
        Scratch& sc = scratch.local();
        // Scratch is reused by every slice a thread handles, so the marks of the previous slice
        // must be wiped first.
        sc.reached.assign(w * h, 0);
        sc.stack.clear();
        std::uint8_t* r = sc.reached.data();
        const std::size_t base = s * sstride;
        auto at = [&](std::size_t u, std::size_t v) -> std::uint8_t { return m[base + u * ustride + v * vstride]; };
        auto seed = [&](std::size_t u, std::size_t v) {
            const std::size_t l = u + w * v;
            if (!at(u, v) && !r[l]) {
                r[l] = 1;
                sc.stack.push_back(static_cast<std::uint32_t>(l));
            }
        };
        // The four border lines share corners, and in a slice one pixel wide they coincide; the
        // reached test in `seed` keeps a pixel from being pushed twice.
        for (std::size_t u = 0; u < w; ++u) {
            seed(u, 0);
            seed(u, h - 1);
        }
        for (std::size_t v = 0; v < h; ++v) {
            seed(0, v);
            seed(w - 1, v);
        }
        while (!sc.stack.empty()) {
            const std::size_t l = sc.stack.back();
            sc.stack.pop_back();
            const std::size_t v = static_cast<std::uint32_t>(l) / static_cast<std::uint32_t>(w), u = l - v * w;
            if (u > 0) seed(u - 1, v);
            if (u + 1 < w) seed(u + 1, v);
            if (v > 0) seed(u, v - 1);
            if (v + 1 < h) seed(u, v + 1);
        }
        for (std::size_t v = 0; v < h; ++v)
            for (std::size_t u = 0; u < w; ++u) {
                std::uint8_t& voxel = m[base + u * ustride + v * vstride];
                // Only clear, unreached voxels change, so existing nonzero bytes keep their value.
                if (!voxel && !r[u + w * v]) voxel = 1;
            }
    });
    return {};
}

// Fills only cavities closed in all three dimensions. A tube that runs open to the grid's faces
// stays hollow here, while fill_holes_2d across the tube's axis would fill it.
Status fill_holes_3d(Mask& mask, const Dims& dims) {
    QRV_TRY(const std::size_t n, indexable(mask.size(), dims));
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2], plane = nx * ny;
    const auto nx32 = static_cast<std::uint32_t>(nx), ny32 = static_cast<std::uint32_t>(ny);
    if (n == 0) return {};
    // Which background voxels the outside reaches does not depend on the order of the flood, so it
    // floods whole runs along x at a time: each run is found and marked with contiguous scans, and
    // only the starts of the open runs in the four neighbouring rows go on the stack.
    std::vector<std::uint8_t> reached(n, 0);
    std::vector<std::uint32_t> stack;
    const std::uint8_t* m = mask.data();
    std::uint8_t* r = reached.data();
    auto open = [&](std::size_t v) { return !m[v] && !r[v]; };
    // Pushes the start of every open run of the row within columns [x0, x1].
    auto push_runs = [&](std::size_t row_base, std::size_t x0, std::size_t x1) {
        bool in_run = false;
        for (std::size_t x = x0; x <= x1; ++x) {
            const bool o = open(row_base + x);
            if (o && !in_run) stack.push_back(static_cast<std::uint32_t>(row_base + x));
            in_run = o;
        }
    };
    for (std::size_t z = 0; z < nz; ++z)
        for (std::size_t y = 0; y < ny; ++y) {
            const std::size_t base = nx * y + plane * z;
            // Rows on the y or z faces lie wholly on the border, so all their open runs are seeds.
            // Inner rows touch the border only with their first and last voxel.
            if (y == 0 || y + 1 == ny || z == 0 || z + 1 == nz) {
                push_runs(base, 0, nx - 1);
            } else {
                if (open(base)) stack.push_back(static_cast<std::uint32_t>(base));
                if (open(base + nx - 1)) stack.push_back(static_cast<std::uint32_t>(base + nx - 1));
            }
        }
    while (!stack.empty()) {
        const std::size_t v = stack.back();
        stack.pop_back();
        // Voxels are marked when popped, so a run can be on the stack several times, pushed from
        // different neighbouring rows. Later copies are dropped here.
        if (!open(v)) continue;
        const auto [x, y, z] = coords(static_cast<std::uint32_t>(v), nx32, ny32);
        const std::size_t base = v - x;
        // Widens the popped voxel to its full run. In a row 0 0 1 0 0 0 popped at x = 4, the run
        // becomes columns 3 to 5, and the neighbouring rows are scanned over those columns only.
        std::size_t xl = x, xr = x;
        while (xl > 0 && open(base + xl - 1)) --xl;
        while (xr + 1 < nx && open(base + xr + 1)) ++xr;
        std::fill(r + base + xl, r + base + xr + 1, std::uint8_t{1});
        if (y > 0) push_runs(base - nx, xl, xr);
        if (y + 1 < ny) push_runs(base + nx, xl, xr);
        if (z > 0) push_runs(base - plane, xl, xr);
        if (z + 1 < nz) push_runs(base + plane, xl, xr);
    }
    std::uint8_t* out = mask.data();
    par::for_each_range(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
            if (!out[i] && !r[i]) out[i] = 1;
    });
    return {};
}

// Tells whether any listed voxel has a set face neighbour in the mask. A listed voxel's own mask
// byte is not looked at, so overlap alone does not count, and an empty list gives false.
Result<bool> touches(std::span<const std::uint32_t> voxels, std::span<const std::uint8_t> mask, const Dims& dims) {
    QRV_TRY(const std::size_t n, indexable(mask.size(), dims));
    const std::uint32_t* list = voxels.data();
    // The first listed index outside the grid, if any: found before answering, so that the answer
    // does not depend on which task stops first.
    const std::size_t bad = par::reduce(
        voxels.size(), 1 << 14, voxels.size(),
        [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i)
                if (list[i] >= n) return i;
            return voxels.size();
        },
        [](std::size_t a, std::size_t b) { return std::min(a, b); });
    if (bad < voxels.size())
        return fail(ErrorKind::InvalidArgument, "voxel index {} lies outside the grid of {} voxels", list[bad], n);
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2], plane = nx * ny;
    const auto nx32 = static_cast<std::uint32_t>(nx), ny32 = static_cast<std::uint32_t>(ny);
    const std::uint8_t* m = mask.data();
    // Relaxed order suffices because the flag guards no other data, and the answer is read after
    // the parallel loop has ended.
    std::atomic<bool> found{false};
    par::for_each_range(voxels.size(), 1 << 10, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            // Polls the flag once per 256 voxels, so tasks stop soon after a hit without reading
            // the shared flag for each voxel.
            if ((i - b) % 256 == 0 && found.load(std::memory_order_relaxed)) return;
            const std::size_t v = list[i];
            const auto [x, y, z] = coords(list[i], nx32, ny32);
            if ((x > 0 && m[v - 1]) || (x + 1 < nx && m[v + 1]) || (y > 0 && m[v - nx]) || (y + 1 < ny && m[v + nx]) ||
                (z > 0 && m[v - plane]) || (z + 1 < nz && m[v + plane])) {
                found.store(true, std::memory_order_relaxed);
                return;
            }
        }
    });
    return found.load();
}

// ---- filters -----------------------------------------------------------------------------------

Status box_pass(std::span<float> field, const Dims& dims, int axis, std::size_t r) {
    QRV_CHECK(check_length(field.size(), dims, "field"));
    float* f = field.data();
    // Each line is copied out whole before its results go back, and lines are disjoint.
    run_lines(
        dims, axis, false, [f](std::size_t i) { return f[i]; }, [f](std::size_t i, float v) { f[i] = v; },
        [r](const float* in, float* out, std::size_t n, LineScratch&) { box_line(in, out, n, r); });
    return {};
}

Result<std::vector<float>> blur_mm(std::span<const float> field, const Dims& dims, const Spacing& spacing,
                                   double sigma) {
    QRV_CHECK(check_length(field.size(), dims, "field"));
    std::vector<float> out(field.begin(), field.end());
    if (!(sigma > 0.0)) return out;
    for (int a = 0; a < 3; ++a) {
        const double s = spacing[a];
        // An axis with an unusable spacing is left unblurred, while the others are still
        // processed.
        if (!(s > 0.0) || !std::isfinite(s)) continue;
        // A box of w samples has variance (w * w - 1) / 12, and the variances of repeated passes
        // add up, so each of the three passes must supply a third of the Gaussian's. For sigma 3
        // mm and 1 mm voxels this is sqrt(9 / 3 * 12 + 1) = 6.08, rounded to 6.
        const double c = std::round(std::sqrt(((sigma * sigma / (s * s)) / 3.0) * 12.0 + 1.0));
        const std::size_t size = dims[a] == 0 ? 1 : dims[a];
        // Caps the width so that r is at most the axis length, which also bounds the first sum in
        // box_line for a huge sigma.
        std::size_t width = std::min(to_count(c), 2 * size + 1);
        if (width == 0) width = 1;
        // A width of 1 would change nothing. This skips axes where sigma is below roughly 0.56
        // voxels.
        if (width < 2) continue;
        // Halving gives the radius, so the window actually used is 2 * (width / 2) + 1 samples: a
        // width of 6 gives r = 3 and 7 samples.
        for (int pass = 0; pass < 3; ++pass) QRV_CHECK(box_pass(out, dims, a, width / 2));
    }
    return out;
}

// Keeps a set voxel only if at least the given fraction of a window along the axis around it is
// set as well. It never adds voxels, and an axis outside 0 to 2 is taken as z.
Result<Mask> axis_persistence(std::span<const std::uint8_t> mask, const Dims& dims, const Spacing& spacing, int axis,
                              double length_mm, double fraction) {
    QRV_CHECK(check_length(mask.size(), dims, "mask"));
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2], plane = nx * ny;
    const int a = axis < 0 || axis > 2 ? 2 : axis;
    Mask result(mask.size(), 0);
    const std::size_t m = dims[a];
    const std::size_t positions = a == 0 ? ny * nz : (a == 1 ? nx * nz : nx * ny);
    const std::size_t stride = a == 0 ? 1 : (a == 1 ? nx : plane);
    if (mask.empty() || m == 0 || positions == 0) return result;
    // Turns a position number into the index of that line's voxel at k = 0; adding k * stride then
    // walks along the axis.
    auto offset = [&](std::size_t p) -> std::size_t {
        if (a == 0) return (p % ny) * nx + (p / ny) * plane;
        if (a == 1) return (p % nx) + (p / nx) * plane;
        return p;
    };
    const std::size_t w0 = to_count(std::round(length_mm / spacing[a]));
    // The window has at least one sample and at most the whole axis. For 10 mm and 3 mm voxels w
    // is 3.
    const std::size_t w = w0 == 0 ? 1 : std::min(w0, m);
    // Rounded up, so the fraction is a true minimum: 0.7 of a window of 4 asks for 3 set voxels.
    // NaN and values below 1 become 1, while a fraction above 1 asks for more than the window
    // holds and clears the result.
    double qd = std::ceil(fraction * static_cast<double>(w));
    if (!(qd >= 1.0)) qd = 1.0;
    // Limited before the cast, since converting a double beyond the 32-bit range is undefined.
    const std::uint32_t q = qd >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(qd);
    const std::size_t half = w / 2;
    const std::uint8_t* in = mask.data();
    std::uint8_t* out = result.data();
    // Every position keeps its own counter, so runs of positions are independent.
    par::for_each_range(positions, 4096, [&](std::size_t p0, std::size_t p1) {
        std::vector<std::uint32_t> counter(p1 - p0, 0);
        std::vector<std::size_t> offs(p1 - p0);
        for (std::size_t p = p0; p < p1; ++p) offs[p - p0] = offset(p);
        std::size_t add = 0, remove = 0;
        for (std::size_t k = 0; k < m; ++k) {
            // Near the ends the window is shifted inward, not shortened, so q always refers to w
            // samples. For m = 10 and w = 4, k = 0 uses samples 0 to 3, k = 5 uses 3 to 6 and k =
            // 9 uses 6 to 9.
            const std::size_t start = std::min(k > half ? k - half : 0, m - w);
            const std::size_t end = start + w;
            // The window's edges only move forward with k, so `add` and `remove` each pass over
            // the axis at most once, whatever the window length. Only samples already added are
            // subtracted, so the unsigned counters cannot wrap below zero.
            for (; add < end; ++add)
                for (std::size_t i = 0; i < offs.size(); ++i) counter[i] += in[add * stride + offs[i]] != 0;
            for (; remove < start; ++remove)
                for (std::size_t i = 0; i < offs.size(); ++i) counter[i] -= in[remove * stride + offs[i]] != 0;
            for (std::size_t i = 0; i < offs.size(); ++i) {
                const std::size_t v = k * stride + offs[i];
                // Tests the input voxel too, so a gap inside a persistent stretch stays clear.
                if (counter[i] >= q && in[v]) out[v] = 1;
            }
        }
    });
    return result;
}

}  // namespace qrv::morphology
