/*
 * Turns coordinates into random-Fourier features, computing in double precision and narrowing to
 * float at the end. The dense grid runs the same routine on each cell centre, so points and grid
 * share one encoding.
 */
#include "medsam2/prompt.hpp"

#include <cmath>

namespace qrv::medsam2::prompt {

namespace {
constexpr double two_pi = 6.283185307179586;
}

std::vector<float> fourier(std::span<const float> gaussian, double cx, double cy) {
    const std::size_t f = gaussian.size() / 2;
    std::vector<float> out(2 * f);
    for (std::size_t k = 0; k < f; ++k) {
        const double a = two_pi * (static_cast<double>(gaussian[k]) * cx + static_cast<double>(gaussian[f + k]) * cy);
        out[k] = static_cast<float>(std::sin(a));
        out[f + k] = static_cast<float>(std::cos(a));
    }
    return out;
}

std::vector<float> dense_pe_values(std::span<const float> gaussian) {
    const std::size_t f = gaussian.size() / 2, n = embed_grid * embed_grid;
    std::vector<float> out(2 * f * n, 0.0f);
    for (std::size_t i = 0; i < embed_grid; ++i)
        for (std::size_t j = 0; j < embed_grid; ++j) {
            // Adding half a cell encodes cell centres: row 0 gives -0.96875 and row 31 gives
            // 0.96875.
            const double y = (static_cast<double>(i) + 0.5) / static_cast<double>(embed_grid) * 2.0 - 1.0;
            const double x = (static_cast<double>(j) + 0.5) / static_cast<double>(embed_grid) * 2.0 - 1.0;
            const auto v = fourier(gaussian, x, y);
            // Channels come first, so channel c fills one contiguous plane of n = 1024 values.
            for (std::size_t c = 0; c < 2 * f; ++c) out[c * n + i * embed_grid + j] = v[c];
        }
    return out;
}

}  // namespace qrv::medsam2::prompt
