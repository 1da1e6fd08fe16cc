// The SegVol image encoder on the GPU: the function of vit::Vit::forward on the compute layer,
// from the same weights (uploaded once, matrices transposed to input × output), with one read-back
// per window. Layer norms take their statistics in single precision in two passes and GELU uses
// the shader's erf, so results differ from the CPU encoder by rounding only.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "nn/device.hpp"
#include "nn/gpu.hpp"
#include "nn/params.hpp"
#include "nn/tensor.hpp"
#include "segvol/weights.hpp"

namespace qrv::segvol::gpu {

using nn::gpu::Tensor;
using nn::tensor::Mat;

struct GBlock {
    Tensor norm1_w, norm1_b;  // [1, 1, width]
    Tensor qkv_w;             // [width, 3·width]
    Tensor out_w, out_b;      // [width, width], [1, 1, width]
    Tensor norm2_w, norm2_b;
    Tensor lin1_w, lin1_b;  // [width, mlp], [1, 1, mlp]
    Tensor lin2_w, lin2_b;  // [mlp, width], [1, 1, width]
};

class GpuVit {
public:
    // Reads and uploads the encoder's weights; the first lookup, shape or bias error, or
    // "GPU upload failed: {}" when the device fails during the upload.
    static Result<GpuVit> create(const nn::device::GpuContext& context, const nn::params::Params& params,
                                 const weights::Sizes& sizes = {});
    // 2048 × width tokens of the window, or "GPU inference failed (backend panic)",
    // "GPU returned {} values, expected {}". The encoder stays usable after an error.
    Result<Mat> forward(std::span<const float> volume) const;
    // Hooks for tests: the values read back pass through this before the size check.
    void set_readback_filter_for_tests(std::function<void(std::vector<float>&)> f) { filter_ = std::move(f); }

private:
    Tensor block(const GBlock& b, const Tensor& x) const;

    weights::Sizes sizes_;
    Tensor patch_w_, patch_b_, pos_, norm_w_, norm_b_;
    std::vector<GBlock> blocks_;
    std::shared_ptr<nn::gpu::Device> device_;
    std::function<void(std::vector<float>&)> filter_;
};

// Layer norm over the last axis of [1, N, C] with weight and bias [1, 1, C], epsilon 1e-5.
Tensor layer_norm(const Tensor& x, const Tensor& w, const Tensor& b);
// A copy of the values as a tensor [1, 1, n].
Tensor upload_row(const std::shared_ptr<nn::gpu::Device>& device, std::span<const float> values);
// The row-major [rows, cols] weight transposed into a tensor [cols, rows].
Tensor upload_weight_t(const std::shared_ptr<nn::gpu::Device>& device, std::span<const float> w, std::size_t rows,
                       std::size_t cols);

}  // namespace qrv::segvol::gpu
