/*
 * Assembles a `UNet` from a configuration and a map of named weights, and refuses any set whose
 * shapes do not fit together. `build` runs `check_forms_network` first, because its later indexing
 * and channel arithmetic rely on those checks, then fills encoder, decoder and segmentation head
 * in turn. Tensors are looked up through `take`, and `load_block` checks and copies those of one
 * convolution block. The first failure is returned at once, and the partly filled network is
 * dropped.
 */
#include "autoseg/net.hpp"

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace qrv::autoseg {
namespace {

std::string shape_text(const std::vector<std::size_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Refuses what the forward pass could not run.
Status check_forms_network(const ModelConfig& c) {
    const std::size_t n = c.stages();
    if (n < 2) return fail("the network needs at least two stages, the plans have {}", n);
    // The decoder has one level fewer than the encoder has stages, since the deepest stage has
    // nothing below it to be joined with.
    if (c.kernel_sizes.size() != n || c.strides.size() != n || c.n_conv_encoder.size() != n ||
        c.n_conv_decoder.size() + 1 != n)
        return fail("the plans' per-stage lists differ in length");
    for (std::size_t s = 0; s < n; ++s) {
        if (c.n_conv_encoder[s] == 0) return fail("encoder stage {} has no convolution", s);
        if (c.features[s] == 0) return fail("stage {} has no feature channels", s);
        for (std::size_t a = 0; a < 3; ++a) {
            if (c.strides[s][a] == 0) return fail("stage {} has a stride of 0", s);
            if (c.kernel_sizes[s][a] == 0) return fail("stage {} has a kernel size of 0", s);
        }
    }
    for (std::size_t d = 0; d + 1 < n; ++d)
        if (c.n_conv_decoder[d] == 0) return fail("decoder level {} has no convolution", d);
    // Every down-sampling must divide evenly, or an up-sampled tensor would not match its skip in
    // size. With strides 1, 2, 2, 2 the product is 8: a patch of 64 passes, while 20 leaves 4 and
    // is refused.
    for (std::size_t a = 0; a < 3; ++a) {
        std::size_t product = 1;
        for (std::size_t s = 0; s < n; ++s) {
            product *= c.strides[s][a];
            // Stopping early loses no refusal: a product above the patch size leaves the patch
            // size itself as remainder, as in 4 % 8 = 4.
            if (product > c.patch_size[a] || product == 0) break;
        }
        if (c.patch_size[a] == 0 || product == 0 || c.patch_size[a] % product != 0)
            return fail("patch size {} on axis {} is not divisible by the product of the strides", c.patch_size[a], a);
    }
    return {};
}

}  // namespace

// The pointer refers into `weights`, so it must not outlive the map or the entry.
Result<const nn::cache::WTensor*> take(const nn::cache::WeightMap& weights, std::string_view name) {
    auto it = weights.find(name);
    if (it == weights.end()) return fail(ErrorKind::NotFound, "checkpoint tensor missing: {}", name);
    return &it->second;
}

Result<ConvBlock> load_block(const nn::cache::WeightMap& weights, std::string_view prefix, std::size_t in,
                             std::size_t out, Triple kernel, Triple stride) {
    QRV_TRY(const auto* w, take(weights, fmt::format("{}.conv.weight", prefix)));
    QRV_TRY(const auto* b, take(weights, fmt::format("{}.conv.bias", prefix)));
    QRV_TRY(const auto* g, take(weights, fmt::format("{}.norm.weight", prefix)));
    QRV_TRY(const auto* h, take(weights, fmt::format("{}.norm.bias", prefix)));
    const std::vector<std::size_t> expected{out, in, kernel[0], kernel[1], kernel[2]};
    // Comparing whole vectors also refuses a tensor of the wrong rank. For the other three tensors
    // just the number of values is compared.
    if (w->shape != expected)
        return fail("{}.conv.weight has shape {}, expected {}", prefix, shape_text(w->shape), shape_text(expected));
    if (b->data.size() != out || g->data.size() != out || h->data.size() != out)
        return fail("{}: bias/norm length mismatch", prefix);
    ConvBlock block;
    block.weight = w->data;
    block.bias = b->data;
    block.scale = g->data;
    block.shift = h->data;
    block.in_channels = in;
    block.out_channels = out;
    block.kernel = kernel;
    block.stride = stride;
    return block;
}

Result<UNet> UNet::build(ModelConfig config, const nn::cache::WeightMap& weights) {
    QRV_CHECK(check_forms_network(config));
    const std::size_t n = config.stages();
    const auto& F = config.features;
    const auto& K = config.kernel_sizes;
    const auto& S = config.strides;
    const Triple unit{1, 1, 1};
    UNet net;

    net.encoder_.resize(n);
    for (std::size_t s = 0; s < n; ++s) {
        for (std::size_t c = 0; c < config.n_conv_encoder[s]; ++c) {
            const std::string prefix = fmt::format("encoder.stages.{}.0.convs.{}", s, c);
            // With features 32, 64, 128, the first convolution of stage 1 takes 32 channels and
            // its later ones 64; stage 0 starts from the single image channel.
            const std::size_t in = c > 0 ? F[s] : (s == 0 ? 1 : F[s - 1]);
            // Only a stage's first convolution carries the stride, so the stage shrinks the volume
            // once however many convolutions it has.
            QRV_TRY(auto block, load_block(weights, prefix, in, F[s], K[s], c == 0 ? S[s] : unit));
            net.encoder_[s].push_back(std::move(block));
        }
    }

    net.decoder_.resize(n - 1);
    for (std::size_t d = 0; d + 1 < n; ++d) {
        // Maps a decoder level to the encoder stage whose skip it joins, deepest first: with n =
        // 4, d = 0, 1, 2 gives L = 2, 1, 0. The loop bound keeps the subtraction from wrapping
        // below zero.
        const std::size_t L = n - 2 - d;
        QRV_TRY(const auto* w, take(weights, fmt::format("decoder.transpconvs.{}.weight", d)));
        QRV_TRY(const auto* b, take(weights, fmt::format("decoder.transpconvs.{}.bias", d)));
        // Input channels come first here, the reverse of a convolution block's weight. The kernel
        // is the stride of stage L + 1, so the step undoes that stage's down-sampling.
        const std::vector<std::size_t> expected{F[L + 1], F[L], S[L + 1][0], S[L + 1][1], S[L + 1][2]};
        if (w->shape != expected)
            return fail("decoder.transpconvs.{}.weight has shape {}, expected {}", d, shape_text(w->shape),
                        shape_text(expected));
        if (b->data.size() != F[L])
            return fail("decoder.transpconvs.{}.bias has {} values, expected {}", d, b->data.size(), F[L]);
        net.up_.push_back({w->data, b->data, F[L + 1], F[L], S[L + 1]});
        for (std::size_t c = 0; c < config.n_conv_decoder[d]; ++c) {
            const std::string prefix = fmt::format("decoder.stages.{}.convs.{}", d, c);
            // The first convolution sees the up-sampled channels and the skip joined together,
            // F[L] of each.
            const std::size_t in = c == 0 ? 2 * F[L] : F[L];
            QRV_TRY(auto block, load_block(weights, prefix, in, F[L], K[L], unit));
            net.decoder_[d].push_back(std::move(block));
        }
    }

    // Index n - 2 is the last decoder level, where L is 0, which is why the head must accept F[0]
    // channels.
    QRV_TRY(const auto* sw, take(weights, fmt::format("decoder.seg_layers.{}.weight", n - 2)));
    QRV_TRY(const auto* sb, take(weights, fmt::format("decoder.seg_layers.{}.bias", n - 2)));
    const auto& shape = sw->shape;
    // The rank is tested first so that the indexing after it stays in bounds. The class count is
    // taken from the tensor itself.
    if (shape.size() != 5 || shape[1] != F[0] || shape[2] != 1 || shape[3] != 1 || shape[4] != 1)
        return fail("seg head has shape {}, expected [classes, {}, 1, 1, 1]", shape_text(shape), F[0]);
    if (shape[0] == 0) return fail("seg head has no classes");
    if (sb->data.size() != shape[0])
        return fail("decoder.seg_layers.{}.bias has {} values, expected {}", n - 2, sb->data.size(), shape[0]);
    net.seg_weight_ = sw->data;
    net.seg_bias_ = sb->data;
    net.seg_in_ = shape[1];
    net.classes_ = shape[0];
    // Moved only now because `F`, `K` and `S` are references into `config` and are read until the
    // head has been checked.
    net.config_ = std::move(config);
    net.plans_ = cpu::make_plan_cache();
    return net;
}

}  // namespace qrv::autoseg
