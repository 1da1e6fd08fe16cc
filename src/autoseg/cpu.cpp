/*
 * Computes the forward pass of the segmentation network on the CPU. `forward_columns` goes down
 * the encoder keeping each stage's output, then up the decoder joining those outputs back in, and
 * ends with a convolution to class scores. Each block is a `conv3d`, which turns convolution into
 * one matrix product per output depth plane, followed by `instance_norm_lrelu` in place. Values
 * lie channel by channel, then by depth, row and column, and the pointer arithmetic throughout
 * relies on that order. Work is spread over depth planes or channels, whose outputs do not
 * overlap, so no locking is needed.
 */
#include "autoseg/cpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tbb/enumerable_thread_specific.h>

#include "autoseg/net.hpp"
#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "nn/invariant.hpp"

namespace qrv::autoseg::cpu {
namespace {

using nn::tensor::Floats;

// Output length along one axis with k / 2 zeros padded on both sides. Size 128 with kernel 3 gives
// 128 at stride 1 and (128 + 2 - 3) / 2 + 1 = 64 at stride 2. The check comes first because the
// subtraction is unsigned and would wrap, and a zero stride would divide by zero.
std::size_t out_extent(std::size_t size, std::size_t k, std::size_t stride) {
    const std::size_t pad = k / 2;
    if (stride == 0 || size + 2 * pad < k)
        nn::broken_invariant(fmt::format("conv3d: kernel {} stride {} on size {}", k, stride, size));
    return (size + 2 * pad - k) / stride + 1;
}

// The column matrix of output depth plane z: row ((ci·kd + i)·kh + j)·kw + k, column y·W′ + x.
void fill_columns(const Act& in, std::size_t z, const Triple& kernel, const Triple& stride, std::size_t oh,
                  std::size_t ow, float* col) {
    const auto [kd, kh, kw] = kernel;
    const auto [sd, sh, sw] = stride;
    const std::ptrdiff_t pd = static_cast<std::ptrdiff_t>(kd / 2);
    const std::ptrdiff_t ph = static_cast<std::ptrdiff_t>(kh / 2);
    const std::ptrdiff_t pw = static_cast<std::ptrdiff_t>(kw / 2);
    const std::ptrdiff_t D = static_cast<std::ptrdiff_t>(in.d), H = static_cast<std::ptrdiff_t>(in.h),
                         W = static_cast<std::ptrdiff_t>(in.w);
    const std::size_t P = oh * ow;
    // `row` advances by P for each kernel position, in the same channel, depth, row, column order
    // as the weights of one output. Every position is written, with zeros where the kernel hangs
    // over the edge, so the buffer may hold old values on entry.
    float* row = col;
    for (std::size_t ci = 0; ci < in.channels; ++ci) {
        for (std::size_t i = 0; i < kd; ++i) {
            // Signed arithmetic is needed because the padding makes the first input planes
            // negative. A plane outside the volume zeroes its whole group of kh · kw rows at once.
            const std::ptrdiff_t iz = static_cast<std::ptrdiff_t>(z * sd + i) - pd;
            if (iz < 0 || iz >= D) {
                std::fill(row, row + kh * kw * P, 0.0f);
                row += kh * kw * P;
                continue;
            }
            const float* plane = in.data.data() + (ci * in.d + static_cast<std::size_t>(iz)) * in.h * in.w;
            for (std::size_t j = 0; j < kh; ++j) {
                for (std::size_t k = 0; k < kw; ++k, row += P) {
                    const std::ptrdiff_t off = static_cast<std::ptrdiff_t>(k) - pw;
                    // Output columns x whose input column x·sw + off lies inside [0, W).
                    std::ptrdiff_t x0 = 0;
                    // Rounds up to the first column that reads inside the row. With W = 4, kernel
                    // 3 and stride 1, offset -1 gives columns 1 to 3 and offset +1 gives columns 0
                    // to 2; the remaining column is zero padding.
                    if (off < 0) x0 = (-off + static_cast<std::ptrdiff_t>(sw) - 1) / static_cast<std::ptrdiff_t>(sw);
                    std::ptrdiff_t x1 = W - off <= 0 ? 0 : (W - off - 1) / static_cast<std::ptrdiff_t>(sw) + 1;
                    x1 = std::min<std::ptrdiff_t>(x1, static_cast<std::ptrdiff_t>(ow));
                    // When no column reads inside the row this makes the range empty, so the copy
                    // length below cannot become negative.
                    x0 = std::min(x0, x1);
                    for (std::size_t y = 0; y < oh; ++y) {
                        float* dst = row + y * ow;
                        const std::ptrdiff_t iy = static_cast<std::ptrdiff_t>(y * sh + j) - ph;
                        if (iy < 0 || iy >= H) {
                            std::fill(dst, dst + ow, 0.0f);
                            continue;
                        }
                        const float* src = plane + iy * W;
                        std::fill(dst, dst + x0, 0.0f);
                        // At stride 1 the inputs are adjacent and can be copied as a block; larger
                        // strides have to gather them one by one.
                        if (sw == 1) {
                            std::memcpy(dst + x0, src + x0 + off, static_cast<std::size_t>(x1 - x0) * sizeof(float));
                        } else {
                            for (std::ptrdiff_t x = x0; x < x1; ++x)
                                dst[x] = src[x * static_cast<std::ptrdiff_t>(sw) + off];
                        }
                        std::fill(dst + x1, dst + ow, 0.0f);
                    }
                }
            }
        }
    }
}

}  // namespace

// For each output plane the weights, an out_channels × R matrix, are multiplied by an R × P matrix
// of gathered inputs. R is the number of weights per output and P the pixels of a plane. Going
// plane by plane bounds the memory: 32 channels with a 3×3×3 kernel and a 64×64 plane make 864 ×
// 4096 floats, about 14 MB per worker.
Act conv3d(const Act& input, std::span<const float> weight, std::span<const float> bias, std::size_t out_channels,
           Triple kernel, Triple stride) {
    const std::size_t od = out_extent(input.d, kernel[0], stride[0]);
    const std::size_t oh = out_extent(input.h, kernel[1], stride[1]);
    const std::size_t ow = out_extent(input.w, kernel[2], stride[2]);
    const std::size_t R = input.channels * kernel[0] * kernel[1] * kernel[2];
    const std::size_t P = oh * ow;
    // Checked before the loop because `fill_columns` and the product work on raw pointers and test
    // no bounds.
    nn::check_eq(input.data.size(), input.channels * input.voxels(), "conv3d input values");
    if (weight.size() < out_channels * R || bias.size() < out_channels)
        nn::broken_invariant(fmt::format("conv3d: {} weights and {} biases for {} outputs of {} rows", weight.size(),
                                         bias.size(), out_channels, R));
    Act out;
    out.channels = out_channels;
    out.d = od;
    out.h = oh;
    out.w = ow;
    out.data.resize(out_channels * od * P);

    // Planes are handed out one at a time; each worker keeps one column buffer for all the
    // planes it computes in this call.
    tbb::enumerable_thread_specific<Floats> columns;
    par::for_each_index(od, [&](std::size_t z) {
        Floats& col = columns.local();
        // R · P is the same for all planes of a call, so a worker sizes its buffer on its first
        // plane only.
        if (col.size() != R * P) col.resize(R * P);
        fill_columns(input, z, kernel, stride, oh, ow, col.data());
        float* dst = out.data.data() + z * P;
        // Output rows are od · P apart, the size of one whole channel, so a plane's result lands
        // directly in its place in every channel. The serial product is used because the loop
        // around it already spreads the planes.
        nn::gemm::sgemm_serial(out_channels, R, P, 1.0f, {weight.data(), R, 1}, {col.data(), P, 1}, 0.0f,
                               {dst, od * P, 1}, false);
        for (std::size_t o = 0; o < out_channels; ++o) {
            float* r = dst + o * od * P;
            const float b = bias[o];
            for (std::size_t q = 0; q < P; ++q) r[q] += b;
        }
    });
    return out;
}

// Normalises each channel by its own mean and variance, applies the learned scale and shift, then
// the leaky ReLU, overwriting `x`. Values 1 and 3 with scale 1 and shift 0 have mean 2 and
// variance 1, so they become about -0.01 and 1.
void instance_norm_lrelu(Act& x, std::span<const float> scale, std::span<const float> shift) {
    const std::size_t n = x.voxels();
    nn::check_eq(x.data.size(), x.channels * n, "instance norm values");
    if (scale.size() < x.channels || shift.size() < x.channels)
        nn::broken_invariant(fmt::format("instance norm: {} scales and {} shifts for {} channels", scale.size(),
                                         shift.size(), x.channels));
    if (n == 0) return;
    par::for_each_index(x.channels, [&](std::size_t c) {
        float* v = x.data.data() + c * n;
        // Summed in double, since float sums over millions of voxels would lose the small
        // contributions.
        double sum = 0.0, squares = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double d = v[i];
            sum += d;
            squares += d * d;
        }
        const double mean = sum / static_cast<double>(n);
        double var = squares / static_cast<double>(n) - mean * mean;
        // Rounding can leave a nearly constant channel with a tiny negative variance, which could
        // make the square root fail. The 1e-5 below keeps the divisor above zero when the variance
        // is exactly 0.
        if (var < 0.0) var = 0.0;
        const float a = static_cast<float>(static_cast<double>(scale[c]) / std::sqrt(var + 1e-5));
        // Folds the mean and the shift into one offset, so the loop needs a single multiply and
        // add per voxel.
        const float b = shift[c] - static_cast<float>(mean) * a;
        constexpr float slope = 0.01f;
        for (std::size_t i = 0; i < n; ++i) {
            const float t = v[i] * a + b;
            v[i] = t < 0.0f ? slope * t : t;
        }
    });
}

