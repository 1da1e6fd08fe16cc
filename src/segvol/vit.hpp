// The SegVol image encoder: a plain vision transformer that turns the prepared 32 × 256 × 256
// window into 2,048 tokens, one per 4 × 16 × 16 patch (token grid 8 × 16 × 16, x fastest).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::vit {

using nn::tensor::Mat;

inline constexpr std::size_t kVolumeValues = std::size_t{32} * 256 * 256;
inline constexpr std::size_t kTokens = 2048;
inline constexpr std::size_t kPatchValues = 1024;

// One pre-norm transformer block; weights [out, in] row-major as the checkpoint holds them.
struct Block {
    std::vector<float> norm1_w, norm1_b;
    std::vector<float> qkv_w;  // [3·width, width]: queries, keys, values; no bias
    std::vector<float> out_w, out_b;
    std::vector<float> norm2_w, norm2_b;
    std::vector<float> lin1_w, lin1_b;
    std::vector<float> lin2_w, lin2_b;
};

struct Vit {
    weights::Sizes sizes;
    std::vector<float> patch_w, patch_b;  // [width, 1024], [width]
    Mat pos;                              // 2048 × width
    std::vector<Block> blocks;
    std::vector<float> norm_w, norm_b;

    // Copies the encoder's weights out of the map; the first lookup, shape or bias error.
    static Result<Vit> build(const nn::params::Params& params, const weights::Sizes& sizes = {});
    // 2048 × width tokens of the volume (exactly 32·256·256 values, axis 2 fastest).
    Mat forward(std::span<const float> volume) const;
    // The 2048 × 1024 patch matrix: row r = patch (r / 256, r / 16 mod 16, r mod 16), its values
    // in (dz, dy, dx) order with dx fastest.
    static Mat patchify(std::span<const float> volume);
};

// Columns [start, start + width) of every row of m.
Mat split_cols(const Mat& m, std::size_t start, std::size_t width);

}  // namespace qrv::segvol::vit
