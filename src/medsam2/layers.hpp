// The parameterised building blocks of the segmentation network: a linear layer (`Lin`), a 2-D
// convolution (`Conv`), a transposed convolution that doubles height and width (`ConvT2x`), a
// layer norm (`Norm`), a multi-layer perceptron (`Mlp`) and the multi-head attention of the mask
// decoder (`SamAttention`).
//
// Each is loaded once from the weight map under a key prefix the caller composes, copies what it
// takes onto the backend device, and is not changed afterwards. Every layer has a bias; a load
// stops at the first failed look-up (weight before bias; q, k, v, out in an attention) and
// returns the weight map's error unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "medsam2/ops.hpp"
#include "nn/gpu.hpp"
#include "nn/params.hpp"

namespace qrv::medsam2::layers {

using nn::params::Params;
using nn::tl::Shape;

// Runs a loader (a function without arguments returning a Result). A failure of the GPU layer
// while it uploads weights ends the load with "GPU upload failed: {}" instead of leaving it;
// whatever the loader had built is released on the way out.
template <class F>
auto uploading(F&& load) -> std::invoke_result_t<F> {
    try {
        return std::forward<F>(load)();
    } catch (const nn::gpu::Failure& e) {
        return fail("GPU upload failed: {}", e.what());
    }
}

// y = x · weight + bias over the last axis; `weight` holds the stored [out, in] matrix transposed.
template <class B>
struct Lin {
    typename B::Tensor weight;  // [in, out]
    typename B::Tensor bias;    // [out]

    static Result<Lin> load(const Params& p, std::string_view prefix, std::size_t out, std::size_t in,
                            const typename B::Device& device = {}) {
        QRV_TRY(const auto l, p.linear(prefix, out, in));
        std::vector<float> t(out * in, 0.0f);
        for (std::size_t o = 0; o < out; ++o)
            for (std::size_t i = 0; i < in; ++i) t[i * out + o] = l.weight[o * in + i];
        return Lin{ops::from_slice<B>(t, Shape{in, out}, device), ops::from_slice<B>(l.bias, Shape{out}, device)};
    }

    typename B::Tensor operator()(typename B::Tensor x) const { return ops::linear_t<B>(std::move(x), weight, &bias); }
};

template <class B>
struct Conv {
    typename B::Tensor weight;  // [out, in / groups, k, k]
    typename B::Tensor bias;    // [out]
    std::size_t stride = 1;
    std::size_t padding = 0;
    std::size_t groups = 1;

    static Result<Conv> load(const Params& p, std::string_view prefix, std::size_t out, std::size_t in, std::size_t k,
                             std::size_t stride, std::size_t padding, std::size_t groups,
                             const typename B::Device& device = {}) {
        QRV_TRY(const auto l, p.conv2d(prefix, out, in, k, groups));
        return Conv{ops::from_slice<B>(l.weight, Shape{out, in / groups, k, k}, device),
                    ops::from_slice<B>(l.bias, Shape{out}, device), stride, padding, groups};
    }

    typename B::Tensor operator()(typename B::Tensor x) const {
        return ops::conv2d<B>(std::move(x), weight, &bias, stride, padding, groups);
    }
};

template <class B>
struct ConvT2x {
    typename B::Tensor weight;  // [in, out, 2, 2]
    typename B::Tensor bias;    // [out]

    static Result<ConvT2x> load(const Params& p, std::string_view prefix, std::size_t out, std::size_t in,
                                const typename B::Device& device = {}) {
        QRV_TRY(const auto l, p.conv_transpose2d(prefix, out, in, 2));
        return ConvT2x{ops::from_slice<B>(l.weight, Shape{in, out, 2, 2}, device),
                       ops::from_slice<B>(l.bias, Shape{out}, device)};
    }

    typename B::Tensor operator()(typename B::Tensor x) const {
        return ops::conv_transpose2d_2x<B>(std::move(x), weight, bias);
    }
};

template <class B>
struct Norm {
    typename B::Tensor weight;  // [dim]
    typename B::Tensor bias;    // [dim]
    double eps = 1e-6;

    static Result<Norm> load_eps(const Params& p, std::string_view prefix, std::size_t dim, double eps,
                                 const typename B::Device& device = {}) {
        QRV_TRY(const auto l, p.norm(prefix, dim));
        return Norm{ops::from_slice<B>(l.weight, Shape{dim}, device), ops::from_slice<B>(l.bias, Shape{dim}, device),
                    eps};
    }

