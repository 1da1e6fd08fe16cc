// DICOM segmentation series, and carrying voxel masks between lattices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "volume.hpp"

namespace qrv::dicomseg {

// Carries a mask from one lattice to another through patient coordinates, taking the nearest
// source voxel (ties away from zero). Target voxels outside the source lattice are 0; bytes are
// copied as they are. An empty source grid or a mask shorter than it gives an all-zero target.
std::vector<uint8_t> resample_mask(std::span<const uint8_t> mask, const volume::Grid& source,
                                   const volume::Grid& target);

}  // namespace qrv::dicomseg
