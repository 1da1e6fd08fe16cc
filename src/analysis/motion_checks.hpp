// The under-read check's allowance: how far, on a phase's lattice, the image may say a model's
// reading of a target lies from where the target's texture lies best before the model is named
// as one that may under-read it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"

namespace qrv::workflow::motion {

// The share of the image difference left inside a target that a shift must take away before it
// counts: below it, the gain is what the interpolation's smoothing of a faint, noisy target gives
// at any shift under a voxel.
inline constexpr double kMissShare = 0.10;

// The shift `shift` (mm, patient axes) that lays a phase best on the reference at a target after
// a model's mapping, against the check's allowance on the phase's lattice `grid`: below 1 within
// it, above 1 beyond. The allowance along each axis of the lattice is half a millimetre and an
// eighth of the voxel along it (the image resolves a shift to about that), along the slice normal
// at least 0.875 mm times the square of the spacing over 3 mm (slices thicker than 3 mm are
// interpolated across, and resolve a shift less and less well); a shift of contours
// (`contoured`), drawn in whole slices and rasterised in whole voxels on the reference and on the
// phase alike, is allowed a whole slice more along the slice normal and a quarter of a voxel more
// in-plane.
double miss_extent(const geometry::Vec3& shift, const volume::Grid& grid, bool contoured);

// Whether a model misses a target on a phase: the shift lies beyond the allowance (`extent`, see
// miss_extent) and takes away at least kMissShare of the mean difference there (`at_zero` at no
// shift, `at_shift` at the shift).
bool misses_target(double extent, double at_zero, double at_shift);

// The miss a note on a model's reading of a target names, among its misses on the phases
// (`shifts`, in phase order; none where it did not miss): the farthest shift, the first of equal
// ones; none when it missed nowhere.
std::optional<std::size_t> worst_miss(std::span<const std::optional<geometry::Vec3>> shifts);

}  // namespace qrv::workflow::motion
