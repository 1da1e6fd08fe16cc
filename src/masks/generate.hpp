// Masks of new structures made from scratch on an image lattice: shapes placed in patient
// coordinates, value ranges, the reconstruction field of view of a CT and dose levels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"
#include "masks/morphology.hpp"
#include "rt/rtdose.hpp"

namespace qrv::generate {

using morphology::Mask;

enum class ShapeKind : std::uint8_t { Box = 0, Cylinder = 1, Sphere = 2, Ellipsoid = 3 };

// The voxels of the grid whose centre lies in the shape (surface included). The shape is aligned
// with the patient axes: `half` holds the half-sizes along patient x, y and z (each at least
// 1e-6 mm), and a cylinder's axis is patient z.
Mask shape_mask(ShapeKind kind, const volume::Grid& grid, const geometry::Vec3& centre, const geometry::Vec3& half);

// The voxels whose value in the modality's unit (voxel × value scale) lies in [lo, hi], and,
// with a limiting mask, whose limit byte is nonzero (voxels past the limit's end are excluded).
// A volume whose voxel list does not fit its dimensions is refused.
Result<Mask> threshold_mask(const volume::Volume& volume, std::optional<std::span<const std::uint8_t>> limit, float lo,
                            float hi);

// The reconstruction field of view: the connected region, holes filled slice by slice, of the
// voxels that differ from the padding value shared by at least three corners of the middle
// slice. Nothing when the images carry no such padding.
Result<std::optional<Mask>> fov_mask(const volume::Volume& volume);

// The voxels whose centre lies inside the dose grid where the dose is at least `level` (Gy).
Mask dose_mask(const volume::Grid& grid, const rtdose::DoseGrid& dose, float level);

}  // namespace qrv::generate
