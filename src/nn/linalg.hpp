// Dense kernels of the CPU transformer passes, on 32-bit floats and without state: the two
// products (through nn::gemm), layer normalisation, row softmax and the activations.
//
// Every call is synchronous and spreads its work over the data-parallel pool; each row, group or
// value is computed by the same sequential steps whichever worker runs it, and the products cut
// their work into fixed blocks, so results do not depend on the thread count. Shape errors are
// broken invariants that stop the process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "nn/tensor.hpp"

namespace qrv::nn::linalg {

using tensor::Mat;

// A fully connected layer on every row of x (R × in): result (R × out) with
// result(r, o) = Σ_i x(r, i)·weight[o·in + i] (+ bias[o]). The weight is the checkpoint's
// [out, in] list, used in place.
Mat linear(const Mat& x, std::span<const float> weight, std::size_t out,
           std::optional<std::span<const float>> bias = std::nullopt);

// a (M × K) · b (K × N).
Mat matmul(const Mat& a, const Mat& b);

// Layer normalisation in place over consecutive groups of `group` values (statistics in double
// precision, biased variance), then scale w and shift b per position of the group.
void layer_norm(std::span<float> data, std::size_t group, std::span<const float> w, std::span<const float> b,
                float eps);

// Softmax in place over consecutive rows of `cols` values. A row whose maximum is not finite
// (+∞ in it, or only −∞ and NaN) becomes uniform 1/cols.
void softmax_rows(std::span<float> data, std::size_t cols);
// The same on one row, on the calling thread.
void softmax_row(std::span<float> row);

// Activations in place, value by value.
void gelu(std::span<float> data);        // error-function form, in double precision
void quick_gelu(std::span<float> data);  // x·sigmoid(1.702·x)
void relu(std::span<float> data);        // negative values to 0; NaN and −0 unchanged

// One value of each activation (the same steps as the in-place forms).
float gelu_value(float x);
float quick_gelu_value(float x);

}  // namespace qrv::nn::linalg
