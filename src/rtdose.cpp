/*
 * Interpolates a dose at a lattice position. The position is first tested against the grid, then
 * the two frames around w are found, and the same bilinear blend is taken in both and mixed by
 * where w lies between them. Coordinates arrive already converted to lattice units, and nothing is
 * kept between calls.
 */
#include "rtdose.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qrv::rtdose {

namespace {

// Converts to an index with saturation: NaN and negatives give 0.
std::size_t sat_index(double x) {
    if (!(x > 0.0)) return 0;
    // Casting a double that size_t cannot hold is undefined, so the top of the range is cut off
    // before the cast.
    if (x >= static_cast<double>(std::numeric_limits<std::size_t>::max())) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(x);
}

}  // namespace

std::optional<float> DoseGrid::sample_uvw(double u, double v, double w) const {
    // Empty grids must leave here: cols - 1 and rows - 1 below are unsigned and would wrap at 0,
    // and front() needs an element.
    if (cols == 0 || rows == 0 || frames == 0 || frame_offsets.size() < frames ||
        dose.size() < cols * rows * frames)
        return std::nullopt;
    if (u < 0.0 || v < 0.0) return std::nullopt;
    if (u > static_cast<double>(cols - 1) || v > static_cast<double>(rows - 1)) return std::nullopt;
    const double first = frame_offsets.front();
    const double last = frame_offsets[frames - 1];
    if (w < first || w > last) return std::nullopt;
    // NaN coordinates fail none of the comparisons above; they have no dose.
    if (std::isnan(u) || std::isnan(v) || std::isnan(w)) return std::nullopt;

    // Index of the upper bracketing frame: a constant-time guess for evenly spaced frames,
    // else a binary search.
    std::size_t m = 0;
    bool found = false;
    if (frames > 1) {
        const double s = (last - first) / static_cast<double>(frames - 1);
        if (s > 1e-9) {
            // Offsets 0, 2, 4, 6 with w = 3 give s = 2 and k = ceil(1.5) = 2, confirmed by 2 <= 3
            // <= 4. Offsets 0, 1, 5 with w = 2 guess 1, which fails the test, and the search finds
            // 2.
            std::size_t k = std::min(sat_index(std::ceil((w - first) / s)), frames);
            if ((k == 0 && w <= frame_offsets[0]) || (k == frames && w >= frame_offsets[k - 1]) ||
                (k > 0 && k < frames && frame_offsets[k - 1] <= w && w <= frame_offsets[k])) {
                m = k;
                found = true;
            }
        }
    }
    if (!found) {
        auto begin = frame_offsets.begin();
        auto end = begin + static_cast<std::ptrdiff_t>(frames);
        auto lo = std::lower_bound(begin, end, w);
        if (lo != end && *lo == w)
            m = static_cast<std::size_t>(lo - begin);
        else
            m = static_cast<std::size_t>(std::upper_bound(begin, end, w) - begin);
    }

    std::size_t f0 = 0, f1 = 0;
    float t = 0.0f;
    if (m == 0) {
        f0 = f1 = 0;
    } else if (m >= frames) {
        // Rounding in the guess can lift k to frames when w lies at the far end; the last plane
        // then serves alone.
        f0 = f1 = frames - 1;
    } else {
        f0 = m - 1;
        f1 = m;
        const double gap = frame_offsets[m] - frame_offsets[m - 1];
        // Two planes at the same offset would divide by zero, so the lower one is taken.
        t = std::abs(gap) <= 1e-9 ? 0.0f : static_cast<float>((w - frame_offsets[m - 1]) / gap);
    }

    const std::size_t c0 = sat_index(std::floor(u));
    const std::size_t r0 = sat_index(std::floor(v));
    // On the last column c0 is already cols - 1, so c1 stays there with fu = 0 and no read passes
    // the row's end.
    const std::size_t c1 = std::min(c0 + 1, cols - 1);
    const std::size_t r1 = std::min(r0 + 1, rows - 1);
    const float fu = static_cast<float>(u - static_cast<double>(c0));
    const float fv = static_cast<float>(v - static_cast<double>(r0));
    auto plane = [&](std::size_t f) {
        const float* d = dose.data() + f * rows * cols;
        const float a = d[r0 * cols + c0] + fu * (d[r0 * cols + c1] - d[r0 * cols + c0]);
        const float b = d[r1 * cols + c0] + fu * (d[r1 * cols + c1] - d[r1 * cols + c0]);
        return a + fv * (b - a);
    };
    const float A = plane(f0);
    const float B = plane(f1);
    return A + t * (B - A);
}

}  // namespace qrv::rtdose
