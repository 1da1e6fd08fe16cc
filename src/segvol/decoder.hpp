// The SegVol mask decoder: a two-way transformer between the prompt tokens and the 2,048 image
// tokens, then two 2× transposed convolutions of the image tokens and a per-mask hypernetwork,
// giving four mask-logit volumes of 32 × 64 × 64 and four predicted quality scores.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::decoder {

using nn::tensor::Act;
using nn::tensor::Mat;

struct Linear {
    std::vector<float> weight;  // [out, in]
    std::vector<float> bias;    // [out]
    std::size_t out = 0;
    Mat apply(const Mat& x) const;
};

struct Norm {
    std::vector<float> weight, bias;
};

struct Attn {
    Linear q_proj, k_proj, v_proj, out_proj;
    std::size_t internal_dim = 0;
    std::size_t heads = 8;

    static Result<Attn> build(const nn::params::Params& params, std::string_view prefix, std::uint16_t rate,
                              const weights::Sizes& sizes = {});
    Mat forward(const Mat& q, const Mat& k, const Mat& v) const;
};

struct Mlp {
    std::vector<Linear> layers;  // three, ReLU between them

    static Result<Mlp> build(const nn::params::Params& params, std::string_view prefix,
                             const std::array<std::size_t, 4>& sizes);
    Mat forward(const Mat& x) const;
};

struct Layer {
    Attn self_attn;
    Norm norm1;
    Attn cross_attn_token_to_image;
    Norm norm2;
    Linear mlp_lin1, mlp_lin2;
    Norm norm3, norm4;
    Attn cross_attn_image_to_token;
    bool skip_first_layer_pe = false;
};

// The result of one pass: `count` masks of d × h × w logits one after another (x fastest) and
// one quality score per mask; `warnings` holds what the network pass has to say to the user
// (the decoder itself adds none).
struct Decoded {
    std::vector<float> masks;
    std::size_t count = 0;
    std::size_t d = 0, h = 0, w = 0;
    std::vector<float> iou;
    std::vector<std::string> warnings;

    std::span<const float> mask(std::size_t i) const { return std::span(masks).subspan(i * d * h * w, d * h * w); }
};

// A normalisation of `width` values, copied.
Result<Norm> norm_of(const nn::params::Params& params, std::string_view prefix, std::size_t width = 768);

struct MaskDecoder {
    weights::Sizes sizes;
    std::vector<float> iou_token;
    Mat mask_tokens;  // 4 × width
    std::vector<Layer> layers;
    Attn final_attn_token_to_image;
    Norm norm_final_attn;
    std::vector<float> upscale_conv1_w, upscale_conv1_b;
    std::vector<float> upscale_norm_w, upscale_norm_b;  // [width / 4, 16, 32, 32] each
    std::vector<float> upscale_conv2_w, upscale_conv2_b;
    std::vector<Mlp> output_hypernetworks_mlps;
    Mlp iou_prediction_head;
    Linear txt_align;

    static Result<MaskDecoder> build(const nn::params::Params& params, const weights::Sizes& sizes = {});
    // image_embedding and image_pe: 2048 × width; sparse: N × width (N may be 0); dense:
    // [width, 8, 16, 16]; text: width values or none.
    Decoded forward(const Mat& image_embedding, const Mat& image_pe, const Mat& sparse, const Act& dense,
                    std::optional<std::span<const float>> text) const;
};

}  // namespace qrv::segvol::decoder
