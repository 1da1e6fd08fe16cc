// The records of the memory encoder, which turns a slice's mask and pixel features into a memory
// entry: the mask downsampler (four stride-2 stages and a 1 × 1 convolution), the two fuser blocks,
// the projections, the memory position encoding and the embedding of an absent object.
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
#include "medsam2/neck.hpp"
#include "medsam2/ops.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::memory {

using layers::Conv;
using layers::Lin;
using layers::Norm;
using nn::params::Params;
using nn::tl::Shape;

// One block of the fuser: depthwise 7 × 7 convolution, layer norm, two linear layers and a
// per-channel scale laid out for channels-last data.
template <class B>
struct CxBlock {
    Conv<B> dwconv;
    Norm<B> norm;
    Lin<B> pwconv1;
    Lin<B> pwconv2;
    typename B::Tensor gamma;  // [1, 1, 1, d]

    static Result<CxBlock> load(const Params& p, const std::string& pre, std::size_t d,
                                const typename B::Device& device) {
        QRV_TRY(auto dw, Conv<B>::load(p, pre + ".dwconv", d, d, 7, 1, 3, d, device));
        QRV_TRY(auto n, Norm<B>::load_eps(p, pre + ".norm", d, 1e-6, device));
        QRV_TRY(auto p1, Lin<B>::load(p, pre + ".pwconv1", 4 * d, d, device));
        QRV_TRY(auto p2, Lin<B>::load(p, pre + ".pwconv2", d, 4 * d, device));
        QRV_TRY(const auto g, p.get(pre + ".gamma", {d}));
        return CxBlock{std::move(dw), std::move(n), std::move(p1), std::move(p2),
                       ops::from_slice<B>(g, Shape{1, 1, 1, d}, device)};
    }
};

template <class B>
struct MemoryEncoder {
    std::vector<Conv<B>> downsample_convs;  // four, kernel 3, stride 2, padding 1
    std::vector<Norm<B>> downsample_norms;  // four channel norms, eps 1e-6
    Conv<B> downsample_out;                 // d -> d, kernel 1
    std::vector<CxBlock<B>> fuser;          // two
    Conv<B> pix_feat_proj;                  // d -> d, kernel 1
    Conv<B> out_proj;                       // d -> mem_dim, kernel 1
    typename B::Tensor pos_enc;             // [1, mem_dim, 32, 32]
    typename B::Tensor no_obj_embed_spatial;  // [1, mem_dim, 1, 1]

    static Result<MemoryEncoder> load(const Params& p, const typename B::Device& device = {},
                                      const config::Config& cfg = config::published()) {
        const std::string ds = "memory_encoder.mask_downsampler.encoder";
        const std::size_t d = cfg.model_dim, m = cfg.mem_dim;
        MemoryEncoder e;
        for (std::size_t s = 0; s < 4; ++s) {
            const std::size_t cin = cfg.mask_chans[s], cout = cfg.mask_chans[s + 1];
            QRV_TRY(auto conv, Conv<B>::load(p, fmt::format("{}.{}", ds, 3 * s), cout, cin, 3, 2, 1, 1, device));
            e.downsample_convs.push_back(std::move(conv));
            QRV_TRY(auto norm, Norm<B>::load_eps(p, fmt::format("{}.{}", ds, 3 * s + 1), cout, 1e-6, device));
            e.downsample_norms.push_back(std::move(norm));
        }
        for (std::size_t b = 0; b < 2; ++b) {
            QRV_TRY(auto block, CxBlock<B>::load(p, fmt::format("memory_encoder.fuser.layers.{}", b), d, device));
            e.fuser.push_back(std::move(block));
        }
        QRV_TRY(e.downsample_out, Conv<B>::load(p, ds + ".12", d, d, 1, 1, 0, 1, device));
        QRV_TRY(e.pix_feat_proj, Conv<B>::load(p, "memory_encoder.pix_feat_proj", d, d, 1, 1, 0, 1, device));
        QRV_TRY(e.out_proj, Conv<B>::load(p, "memory_encoder.out_proj", m, d, 1, 1, 0, 1, device));
        e.pos_enc = neck::sine_pos_embed<B>(32, 32, m, device);
        QRV_TRY(const auto no_obj, p.get("no_obj_embed_spatial", {1, m}));
        e.no_obj_embed_spatial = ops::from_slice<B>(no_obj, Shape{1, m, 1, 1}, device);
        return e;
    }
};

}  // namespace qrv::medsam2::memory
