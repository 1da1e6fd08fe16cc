/*
 * Turns prompts on a prepared volume into a 0/1 mask by running a window pass over the volume and
 * averaging its logits. `segment` wraps the network in such a pass and hands it to `segment_with`,
 * which checks the input, takes a crop from `coarse_search` or from the first box, pads it to at
 * least one window and lets `accumulate_windows` and `average_into` build the mask. Coordinates go
 * from volume to crop to window by subtracting an origin, and arrays are row-major with axis 0
 * outermost. Refused prompts, lack of memory and cancellation come back as errors.
 */
#include "segvol/infer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::segvol::infer {

namespace {

// 32 · 256 · 256 = 2,097,152 values, the length that the logits of a pass are checked against
// before they are indexed.
constexpr std::size_t kWindow = MODEL_GRID[0] * MODEL_GRID[1] * MODEL_GRID[2];

// Truncation to an unsigned size; negative values and NaN give 0.
std::size_t sat(double v) {
    // The negated test also catches NaN, because a comparison with NaN is false.
    if (!(v > 0.0)) return 0;
    // Converting a double of 2^64 (about 1.845e19) or more to a 64-bit size is undefined, so the
    // value saturates a little below that point.
    if (v >= 1.8e19) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Distance between window starts on an axis of window size g. Overlap 0.5 gives 16 for g = 32 and
// 128 for g = 256. A product below 1 truncates to 0 and is raised to 1, since a step of 0 would
// not advance.
std::size_t step_of(float overlap, std::size_t g) {
    return std::max<std::size_t>(1, sat(static_cast<double>((1.0f - overlap) * static_cast<float>(g))));
}

// Refusals of prompts and options that the run cannot honour, before any work.
Result<void> check_inputs(const preprocess::Prepared& p, std::span<const Point> points, std::span<const Box> boxes,
                          const SegmentOptions& o) {
    for (const Box& b : boxes)
        for (std::size_t k = 0; k < 3; ++k) {
            // `prepare` gives extents of at least 1, so the subtraction does not wrap. Both
            // corners of a box are voxel positions, hence the inclusive limit dims − 1, while a
            // point may lie anywhere below dims.
            const float lo = b[k], hi = b[k + 3], top = static_cast<float>(p.dims[k] - 1);
            // Written as a negation so that a NaN coordinate is refused too.
            if (!(lo >= 0.0f && hi >= lo && hi <= top))
                return fail(ErrorKind::InvalidArgument, "a box prompt lies outside the prepared volume");
        }
    for (const Point& pt : points)
        for (std::size_t k = 0; k < 3; ++k)
            if (!(pt.coords[k] >= 0.0f && pt.coords[k] < static_cast<float>(p.dims[k])))
                return fail(ErrorKind::InvalidArgument, "a point prompt lies outside the prepared volume");
    // Windows covering one voxel along an axis: at most ceil(G / step) + 1 (the last window
    // ends at the axis's end, off the regular steps); the coverage count holds 16 bits.
    double cover = 1.0;
    // An overlap that fails this test leaves `cover` at 1 and is refused by the next check, so
    // `step_of` is not run on it here.
    if (std::isfinite(o.overlap) && o.overlap >= 0.0f)
        for (std::size_t g : MODEL_GRID) {
            // At overlap 0.5 each axis gives 32 / 16 + 1 = 3 or 256 / 128 + 1 = 3, so at most 27
            // windows share a voxel. At overlap 1 the step is 1 and the product 33 · 257 · 257 is
            // far above 65535, which is refused.
            const std::size_t step = step_of(o.overlap, g);
            cover *= static_cast<double>((g + step - 1) / step + 1);
        }
    if (!std::isfinite(o.overlap) || o.overlap < 0.0f || cover > 65535.0)
        return fail(ErrorKind::InvalidArgument, "overlap {} is out of range", text::plain(o.overlap));
    return {};
}

// Falls to 0 for very negative logits, where exp overflows to infinity, and needs no special case
// for that.
float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

std::size_t count_set(const std::vector<std::uint8_t>& m) {
    return static_cast<std::size_t>(std::count_if(m.begin(), m.end(), [](std::uint8_t v) { return v != 0; }));
}

}  // namespace

Box box_to_grid(const Box& box, const Extent& from, const Extent& to) {
    Box out{};
    for (std::size_t k = 0; k < 3; ++k) {
        // One factor per axis, used for both corners. From 64 to 32 voxels the factor is 0.5:
        // coordinate 10 becomes 5, and 63 becomes 31.5, which the clamp lowers to the last voxel,
        // 31.
        const float s = static_cast<float>(to[k]) / static_cast<float>(from[k]);
        const float top = static_cast<float>(to[k] - 1);
        out[k] = std::clamp(box[k] * s, 0.0f, top);
        out[k + 3] = std::clamp(box[k + 3] * s, 0.0f, top);
    }
    return out;
}

std::vector<std::size_t> window_starts(std::size_t len, std::size_t win, std::size_t step) {
    // An axis no longer than the window gets one start at 0, and `len - win` below cannot wrap.
    if (len <= win) return {0};
    // With a step of 0 the start would stay at 0 and the loop would not end.
    step = std::max<std::size_t>(step, 1);
    std::vector<std::size_t> out;
    for (std::size_t k = 0;; ++k) {
        // The last start is pulled back so that its window ends exactly at `len`. For len 100, win
        // 32, step 16 the starts are 0, 16, 32, 48, 64 and 68, because 80 would run past the end.
        const std::size_t start = std::min(k * step, len - win);
        if (out.empty() || out.back() != start) out.push_back(start);
        if (start + win >= len) break;
    }
    return out;
}

// For an extent of 48 × 256 × 384 and overlap 0.5 the starts are {0, 16}, {0} and {0, 128}, which
// makes 4 windows. The windows fit inside only if the extent is at least MODEL_GRID on each axis,
// which the padded size P in `segment_with` ensures.
std::vector<Extent> window_grid(const Extent& extent, float overlap) {
    std::array<std::vector<std::size_t>, 3> starts;
    for (std::size_t k = 0; k < 3; ++k)
        starts[k] = window_starts(extent[k], MODEL_GRID[k], step_of(overlap, MODEL_GRID[k]));
    std::vector<Extent> out;
    out.reserve(starts[0].size() * starts[1].size() * starts[2].size());
    for (std::size_t a : starts[0])
        for (std::size_t b : starts[1])
            for (std::size_t c : starts[2]) out.push_back({a, b, c});
    return out;
}

std::vector<float> run_window(const net::SegVolNet& net, std::span<const float> image, std::span<const Point> points,
                              std::span<const Box> boxes, std::optional<std::span<const float>> text,
                              std::vector<std::string>* warnings) {
    const decoder::Decoded d = net.forward(image, points, boxes, text);
    if (warnings)
        for (const std::string& w : d.warnings)
            if (std::find(warnings->begin(), warnings->end(), w) == warnings->end()) warnings->push_back(w);
    // Only mask 0 of the decoder's output is used. It has the decoder's own grid, so its logits
    // are interpolated up to the model grid that the callers index.
    return preprocess::resize_trilinear(d.mask(0), {d.d, d.h, d.w}, MODEL_GRID);
}

Result<SegmentOutput> segment(const net::SegVolNet& net, const preprocess::Prepared& prepared,
                              std::span<const Point> points, std::span<const Box> boxes,
                              std::optional<std::span<const float>> text, const SegmentOptions& options,
                              progress::ProgressSink& progress) {
    // The passes' warnings travel in the result (a window pass may run on any thread).
    std::mutex m;
    std::vector<std::string> warnings;
    const WindowPass pass = [&](std::span<const float> image, std::span<const Point> pts, std::span<const Box> bxs,
                                std::optional<std::span<const float>> txt) {
        std::vector<std::string> own;
        auto logits = run_window(net, image, pts, bxs, txt, &own);
        // Taken after the network has run, so the lock covers only the merging of warnings. `own`
        // belongs to this call and needs no lock.
        const std::lock_guard lock(m);
        for (std::string& w : own)
            if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) warnings.push_back(std::move(w));
        return logits;
    };
    auto out = segment_with(pass, prepared, points, boxes, text, options, progress);
    // Moved out only once `segment_with` has returned and no more passes add to the list. On an
    // error the warnings are dropped with the result.
    if (out) out->warnings = std::move(warnings);
    return out;
}

