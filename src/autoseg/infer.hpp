// Sliding-window prediction: labels a whole model-grid volume with one network by covering it
// with overlapping tiles of the patch size, adding each tile's logits under a Gaussian weight
// that favours the tile's centre, and taking the class of the largest sum per voxel.
//
// Only P0 slices of per-class sums are held at a time (a ring of C × P0 × d1 × d2 floats): a
// slice's labels are final once the tiles have moved past it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace qrv::autoseg::infer {

using Dims3 = std::array<std::size_t, 3>;

// The caller's side of a prediction: the network and the progress/cancel channel. Both are
// called on the thread that runs `predict`, one tile at a time, in tile order.
class InferHooks {
public:
    virtual ~InferHooks() = default;
    // The logits of one tile of P0 × P1 × P2 floats (voxel (z, y, x) at (z × P1 + y) × P2 + x),
    // class-major: class c at voxel (z, y, x) is at ((c × P0 + z) × P1 + y) × P2 + x.
    virtual Result<std::vector<float>> forward(std::span<const float> tile) = 0;
    // Called after each tile with the tiles done so far and the total; false stops the work.
    virtual bool tile_done(std::size_t done, std::size_t total) = 0;
};

// How a tile's intensities are brought to network units: clipped to [clip_low, clip_high], then
// (v − mean) / std.
struct Normalization {
    float clip_low = 0.0f;
    float clip_high = 0.0f;
    float mean = 0.0f;
    float std = 1.0f;
};

// The tile offsets along one axis of `d` voxels for patches of `p`, in the volume padded to
// max(d, p): n + 1 positions from 0 to max(d, p) − p, at most step × p apart before rounding
// (halves away from zero); never more than two per voxel of max(d, p) − p. `step` must be
// positive.
std::vector<std::size_t> tile_positions(std::size_t d, std::size_t p, double step);

// The Gaussian tile weights of one axis: sigma p / 8, peak 1 at ⌊p / 2⌋, not normalised.
std::vector<float> gaussian_weights(std::size_t p);

// Labels `input` (d0 × d1 × d2 values in model-grid order, the volume's stored units) with a
// network of `classes` output channels whose tiles are `patch` voxels. The result holds one byte
// per voxel, the index of the winning class. Fails with "too many classes for u8 labels" (more
// than 255 classes), the working-memory refusal of the model grid, the failure of `forward`
// unchanged, "model returned {} logits, expected {}", or "cancelled". An input shorter than the
// grid, a patch size of 0, a non-positive step or clip values that are NaN or out of order are
// broken invariants.
Result<std::vector<std::uint8_t>> predict(std::span<const float> input, const Dims3& dims, std::size_t classes,
                                          const Dims3& patch, const Normalization& norm, double step,
                                          InferHooks& hooks);

}  // namespace qrv::autoseg::infer
