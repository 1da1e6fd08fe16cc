// Compute-layer operations of the transformer networks: products of strided views (column slices,
// transposed operands, batches of heads), row softmax and GELU. Failures throw gpu::Failure like
// every operation of the layer.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "nn/gpu.hpp"

namespace qrv::nn::gpu {

// A strided view of a tensor's values as batches of matrices: value (batch, row, column) is at
// offset + batch·batch_stride + row·row_stride + column·col_stride.
struct MatView {
    std::size_t offset = 0;
    std::size_t batch_stride = 0;
    std::size_t row_stride = 0;
    std::size_t col_stride = 1;
};

// A new tensor of that shape with unset values (for operations that write all of them).
Tensor empty(const std::shared_ptr<Device>& device, std::vector<std::size_t> shape);
// c(view) = alpha · a(view) · b(view) for `batches` products of (m × k) by (k × n); the views of a
// and c must have column stride 1. Views reaching outside their tensors stop with a Failure.
void strided_matmul(const Tensor& a, MatView av, const Tensor& b, MatView bv, Tensor& c, MatView cv,
                    std::size_t batches, std::size_t m, std::size_t n, std::size_t k, float alpha);
// x [.., M, K] · w [K, N] → [.., M, N] (the leading axes taken as one batch).
Tensor matmul(const Tensor& x, const Tensor& w);
// Softmax over the last axis (the row maximum subtracted first).
Tensor softmax_last(const Tensor& x);
// x · (1 + erf(x / √2)) / 2 element-wise.
Tensor gelu(const Tensor& x);

}  // namespace qrv::nn::gpu