namespace {

// The part of the volume the windows cover, [lo, hi) on each axis.
struct Crop {
    Extent lo{}, hi{};
};

// The crop about the first box, widened to a window's size where it is smaller.
Crop crop_of_box(const Box& b, const Extent& d, const Extent& G) {
    Crop c;
    for (std::size_t k = 0; k < 3; ++k) {
        // The lower corner is rounded down, and 1 is added to the truncated upper corner because
        // that voxel belongs to the box while `hi` is exclusive. `check_inputs` has ensured 0 ≤
        // lower ≤ upper ≤ d − 1, so `hi` is above `lo` and `ext` is at least 1.
        c.lo[k] = sat(b[k]);
        c.hi[k] = std::min(sat(b[k + 3]) + 1, d[k]);
        const std::size_t ext = c.hi[k] - c.lo[k];
        // A box from 10.7 to 20.2 on an axis of 100 with G = 32 gives [10, 21), ext 11 and pad 10,
        // hence [0, 31). An odd remainder or a cut at the volume's edge can leave the crop short
        // of a window, and `padded_crop` fills the rest with zeros.
        const std::size_t pad = ext >= G[k] ? 0 : (G[k] - ext) / 2;
        c.lo[k] = c.lo[k] > pad ? c.lo[k] - pad : 0;
        c.hi[k] = std::min(c.hi[k] + pad, d[k]);
    }
    return c;
}

// The coarse pass over the whole volume resized to one window: the crop about what it finds, or
// nothing when the coarse mask is the answer (no refinement asked), which `out` then holds.
Result<std::optional<Crop>> coarse_search(const WindowPass& pass, const preprocess::Prepared& prepared,
                                          std::span<const Point> points, std::span<const Box> boxes,
                                          std::optional<std::span<const float>> text, const SegmentOptions& options,
                                          progress::ProgressSink& progress, SegmentOutput& out) {
    const Extent& d = prepared.dims;
    const Extent& G = MODEL_GRID;
    // Search buffers: the resized volume, the logits and the mask returned.
    QRV_CHECK(preprocess::check_memory(G, preprocess::checked_bytes(G, 16) + preprocess::checked_bytes(d, 5)));
    progress.report("Locating the structure", 0.0f);
    const std::vector<float> small = preprocess::resize_nearest_exact(prepared.data, d, G);
    std::vector<Box> gboxes;
    for (const Box& b : boxes) gboxes.push_back(box_to_grid(b, d, G));
    std::vector<Point> gpoints;
    for (const Point& p : points) {
        Point q = p;
        // Points keep their fractional position: 50 on an axis of 100 becomes 16 on the 32-voxel
        // axis. Boxes go through `box_to_grid`, which also clamps.
        for (std::size_t k = 0; k < 3; ++k)
            q.coords[k] = p.coords[k] * static_cast<float>(G[k]) / static_cast<float>(d[k]);
        gpoints.push_back(q);
    }
    const std::vector<float> logits = pass(small, gpoints, gboxes, text);
    // The pass is supplied by the caller, so its length is checked before the loops below read up
    // to kWindow values.
    nn::check_eq(logits.size(), kWindow, "window logits");
    // A pass takes no progress sink, so a cancel made during it is first noticed here.
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    if (!options.refine) {
        std::vector<float> m(kWindow);
        for (std::size_t i = 0; i < kWindow; ++i) m[i] = sigmoid(logits[i]) > options.threshold ? 1.0f : 0.0f;
        // Nearest-neighbour sampling copies values and makes no new ones, so the 0/1 mask stays
        // 0/1 when brought back to the volume's size.
        const std::vector<float> back = preprocess::resize_nearest_exact(m, G, d);
        out.mask.resize(back.size());
        for (std::size_t i = 0; i < back.size(); ++i) out.mask[i] = back[i] > 0.5f ? 1 : 0;
        out.voxels = count_set(out.mask);
        // `windows` counts refinement windows only, so the search pass is not included.
        out.windows = 0;
        out.coarse_pass = true;
        return std::optional<Crop>{};
    }
    // The threshold turned into a logit: sigmoid(x) > p holds when x > −log(1/p − 1). For p = 0.5
    // that is 0, for p = 0.8 about 1.386. The scan below can then compare raw logits without an
    // exp per voxel.
    const float t = -std::log(1.0f / options.threshold - 1.0f);
    // The bounds start inverted, lower at G and upper at 0, so the first voxel found replaces
    // both. The upper bound is exclusive.
    Extent blo{G[0], G[1], G[2]}, bhi{0, 0, 0};
    bool any = false;
    for (std::size_t z = 0; z < G[0]; ++z)
        for (std::size_t y = 0; y < G[1]; ++y)
            for (std::size_t x = 0; x < G[2]; ++x)
                if (logits[(z * G[1] + y) * G[2] + x] > t) {
                    any = true;
                    blo = {std::min(blo[0], z), std::min(blo[1], y), std::min(blo[2], x)};
                    bhi = {std::max(bhi[0], z + 1), std::max(bhi[1], y + 1), std::max(bhi[2], x + 1)};
                }
    // Must come before the extents are taken: with nothing found the bounds are still inverted and
    // `bhi - blo` would wrap.
    if (!any) return fail("no foreground found: try a different prompt");
    // 0.03125 is 1/32 and 0.00390625 is 1/256, so `s` holds volume voxels per grid voxel. These
    // factors have to change together with MODEL_GRID.
    const std::array<double, 3> s{static_cast<double>(d[0]) * 0.03125, static_cast<double>(d[1]) * 0.00390625,
                                  static_cast<double>(d[2]) * 0.00390625};
    Crop c;
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t ext = bhi[k] - blo[k];
        // The widening is done in grid voxels, before scaling. A find of [10, 14) on axis 0 has
        // ext 4 and pad 14, giving [0, 28). With d = 100 and s = 3.125 the crop becomes [0, 88),
        // as 87.5 is rounded up.
        const std::size_t pad = ext >= G[k] ? 0 : (G[k] - ext) / 2;
        const std::size_t l = blo[k] > pad ? blo[k] - pad : 0, h = std::min(bhi[k] + pad, G[k]);
        // Rounding down here and up for `hi` keeps the scaled region inside the crop. The limits
        // hold lo ≤ d − 1 and lo + 1 ≤ hi ≤ d, so a crop is never empty and the clamp's own bounds
        // stay in order.
        c.lo[k] = std::min(sat(std::floor(static_cast<double>(l) * s[k])), d[k] - 1);
        c.hi[k] = std::clamp(sat(std::ceil(static_cast<double>(h) * s[k])), c.lo[k] + 1, d[k]);
    }
    out.coarse_pass = true;
    return std::optional<Crop>{c};
}

