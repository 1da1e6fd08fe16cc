/*
 * Computes a fixed sine/cosine encoding of grid positions on the host, filling a channel-first
 * array in which each row or column position is sampled at a falling series of frequencies.
 */
#include "medsam2/neck.hpp"

#include <cmath>

#include "nn/invariant.hpp"

namespace qrv::medsam2::neck {

std::vector<float> sine_pos_embed_values(std::size_t rows, std::size_t cols, std::size_t channels) {
    if (channels % 4 != 0) nn::broken_invariant("channels must be a multiple of four");
    constexpr double two_pi = 6.283185307179586;
    const std::size_t half = channels / 2;
    std::vector<double> divisor(half);
    // The integer k / 2 gives both channels of a sine/cosine pair one frequency: with half = 128,
    // k = 2 and 3 both divide by 10000^(2/128).
    for (std::size_t k = 0; k < half; ++k)
        divisor[k] = std::pow(10000.0, 2.0 * static_cast<double>(k / 2) / static_cast<double>(half));
    std::vector<float> out(channels * rows * cols);
    auto at = [&](std::size_t ch, std::size_t r, std::size_t c) -> float& { return out[(ch * rows + r) * cols + c]; };
    for (std::size_t r = 0; r < rows; ++r) {
        // Positions count from one and are scaled to end just under 2π; of 32 rows, row 0 gets
        // about 0.196.
        const double y = (static_cast<double>(r) + 1) / (static_cast<double>(rows) + 1e-6) * two_pi;
        for (std::size_t c = 0; c < cols; ++c) {
            const double x = (static_cast<double>(c) + 1) / (static_cast<double>(cols) + 1e-6) * two_pi;
            for (std::size_t k = 0; k + 1 < half; k += 2) {
                at(k, r, c) = static_cast<float>(std::sin(y / divisor[k]));
                at(k + 1, r, c) = static_cast<float>(std::cos(y / divisor[k + 1]));
                at(half + k, r, c) = static_cast<float>(std::sin(x / divisor[k]));
                at(half + k + 1, r, c) = static_cast<float>(std::cos(x / divisor[k + 1]));
            }
        }
    }
    return out;
}

}  // namespace qrv::medsam2::neck