// Joins two activations along the channel axis. As channels are stored one after another,
// appending `b` to `a` is enough, but the extents must agree. The argument order fixes the channel
// order that the next convolution's weights are applied to.
Act concat(const Act& a, const Act& b) {
    if (a.d != b.d || a.h != b.h || a.w != b.w)
        nn::broken_invariant(fmt::format("concat of extents {}x{}x{} and {}x{}x{}", a.d, a.h, a.w, b.d, b.h, b.w));
    Act out;
    out.channels = a.channels + b.channels;
    out.d = a.d;
    out.h = a.h;
    out.w = a.w;
    out.data.resize(a.data.size() + b.data.size());
    std::copy(a.data.begin(), a.data.end(), out.data.begin());
    std::copy(b.data.begin(), b.data.end(), out.data.begin() + static_cast<std::ptrdiff_t>(a.data.size()));
    return out;
}

}  // namespace qrv::autoseg::cpu

namespace qrv::autoseg::cpu {

nn::tensor::Act forward_columns(const UNet& net, const nn::tensor::Act& input) {
    using nn::tensor::Act;
    if (input.channels != 1)
        nn::broken_invariant(fmt::format("UNet input has {} channels, expected 1", input.channels));
    // Each block writes to a new activation and normalises only that, so a stage output held as a
    // skip is not altered.
    auto run_block = [](const Act& y, const ConvBlock& b) {
        Act out = conv3d(y, b.weight, b.bias, b.out_channels, b.kernel, b.stride);
        instance_norm_lrelu(out, b.scale, b.shift);
        return out;
    };
    std::vector<Act> skips;
    skips.reserve(net.encoder().size());
    for (std::size_t s = 0; s < net.encoder().size(); ++s) {
        // A reference into `skips`: the stage's first block must be finished before the
        // `push_back` below, and the reserve keeps elements from moving.
        const Act& stage_in = s == 0 ? input : skips.back();
        Act y = run_block(stage_in, net.encoder()[s].front());
        for (std::size_t c = 1; c < net.encoder()[s].size(); ++c) y = run_block(y, net.encoder()[s][c]);
        skips.push_back(std::move(y));
    }
    // The deepest output starts the decoder and is no skip. Six encoder stages leave five skips,
    // one for each of five upsampling steps, taken from the deepest to the shallowest.
    Act x = std::move(skips.back());
    skips.pop_back();
    for (std::size_t d = 0; d < net.upsampling().size(); ++d) {
        const TranspConv& t = net.upsampling()[d];
        Act u = nn::tensor::conv_transpose3d_stride(x, t.weight, t.bias, t.out_channels, t.stride);
        // Inputs are dropped as soon as they have been used, so that large activations do not pile
        // up while the next one is allocated.
        x = {};
        Act skip = std::move(skips.back());
        skips.pop_back();
        x = concat(u, skip);
        u = {};
        skip = {};
        for (const ConvBlock& b : net.decoder()[d]) x = run_block(x, b);
    }
    // A 1×1×1 convolution without normalisation or activation: it mixes channels per voxel, keeps
    // the extents and returns raw class scores.
    return conv3d(x, net.seg_weight(), net.seg_bias(), net.classes(), {1, 1, 1}, {1, 1, 1});
}

}  // namespace qrv::autoseg::cpu
