// The prompt encoder of the segmentation network: prompt points (clicks and box corners) in
// model-input pixels, their random-Fourier position encoding on the host, the label embeddings,
// the dense position encoding of the embedding grid and the mask-prompt downscaling chain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/ops.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::prompt {

using layers::Conv;
using layers::Norm;
using nn::params::Params;
using nn::tl::Shape;

inline constexpr std::size_t input_size = 512;
inline constexpr std::size_t embed_grid = 32;

// One prompt point in pixels of the 512 × 512 model input. Labels: −1 padding, 0 negative click,
// 1 positive click, 2 top-left and 3 bottom-right box corner.
struct Point {
    float x = 0.0f;
    float y = 0.0f;
    std::int32_t label = -1;
};

// sin and cos of 2π · (G[0] · cx + G[1] · cy) for the [2, F] matrix G: F sines, then F cosines.
std::vector<float> fourier(std::span<const float> gaussian, double cx, double cy);

// The dense encoding of the 32 × 32 grid as [1, 2F, 32, 32], cell centres mapped to (−1, 1).
std::vector<float> dense_pe_values(std::span<const float> gaussian);

template <class B>
struct PromptEncoder {
    std::vector<typename B::Tensor> point_embeddings;  // four [1, 1, d]
    std::vector<float> gaussian;                       // [2, d / 2], row 0 for x
    typename B::Tensor dense_pe;                       // [1, d, 32, 32]
    typename B::Tensor not_a_point_embed;              // [1, 1, d]
    typename B::Tensor no_mask_embed;                  // [1, 1, d]
    Conv<B> down0;                                     // mask_downscaling.0, 1 -> 4, k2 s2
    Norm<B> down1;
    Conv<B> down3;  // 4 -> 16, k2 s2
    Norm<B> down4;
    Conv<B> down6;  // 16 -> d, k1

    static Result<PromptEncoder> load(const Params& p, const typename B::Device& device = {},
                                      const config::Config& cfg = config::published()) {
        const std::string pre = "sam_prompt_encoder";
        const std::size_t d = cfg.model_dim;
        QRV_TRY(const auto g, p.get(pre + ".pe_layer.positional_encoding_gaussian_matrix", {2, d / 2}));
        std::vector<float> gaussian(g.begin(), g.end());
        std::vector<typename B::Tensor> points;
        points.reserve(4);
        for (std::size_t i = 0; i < 4; ++i) {
            QRV_TRY(const auto v, p.get(fmt::format("{}.point_embeddings.{}.weight", pre, i), {1, d}));
            points.push_back(ops::from_slice<B>(v, Shape{1, 1, d}, device));
        }
        auto dense = ops::from_slice<B>(dense_pe_values(gaussian), Shape{1, d, embed_grid, embed_grid}, device);
        QRV_TRY(const auto nap, p.get(pre + ".not_a_point_embed.weight", {1, d}));
        QRV_TRY(const auto nme, p.get(pre + ".no_mask_embed.weight", {1, d}));
        QRV_TRY(auto c0, Conv<B>::load(p, pre + ".mask_downscaling.0", 4, 1, 2, 2, 0, 1, device));
        QRV_TRY(auto n1, Norm<B>::load_eps(p, pre + ".mask_downscaling.1", 4, 1e-6, device));
        QRV_TRY(auto c3, Conv<B>::load(p, pre + ".mask_downscaling.3", 16, 4, 2, 2, 0, 1, device));
        QRV_TRY(auto n4, Norm<B>::load_eps(p, pre + ".mask_downscaling.4", 16, 1e-6, device));
        QRV_TRY(auto c6, Conv<B>::load(p, pre + ".mask_downscaling.6", d, 16, 1, 1, 0, 1, device));
        return PromptEncoder{std::move(points),
                             std::move(gaussian),
                             std::move(dense),
                             ops::from_slice<B>(nap, Shape{1, 1, d}, device),
                             ops::from_slice<B>(nme, Shape{1, 1, d}, device),
                             std::move(c0),
                             std::move(n1),
                             std::move(c3),
                             std::move(n4),
                             std::move(c6)};
    }
};

}  // namespace qrv::medsam2::prompt
