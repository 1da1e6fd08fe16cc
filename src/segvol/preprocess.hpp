// The SegVol working volume: the image volume clipped and normalised with statistics of its
// foreground, put into one fixed anatomical axis order (superior, anterior, right), rescaled into
// [0, 1] and cropped to the bounding box of its foreground; with the mapping back onto the
// volume's voxel grid, and the resampling operations of the engine.
//
// Arrays are flat f32 sequences with the last axis fastest: element (i, j, l) of an array of
// extent [d0, d1, d2] is at (i·d1 + j)·d2 + l.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "geometry/volume.hpp"

namespace qrv::segvol::preprocess {

using Extent = std::array<std::size_t, 3>;

struct Prepared {
    std::vector<float> data;                 // values in [0, 1], canonical order, cropped
    Extent dims{0, 0, 0};                    // extent of data along the canonical axes
    Extent axes{0, 1, 2};                    // volume axis each canonical axis runs along
    std::array<bool, 3> flips{false, false, false};  // canonical axis runs against its volume axis
    Extent canonical_dims{0, 0, 0};          // full canonical extent before the crop
    Extent crop_start{0, 0, 0};              // first canonical index kept on each axis

    // The mask on the prepared grid (one byte per element of `data`) laid onto the voxels of the
    // volume this was made from; voxels outside the crop box are 0. A mask whose length is not
    // the product of `dims`, or a volume of another extent, is a broken invariant.
    std::vector<std::uint8_t> mask_to_volume_grid(std::span<const std::uint8_t> mask, const volume::Volume& vol) const;
};

struct ForegroundStats {
    float low = 0.0f;   // lower clip value (0.05th percentile of the foreground)
    float high = 0.0f;  // upper clip value (99.95th percentile)
    float mean = 0.0f;
    float std = 0.0f;   // population deviation
};

// Statistics of the values above their mean (all values when none is above it).
ForegroundStats foreground_stats(std::span<const float> values);

// The working volume of `vol`. Fails when the volume has no voxels or a voxel count unlike its
// dims, and when the working buffers would not fit in this machine's memory.
Result<Prepared> prepare(const volume::Volume& vol);

// The box of extent `size` that begins at `start` inside an array of extent `dims`. A box that
// does not fit, or an input of another length, is a broken invariant.
std::vector<float> crop(std::span<const float> src, const Extent& dims, const Extent& start, const Extent& size);

// Trilinear resampling with half-pixel centres (corners not aligned), as the engine enlarges
// logits. Source extents of 0 or inputs of another length are broken invariants.
std::vector<float> resize_trilinear(std::span<const float> src, const Extent& from, const Extent& to);
// Nearest-sample resampling: target index i reads floor(S·(i + 0.5) / D).
std::vector<float> resize_nearest_exact(std::span<const float> src, const Extent& from, const Extent& to);

// Bytes of physical memory of this machine (0 when unknown).
std::uint64_t physical_memory();
// The refusal for a working volume whose buffers need more than the machine has, or nothing.
// `bytes` is the total need, or nullopt-equivalent UINT64_MAX when the count overflowed.
Result<void> check_memory(const Extent& dims, std::uint64_t bytes);
// a·b·c·per with overflow reported as UINT64_MAX.
std::uint64_t checked_bytes(const Extent& dims, std::uint64_t per_voxel);

}  // namespace qrv::segvol::preprocess