// The crop of the prepared data, padded with zeros to P where it is smaller.
std::vector<float> padded_crop(const preprocess::Prepared& prepared, const Extent& lo, const Extent& size,
                               const Extent& P) {
    std::vector<float> roi = preprocess::crop(prepared.data, prepared.dims, lo, size);
    // The crop is placed at the origin of the padded array and zeros follow at the far ends. A
    // position in the result is therefore the volume position minus `lo`, padded or not. Zero is
    // also the value `prepare` gives to the lowest intensity.
    if (P != size) {
        std::vector<float> padded(P[0] * P[1] * P[2], 0.0f);
        par::for_each_index(size[0], [&](std::size_t z) {
            for (std::size_t y = 0; y < size[1]; ++y)
                std::copy_n(roi.data() + (z * size[1] + y) * size[2], size[2], padded.data() + (z * P[1] + y) * P[2]);
        });
        roi = std::move(padded);
    }
    return roi;
}

// The windows' logits summed over the padded crop, with how many windows cover each voxel.
struct Accumulated {
    std::vector<float> sum;
    // 16 bits are enough because `check_inputs` refuses overlaps that could put more than 65535
    // windows on a voxel.
    std::vector<std::uint16_t> count;
};

// Every window of the padded crop `roi` (of size P) run with the prompts moved into it, its
// logits added to the sums.
Result<Accumulated> accumulate_windows(const WindowPass& pass, const std::vector<float>& roi, const Extent& P,
                                       const std::vector<Extent>& windows, const Extent& lo,
                                       std::span<const Point> points, std::span<const Box> boxes,
                                       std::optional<std::span<const float>> text, progress::ProgressSink& progress) {
    const Extent& G = MODEL_GRID;
    const std::size_t n = windows.size();
    std::vector<Box> rboxes;
    for (const Box& b : boxes) {
        Box r = b;
        for (std::size_t k = 0; k < 3; ++k) {
            // A box that starts before the crop is cut at the crop's origin. The upper side is
            // left alone here and limited per window below.
            r[k] = std::max(b[k] - static_cast<float>(lo[k]), 0.0f);
            r[k + 3] = std::max(b[k + 3] - static_cast<float>(lo[k]), 0.0f);
        }
        rboxes.push_back(r);
    }
    std::vector<Point> rpoints;
    for (const Point& p : points) {
        Point q = p;
        // A point before the crop gets a negative coordinate, fails the `inside` test of each
        // window and so has no effect on the refinement.
        for (std::size_t k = 0; k < 3; ++k) q.coords[k] = p.coords[k] - static_cast<float>(lo[k]);
        rpoints.push_back(q);
    }

    Accumulated acc{std::vector<float>(P[0] * P[1] * P[2], 0.0f), {}};
    acc.count.assign(acc.sum.size(), 0);
    std::vector<float>& sum = acc.sum;
    std::vector<std::uint16_t>& count = acc.count;
    // Allocated once and overwritten in full for each window, since boxes keep their number and
    // order.
    std::vector<Box> wboxes(rboxes.size());
    std::vector<Point> wpoints;
    for (std::size_t i = 0; i < n; ++i) {
        // Checked before each window. A cancelled run returns no partial sums.
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        progress.report(fmt::format("Refining: window {}/{}", i + 1, n), static_cast<float>(i) / static_cast<float>(n));
        const Extent& w = windows[i];
        const std::vector<float> image = preprocess::crop(roi, P, w, G);
        for (std::size_t b = 0; b < rboxes.size(); ++b)
            for (std::size_t k = 0; k < 3; ++k) {
                // Each box goes to each window, clamped to it. A box from 40 to 60 on axis 0
                // becomes 31 to 31 in the window starting at 0, so one that misses the window
                // shrinks onto its face and is not dropped.
                const float top = static_cast<float>(G[k] - 1), wk = static_cast<float>(w[k]);
                wboxes[b][k] = std::clamp(rboxes[b][k] - wk, 0.0f, top);
                wboxes[b][k + 3] = std::clamp(rboxes[b][k + 3] - wk, 0.0f, top);
            }
        wpoints.clear();
        for (const Point& p : rpoints) {
            bool inside = true;
            for (std::size_t k = 0; k < 3; ++k) {
                const float wk = static_cast<float>(w[k]);
                // Half-open, so a point exactly at the window's end is left out. Points outside
                // are dropped rather than clamped; overlapping windows may share a point, and a
                // window may run with none.
                inside = inside && p.coords[k] >= wk && p.coords[k] < wk + static_cast<float>(G[k]);
            }
            if (!inside) continue;
            Point q = p;
            for (std::size_t k = 0; k < 3; ++k) q.coords[k] = p.coords[k] - static_cast<float>(w[k]);
            wpoints.push_back(q);
        }
        const std::vector<float> logits = pass(image, wpoints, wboxes, text);
        nn::check_eq(logits.size(), kWindow, "window logits");
        // Windows run one after another and each z touches its own rows of `sum` and `count`, so
        // the parallel additions need no lock. Running the windows themselves in parallel would
        // break this where they overlap.
        par::for_each_index(G[0], [&](std::size_t z) {
            for (std::size_t y = 0; y < G[1]; ++y) {
                // Offset of the window's row in the padded crop, with strides from P, while `l`
                // uses strides from G. It stays in range because each window ends within P.
                const std::size_t at = ((w[0] + z) * P[1] + w[1] + y) * P[2] + w[2];
                const float* l = logits.data() + (z * G[1] + y) * G[2];
                for (std::size_t x = 0; x < G[2]; ++x) {
                    sum[at + x] += l[x];
                    ++count[at + x];
                }
            }
        });
    }
    return acc;
}

