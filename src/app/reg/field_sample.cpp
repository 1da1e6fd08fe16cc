/*
 * Samples a transform into a vector field, swapping in a copy with an identity rigid part when
 * only the deformation is asked for and there is one.
 */
#include "app/reg/field_sample.hpp"

#include <variant>

namespace qrv::app::reg {

namespace {

// Whether the warp adds a deformation (a chain counts when any part does).
bool deforms(const registration::Warp& w) {
    if (w.is_rigid_only()) return false;
    if (const auto* chain = std::get_if<registration::WarpChain>(&w.kind)) {
        for (const auto& part : chain->parts)
            if (deforms(part)) return true;
        return false;
    }
    return true;
}

}  // namespace

registration::dvf::VectorField sample_field(const volume::Volume& volume, const registration::Transform3& transform,
                                            const registration::RegionMask* region, bool deform_only,
                                            double spacing_mm) {
    const volume::Grid grid = volume.grid();
    // Without the `deforms` test a purely rigid transform would be sampled as the identity and
    // show no displacement.
    if (!deform_only || transform.matrix || !deforms(transform.warp))
        return registration::dvf::sample(grid, transform, region, spacing_mm);
    // Six zero parameters give the identity; the warp is cloned, so the caller's transform stays
    // whole.
    const registration::Transform3 deformation = registration::Transform3::of_rigid(
        registration::RigidTransform::make({0, 0, 0, 0, 0, 0}, {}), transform.warp.clone());
    return registration::dvf::sample(grid, deformation, region, spacing_mm);
}

}  // namespace qrv::app::reg
