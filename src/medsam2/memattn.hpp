// The memory attention: four transformer layers that condition the 32 × 32 tokens of the slice
// being segmented on the memory of earlier slices, with a two-dimensional rotary position
// encoding on the queries and on the memory's spatial keys (`Rope`, `RopeAttention`).
#pragma once

#include <cmath>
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

namespace qrv::medsam2::memattn {

using layers::Lin;
using layers::Norm;
using layers::SamAttention;
using nn::params::Params;
using nn::tl::Shape;

inline constexpr std::size_t grid = 32;
inline constexpr double norm_eps = 1e-5;

// The rotary tables of a `width`-channel head over the 32 × 32 grid, row-major [1024, width / 2]:
// position p is column p mod 32 and row p div 32; column j < width / 4 holds the column angle
// x · 10000^(−4j / width), the rest the row angle likewise. Computed in double precision.
std::vector<float> rope_table(std::size_t width, bool sine);

template <class B>
struct Rope {
    typename B::Tensor cos_table;  // [1, 1, 1024, width / 2]
    typename B::Tensor sin_table;
    std::size_t positions = grid * grid;

    static Rope make(std::size_t width, const typename B::Device& device = {}) {
        const Shape s{1, 1, grid * grid, width / 2};
        return Rope{ops::from_slice<B>(rope_table(width, false), s, device),
                    ops::from_slice<B>(rope_table(width, true), s, device), grid * grid};
    }

    // x [B, heads, N, C] with N = repeat · positions: every channel pair (2c, 2c + 1) of token n
    // turned by the angle of table row n mod positions, column c.
    typename B::Tensor apply(typename B::Tensor x, std::size_t repeat) const {
        const Shape s = B::shape(x);
        const std::size_t n = s[2], c = s[3];
        if (n != repeat * positions) nn::broken_invariant(fmt::format("rope covers {} tokens", positions));
        auto cs = cos_table, sn = sin_table;
        if (repeat > 1) {
            cs = B::repeat(std::move(cs), 2, repeat);
            sn = B::repeat(std::move(sn), 2, repeat);
        }
        cs = B::reshape(std::move(cs), Shape{1, 1, n, c / 2, 1});
        sn = B::reshape(std::move(sn), Shape{1, 1, n, c / 2, 1});
        x = B::reshape(std::move(x), Shape{s[0], s[1], n, c / 2, 2});
        auto e = B::slice(x, 4, 0, 1);
        auto o = B::slice(std::move(x), 4, 1, 2);
        auto e2 = B::sub(B::mul(e, cs), B::mul(o, sn));
        auto o2 = B::add(B::mul(std::move(e), std::move(sn)), B::mul(std::move(o), std::move(cs)));
        const typename B::Tensor parts[] = {std::move(e2), std::move(o2)};
        return B::reshape(B::cat(parts, 4), s);
    }
};

template <class B>
struct RopeAttention {
    SamAttention<B> attention;
    Rope<B> rope;
    bool repeat_keys = false;

    // Projections "{prefix}.q_proj" (width → width), "k_proj" and "v_proj" (kv_in_dim → width)
    // and "out_proj" (width → width), one head; all four biases are required.
    static Result<RopeAttention> load(const Params& p, const std::string& prefix, std::size_t kv_in_dim,
                                      bool repeat_keys, const typename B::Device& device = {},
                                      std::size_t width = 256) {
        QRV_TRY(auto a, SamAttention<B>::load_dim(p, prefix, 1, 1, kv_in_dim, width, device));
        return RopeAttention{std::move(a), Rope<B>::make(width, device), repeat_keys};
    }

