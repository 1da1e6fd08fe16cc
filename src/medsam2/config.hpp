// The sizes of the segmentation network's image encoder in one record: the trunk's block table,
// its patch embedding and position embeddings, and the neck's width. Production uses only
// `published()`; nothing is read from a file. Tests shrink the widths with `scaled` and keep
// the geometry (input size, grids, windows, head counts).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace qrv::medsam2::config {

// One transformer block of the trunk. `grid_in` and `grid_out` describe a 512 × 512 input; the
// forward pass takes its sizes from the tensors.
struct Block {
    std::size_t dim_in = 0;
    std::size_t dim_out = 0;
    std::size_t heads = 0;
    std::size_t window = 0;  // 0: global attention over the whole map
    std::size_t grid_in = 0;
    std::size_t grid_out = 0;
    bool q_pool = false;
};

struct Config {
    std::size_t embed_dim = 96;  // channels of the patch embedding (trunk stage 1)
    std::size_t in_chans = 3;
    std::size_t patch_kernel = 7;
    std::size_t patch_stride = 4;
    std::size_t patch_padding = 3;
    std::size_t image_size = 512;
    std::size_t grid = 128;            // patch grid side for the image size
    std::size_t pos_embed_size = 7;    // side of the stored background position embedding
    std::size_t window_pos_size = 8;   // side of the stored window position embedding
    std::size_t mlp_ratio = 4;
    double norm_eps = 1e-6;
    std::vector<Block> blocks;                        // twelve rows
    std::array<std::size_t, 4> stage_ends{0, 2, 9, 11};  // blocks whose output is a trunk level
    std::size_t model_dim = 256;                      // channels of every neck level

    // The decoding side: the memory width, the hidden widths of the mask decoder's and the memory
    // attention's MLPs, and the channels of the memory encoder's mask downsampler (mask in, four
    // stages out; the last is model_dim).
    std::size_t mem_dim = 64;
    std::size_t decoder_mlp = 2048;
    std::size_t memattn_mlp = 2048;
    std::array<std::size_t, 5> mask_chans{1, 4, 16, 64, 256};
};

// The twelve blocks of the published trunk, in order.
std::vector<Block> blocks();

// The published network.
Config published();

// The published geometry with stage s at embed_dim · 2^s channels and a neck of model_dim.
Config scaled(std::size_t embed_dim, std::size_t model_dim);

}  // namespace qrv::medsam2::config
