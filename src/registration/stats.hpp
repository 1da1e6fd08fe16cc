// How far points move and whether a deformation compresses, stretches or folds space.
#pragma once

#include <span>
#include <string>

#include "geometry/geometry.hpp"

namespace qrv::registration::analysis {

// Statistics of displacement lengths, all in mm.
struct VectorStats {
    double mean = 0.0;
    double p95 = 0.0;  // the sorted length at position min(⌈0.95·n⌉, n) − 1
    double max = 0.0;
    double rms = 0.0;

    // All zero for an empty list.
    static VectorStats of(std::span<const geometry::Vec3> vectors);
};

// Statistics of Jacobian determinants.
struct JacobianStats {
    double min = 0.0;
    double mean = 0.0;
    double max = 0.0;
    double folded = 0.0;  // share of points with determinant ≤ 0, 0..1

    // "det J {min:.2} - {max:.2} (mean {mean:.2}), no folding" or "…, folded at {:.2} % of points".
    std::string line() const;
};

}  // namespace qrv::registration::analysis
