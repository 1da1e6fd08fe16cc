// The mask decoder of the segmentation network: a two-way transformer between the prompt tokens
// and the 32 × 32 image embedding, the 4× upscaling with the slice's two high-resolution maps, one
// hypernetwork per mask token, and the IoU and object-score heads. `select` reduces the four
// candidate masks to the three multimask outputs or to one stable mask.
//
// Every width follows the model width of the configuration (256 in the published network); the
// head counts, the attention down-sampling rate and the token layout are fixed.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/ops.hpp"
#include "nn/invariant.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::decoder {

using layers::ConvT2x;
using layers::Lin;
using layers::Mlp;
using layers::Norm;
using layers::SamAttention;
using nn::params::Params;
using nn::tl::Shape;

inline constexpr std::size_t heads = 8;
inline constexpr std::size_t mask_token_count = 4;
inline constexpr double norm_eps = 1e-5;
inline constexpr double upscale_eps = 1e-6;
// Counts above +offset and above −offset decide whether the single mask is stable.
inline constexpr float stability_offset = 0.05f;
inline constexpr float stability_threshold = 0.98f;

// The widths of the IoU head: input, two hidden layers, one IoU per mask token.
inline std::array<std::size_t, 4> iou_head_dims(std::size_t width = 256) {
    return {width, width, width, mask_token_count};
}

// The decoder's four outputs, and those of `select`, in this order.
template <class B>
struct Decoded {
    typename B::Tensor masks;         // [B, k, 4H, 4W]
    typename B::Tensor iou;           // [B, k]
    typename B::Tensor tokens;        // [B, k, width]
    typename B::Tensor object_score;  // [B, 1]
};

template <class B>
using HighRes = std::pair<typename B::Tensor, typename B::Tensor>;

template <class B>
struct TwoWayBlock {
    SamAttention<B> self_attn;
    Norm<B> norm1;
    SamAttention<B> cross_attn_token_to_image;
    Norm<B> norm2;
    Mlp<B> mlp;
    Norm<B> norm3;
    SamAttention<B> cross_attn_image_to_token;
    Norm<B> norm4;
    bool skip_pe = false;

    static Result<TwoWayBlock> load(const Params& p, const std::string& pre, std::size_t d, std::size_t hidden,
                                    bool skip_pe, const typename B::Device& device) {
        QRV_TRY(auto sa, SamAttention<B>::load_dim(p, pre + ".self_attn", heads, 1, d, d, device));
        QRV_TRY(auto n1, Norm<B>::load_eps(p, pre + ".norm1", d, norm_eps, device));
        QRV_TRY(auto t2i, SamAttention<B>::load_dim(p, pre + ".cross_attn_token_to_image", heads, 2, d, d, device));
        QRV_TRY(auto n2, Norm<B>::load_eps(p, pre + ".norm2", d, norm_eps, device));
        const std::array<std::size_t, 3> dims{d, hidden, d};
        QRV_TRY(auto mlp, Mlp<B>::load_with(p, pre + ".mlp", dims, false, device));
        QRV_TRY(auto n3, Norm<B>::load_eps(p, pre + ".norm3", d, norm_eps, device));
        QRV_TRY(auto i2t, SamAttention<B>::load_dim(p, pre + ".cross_attn_image_to_token", heads, 2, d, d, device));
        QRV_TRY(auto n4, Norm<B>::load_eps(p, pre + ".norm4", d, norm_eps, device));
        return TwoWayBlock{std::move(sa), std::move(n1),  std::move(t2i), std::move(n2), std::move(mlp),
                           std::move(n3), std::move(i2t), std::move(n4),  skip_pe};
    }

    // The self-attention step of the queries q [B, T, d] with their encoding qp: without the
    // encoding and without a residual in the first block.
    typename B::Tensor self_step(typename B::Tensor q, const typename B::Tensor& qp) const {
        if (skip_pe) {
            q = self_attn.forward(q, q, q);
        } else {
            auto qq = B::add(q, qp);
            auto a = self_attn.forward(qq, qq, q);
            q = B::add(std::move(q), std::move(a));
        }
        return norm1(std::move(q));
    }

    // Queries q [B, T, d] and keys k [B, HW, d] with their fixed encodings qp and kp.
    void forward(typename B::Tensor& q, typename B::Tensor& k, const typename B::Tensor& qp,
                 const typename B::Tensor& kp) const {
        q = self_step(std::move(q), qp);
        auto a = cross_attn_token_to_image.forward(B::add(q, qp), B::add(k, kp), k);
        q = norm2(B::add(std::move(q), std::move(a)));
        auto m = mlp.apply(q);
        q = norm3(B::add(std::move(q), std::move(m)));
        auto b = cross_attn_image_to_token.forward(B::add(k, kp), B::add(q, qp), q);
        k = norm4(B::add(std::move(k), std::move(b)));
    }
};

