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

namespace qrv::registration {
struct Transform3;
}

namespace qrv::registration::landmark {

using geometry::Vec3;

struct LandmarkPair {
    std::string label;
    Vec3 fixed;   // on the fixed image, patient mm
    Vec3 moving;  // the same anatomical point on the moving image
};

enum class LandmarkKernel : std::uint8_t { ThinPlate = 0, Gaussian = 1, Wendland = 2 };

// The landmark options of the registration settings.
struct LandmarkOptions {
    double stiffness = 0.0;  // added to the kernel matrix's diagonal
    double reach_mm = 50.0;  // support radius of the Gaussian and Wendland kernels
    LandmarkKernel kernel = LandmarkKernel::ThinPlate;
};

// The solved warp.
struct RbfWarp {
    std::vector<Vec3> centres;  // the fixed landmarks, in pair order
    std::vector<Vec3> targets;  // moving − fixed per pair
    std::vector<Vec3> weights;  // one triple per centre
    std::vector<Vec3> affine;   // a0..a3 for the thin-plate spline, empty otherwise
    double reach = 0.0;         // as given (raised to 1e-6 mm where it divides)
    LandmarkKernel kernel = LandmarkKernel::ThinPlate;

    // Σ φ(|p − centreᵢ|)·weightᵢ plus, with four affine rows, a0 + x·a1 + y·a2 + z·a3.
    // Allocates nothing.
    Vec3 displacement(const Vec3& p) const;
    // |displacement(centreᵢ) − targetᵢ| per pair, in pair order.
    std::vector<double> residuals() const;
};

// The kernel's value at distance r (reach already raised to at least 1e-6 mm).
double kernel_value(LandmarkKernel kernel, double r, double reach);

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
