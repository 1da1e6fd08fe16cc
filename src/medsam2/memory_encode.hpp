// The memory entry of a decoded slice: its chosen mask and its own image embedding through the
// memory encoder, giving 1024 memory tokens and their position encoding; a slice whose object was
// not found is marked with the no-object embedding.
#pragma once

#include <cstddef>
#include <utility>

#include "medsam2/model.hpp"
#include "medsam2/ops.hpp"

namespace qrv::medsam2::memory {

// Mask logits become memory-mask values in [−10, 10].
inline constexpr double memory_mask_scale = 20.0;
inline constexpr double memory_mask_offset = -10.0;

// The memory position encoding [1, mem_dim, 32, 32] as tokens [1, 1024, mem_dim].
template <class B>
typename B::Tensor position_tokens(const MemoryEncoder<B>& enc) {
    const auto s = B::shape(enc.pos_enc);
    return B::transpose(B::reshape(enc.pos_enc, nn::tl::Shape{1, s[1], s[2] * s[3]}), 1, 2);
}

// The memory tokens [1, 1024, mem_dim] of a slice: its image embedding [1, d, 32, 32], the head's
// chosen low-resolution logits [1, 1, 128, 128] and object-score logit [1, 1], and whether it is
// the prompted slice (its mask is binarised; a tracked slice's goes through a sigmoid).
template <class B>
typename B::Tensor encode(const model::Medsam2<B>& net, const typename B::Tensor& image_embed,
                          typename B::Tensor low_res, const typename B::Tensor& object_score, bool prompted) {
    using nn::tl::Shape;
    const auto& enc = net.memory_encoder;
    const float score = ops::to_vec<B>(B::slice(B::reshape(object_score, Shape{1}), 0, 0, 1))[0];
    const bool present = score > 0.0f;
    const std::size_t n = prompt::input_size, r = sam::low_res;
    auto full = B::matmul(B::matmul(B::reshape(net.sam.up_rows, Shape{1, 1, n, r}), std::move(low_res)),
                          B::reshape(net.sam.up_cols, Shape{1, 1, r, n}));
    auto mask = prompted ? B::gt_scalar(std::move(full), 0.0) : B::sigmoid(std::move(full));
    mask = B::add_scalar(B::mul_scalar(std::move(mask), memory_mask_scale), memory_mask_offset);

    auto x = enc.pix_feat_proj(image_embed);
    for (std::size_t s = 0; s < enc.downsample_convs.size() && s < enc.downsample_norms.size(); ++s)
        mask = B::gelu(enc.downsample_norms[s].norm_2d(enc.downsample_convs[s](std::move(mask))));
    x = B::add(std::move(x), enc.downsample_out(std::move(mask)));
    for (const auto& blk : enc.fuser) {
        auto y = blk.norm(B::permute(blk.dwconv(x), {0, 2, 3, 1}));
        y = blk.pwconv2(B::gelu(blk.pwconv1(std::move(y))));
        y = B::permute(B::mul(std::move(y), blk.gamma), {0, 3, 1, 2});
        x = B::add(std::move(x), std::move(y));
    }
    x = enc.out_proj(std::move(x));
    if (!present) x = B::add(std::move(x), enc.no_obj_embed_spatial);
    const auto s = B::shape(x);
    return B::transpose(B::reshape(std::move(x), Shape{1, s[1], s[2] * s[3]}), 1, 2);
}

}  // namespace qrv::medsam2::memory
