/*
 * Derives the network's sizes from two widths: a fixed table gives each block's stage, window and
 * grid, and scaled() multiplies out the channels. The published network is the same derivation at
 * 96 and 256.
 */
#include "medsam2/config.hpp"

#include <algorithm>

namespace qrv::medsam2::config {

std::vector<Block> blocks() { return scaled(96, 256).blocks; }

Config published() { return scaled(96, 256); }

Config scaled(std::size_t embed_dim, std::size_t model_dim) {
    // Stage of each block, its window, and whether it opens its stage (width change and pooling).
    struct Row {
        std::size_t stage, window, grid_in;
        bool first;
    };
    // Row order matters: Config's stage_ends index these rows.
    static constexpr Row rows[12] = {
        {0, 8, 128, false}, {1, 8, 128, true}, {1, 4, 64, false},  {2, 4, 64, true},
        {2, 14, 32, false}, {2, 0, 32, false}, {2, 14, 32, false}, {2, 0, 32, false},
        {2, 14, 32, false}, {2, 0, 32, false}, {3, 14, 32, true},  {3, 7, 16, false},
    };
    Config c;
    c.embed_dim = embed_dim;
    c.model_dim = model_dim;
    c.mem_dim = model_dim / 4;
    c.decoder_mlp = 8 * model_dim;
    c.memattn_mlp = 8 * model_dim;
    // Four times more channels per stage, capped at model_dim: 256 gives 1, 4, 16, 64, while 32
    // gives 1, 4, 16, 32.
    for (std::size_t s = 0; s < 4; ++s) c.mask_chans[s] = std::min<std::size_t>(std::size_t{1} << (2 * s), model_dim);
    c.mask_chans[4] = model_dim;
    for (const Row& r : rows) {
        const std::size_t out = embed_dim << r.stage;
        // Row {2, 4, 64, true} at width 96 becomes 192 to 384 channels, 4 heads, grid 64 to 32.
        c.blocks.push_back({r.first ? out / 2 : out, out, std::size_t{1} << r.stage, r.window, r.grid_in,
                            r.first ? r.grid_in / 2 : r.grid_in, r.first});
    }
    return c;
}

}  // namespace qrv::medsam2::config
