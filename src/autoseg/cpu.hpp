// The CPU kernels of the organ network's forward pass (`UNet::forward_cpu`): 3-D convolution by
// column-matrix lowering, instance normalisation with leaky ReLU, channel concatenation. Like
// every CPU kernel they return no error values: a wrong shape or length is a broken invariant.
// Results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <span>

#include "autoseg/config.hpp"
#include "nn/tensor.hpp"

namespace qrv::autoseg::cpu {

using nn::tensor::Act;

// Zero padding floor(k / 2) on each axis; output extent (size + 2·pad − k) / stride + 1.
// weight: [out_channels, input channels, kd, kh, kw] row-major; bias: out_channels values.
// One matrix product per output depth plane, parallel over the planes; each worker keeps one
// column buffer for all the planes it computes in the call.
Act conv3d(const Act& input, std::span<const float> weight, std::span<const float> bias, std::size_t out_channels,
           Triple kernel, Triple stride);

// In place, per channel: (v − mean) / sqrt(var + 1e-5) · scale + shift, then leaky ReLU (0.01).
void instance_norm_lrelu(Act& x, std::span<const float> scale, std::span<const float> shift);

// a's channels, then b's; both of the same extent.
Act concat(const Act& a, const Act& b);

}  // namespace qrv::autoseg::cpu