    // Over the last axis of a token tensor or a channels-last map.
    typename B::Tensor operator()(typename B::Tensor x) const {
        return ops::layer_norm<B>(std::move(x), weight, bias, eps);
    }
    // Over the channels of a channels-first map.
    typename B::Tensor norm_2d(typename B::Tensor x) const {
        return ops::layer_norm_2d<B>(std::move(x), weight, bias, eps);
    }
};

// Linear layers with a ReLU between them (none after the last), then an optional sigmoid.
template <class B>
struct Mlp {
    std::vector<Lin<B>> layers;
    bool sigmoid = false;

    // dims: n + 1 widths for n layers "{prefix}.layers.{i}".
    static Result<Mlp> load_with(const Params& p, std::string_view prefix, std::span<const std::size_t> dims,
                                 bool sigmoid, const typename B::Device& device = {}) {
        Mlp m;
        m.sigmoid = sigmoid;
        for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
            QRV_TRY(auto layer, Lin<B>::load(p, fmt::format("{}.layers.{}", prefix, i), dims[i + 1], dims[i], device));
            m.layers.push_back(std::move(layer));
        }
        return m;
    }

    // x: [N, dims[0]] or [B, N, dims[0]].
    typename B::Tensor apply(typename B::Tensor x) const {
        for (std::size_t i = 0; i < layers.size(); ++i) {
            x = layers[i](std::move(x));
            if (i + 1 < layers.size()) x = B::relu(std::move(x));
        }
        if (sigmoid) x = B::sigmoid(std::move(x));
        return x;
    }
};

// Multi-head attention with query and output width 256 and an internal width of 256 / rate.
template <class B>
struct SamAttention {
    static constexpr std::size_t embedding_dim = 256;

    Lin<B> q_proj, k_proj, v_proj, out_proj;
    std::size_t num_heads = 1;
    std::size_t internal_dim = embedding_dim;

    static Result<SamAttention> load(const Params& p, std::string_view prefix, std::size_t num_heads,
                                     std::uint16_t downsample_rate, std::size_t kv_in_dim,
                                     const typename B::Device& device = {}) {
        return load_dim(p, prefix, num_heads, downsample_rate, kv_in_dim, embedding_dim, device);
    }

    // The same with another query and output width (a scaled-down test network).
    static Result<SamAttention> load_dim(const Params& p, std::string_view prefix, std::size_t num_heads,
                                         std::uint16_t downsample_rate, std::size_t kv_in_dim, std::size_t width,
                                         const typename B::Device& device = {}) {
        const std::size_t internal = width / downsample_rate;
        QRV_TRY(auto q, Lin<B>::load(p, fmt::format("{}.q_proj", prefix), internal, width, device));
        QRV_TRY(auto k, Lin<B>::load(p, fmt::format("{}.k_proj", prefix), internal, kv_in_dim, device));
        QRV_TRY(auto v, Lin<B>::load(p, fmt::format("{}.v_proj", prefix), internal, kv_in_dim, device));
        QRV_TRY(auto o, Lin<B>::load(p, fmt::format("{}.out_proj", prefix), width, internal, device));
        return SamAttention{std::move(q), std::move(k), std::move(v), std::move(o), num_heads, internal};
    }

    // [B, N, internal_dim] -> [B, num_heads, N, internal_dim / num_heads].
    static typename B::Tensor split(typename B::Tensor x, std::size_t num_heads, std::size_t internal_dim) {
        const Shape s = B::shape(x);
        x = B::reshape(std::move(x), Shape{s[0], s[1], num_heads, internal_dim / num_heads});
        return B::transpose(std::move(x), 1, 2);
    }

    // q [B, Nq, 256], k and v [B, Nk, kv_in_dim] -> [B, Nq, 256].
    typename B::Tensor forward(typename B::Tensor q, typename B::Tensor k, typename B::Tensor v) const {
        q = split(q_proj(std::move(q)), num_heads, internal_dim);
        k = split(k_proj(std::move(k)), num_heads, internal_dim);
        v = split(v_proj(std::move(v)), num_heads, internal_dim);
        auto o = B::transpose(ops::sdpa<B>(std::move(q), std::move(k), std::move(v)), 1, 2);
        const Shape s = B::shape(o);
        o = B::reshape(std::move(o), Shape{s[0], s[1], internal_dim});
        return out_proj(std::move(o));
    }
};

}  // namespace qrv::medsam2::layers
