// The tensor operations the segmentation network is written on: building a tensor from host
// floats and reading one back, the linear layer with a pre-transposed weight, the layer norms
// over the last axis and over the channels, the 2-D convolution, the 2× transposed convolution,
// scaled dot-product attention and the window partitioning of the trunk.
//
// Every operation is a template over the tensor backend `B` (`nn::tl::Cpu`, or a device backend
// with the same interface) and is written once with the same arithmetic for all of them.
// Activations are taken by value and consumed; weights are borrowed (the operation takes its own
// handle to the same data). No operation returns an error value: a broken shape precondition
// stops the computation inside the tensor library.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "nn/tensor_layer.hpp"

namespace qrv::medsam2::ops {

using nn::tl::Shape;

// A tensor of the given shape holding a copy of the values (row-major).
template <class B>
typename B::Tensor from_slice(std::span<const float> values, Shape shape, const typename B::Device& device = {}) {
    return B::from_slice(values, shape, device);
}

// The tensor's values, row-major.
template <class B>
std::vector<float> to_vec(typename B::Tensor t) {
    return B::to_vec(std::move(t));
}

// x [..., in] · weight [in, out] (+ bias [out]) over the last axis.
template <class B>
typename B::Tensor linear_t(typename B::Tensor x, const typename B::Tensor& weight, const typename B::Tensor* bias) {
    const std::size_t r = B::shape(x).rank();
    const Shape ws = B::shape(weight);
    Shape raised = ws;
    if (r == 3) raised = Shape{1, ws[0], ws[1]};
    if (r == 4) raised = Shape{1, 1, ws[0], ws[1]};
    auto y = B::matmul(std::move(x), B::reshape(weight, raised));
    if (!bias) return y;
    const std::size_t out = B::shape(*bias)[0];
    Shape bs = r == 4 ? Shape{1, 1, 1, out} : r == 3 ? Shape{1, 1, out} : r == 2 ? Shape{1, out} : Shape{out};
    return B::add(std::move(y), B::reshape(*bias, bs));
}

namespace detail {

// The six steps of a layer norm over `axis`, weight and bias raised to `ps`; `composed` forces
// the step-by-step form even where the backend has a one-pass norm.
template <class B, bool composed = false>
typename B::Tensor norm_over(typename B::Tensor x, std::size_t axis, const typename B::Tensor& weight,
                             const typename B::Tensor& bias, double eps, Shape ps) {
    // A backend may compute the same steps in one pass.
    if constexpr (!composed && requires { B::norm(x, axis, weight, bias, eps); }) {
        return B::norm(std::move(x), axis, weight, bias, eps);
    }
    auto mu = B::mean(x, axis);
    auto xc = B::sub(std::move(x), std::move(mu));
    auto var = B::mean(B::powi(xc, 2), axis);
    auto s = B::sqrt(B::add_scalar(std::move(var), eps));
    auto y = B::div(std::move(xc), std::move(s));
    return B::add(B::mul(std::move(y), B::reshape(weight, ps)), B::reshape(bias, ps));
}

}  // namespace detail

// Normalises over the last axis (biased variance, eps inside the square root); rank 3 or 4.
template <class B>
typename B::Tensor layer_norm(typename B::Tensor x, const typename B::Tensor& weight, const typename B::Tensor& bias,
                              double eps) {
    Shape ps = B::shape(x);
    const std::size_t r = ps.rank();
    for (std::size_t i = 0; i + 1 < r; ++i) ps[i] = 1;
    return detail::norm_over<B>(std::move(x), r - 1, weight, bias, eps, ps);
}

// Normalises each pixel of [N, C, H, W] across its channels.
template <class B>
typename B::Tensor layer_norm_2d(typename B::Tensor x, const typename B::Tensor& weight, const typename B::Tensor& bias,
                                 double eps) {
    const Shape ps{1, B::shape(x)[1], 1, 1};
    return detail::norm_over<B>(std::move(x), 1, weight, bias, eps, ps);
}

// Cross-correlation with stride, zero padding, dilation 1 and groups.
template <class B>
typename B::Tensor conv2d(typename B::Tensor x, const typename B::Tensor& weight, const typename B::Tensor* bias,
                          std::size_t stride, std::size_t padding, std::size_t groups) {
    return B::conv2d(std::move(x), weight, bias ? *bias : typename B::Tensor{}, stride, padding, groups);
}

// Transposed convolution with stride 2: [N, C_out, 2(H − 1) + kH, 2(W − 1) + kW].
template <class B>
typename B::Tensor conv_transpose2d_2x(typename B::Tensor x, const typename B::Tensor& weight,
                                       const typename B::Tensor& bias) {
    return B::conv_transpose2d_2x(std::move(x), weight, bias);
}

// softmax(q · kᵀ / √d) · v over [B, heads, tokens, width]; no mask.
template <class B>
typename B::Tensor sdpa(typename B::Tensor q, typename B::Tensor k, typename B::Tensor v) {
    const std::size_t d = B::shape(q)[3];
    auto s = B::matmul(std::move(q), std::move(k), true);
    s = B::mul_scalar(std::move(s), 1.0 / std::sqrt(static_cast<double>(d)));
    auto a = B::softmax(std::move(s), 3);
    return B::matmul(std::move(a), std::move(v));
}

// Windows of a channels-last map and the padded size they cover.
template <class B>
struct Windows {
    typename B::Tensor windows;  // [B · nh · nw, ws, ws, C]
    std::size_t hp = 0, wp = 0;
};

// Cuts [B, H, W, C] into ws × ws windows after zero padding below and on the right; windows are
// ordered by batch item, window row, window column.
template <class B>
Windows<B> window_partition(typename B::Tensor x, std::size_t ws, const typename B::Device& device = {}) {
    const Shape s = B::shape(x);
    const std::size_t b = s[0], h = s[1], w = s[2], c = s[3];
    const std::size_t pad_h = (ws - h % ws) % ws, pad_w = (ws - w % ws) % ws;
    if (pad_h > 0) {
        const typename B::Tensor parts[] = {std::move(x), B::zeros(Shape{b, pad_h, w, c}, device)};
        x = B::cat(parts, 1);
    }
    if (pad_w > 0) {
        const typename B::Tensor parts[] = {std::move(x), B::zeros(Shape{b, h + pad_h, pad_w, c}, device)};
        x = B::cat(parts, 2);
    }
    const std::size_t hp = h + pad_h, wp = w + pad_w, nh = hp / ws, nw = wp / ws;
    x = B::reshape(std::move(x), Shape{b, nh, ws, nw, ws, c});
    x = B::permute(std::move(x), {0, 1, 3, 2, 4, 5});
    return {B::reshape(std::move(x), Shape{b * nh * nw, ws, ws, c}), hp, wp};
}

// Reassembles windows [N, ws, ws, C] over the padded size (hp, wp) and crops to (h, w).
template <class B>
typename B::Tensor window_unpartition(typename B::Tensor windows, std::size_t ws, std::size_t hp, std::size_t wp,
                                      std::size_t h, std::size_t w) {
    const Shape s = B::shape(windows);
    const std::size_t nh = hp / ws, nw = wp / ws, c = s[3];
    const std::size_t b = s[0] / (nh * nw);
    auto x = B::reshape(std::move(windows), Shape{b, nh, nw, ws, ws, c});
    x = B::permute(std::move(x), {0, 1, 3, 2, 4, 5});
    x = B::reshape(std::move(x), Shape{b, hp, wp, c});
    if (hp > h) x = B::slice(std::move(x), 1, 0, h);
    if (wp > w) x = B::slice(std::move(x), 2, 0, w);
    return x;
}

}  // namespace qrv::medsam2::ops
