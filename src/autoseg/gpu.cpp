/*
 * Copies a `UNet`'s weights into device tensors and runs tiles through them. `create` fills the
 * block lists by way of `upload_block`; `forward` calls `run`, which chains `run_block` down the
 * encoder and up the decoder, with the stage outputs kept on a stack in between, and hands the
 * values read back to `check_logits`. Device errors travel as `g::Failure`: `create` catches it
 * itself, `forward` leaves it to `guarded`.
 */
#include "autoseg/gpu.hpp"

#include <atomic>

#include <fmt/format.h>

namespace qrv::autoseg::gpu {
namespace {

namespace g = nn::gpu;

std::atomic<bool> g_swap_concat{false};

Tensor up(const nn::device::GpuContext& c, const std::vector<float>& v, std::vector<std::size_t> shape) {
    return g::upload(c.device(), v, std::move(shape));
}

// Scale and shift are shaped to rank 5 so that `run_block` can apply one value per channel across
// a [1, C, D, H, W] tensor.
GBlock upload_block(const nn::device::GpuContext& c, const ConvBlock& b) {
    const std::size_t o = b.out_channels;
    return GBlock{up(c, b.weight, {o, b.in_channels, b.kernel[0], b.kernel[1], b.kernel[2]}),
                  up(c, b.bias, {o}),
                  up(c, b.scale, {1, o, 1, 1, 1}),
                  up(c, b.shift, {1, o, 1, 1, 1}),
                  b.kernel,
                  b.stride};
}

// Mean over the three spatial axes of [1, C, D, H, W], kept: [1, C, 1, 1, 1].
Tensor spatial_mean(const Tensor& x) { return g::mean_keep(g::mean_keep(g::mean_keep(x, 2), 3), 4); }

}  // namespace

// Builds a GpuNet from its parts (the class has no public constructor).
struct GpuNetAccess {
    static GpuNet make() { return GpuNet(); }
};

Result<GpuNet> GpuNet::create(const nn::device::GpuContext& context, const UNet& net) {
    GpuNet r = GpuNetAccess::make();
    r.device_ = context.device();
    r.classes_ = net.classes();
    try {
        for (const auto& stage : net.encoder()) {
            auto& blocks = r.encoder_.emplace_back();
            for (const auto& b : stage) blocks.push_back(upload_block(context, b));
        }
        // `run` walks `up_` and `decoder_` with one index, so both must keep the network's order
        // and have equal length.
        for (const auto& level : net.decoder()) {
            auto& blocks = r.decoder_.emplace_back();
            for (const auto& b : level) blocks.push_back(upload_block(context, b));
        }
        for (const auto& t : net.upsampling())
            r.up_.push_back(
                GTransp{up(context, t.weight, {t.in_channels, t.out_channels, t.stride[0], t.stride[1], t.stride[2]}),
                        up(context, t.bias, {t.out_channels}), t.stride});
        r.seg_weight_ = up(context, net.seg_weight(), {net.classes(), net.seg_in_channels(), 1, 1, 1});
        r.seg_bias_ = up(context, net.seg_bias(), {net.seg_bias().size()});
    } catch (const g::Failure& f) {
        return fail("GPU upload failed: {}", f.what());
    }
    return r;
}

Tensor run_block(const GBlock& block, const Tensor& x) {
    const Tensor y = g::conv3d(x, block.weight, block.bias, block.stride,
                               {block.kernel[0] / 2, block.kernel[1] / 2, block.kernel[2] / 2});
    const Tensor c = g::sub(y, spatial_mean(y));
    const Tensor v = spatial_mean(g::pow_scalar(c, 2.0f));
    // The added 1e-5 keeps the divisor above zero: a channel with one constant value has c = 0 and
    // v = 0 and comes out as 0, not NaN.
    const Tensor z = g::div(c, g::sqrt(g::add_scalar(v, 1e-5f)));
    return g::leaky_relu(g::add(g::mul(z, block.scale), block.shift), 0.01f);
}

Result<std::vector<float>> check_logits(std::vector<float> logits, std::size_t classes, Triple extent) {
    if (logits.size() != extent[0] * classes * extent[1] * extent[2])
        return fail("GPU returned unexpected logits size {}", logits.size());
    return logits;
}

std::vector<float> GpuNet::run(std::span<const float> tile, Triple extent) const {
    if (tile.size() != extent[0] * extent[1] * extent[2])
        throw g::Failure(
            fmt::format("a tile of {} values for the extent {}x{}x{}", tile.size(), extent[0], extent[1], extent[2]));
    Tensor x = g::upload(device_, tile, {1, 1, extent[0], extent[1], extent[2]});
    std::vector<Tensor> skips;
    for (const auto& stage : encoder_) {
        for (const auto& b : stage) x = run_block(b, x);
        skips.push_back(x);
    }
    // The deepest output feeds the decoder and is no skip. Popping it leaves one skip per
    // up-sampling step, the shallowest at the bottom of the stack.
    x = skips.back();
    skips.pop_back();
    // Loaded once per pass, so a change midway cannot mix both orders between levels.
    const bool swap = g_swap_concat.load();
    for (std::size_t d = 0; d < up_.size(); ++d) {
        const Tensor u = g::conv_transpose3d(x, up_[d].weight, up_[d].bias);
        const Tensor skip = skips.back();
        skips.pop_back();
        // Both operands have equal channel counts, so either order passes the shape checks; only
        // the values would differ.
        x = swap ? g::concat(skip, u, 1) : g::concat(u, skip, 1);
        for (const auto& b : decoder_[d]) x = run_block(b, x);
    }
    const Tensor logits = g::conv3d(x, seg_weight_, seg_bias_, {1, 1, 1}, {0, 0, 0});
    return g::read(logits);
}

Result<std::vector<float>> GpuNet::forward(std::span<const float> tile, Triple extent) const {
    return nn::device::guarded(
        [&]() -> Result<std::vector<float>> { return check_logits(run(tile, extent), classes_, extent); });
}

namespace testing {
void set_swap_concat(bool on) { g_swap_concat.store(on); }
}  // namespace testing

}  // namespace qrv::autoseg::gpu
