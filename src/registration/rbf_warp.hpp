// The solved landmark warp: radial basis functions about the fixed landmarks, plus an affine
// part for the thin-plate spline. What a landmark warp evaluates; solving it is `landmark`'s.
#pragma once

#include <cstdint>
#include <vector>

#include "geometry/geometry.hpp"

namespace qrv::registration::landmark {

using geometry::Vec3;

enum class LandmarkKernel : std::uint8_t { ThinPlate = 0, Gaussian = 1, Wendland = 2 };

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

}  // namespace qrv::registration::landmark
