// The organ network's forward pass on the CPU (`UNet::forward_cpu`).
//
// The pass runs the convolutions and transposed convolutions as oneDNN primitives on
// channel-blocked activations (16 or 8 channels interleaved per voxel, whichever the
// instruction set's kernels use): the tile is reordered into that layout once, every layer
// reads and writes it, normalisation and concatenation work on it in place, and only the
// logits are reordered back to channel-first. Where a decoder level's concatenation is the
// up-sampled activation's layout followed by the skip's (channel counts in whole blocks), the
// up-sampling step and the encoder stage write into its two halves and nothing is copied. The
// primitives and their reordered weights are built once per tile extent and thread count and
// kept with the network, and so are the activations' memory blocks, reused from tile to tile
// (a fresh block costs a page fault per 4 KiB at its first write). The thread count is
// the pool's (`par::concurrency()` where the pass is called), handed to oneDNN's OpenMP
// threads for each call; a layer too small to pay for a barrier over all of them takes fewer.
// A channel count that no optimised kernel takes in the blocked layout gets the next layout
// that has one (8 lanes, then the library's choice), with a reorder between the two.
//
// The column-matrix kernels below (3-D convolution by lowering to a matrix product, instance
// normalisation with leaky ReLU, channel concatenation) are the other path: a network whose
// layers oneDNN cannot run (no implementation for a shape) runs on them whole.
//
// Like every CPU kernel they return no error values: a wrong shape or length is a broken
// invariant. Results do not depend on the thread count.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "autoseg/config.hpp"
#include "nn/tensor.hpp"

namespace qrv::autoseg {
class UNet;
}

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

// Instance normalisation with leaky ReLU as above on channel-blocked values: `data` holds
// ceil(channels / block) groups of voxels × block values, channel c of voxel v at
// ((c / block)·voxels + v)·block + c % block. The padding lanes past `channels` are written 0.
// Statistics are summed over fixed voxel chunks in a fixed order, so the result does not
// depend on the thread count.
void instance_norm_lrelu_blocked(float* data, std::size_t channels, std::size_t block, std::size_t voxels,
                                 std::span<const float> scale, std::span<const float> shift);

// The whole pass on the column-matrix kernels.
Act forward_columns(const UNet& net, const Act& input);

// The whole pass on oneDNN's primitives, or nothing when oneDNN has no implementation for one
// of the network's layers at this extent (the caller then runs `forward_columns`).
std::optional<Act> forward_primitives(const UNet& net, const Act& input);

// The primitives built for one tile extent and thread count (opaque); the network's cache of them
// is made by `make_plan_cache` (declared beside the network).
struct Plan;

// The implementation oneDNN chose for each layer of the plan for this extent at the calling
// thread's pool size, one line per layer ("enc 0.0 conv brgconv:avx512_core (16 threads)"), for
// benchmarks; an up-sampling step that writes its level's concatenation directly says so.
std::vector<std::string> primitive_kinds(const UNet& net, Triple extent);

// The multiply-adds of the convolutions and up-sampling steps of one pass at this extent (what a
// benchmark's floor is computed from); 0 when oneDNN has no pass for it.
double multiply_adds(const UNet& net, Triple extent);

}  // namespace qrv::autoseg::cpu
