// The prompt-and-mask head: encodes the points and the mask prompt of one slice, runs the mask
// decoder and its selection, judges whether the object is present, upsamples the masks to the
// model input and derives the object pointer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/decoder.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/ops.hpp"
#include "medsam2/prompt.hpp"
#include "nn/invariant.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::sam {

using nn::tl::Shape;

// Mask logits of an absent object.
inline constexpr float no_object_logit = -1024.0f;
inline constexpr std::size_t low_res = 128;

// The head's result; k is 3 with multimask output, else 1.
template <class B>
struct SamOutput {
    typename B::Tensor all_masks;     // [1, k, 128, 128]
    typename B::Tensor low_res;       // [1, 1, 128, 128]
    typename B::Tensor high_res;      // [1, 1, 512, 512]
    typename B::Tensor ious;          // [1, k]
    typename B::Tensor obj_ptr;       // [1, d]
    typename B::Tensor object_score;  // [1, 1]
};

// The bilinear weights (half-pixel centres, no corner alignment, no antialiasing) from `in` to
// `out` samples as a row-major [out, in] matrix.
std::vector<float> bilinear_matrix(std::size_t in, std::size_t out);

template <class B>
struct SamHead {
    prompt::PromptEncoder<B> prompt_encoder;
    decoder::MaskDecoder<B> mask_decoder;
    layers::Mlp<B> obj_ptr_proj;
    typename B::Tensor no_obj_ptr;  // [1, d]
    layers::Conv<B> mask_downsample;
    typename B::Tensor up_rows;  // [512, 128]
    typename B::Tensor up_cols;  // [128, 512]
    typename B::Device device{};

    // The prompt encoder, the mask decoder, "obj_ptr_proj", "no_obj_ptr" and "mask_downsample",
    // in this order; the first failed look-up's error is returned unchanged.
    static Result<SamHead> load(const nn::params::Params& p, const typename B::Device& device = {},
                                const config::Config& cfg = config::published()) {
        const std::size_t d = cfg.model_dim;
        QRV_TRY(auto pe, prompt::PromptEncoder<B>::load(p, device, cfg));
        QRV_TRY(auto dec, decoder::MaskDecoder<B>::load(p, device, cfg));
        const std::array<std::size_t, 4> pdims{d, d, d, d};
        QRV_TRY(auto ptr_proj, layers::Mlp<B>::load_with(p, "obj_ptr_proj", pdims, false, device));
        QRV_TRY(const auto nop, p.get("no_obj_ptr", {1, d}));
        QRV_TRY(auto down, layers::Conv<B>::load(p, "mask_downsample", 1, 1, 4, 4, 0, 1, device));
        const std::size_t n = prompt::input_size;
        const auto rows = bilinear_matrix(low_res, n);
        std::vector<float> cols(rows.size());
        for (std::size_t o = 0; o < n; ++o)
            for (std::size_t i = 0; i < low_res; ++i) cols[i * n + o] = rows[o * low_res + i];
        return SamHead{std::move(pe),
                       std::move(dec),
                       std::move(ptr_proj),
                       ops::from_slice<B>(nop, Shape{1, d}, device),
                       std::move(down),
                       ops::from_slice<B>(rows, Shape{n, low_res}, device),
                       ops::from_slice<B>(cols, Shape{low_res, n}, device),
                       device};
    }