// The averaged logits of the crop (of size `size` at `lo`, stored padded to P) cut at the
// threshold into the full volume's mask.
void average_into(std::vector<std::uint8_t>& mask, const Accumulated& acc, const Extent& d, const Extent& lo,
                  const Extent& size, const Extent& P, float threshold) {
    // Voxels outside the crop keep this 0.
    mask.assign(d[0] * d[1] * d[2], 0);
    par::for_each_index(size[0], [&](std::size_t z) {
        for (std::size_t y = 0; y < size[1]; ++y) {
            // The source uses the padded strides of P and the target those of the volume. Looping
            // only to `size` leaves the zero padding out of the mask.
            const std::size_t src = (z * P[1] + y) * P[2];
            std::uint8_t* dst = mask.data() + ((lo[0] + z) * d[1] + lo[1] + y) * d[2] + lo[2];
            for (std::size_t x = 0; x < size[2]; ++x) {
                // Logits are averaged first and turned into a probability afterwards. Logits 2 and
                // −1 average to 0.5, whose sigmoid is about 0.62, so at threshold 0.5 the voxel is
                // set. The lower limit of 1 rules out a division by zero.
                const float avg = acc.sum[src + x] / static_cast<float>(std::max<std::uint16_t>(acc.count[src + x], 1));
                dst[x] = sigmoid(avg) > threshold ? 1 : 0;
            }
        }
    });
}

}  // namespace

