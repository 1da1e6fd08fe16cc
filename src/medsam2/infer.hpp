// A propagation run: one prompt on one slice of the axial stack becomes a mask on every slice of
// a range around it. The run decodes the prompted slice, tracks the object towards higher slice
// indices and then towards lower ones (one tracker per direction), turns each slice's logits into
// bytes at the stack's resolution and optionally keeps only the largest 3-D connected component.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "medsam2/model.hpp"
#include "medsam2/sam.hpp"
#include "medsam2/track.hpp"

namespace qrv::medsam2::infer {

using nn::tl::Shape;

// A slice source: the network input [1, 3, 512, 512] of a stack slice, and the stack's size.
template <class S, class B>
concept Slices = requires(const S& s, std::size_t k) {
    { s.slice(k) } -> std::convertible_to<typename B::Tensor>;
    { s.depth() } -> std::convertible_to<std::size_t>;
    { s.rows() } -> std::convertible_to<std::size_t>;
    { s.cols() } -> std::convertible_to<std::size_t>;
};

struct PropagateOptions {
    std::optional<std::size_t> slices_each_way;  // none: the whole stack
    std::optional<std::pair<std::size_t, std::size_t>> range;  // inclusive; replaces slices_each_way
    float threshold = 0.0f;
    bool both_directions = true;
    bool keep_largest = false;
};

struct Segmentation {
    std::vector<std::vector<std::uint8_t>> masks;  // per stack slice; empty outside the run
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::size_t slices_run = 0;
    std::size_t voxels = 0;
};

// The slices [lo, hi] a run from slice s (below the depth) covers; sums saturate.
struct RunRange {
    std::size_t lo = 0;
    std::size_t hi = 0;
};
RunRange run_range(std::size_t depth, std::size_t s, const PropagateOptions& options);

// Keeps only the largest 26-connected component of the masks (ties: the one found later in the
// scan order); empty masks stay empty. Fails on stacks of 2^32 voxels or more.
Status keep_largest_component(std::vector<std::vector<std::uint8_t>>& masks, std::size_t rows, std::size_t cols);

// 1 where the value is strictly above the threshold.
std::vector<std::uint8_t> threshold_mask(const std::vector<float>& logits, float threshold);

// The low-resolution logits [1, 1, 128, 128] resized bilinearly (half-pixel centres) to the
// stack's rows × cols, as a mask.
template <class B>
struct MaskOut {
    typename B::Tensor up_rows;  // [1, 1, rows, 128]
    typename B::Tensor up_cols;  // [1, 1, 128, cols]

    MaskOut(std::size_t rows, std::size_t cols, const typename B::Device& device) {
        const std::size_t r = sam::low_res;
        up_rows = ops::from_slice<B>(sam::bilinear_matrix(r, rows), Shape{1, 1, rows, r}, device);
        const auto c = sam::bilinear_matrix(r, cols);
        std::vector<float> t(c.size());
        for (std::size_t o = 0; o < cols; ++o)
            for (std::size_t i = 0; i < r; ++i) t[i * cols + o] = c[o * r + i];
        up_cols = ops::from_slice<B>(t, Shape{1, 1, r, cols}, device);
    }

    std::vector<std::uint8_t> operator()(typename B::Tensor low_res, float threshold) const {
        auto v = ops::to_vec<B>(B::matmul(B::matmul(up_rows, std::move(low_res)), up_cols));
        return threshold_mask(v, threshold);
    }
};

template <class B, class S>
    requires Slices<S, B>
Result<Segmentation> propagate_from(const model::Medsam2<B>& net, const S& slices, std::size_t s,
                                    const model::SliceFeatures<B>& features, const track::Prompt<B>& prompt,
                                    const PropagateOptions& options, progress::ProgressSink& progress) {
    const std::size_t depth = slices.depth();
    if (depth == 0) return fail("the stack is empty");
    if (s >= depth) return fail("slice {} is outside a stack of {}", s, depth);
    const RunRange range = run_range(depth, s, options);
    const auto total = static_cast<float>(range.hi - range.lo + 1);
    const MaskOut<B> to_mask(slices.rows(), slices.cols(), net.device);

    Segmentation seg;
    seg.rows = slices.rows();
    seg.cols = slices.cols();
    seg.masks.resize(depth);
    std::size_t done = 1;
    auto step = [&](track::Tracker<B>& tracker, std::size_t t, bool reverse) -> Status {
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        progress.report(fmt::format("Slice {} of {}", t, depth), static_cast<float>(done) / total);
        const auto f = net.encode_slice(slices.slice(t));
        seg.masks[t] = to_mask(tracker.track(t, f, reverse).low_res, options.threshold);
        ++done;
        return {};
    };
    {
        track::Tracker<B> forward(net, depth);
        seg.masks[s] = to_mask(forward.prompt(s, features, prompt).low_res, options.threshold);
        for (std::size_t t = s + 1; t <= range.hi; ++t) QRV_CHECK(step(forward, t, false));
    }
    if (options.both_directions && range.lo < s) {
        track::Tracker<B> backward(net, depth);
        (void)backward.prompt(s, features, prompt);
        for (std::size_t t = s; t-- > range.lo;) QRV_CHECK(step(backward, t, true));
    }
    if (options.keep_largest) {
        progress.report("Cleaning up", 1.0f);
        QRV_CHECK(keep_largest_component(seg.masks, seg.rows, seg.cols));
    }
    for (const auto& m : seg.masks)
        for (const auto b : m) seg.voxels += b != 0 ? 1 : 0;
    seg.slices_run = done;
    return seg;
}

}  // namespace qrv::medsam2::infer