template <class B>
struct TwoWayTransformer {
    std::vector<TwoWayBlock<B>> layers;
    SamAttention<B> final_attn_token_to_image;
    Norm<B> norm_final_attn;

    static Result<TwoWayTransformer> load(const Params& p, const std::string& pre, std::size_t d, std::size_t hidden,
                                          const typename B::Device& device) {
        std::vector<TwoWayBlock<B>> blocks;
        blocks.reserve(2);
        for (std::size_t b = 0; b < 2; ++b) {
            QRV_TRY(auto block,
                    TwoWayBlock<B>::load(p, fmt::format("{}.layers.{}", pre, b), d, hidden, b == 0, device));
            blocks.push_back(std::move(block));
        }
        QRV_TRY(auto fin, SamAttention<B>::load_dim(p, pre + ".final_attn_token_to_image", heads, 2, d, d, device));
        QRV_TRY(auto norm, Norm<B>::load_eps(p, pre + ".norm_final_attn", d, norm_eps, device));
        return TwoWayTransformer{std::move(blocks), std::move(fin), std::move(norm)};
    }
};

namespace detail {

// The count of values strictly above `threshold`, reduced on the backend.
template <class B>
double count_above(const typename B::Tensor& t, float threshold) {
    return B::sum(B::gt_scalar(t, static_cast<double>(threshold)));
}

}  // namespace detail

// (values > +0.05) ÷ (values > −0.05) over the whole tensor as a 32-bit float; 1 when nothing is
// above −0.05.
template <class B>
float stability_score(const typename B::Tensor& masks) {
    const auto hi = static_cast<float>(detail::count_above<B>(masks, stability_offset));
    const auto lo = static_cast<float>(detail::count_above<B>(masks, -stability_offset));
    return lo > 0.0f ? hi / lo : 1.0f;
}

template <class B>
struct MaskDecoder {
    std::vector<Mlp<B>> output_hypernetworks_mlps;
    TwoWayTransformer<B> transformer;
    typename B::Tensor obj_score_token;  // [1, 1, d]
    typename B::Tensor iou_token;        // [1, 1, d]
    typename B::Tensor mask_tokens;      // [1, 4, d]
    ConvT2x<B> upscale0;                 // d -> d/4
    Norm<B> upscale1;                    // over d/4 channels
    ConvT2x<B> upscale3;                 // d/4 -> d/8
    Mlp<B> iou_prediction_head;
    Mlp<B> pred_obj_score_head;
    layers::Conv<B> conv_s0;  // d -> d/8
    layers::Conv<B> conv_s1;  // d -> d/4
    std::size_t width = 256;

    static Result<MaskDecoder> load(const Params& p, const typename B::Device& device = {},
                                    const config::Config& cfg = config::published()) {
        const std::string pre = "sam_mask_decoder";
        const std::size_t d = cfg.model_dim, d4 = d / 4, d8 = d / 8;
        std::vector<Mlp<B>> hyper;
        hyper.reserve(mask_token_count);
        const std::array<std::size_t, 4> hdims{d, d, d, d8};
        for (std::size_t m = 0; m < mask_token_count; ++m) {
            QRV_TRY(auto mlp,
                    Mlp<B>::load_with(p, fmt::format("{}.output_hypernetworks_mlps.{}", pre, m), hdims, false, device));
            hyper.push_back(std::move(mlp));
        }
        QRV_TRY(auto tr, TwoWayTransformer<B>::load(p, pre + ".transformer", d, cfg.decoder_mlp, device));
        auto token = [&](const char* name, std::size_t n) -> Result<typename B::Tensor> {
            QRV_TRY(const auto v, p.get(fmt::format("{}.{}.weight", pre, name), {n, d}));
            return ops::from_slice<B>(v, Shape{1, n, d}, device);
        };
        QRV_TRY(auto obj, token("obj_score_token", 1));
        QRV_TRY(auto iou, token("iou_token", 1));
        QRV_TRY(auto masks, token("mask_tokens", mask_token_count));
        QRV_TRY(auto up0, ConvT2x<B>::load(p, pre + ".output_upscaling.0", d4, d, device));
        QRV_TRY(auto up1, Norm<B>::load_eps(p, pre + ".output_upscaling.1", d4, upscale_eps, device));
        QRV_TRY(auto up3, ConvT2x<B>::load(p, pre + ".output_upscaling.3", d8, d4, device));
        const auto idims = iou_head_dims(d);
        QRV_TRY(auto iou_head, Mlp<B>::load_with(p, pre + ".iou_prediction_head", idims, true, device));
        const std::array<std::size_t, 4> odims{d, d, d, 1};
        QRV_TRY(auto obj_head, Mlp<B>::load_with(p, pre + ".pred_obj_score_head", odims, false, device));
        QRV_TRY(auto s0, layers::Conv<B>::load(p, pre + ".conv_s0", d8, d, 1, 1, 0, 1, device));
        QRV_TRY(auto s1, layers::Conv<B>::load(p, pre + ".conv_s1", d4, d, 1, 1, 0, 1, device));
        return MaskDecoder{std::move(hyper),
                           std::move(tr),
                           std::move(obj),
                           std::move(iou),
                           std::move(masks),
                           std::move(up0),
                           std::move(up1),
                           std::move(up3),
                           std::move(iou_head),
                           std::move(obj_head),
                           std::move(s0),
                           std::move(s1),
                           d};
    }

