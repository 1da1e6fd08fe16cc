/*
 * Turns the channel-first sine encoding of a 32 × 32 grid into token order, so that each cell's
 * channels lie next to each other.
 */
#include "medsam2/model.hpp"

namespace qrv::medsam2::model {

std::vector<float> image_pos_values(std::size_t channels) {
    const auto map = neck::sine_pos_embed_values(32, 32, channels);
    const std::size_t n = std::size_t{32} * 32;
    std::vector<float> out(map.size());
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t t = 0; t < n; ++t) out[t * channels + c] = map[c * n + t];
    return out;
}

}  // namespace qrv::medsam2::model
