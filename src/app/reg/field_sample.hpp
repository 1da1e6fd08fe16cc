// The vector field of a registration: its transform sampled on the nodes of the fixed image's grid.
#pragma once

#include "geometry/volume.hpp"
#include "registration/field.hpp"
#include "registration/transform3.hpp"

namespace qrv::app::reg {

// The transform sampled on the nodes of `volume`'s grid (`spacing_mm` apart, over the region's
// box when a region is given). With `deform_only` the rigid part is left out: a transform with a
// deformation is sampled with an identity rigid part; a given matrix or a transform without a
// deformation is sampled whole.
registration::dvf::VectorField sample_field(const volume::Volume& volume, const registration::Transform3& transform,
                                            const registration::RegionMask* region, bool deform_only,
                                            double spacing_mm);

}  // namespace qrv::app::reg
