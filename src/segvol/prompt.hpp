// The SegVol prompt encoder: clicks, boxes and a text embedding become the decoder's prompt
// tokens, positions through random Fourier features of a fixed Gaussian matrix; it also gives the
// positional encoding of the 8 × 16 × 16 image-token grid.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::prompt {

using nn::tensor::Act;
using nn::tensor::Mat;

// A click in voxel coordinates of the 32 × 256 × 256 network input (axes 0, 1, 2).
// Label 0 = background, −1 (all bits set) = padding, anything else = foreground.
struct Point {
    std::array<float, 3> coords{};
    std::int8_t label = 1;
};

// Two opposite corners: (lo0, lo1, lo2, hi0, hi1, hi2).
using Box = std::array<float, 6>;

struct Prompts {
    Mat sparse;  // one row per token: points (with the padding point), box corners, text
    Act dense;   // width channels × 8 × 16 × 16, channel c all no_mask_embed[c]
};

struct PromptEncoder {
    std::size_t width = 0;
    std::vector<float> gaussian;          // (width / 2) rows × 3: the checkpoint matrix transposed
    std::vector<float> point_embeddings;  // 4 × width: background, foreground, box corner 1, corner 2
    std::vector<float> not_a_point_embed;
    std::vector<float> no_mask_embed;

    static Result<PromptEncoder> build(const nn::params::Params& params, const weights::Sizes& sizes = {});
    // 2048 × width: the encoding of image token (i, j, k) in row i·256 + j·16 + k.
    Mat dense_pe() const;
    Prompts encode(std::span<const Point> points, std::span<const Box> boxes,
                   std::optional<std::span<const float>> text) const;
    // Voxel coordinates (n × 3) scaled to [0, 1] and encoded.
    Mat encode_coords(const Mat& coords) const;
    // The Fourier encoding of coordinates in [0, 1] (n × 3).
    Mat pe_encoding(const Mat& coords) const;
};

}  // namespace qrv::segvol::prompt