    // query [B, Nq, width], key and value [B, Nk, kv_in_dim]; the last `unrotated_keys` keys get
    // no rotation -> [B, Nq, width].
    typename B::Tensor forward(typename B::Tensor query, typename B::Tensor key, typename B::Tensor value,
                               std::size_t unrotated_keys) const {
        const std::size_t d = attention.internal_dim;
        auto q = SamAttention<B>::split(attention.q_proj(std::move(query)), 1, d);
        auto k = SamAttention<B>::split(attention.k_proj(std::move(key)), 1, d);
        auto v = SamAttention<B>::split(attention.v_proj(std::move(value)), 1, d);
        const std::size_t nq = B::shape(q)[2], nk = B::shape(k)[2];
        q = rope.apply(std::move(q), 1);
        if (unrotated_keys > nk) nn::broken_invariant("more unrotated keys than keys");
        const std::size_t m = nk - unrotated_keys;
        const std::size_t r = repeat_keys ? m / nq : 1;
        if (unrotated_keys > 0) {
            auto rotated = rope.apply(B::slice(k, 2, 0, m), r);
            const typename B::Tensor parts[] = {std::move(rotated), B::slice(std::move(k), 2, m, nk)};
            k = B::cat(parts, 2);
        } else {
            k = rope.apply(std::move(k), r);
        }
        auto o = B::transpose(ops::sdpa<B>(std::move(q), std::move(k), std::move(v)), 1, 2);
        const Shape s = B::shape(o);
        o = B::reshape(std::move(o), Shape{s[0], s[1], d});
        return attention.out_proj(std::move(o));
    }
};

template <class B>
struct MemoryAttentionLayer {
    RopeAttention<B> self_attn;
    RopeAttention<B> cross_attn_image;
    Norm<B> norm1, norm2, norm3;
    Lin<B> linear1, linear2;

    static Result<MemoryAttentionLayer> load(const Params& p, std::size_t index, const config::Config& cfg,
                                             const typename B::Device& device) {
        const std::string pre = fmt::format("memory_attention.layers.{}", index);
        const std::size_t d = cfg.model_dim;
        QRV_TRY(auto sa, RopeAttention<B>::load(p, pre + ".self_attn", d, false, device, d));
        QRV_TRY(auto ca, RopeAttention<B>::load(p, pre + ".cross_attn_image", cfg.mem_dim, true, device, d));
        QRV_TRY(auto n1, Norm<B>::load_eps(p, pre + ".norm1", d, norm_eps, device));
        QRV_TRY(auto n2, Norm<B>::load_eps(p, pre + ".norm2", d, norm_eps, device));
        QRV_TRY(auto n3, Norm<B>::load_eps(p, pre + ".norm3", d, norm_eps, device));
        QRV_TRY(auto l1, Lin<B>::load(p, pre + ".linear1", cfg.memattn_mlp, d, device));
        QRV_TRY(auto l2, Lin<B>::load(p, pre + ".linear2", d, cfg.memattn_mlp, device));
        return MemoryAttentionLayer{std::move(sa), std::move(ca), std::move(n1), std::move(n2),
                                    std::move(n3), std::move(l1), std::move(l2)};
    }
};

template <class B>
struct MemoryAttention {
    Norm<B> norm;
    std::vector<MemoryAttentionLayer<B>> layers;

    static Result<MemoryAttention> load(const Params& p, const typename B::Device& device = {},
                                        const config::Config& cfg = config::published()) {
        std::vector<MemoryAttentionLayer<B>> ls;
        ls.reserve(4);
        for (std::size_t i = 0; i < 4; ++i) {
            QRV_TRY(auto layer, MemoryAttentionLayer<B>::load(p, i, cfg, device));
            ls.push_back(std::move(layer));
        }
        QRV_TRY(auto n, Norm<B>::load_eps(p, "memory_attention.norm", cfg.model_dim, norm_eps, device));
        return MemoryAttention{std::move(n), std::move(ls)};
    }

    // current and current_pos [B, 1024, d]; memory and memory_pos [B, M, mem_dim] whose last
    // `pointer_tokens` tokens are object pointers -> [B, 1024, d].
    typename B::Tensor forward(typename B::Tensor current, typename B::Tensor current_pos,
                               const typename B::Tensor& memory, typename B::Tensor memory_pos,
                               std::size_t pointer_tokens) const {
        auto x = B::add(std::move(current), B::mul_scalar(std::move(current_pos), static_cast<double>(0.1f)));
        const auto keys = B::add(memory, std::move(memory_pos));
        for (const auto& l : layers) {
            auto h = l.norm1(x);
            x = B::add(std::move(x), l.self_attn.forward(h, h, h, 0));
            h = l.norm2(x);
            x = B::add(std::move(x), l.cross_attn_image.forward(std::move(h), keys, memory, pointer_tokens));
            h = l.norm3(x);
            x = B::add(std::move(x), l.linear2(B::relu(l.linear1(std::move(h)))));
        }
        return norm(std::move(x));
    }
};

}  // namespace qrv::medsam2::memattn
