/*
 * Reduces a list of displacement vectors to mean, RMS, maximum and 95th percentile of their
 * lengths, and formats Jacobian statistics as one line of text.
 */
#include "registration/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace qrv::registration::analysis {

VectorStats VectorStats::of(std::span<const geometry::Vec3> vectors) {
    VectorStats s;
    const std::size_t n = vectors.size();
    if (n == 0) return s;
    std::vector<double> len(n);
    double sum = 0.0, sum2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        len[i] = vectors[i].length();
        sum += len[i];
        sum2 += len[i] * len[i];
    }
    // NaN sorts last so the order is a strict weak ordering; finite lengths keep their order.
    std::stable_sort(len.begin(), len.end(), [](double a, double b) {
        // A NaN length ends up at the back, so it shows as the maximum, and it makes the mean and
        // RMS NaN too.
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    s.mean = sum / static_cast<double>(n);
    s.rms = std::sqrt(sum2 / static_cast<double>(n));
    s.max = len.back();
    // The percentile is a length from the list, not interpolated. For 50 vectors 47.5 rounds up to
    // 48, giving len[47]; for 10 it is the largest.
    const double want = std::ceil(0.95 * static_cast<double>(n));
    std::size_t idx = want >= static_cast<double>(n) ? n : static_cast<std::size_t>(std::max(want, 0.0));
    if (idx == 0) idx = 1;
    s.p95 = len[idx - 1];
    return s;
}

std::string JacobianStats::line() const {
    const std::string suffix =
        folded <= 0.0 ? std::string("no folding") : fmt::format("folded at {:.2f} % of points", folded * 100.0);
    return fmt::format("det J {:.2f} - {:.2f} (mean {:.2f}), {}", min, max, mean, suffix);
}

}  // namespace qrv::registration::analysis
