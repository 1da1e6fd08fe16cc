// The hierarchical windowed vision transformer at the front of the image encoder: a prepared
// slice [1, 3, 512, 512] becomes four channels-first maps at strides 4, 8, 16 and 32.
//
// Inside the trunk maps are channels-last [B, H, W, C]. Windowing, head splitting and merging
// are reshapes and permutations of whole tensors; padding is a concatenation with zeros (padded
// tokens take part in the attention unmasked) and cropping is a slice.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/config.hpp"
#include "medsam2/layers.hpp"
#include "medsam2/ops.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::hiera {

using layers::Lin;
using layers::Norm;
using nn::params::Params;
using nn::tl::Shape;

namespace detail {

// 2 × 2 max pooling of a channels-last map.
template <class B>
typename B::Tensor pool_cl(typename B::Tensor x) {
    x = B::permute(std::move(x), {0, 3, 1, 2});
    x = B::max_pool2x2(std::move(x));
    return B::permute(std::move(x), {0, 2, 3, 1});
}

inline std::size_t padded(std::size_t n, std::size_t w) { return n + (w - n % w) % w; }

}  // namespace detail

template <class B>
struct HieraBlock {
    Norm<B> norm1;
    Lin<B> qkv;
    Lin<B> attn_proj;
    Norm<B> norm2;
    Lin<B> mlp0;
    Lin<B> mlp1;
    std::optional<Lin<B>> proj;  // exactly when dim_in ≠ dim_out
    config::Block cfg;

    static Result<HieraBlock> load(const Params& p, std::size_t index, const config::Block& row, double eps,
                                   std::size_t mlp_ratio, const typename B::Device& device = {}) {
        const std::string pre = fmt::format("image_encoder.trunk.blocks.{}", index);
        const std::size_t din = row.dim_in, dout = row.dim_out;
        QRV_TRY(auto n1, Norm<B>::load_eps(p, fmt::format("{}.norm1", pre), din, eps, device));
        QRV_TRY(auto qkv, Lin<B>::load(p, fmt::format("{}.attn.qkv", pre), 3 * dout, din, device));
        QRV_TRY(auto ap, Lin<B>::load(p, fmt::format("{}.attn.proj", pre), dout, dout, device));
        QRV_TRY(auto n2, Norm<B>::load_eps(p, fmt::format("{}.norm2", pre), dout, eps, device));
        QRV_TRY(auto m0, Lin<B>::load(p, fmt::format("{}.mlp.layers.0", pre), mlp_ratio * dout, dout, device));
        QRV_TRY(auto m1, Lin<B>::load(p, fmt::format("{}.mlp.layers.1", pre), dout, mlp_ratio * dout, device));
        std::optional<Lin<B>> proj;
        if (din != dout) {
            QRV_TRY(proj, Lin<B>::load(p, fmt::format("{}.proj", pre), dout, din, device));
        }
        return HieraBlock{std::move(n1), std::move(qkv), std::move(ap),   std::move(n2),
                          std::move(m0), std::move(m1),  std::move(proj), row};
    }

    // [N, h, w, dim_in] -> [N, h', w', dim_out], h' and w' halved with q_pool.
    typename B::Tensor attention(typename B::Tensor x) const {
        const Shape s = B::shape(x);
        const std::size_t n = s[0], h = s[1], w = s[2], heads = cfg.heads, dout = cfg.dim_out, d = dout / heads;
        const std::size_t len = h * w;
        x = qkv(B::reshape(std::move(x), Shape{n, len, s[3]}));
        // One permutation puts queries, keys and values head-major: [3, N, heads, L, d].
        x = B::permute(B::reshape(std::move(x), Shape{n, len, 3, heads, d}), {2, 0, 3, 1, 4});
        auto pick = [&](std::size_t j) { return B::reshape(B::slice(x, 0, j, j + 1), Shape{n, heads, len, d}); };
        auto q = pick(0), k = pick(1), v = pick(2);
        x = {};
        std::size_t ho = h, wo = w;
        if (cfg.q_pool) {
            // Pooling works on the map: back to [N, h, w, dim_out] for it, then head-major again.
            q = B::reshape(B::transpose(std::move(q), 1, 2), Shape{n, h, w, dout});
            q = detail::pool_cl<B>(std::move(q));
            ho = h / 2;
            wo = w / 2;
            q = B::transpose(B::reshape(std::move(q), Shape{n, ho * wo, heads, d}), 1, 2);
        }
        auto o = ops::sdpa<B>(std::move(q), std::move(k), std::move(v));
        o = B::reshape(B::transpose(std::move(o), 1, 2), Shape{n, ho, wo, dout});
        return attn_proj(std::move(o));
    }

