/*
 * Chooses which stored slices a slice attends to and encodes how far away their pointers lie. Both
 * selectors ask has_tracked about each candidate they reach, so gaps are skipped. The order of
 * entries matters: pointer_tpos writes one row per entry in the order given, which must match the
 * order in which the pointers are joined.
 */
#include "medsam2/track.hpp"

#include <algorithm>
#include <cmath>

namespace qrv::medsam2::track {

std::vector<MemorySlot> select_memory(std::span<const std::size_t> prompted,
                                      const std::function<bool(std::size_t)>& has_tracked, std::size_t t,
                                      bool reverse) {
    std::vector<MemorySlot> out;
    for (const std::size_t b : prompted) out.push_back({kPromptedSlot, b});
    for (std::size_t d = kMemorySlices; d >= 1; --d) {
        // Indices are unsigned, so t - d would wrap near the first slice. Smaller distances may
        // still fit, hence continue and not break.
        if (!reverse && t < d) continue;
        const std::size_t c = reverse ? t + d : t - d;
        if (has_tracked(c)) out.push_back({d - 1, c});
    }
    return out;
}

std::vector<PointerEntry> pointer_entries(std::span<const std::size_t> prompted,
                                          const std::function<bool(std::size_t)>& has_tracked, std::size_t t,
                                          bool reverse, std::size_t slices) {
    std::vector<PointerEntry> out;
    const float sign = reverse ? -1.0f : 1.0f;
    for (const std::size_t b : prompted) {
        if (reverse ? b < t : b > t) continue;
        // Signed, then flipped for reverse, so kept slices get a distance of 0 or more: t = 2 and
        // b = 5 in reverse give -3 * -1 = 3.
        const auto diff = static_cast<std::int64_t>(t) - static_cast<std::int64_t>(b);
        out.push_back({static_cast<float>(diff) * sign, b});
    }
    const std::size_t k_max = std::min(slices, kPointerSpan);
    for (std::size_t k = 1; k < k_max; ++k) {
        if (!reverse && t < k) break;
        const std::size_t c = reverse ? t + k : t - k;
        if (c >= slices) break;
        if (has_tracked(c)) out.push_back({static_cast<float>(k), c});
    }
    return out;
}

std::vector<float> pointer_tpos(std::span<const PointerEntry> entries, std::size_t slices, std::size_t width) {
    const std::size_t k_max = std::min(slices, kPointerSpan);
    // With a single slice k_max - 1 is 0, and the floor of 1 avoids dividing by zero.
    const double denom = static_cast<double>(std::max<std::size_t>(k_max > 0 ? k_max - 1 : 0, 1));
    const std::size_t half = width / 2;
    std::vector<float> out(entries.size() * width);
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const double x = static_cast<double>(entries[e].position) / denom;
        for (std::size_t i = 0; i < half; ++i) {
            // The integer division i / 2 gives neighbours 0 and 1 the same frequency, as it does 2
            // and 3.
            const double t = std::pow(10000.0, 2.0 * static_cast<double>(i / 2) / static_cast<double>(half));
            const double a = x / t;
            out[e * width + i] = static_cast<float>(std::sin(a));
            out[e * width + half + i] = static_cast<float>(std::cos(a));
        }
    }
    return out;
}

}  // namespace qrv::medsam2::track
