// Scaled dot-product attention over projected queries, keys and values, head by head.
#pragma once

#include <cstddef>

#include "nn/tensor.hpp"

namespace qrv::nn::attention {

using tensor::Mat;

// q (nq × width), k and v (nk × width): the columns split into `heads` heads of
// dh = width / heads; head h attends with softmax(q_h·k_hᵀ / √dh)·v_h, and the heads' outputs
// stand side by side in the result (nq × width). With `causal`, query i sees keys 0 … i only.
// Broken preconditions stop the process: q, k and v of one width, k and v of one token count,
// heads dividing the width, and at least one key.
Mat attention(const Mat& q, const Mat& k, const Mat& v, std::size_t heads, bool causal);

}  // namespace qrv::nn::attention