    // [B, H, W, dim_in] -> [B, H', W', dim_out].
    typename B::Tensor forward(typename B::Tensor x, const typename B::Device& device = {}) const {
        const Shape s = B::shape(x);
        const std::size_t h = s[1], w = s[2];
        auto shortcut = x;
        auto xn = norm1(std::move(x));
        if (proj) {
            shortcut = (*proj)(xn);
            if (cfg.q_pool) shortcut = detail::pool_cl<B>(std::move(shortcut));
        }
        typename B::Tensor a;
        if (cfg.window > 0) {
            auto parts = ops::window_partition<B>(std::move(xn), cfg.window, device);
            a = attention(std::move(parts.windows));
            if (cfg.q_pool) {
                const std::size_t w2 = cfg.window / 2;
                const Shape ss = B::shape(shortcut);
                a = ops::window_unpartition<B>(std::move(a), w2, detail::padded(ss[1], w2), detail::padded(ss[2], w2),
                                               ss[1], ss[2]);
            } else {
                a = ops::window_unpartition<B>(std::move(a), cfg.window, parts.hp, parts.wp, h, w);
            }
        } else {
            a = attention(std::move(xn));
        }
        x = B::add(std::move(shortcut), std::move(a));
        auto m = mlp1(B::gelu(mlp0(norm2(x))));
        return B::add(std::move(x), std::move(m));
    }
};

template <class B>
struct Hiera {
    typename B::Tensor patch_weight;  // [C, 3, 7, 7]
    typename B::Tensor patch_bias;    // [C]
    typename B::Tensor pos_embed;     // [1, grid, grid, C], channels-last
    std::vector<HieraBlock<B>> blocks;
    config::Config cfg;

    static Result<Hiera> load(const Params& p, const typename B::Device& device = {},
                              const config::Config& cfg = config::published()) {
        const std::size_t c = cfg.embed_dim;
        QRV_TRY(const auto patch, p.conv2d(fmt::format("{}.patch_embed.proj", "image_encoder.trunk"), c, cfg.in_chans,
                                           cfg.patch_kernel, 1));
        std::vector<HieraBlock<B>> blocks;
        blocks.reserve(cfg.blocks.size());
        for (std::size_t i = 0; i < cfg.blocks.size(); ++i) {
            QRV_TRY(auto block, HieraBlock<B>::load(p, i, cfg.blocks[i], cfg.norm_eps, cfg.mlp_ratio, device));
            blocks.push_back(std::move(block));
        }
        const std::size_t k = cfg.patch_kernel;
        auto pw = ops::from_slice<B>(patch.weight, Shape{c, cfg.in_chans, k, k}, device);
        auto pb = ops::from_slice<B>(patch.bias, Shape{c}, device);
        const std::size_t ps = cfg.pos_embed_size, ws = cfg.window_pos_size;
        QRV_TRY(const auto pos, p.get("image_encoder.trunk.pos_embed", {1, c, ps, ps}));
        QRV_TRY(const auto win, p.get("image_encoder.trunk.pos_embed_window", {1, c, ws, ws}));

        // Made once on the host: bicubic background plus the tiled window embedding, channels-last.
        using H = nn::tl::Cpu;
        const std::size_t g = cfg.grid;
        auto bg = H::resize_bicubic(H::from_slice(pos, Shape{1, c, ps, ps}), g, g);
        auto tiled = H::from_slice(win, Shape{1, c, ws, ws});
        tiled = H::repeat(H::repeat(std::move(tiled), 2, g / ws), 3, g / ws);
        auto sum = H::permute(H::add(std::move(bg), std::move(tiled)), {0, 2, 3, 1});
        auto pe = ops::from_slice<B>(sum.values(), Shape{1, g, g, c}, device);
        return Hiera{std::move(pw), std::move(pb), std::move(pe), std::move(blocks), cfg};
    }

    // [1, 3, H, W] with a 128 × 128 patch grid (H and W from 509 to 512) -> four channels-first
    // maps, after blocks 0, 2, 9 and 11.
    Result<std::vector<typename B::Tensor>> forward(typename B::Tensor input,
                                                    const typename B::Device& device = {}) const {
        const Shape s = B::shape(input);
        const std::size_t k = cfg.patch_kernel, st = cfg.patch_stride, pad = cfg.patch_padding;
        auto grid_of = [&](std::size_t n) { return n + 2 * pad < k ? 0 : (n + 2 * pad - k) / st + 1; };
        if (s.rank() != 4 || s[1] != cfg.in_chans || grid_of(s[2]) != cfg.grid || grid_of(s[3]) != cfg.grid)
            return fail(ErrorKind::InvalidArgument,
                        "the image encoder takes a {}-channel slice of {} × {} pixels, not {}", cfg.in_chans,
                        cfg.image_size, cfg.image_size, s.text());
        auto x = ops::conv2d<B>(std::move(input), patch_weight, &patch_bias, st, pad, 1);
        x = B::add(B::permute(std::move(x), {0, 2, 3, 1}), pos_embed);
        std::vector<typename B::Tensor> out;
        out.reserve(4);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            x = blocks[i].forward(std::move(x), device);
            if (std::find(cfg.stage_ends.begin(), cfg.stage_ends.end(), i) != cfg.stage_ends.end())
                out.push_back(B::permute(x, {0, 3, 1, 2}));
        }
        return out;
    }
};

}  // namespace qrv::medsam2::hiera
