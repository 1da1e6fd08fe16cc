// The organ models' network, an nnU-Net PlainConvUNet, assembled from a model's plans and its
// weight map: every tensor the network reads is looked up and shape-checked here, so a wrong or
// incomplete weight map fails at assembly, naming the tensor, never during a run. The network
// owns copies of its weights. The CPU forward pass is `autoseg::cpu`; other devices build their
// networks from the same assembled `UNet`.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "autoseg/config.hpp"
#include "base/error.hpp"
#include "nn/cache.hpp"
#include "nn/tensor.hpp"

namespace qrv::autoseg {

namespace cpu {
// The network's cache of oneDNN primitives, one plan per tile extent and thread count (opaque;
// made in the CPU pass's source): shared by the copies of a network, safe to use from several
// threads.
class PlanCache;
std::shared_ptr<PlanCache> make_plan_cache();
}  // namespace cpu

// One convolution followed by instance normalisation and leaky ReLU.
struct ConvBlock {
    std::vector<float> weight;  // [out, in, kd, kh, kw] row-major
    std::vector<float> bias;    // out values
    std::vector<float> scale;   // normalisation scale, out values
    std::vector<float> shift;   // normalisation shift, out values
    std::size_t in_channels = 0;
    std::size_t out_channels = 0;
    Triple kernel{};
    Triple stride{};
};

// One up-sampling step; its kernel equals its stride.
struct TranspConv {
    std::vector<float> weight;  // [in, out, sd, sh, sw] row-major
    std::vector<float> bias;    // out values
    std::size_t in_channels = 0;
    std::size_t out_channels = 0;
    Triple stride{};
};

class UNet {
public:
    // Assembles the network. Refuses, before any forward pass, a configuration that cannot form
    // a network (fewer than two stages, a stage or decoder level without convolutions, a zero
    // kernel or stride component, a tile size the strides do not divide) and every missing or
    // misshapen tensor, by name.
    static Result<UNet> build(ModelConfig config, const nn::cache::WeightMap& weights);

    // The logits of a one-channel tile (raw scores, one channel per class). Defined by the CPU
    // module (autoseg/cpu.cpp); the first pass at a tile extent and thread count builds its
    // primitives, later ones reuse them.
    nn::tensor::Act forward_cpu(const nn::tensor::Act& input) const;

    const ModelConfig& config() const { return config_; }
    const std::vector<std::vector<ConvBlock>>& encoder() const { return encoder_; }
    // Deepest level first.
    const std::vector<TranspConv>& upsampling() const { return up_; }
    const std::vector<std::vector<ConvBlock>>& decoder() const { return decoder_; }
    const std::vector<float>& seg_weight() const { return seg_weight_; }  // [classes, F[0], 1, 1, 1]
    const std::vector<float>& seg_bias() const { return seg_bias_; }
    std::size_t seg_in_channels() const { return seg_in_; }
    std::size_t classes() const { return classes_; }
    // The CPU pass's primitives per tile extent and thread count.
    cpu::PlanCache& plan_cache() const { return *plans_; }

private:
    ModelConfig config_;
    std::vector<std::vector<ConvBlock>> encoder_;
    std::vector<TranspConv> up_;
    std::vector<std::vector<ConvBlock>> decoder_;
    std::vector<float> seg_weight_;
    std::vector<float> seg_bias_;
    std::size_t seg_in_ = 0;
    std::size_t classes_ = 0;
    std::shared_ptr<cpu::PlanCache> plans_;
};

// The named tensor, or "checkpoint tensor missing: {name}".
Result<const nn::cache::WTensor*> take(const nn::cache::WeightMap& weights, std::string_view name);

// The four tensors of the block with name prefix `prefix`, all looked up before any check.
Result<ConvBlock> load_block(const nn::cache::WeightMap& weights, std::string_view prefix, std::size_t in,
                             std::size_t out, Triple kernel, Triple stride);

}  // namespace qrv::autoseg