    // The sparse prompt [1, T, d]: the points (or one padding point when there are none) at their
    // pixel centres, then one padding point.
    typename B::Tensor sparse_prompt(std::span<const prompt::Point> points) const {
        std::vector<prompt::Point> list(points.begin(), points.end());
        if (list.empty()) list.push_back({0.0f, 0.0f, -1});
        for (auto& pt : list) {
            pt.x += 0.5f;
            pt.y += 0.5f;
        }
        list.push_back({0.0f, 0.0f, -1});
        const std::size_t d = prompt_encoder.gaussian.size();
        std::vector<typename B::Tensor> tokens;
        tokens.reserve(list.size());
        for (const auto& pt : list) {
            if (pt.label == -1) {
                tokens.push_back(prompt_encoder.not_a_point_embed);
                continue;
            }
            if (pt.label < 0 || pt.label > 3) nn::broken_invariant(fmt::format("unknown point label {}", pt.label));
            const double u = static_cast<double>(pt.x) / static_cast<double>(prompt::input_size);
            const double v = static_cast<double>(pt.y) / static_cast<double>(prompt::input_size);
            const auto enc = prompt::fourier(prompt_encoder.gaussian, 2.0 * u - 1.0, 2.0 * v - 1.0);
            tokens.push_back(B::add(ops::from_slice<B>(enc, Shape{1, 1, d}, device),
                                    prompt_encoder.point_embeddings[static_cast<std::size_t>(pt.label)]));
        }
        return B::cat(tokens, 1);
    }

    // The dense prompt [1, d, 32, 32].
    typename B::Tensor dense_prompt(std::optional<typename B::Tensor> mask) const {
        const std::size_t g = prompt::embed_grid;
        if (!mask) {
            const std::size_t d = B::shape(prompt_encoder.no_mask_embed)[2];
            auto e = B::reshape(prompt_encoder.no_mask_embed, Shape{1, d, 1, 1});
            return B::repeat(B::repeat(std::move(e), 2, g), 3, g);
        }
        const Shape s = B::shape(*mask);
        auto m = std::move(*mask);
        if (s[2] != low_res || s[3] != low_res) m = mask_downsample(std::move(m));
        const auto& pe = prompt_encoder;
        m = B::gelu(pe.down1.norm_2d(pe.down0(std::move(m))));
        m = B::gelu(pe.down4.norm_2d(pe.down3(std::move(m))));
        return pe.down6(std::move(m));
    }

    // image embedding [1, d, 32, 32]; the slice's high-resolution pair; points; an optional mask
    // prompt [1, 1, H, W].
    SamOutput<B> forward(typename B::Tensor image, const decoder::HighRes<B>& high_res,
                         std::span<const prompt::Point> points, std::optional<typename B::Tensor> mask,
                         bool multimask) const {
        auto sparse = sparse_prompt(points);
        auto dense = dense_prompt(std::move(mask));
        auto dec = mask_decoder.forward(std::move(image), prompt_encoder.dense_pe, std::move(sparse), std::move(dense),
                                        high_res);
        dec = decoder::MaskDecoder<B>::select(std::move(dec), multimask);
        const float score = ops::to_vec<B>(B::slice(B::reshape(dec.object_score, Shape{1}), 0, 0, 1))[0];
        const bool present = score > 0.0f;
        auto masks = std::move(dec.masks);
        const Shape ms = B::shape(masks);
        if (!present) masks = ops::from_slice<B>(std::vector<float>(ms.numel(), no_object_logit), ms, device);
        auto high = B::matmul(B::matmul(B::reshape(up_rows, Shape{1, 1, 512, low_res}), masks),
                              B::reshape(up_cols, Shape{1, 1, low_res, 512}));
        std::size_t best = 0;
        typename B::Tensor low = masks;
        if (multimask) {
            const auto ious = ops::to_vec<B>(dec.iou);
            for (std::size_t i = 1; i < ious.size(); ++i)
                if (ious[i] > ious[best]) best = i;
            low = B::slice(masks, 1, best, best + 1);
            high = B::slice(std::move(high), 1, best, best + 1);
        }
        const std::size_t ntok = B::shape(dec.tokens)[1];
        const std::size_t t = std::min(best, ntok - 1);
        const std::size_t d = B::shape(dec.tokens)[2];
        typename B::Tensor ptr = no_obj_ptr;
        if (present) ptr = obj_ptr_proj.apply(B::reshape(B::slice(std::move(dec.tokens), 1, t, t + 1), Shape{1, d}));
        return {std::move(masks),   std::move(low), std::move(high),
                std::move(dec.iou), std::move(ptr), std::move(dec.object_score)};
    }
};

}  // namespace qrv::medsam2::sam