Result<SegmentOutput> segment_with(const WindowPass& pass, const preprocess::Prepared& prepared,
                                   std::span<const Point> points, std::span<const Box> boxes,
                                   std::optional<std::span<const float>> text, const SegmentOptions& options,
                                   progress::ProgressSink& progress) {
    if (boxes.empty() && points.empty() && !text)
        return fail(ErrorKind::InvalidArgument, "a prompt is required: a box, at least one point, or a text embedding");
    const Extent& d = prepared.dims;
    nn::check_eq(prepared.data.size(), d[0] * d[1] * d[2], "prepared data length");
    QRV_CHECK(check_inputs(prepared, points, boxes, options));
    const Extent& G = MODEL_GRID;

    SegmentOutput out;
    Crop crop;
    // Without a box `skip_search` has no effect and the search runs. When the search is skipped
    // `refine` is not consulted, and only the first box shapes the crop, though all prompts still
    // go to the windows.
    if (options.skip_search && !boxes.empty()) {
        crop = crop_of_box(boxes[0], d, G);
        out.coarse_pass = false;
    } else {
        // Three outcomes: an error, an empty optional when `out` already holds the finished coarse
        // mask, or the crop to refine.
        auto found = coarse_search(pass, prepared, points, boxes, text, options, progress, out);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return out;
        crop = **found;
    }
    const Extent& lo = crop.lo;
    const Extent& hi = crop.hi;

    const Extent size{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
    // At least one window on each axis, so that each window cropped from the padded region is
    // full.
    const Extent P{std::max(size[0], G[0]), std::max(size[1], G[1]), std::max(size[2], G[2])};
    // Crop, padded copy, sum (f32), count (u16), window image and logits, region and output masks.
    {
        // Per voxel of P, 10 bytes are the padded copy (4), the sum (4) and the count (2); per
        // voxel of G, 8 are the window's image and logits. The crop's size is known only now, so
        // this check comes after the search.
        const std::uint64_t need = preprocess::checked_bytes(size, 5) + preprocess::checked_bytes(P, 10) +
                                   preprocess::checked_bytes(G, 8) + preprocess::checked_bytes(d, 1);
        QRV_CHECK(preprocess::check_memory(P, need));
    }
    const std::vector<float> roi = padded_crop(prepared, lo, size, P);
    const std::vector<Extent> windows = window_grid(P, options.overlap);
    const std::size_t n = windows.size();

    auto acc = accumulate_windows(pass, roi, P, windows, lo, points, boxes, text, progress);
    if (!acc) return std::unexpected(std::move(acc.error()));
    progress.report("Assembling the mask", 1.0f);

    average_into(out.mask, *acc, d, lo, size, P, options.threshold);
    out.voxels = count_set(out.mask);
    out.windows = n;
    return out;
}

}  // namespace qrv::segvol::infer
