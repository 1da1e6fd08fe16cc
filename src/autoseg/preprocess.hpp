// Resampling between a volume's own lattice and the model grid of the organ networks.
//
// The model grid has three axes in a fixed order and sense: axis 0 from feet to head (+Z),
// axis 1 from back to front (−Y), axis 2 from the patient's left to right (−X). Voxel
// (i0, i1, i2) of a model-grid array sits at (i0 × d1 + i1) × d2 + i2. The two lattices are
// aligned at the centres of their first and last voxels along every axis.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "geometry/volume.hpp"

namespace qrv::autoseg::preprocess {

using Dims3 = std::array<std::size_t, 3>;

// How the volume's axes map onto the model axes, and how large the model grid is.
struct SarMap {
    Dims3 axes{0, 1, 2};            // axes[k]: the volume axis that model axis k runs along
    Dims3 src_dims{1, 1, 1};        // the volume's voxel count along model axis k
    Dims3 model_dims{1, 1, 1};      // the model grid's voxel count along model axis k (≥ 1)
    std::array<bool, 3> flip{};     // volume axis axes[k] points against model axis k

    // The map of `volume` onto a grid of `target_spacing` millimetres per model axis (in model
    // axis order). Each model size is the volume's extent over the spacing, rounded with ties to
    // even, saturated and raised to at least 1. Never fails: a wild spacing gives a huge grid,
    // which `check_working_memory` refuses before anything is allocated.
    static SarMap create(const volume::Volume& volume, const std::array<double, 3>& target_spacing);

    // model_dims[0] × model_dims[1] × model_dims[2], or nothing when it overflows.
    std::optional<std::uint64_t> model_voxels() const;

    bool operator==(const SarMap&) const = default;
};

// The memory an organ run holds at its peak on a model grid of `model_dims`, in bytes, for
// networks of `classes` output channels and tiles of `patch` voxels: the resampled floats, the
// C × P0 × d1 × d2 ring of prediction, one tile and its logits, the labels of one model and of
// the merge, and the labels mapped back (at most one byte per model voxel more). Computed in
// 64-bit floats, so it never overflows.
double working_bytes(const Dims3& model_dims, std::size_t classes, const Dims3& patch);

// This machine's physical memory in bytes (0 when the system does not say).
std::uint64_t physical_memory_bytes();

// Refuses a model grid whose working memory exceeds this machine's physical memory: "the model
// grid of {}×{}×{} voxels needs {} GB, more than this machine has".
Status check_working_memory(const Dims3& model_dims, std::size_t classes, const Dims3& patch);

// The volume's stored values on the model grid, trilinear and truncated toward zero, in
// model-grid order. `map` must come from `SarMap::create` on this volume and have passed
// `check_working_memory`; a grid whose voxel count overflows is a broken invariant.
std::vector<float> resample_to_model(const volume::Volume& volume, const SarMap& map);

// A model-grid label map brought back onto the volume's voxels by nearest-neighbour lookup, in
// the volume's voxel order. `labels` must hold at least the model grid's voxel count.
std::vector<std::uint8_t> labels_to_volume_grid(std::span<const std::uint8_t> labels, const SarMap& map,
                                                const volume::Volume& volume);

}  // namespace qrv::autoseg::preprocess
