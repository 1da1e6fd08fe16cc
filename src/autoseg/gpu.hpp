// The organ network on the GPU: an assembled `UNet` whose weights are uploaded once to the
// device of a `GpuContext`, and the forward pass of one tile as a sequence of the Vulkan compute
// layer's operations. It computes the same function as the CPU pass (`UNet::forward_cpu`); the
// results differ by rounding only (here everything is single precision, the normalisation's
// variance in two passes).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "autoseg/net.hpp"
#include "base/error.hpp"
#include "nn/device.hpp"
#include "nn/gpu.hpp"

namespace qrv::autoseg::gpu {

using Tensor = nn::gpu::Tensor;

// One convolution block on the device.
struct GBlock {
    Tensor weight;  // [out, in, kd, kh, kw]
    Tensor bias;    // [out]
    Tensor scale;   // [1, out, 1, 1, 1]
    Tensor shift;   // [1, out, 1, 1, 1]
    Triple kernel{};
    Triple stride{};
};

// One up-sampling step on the device; its kernel equals its stride.
struct GTransp {
    Tensor weight;  // [in, out, sd, sh, sw]
    Tensor bias;    // [out]
    Triple stride{};
};

class GpuNet {
public:
    // Uploads copies of every weight of the network (the UNet is left unchanged). A failure of
    // the device while uploading gives "GPU upload failed: {}".
    static Result<GpuNet> create(const nn::device::GpuContext& context, const UNet& net);

    // The logits of one tile of D × H × W values (one channel, order D, H, W): classes × D × H × W
    // values, class first, as the CPU pass returns them. The whole pass runs inside the GPU
    // guard: a failure of the device gives "GPU inference failed (backend panic)".
    Result<std::vector<float>> forward(std::span<const float> tile, Triple extent) const;

    std::size_t classes() const { return classes_; }

private:
    GpuNet() = default;
    std::vector<float> run(std::span<const float> tile, Triple extent) const;

    std::shared_ptr<nn::gpu::Device> device_;  // the context's device
    std::vector<std::vector<GBlock>> encoder_;
    std::vector<std::vector<GBlock>> decoder_;  // deepest level first
    std::vector<GTransp> up_;                   // deepest level first
    Tensor seg_weight_;                         // [classes, F[0], 1, 1, 1]
    Tensor seg_bias_;
    std::size_t classes_ = 0;

    friend struct GpuNetAccess;
};

// One convolution block: convolution (padding floor(k / 2)), instance normalisation with
// ε 1e-5 (mean over the three spatial axes, biased variance in two passes), scale and shift,
// leaky ReLU with slope 0.01. Throws nn::gpu::Failure; call it inside the guard.
Tensor run_block(const GBlock& block, const Tensor& x);

// The read-back logits when they hold classes × D × H × W values, else "GPU returned unexpected
// logits size {}".
Result<std::vector<float>> check_logits(std::vector<float> logits, std::size_t classes, Triple extent);

namespace testing {
// When on, forward passes concatenate the skip channels before the up-sampled ones (a wrong
// order the tests must be able to tell apart).
void set_swap_concat(bool on);
}  // namespace testing

}  // namespace qrv::autoseg::gpu
