/*
 * Builds an interpolation matrix in which each row holds the weights of one output sample.
 */
#include "medsam2/sam.hpp"

namespace qrv::medsam2::sam {

std::vector<float> bilinear_matrix(std::size_t in, std::size_t out) {
    std::vector<float> m(out * in, 0.0f);
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    for (std::size_t o = 0; o < out; ++o) {
        const double src = std::max((static_cast<double>(o) + 0.5) * scale - 0.5, 0.0);
        const auto i0 = std::min(static_cast<std::size_t>(src), in - 1);
        const std::size_t i1 = std::min(i0 + 1, in - 1);
        const double l1 = src - static_cast<double>(i0);
        // Added, not assigned, because i0 and i1 coincide at the border: for 128 to 512 the last
        // row gets 0.625 + 0.375 = 1.
        m[o * in + i0] += static_cast<float>(1.0 - l1);
        m[o * in + i1] += static_cast<float>(l1);
    }
    return m;
}

}  // namespace qrv::medsam2::sam
