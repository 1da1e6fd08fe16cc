/*
 * Chooses the slices a run visits and finishes the masks it produces. propagate_from takes its
 * interval from run_range, passes each slice's resized logits through threshold_mask, and calls
 * keep_largest_component after the tracking in both directions, since a component may span slices
 * from either side. The functions share no state; the clean-up edits the caller's masks in place.
 */
#include "medsam2/infer.hpp"

#include <algorithm>
#include <limits>

namespace qrv::medsam2::infer {

RunRange run_range(std::size_t depth, std::size_t s, const PropagateOptions& options) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    RunRange r;
    if (options.range) {
        const auto [start, end] = *options.range;
        // An explicit range is widened to include s: in both directions, 5 to 8 with s = 12
        // becomes 5 to 12.
        r.lo = options.both_directions ? std::min(start, s) : s;
        r.hi = std::max(end, s);
    } else {
        const std::size_t n = options.slices_each_way.value_or(depth);
        r.lo = options.both_directions ? (s >= n ? s - n : 0) : s;
        // Comparing n with kMax - s avoids the wrap-around that s + n would suffer for a huge n.
        r.hi = n > kMax - s ? kMax : s + n;
    }
    // Needs a depth of at least 1, as depth - 1 wraps at 0; propagate_from rejects an empty stack
    // first.
    r.hi = std::min(r.hi, depth - 1);
    return r;
}

std::vector<std::uint8_t> threshold_mask(const std::vector<float>& logits, float threshold) {
    std::vector<std::uint8_t> out(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) out[i] = logits[i] > threshold ? 1 : 0;
    return out;
}

Status keep_largest_component(std::vector<std::vector<std::uint8_t>>& masks, std::size_t rows, std::size_t cols) {
    const std::size_t depth = masks.size();
    const std::size_t plane = rows * cols;
    if ((rows != 0 && plane / rows != cols) || (depth != 0 && plane != 0 && depth > (std::size_t{1} << 32) / plane) ||
        depth * plane >= (std::size_t{1} << 32))
        return fail("the clean-up takes stacks below 2^32 voxels, not {} × {} × {}", depth, rows, cols);
    for (std::size_t k = 0; k < depth; ++k)
        if (!masks[k].empty() && masks[k].size() != plane)
            return fail("the mask of slice {} holds {} bytes, expected {}", k, masks[k].size(), plane);

    std::vector<std::uint32_t> label(depth * plane, 0);
    // Entry 0 stands for unlabelled voxels, so ids start at 1 and index sizes directly.
    std::vector<std::uint64_t> sizes{0};
    std::vector<std::uint32_t> todo;
    auto set = [&](std::size_t k, std::size_t at) { return !masks[k].empty() && masks[k][at] != 0; };
    for (std::size_t k = 0; k < depth; ++k) {
        if (masks[k].empty()) continue;
        for (std::size_t at = 0; at < plane; ++at) {
            const std::size_t v = k * plane + at;
            if (masks[k][at] == 0 || label[v] != 0) continue;
            const auto id = static_cast<std::uint32_t>(sizes.size());
            sizes.push_back(0);
            label[v] = id;
            todo.push_back(static_cast<std::uint32_t>(v));
            while (!todo.empty()) {
                const std::size_t u = todo.back();
                todo.pop_back();
                ++sizes[id];
                // With 4 rows of 5 columns, u = 33 is slice 1, row 2, column 3.
                const std::size_t uk = u / plane, ui = (u % plane) / cols, uj = u % cols;
                for (int dk = -1; dk <= 1; ++dk) {
                    if ((dk < 0 && uk == 0) || (dk > 0 && uk + 1 >= depth)) continue;
                    const std::size_t nk = uk + static_cast<std::size_t>(dk);
                    if (masks[nk].empty()) continue;
                    for (int di = -1; di <= 1; ++di) {
                        if ((di < 0 && ui == 0) || (di > 0 && ui + 1 >= rows)) continue;
                        const std::size_t ni = ui + static_cast<std::size_t>(di);
                        for (int dj = -1; dj <= 1; ++dj) {
                            if ((dj < 0 && uj == 0) || (dj > 0 && uj + 1 >= cols)) continue;
                            if (dk == 0 && di == 0 && dj == 0) continue;
                            const std::size_t nat = ni * cols + uj + static_cast<std::size_t>(dj);
                            const std::size_t w = nk * plane + nat;
                            if (!set(nk, nat) || label[w] != 0) continue;
                            label[w] = id;
                            todo.push_back(static_cast<std::uint32_t>(w));
                        }
                    }
                }
            }
        }
    }
    if (sizes.size() == 1) return {};
    std::uint32_t keep = 1;
    // With sizes 0, 7, 9, 9 the result is keep = 3.
    for (std::uint32_t id = 2; id < sizes.size(); ++id)
        if (sizes[id] >= sizes[keep]) keep = id;
    for (std::size_t k = 0; k < depth; ++k)
        for (std::size_t at = 0; at < masks[k].size(); ++at)
            if (label[k * plane + at] != keep) masks[k][at] = 0;
    return {};
}

}  // namespace qrv::medsam2::infer