    // Neck levels 0 and 1 -> (conv_s0(level 0), conv_s1(level 1)).
    HighRes<B> project_high_res(typename B::Tensor level0, typename B::Tensor level1) const {
        return {conv_s0(std::move(level0)), conv_s1(std::move(level1))};
    }

    // image [B, d, H, W], its encoding [B, d, H, W], prompt tokens [B, N, d], dense prompt
    // [B, d, H, W]; the high-resolution pair is borrowed.
    Decoded<B> forward(typename B::Tensor image, typename B::Tensor image_pe, typename B::Tensor prompt,
                       typename B::Tensor dense, const HighRes<B>& high_res) const {
        const typename B::Tensor parts[] = {obj_score_token, iou_token, mask_tokens, std::move(prompt)};
        const auto tokens = B::cat(parts, 1);
        auto x = B::add(std::move(image), std::move(dense));
        const Shape s = B::shape(x);
        const std::size_t b = s[0], c = s[1], h = s[2], w = s[3];
        auto k = B::transpose(B::reshape(std::move(x), Shape{b, c, h * w}), 1, 2);
        const auto kp = B::transpose(B::reshape(std::move(image_pe), Shape{b, c, h * w}), 1, 2);
        const auto& qp = tokens;
        auto q = tokens;
        for (const auto& blk : transformer.layers) blk.forward(q, k, qp, kp);
        auto a = transformer.final_attn_token_to_image.forward(B::add(q, qp), B::add(k, kp), k);
        q = transformer.norm_final_attn(B::add(std::move(q), std::move(a)));

        auto iou_out = B::slice(q, 1, 1, 2);
        auto mask_out = B::slice(q, 1, 2, 2 + mask_token_count);
        auto obj_out = B::slice(q, 1, 0, 1);

        auto u = B::reshape(B::transpose(std::move(k), 1, 2), Shape{b, c, h, w});
        u = B::add(upscale0(std::move(u)), high_res.second);
        u = B::gelu(upscale1.norm_2d(std::move(u)));
        u = B::gelu(B::add(upscale3(std::move(u)), high_res.first));

        std::vector<typename B::Tensor> hyper;
        hyper.reserve(mask_token_count);
        for (std::size_t i = 0; i < mask_token_count; ++i) {
            if (i >= output_hypernetworks_mlps.size()) nn::broken_invariant("hypernetwork index out of range");
            hyper.push_back(output_hypernetworks_mlps[i].apply(B::slice(mask_out, 1, i, i + 1)));
        }
        auto hw = B::cat(hyper, 1);
        const Shape us = B::shape(u);
        u = B::reshape(std::move(u), Shape{b, us[1], us[2] * us[3]});
        auto masks = B::reshape(B::matmul(std::move(hw), std::move(u)), Shape{b, mask_token_count, us[2], us[3]});
        auto iou = B::reshape(iou_prediction_head.apply(std::move(iou_out)), Shape{b, mask_token_count});
        auto score = B::reshape(pred_obj_score_head.apply(std::move(obj_out)), Shape{b, 1});
        return {std::move(masks), std::move(iou), std::move(mask_out), std::move(score)};
    }

    // The three multimask outputs, or the single mask (the best multimask output by IoU when the
    // single one is unstable) with mask token 0; the object score passes through.
    static Decoded<B> select(Decoded<B> d, bool multimask) {
        if (multimask) {
            auto tokens = B::slice(std::move(d.tokens), 1, 1, 4);
            return {B::slice(std::move(d.masks), 1, 1, 4), B::slice(std::move(d.iou), 1, 1, 4), std::move(tokens),
                    std::move(d.object_score)};
        }
        auto single = B::slice(d.masks, 1, 0, 1);
        auto single_iou = B::slice(d.iou, 1, 0, 1);
        if (stability_score<B>(single) < stability_threshold) {
            const auto ious = ops::to_vec<B>(B::slice(d.iou, 1, 1, 4));
            std::size_t best = 0;
            for (std::size_t i = 1; i < ious.size(); ++i)
                if (ious[i] > ious[best]) best = i;
            single = B::slice(d.masks, 1, best + 1, best + 2);
            single_iou = B::slice(d.iou, 1, best + 1, best + 2);
        }
        auto tokens = B::slice(std::move(d.tokens), 1, 0, 1);
        return {std::move(single), std::move(single_iou), std::move(tokens), std::move(d.object_score)};
    }
};

}  // namespace qrv::medsam2::decoder
