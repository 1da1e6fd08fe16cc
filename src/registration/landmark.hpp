// Landmark warps: a radial-basis-function interpolation through pairs of corresponding points
// placed on the fixed and the moving image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "geometry/geometry.hpp"
#include "registration/rbf_warp.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration::landmark {

using geometry::Vec3;

struct LandmarkPair {
    std::string label;
    Vec3 fixed;   // on the fixed image, patient mm
    Vec3 moving;  // the same anatomical point on the moving image
};

// The landmark options of the registration settings.
struct LandmarkOptions {
    double stiffness = 0.0;  // added to the kernel matrix's diagonal
    double reach_mm = 50.0;  // support radius of the Gaussian and Wendland kernels
    LandmarkKernel kernel = LandmarkKernel::ThinPlate;
};

// Solves the interpolation. Errors: "place at least one landmark pair before running a landmark
// warp"; "the thin-plate spline needs at least 4 landmark pairs (…); {n} placed - …"; "the
// landmark system is singular - …".
Result<RbfWarp> solve(std::span<const LandmarkPair> pairs, const LandmarkOptions& options);

struct RunResult {
    std::shared_ptr<const Transform3> transform;  // identity rigid part about the landmarks' centroid
    std::size_t pairs = 0;
    double rms_residual = 0.0;  // mm
};

// Solves and wraps the warp into a transform; the error of `solve` unchanged.
Result<RunResult> run(std::span<const LandmarkPair> pairs, const LandmarkOptions& options);

}  // namespace qrv::registration::landmark
