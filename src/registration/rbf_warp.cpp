/*
 * Evaluates a solved landmark warp by summing kernel-weighted vectors over the centres and then
 * adding the affine part. The residuals run that same sum at each centre and measure its distance
 * from the wanted displacement.
 */
#include "registration/rbf_warp.hpp"

#include <algorithm>
#include <cmath>

namespace qrv::registration::landmark {

double kernel_value(LandmarkKernel kernel, double r, double reach) {
    switch (kernel) {
        case LandmarkKernel::ThinPlate: return r;
        case LandmarkKernel::Gaussian: {
            const double q = r / reach;
            return std::exp(-0.5 * q * q);
        }
        // The value falls from 1 at the centre to 0 at the reach and stays there: at half the
        // reach a is 0.5, so 0.0625 · 3 = 0.1875.
        case LandmarkKernel::Wendland: {
            const double q = r / reach;
            if (q >= 1.0) return 0.0;
            const double a = 1.0 - q;
            return a * a * a * a * (4.0 * q + 1.0);
        }
    }
    return 0.0;
}

Vec3 RbfWarp::displacement(const Vec3& p) const {
    const double reach_used = std::max(reach, 1e-6);
    const std::size_t m = std::min(centres.size(), weights.size());
    Vec3 d;
    for (std::size_t i = 0; i < m; ++i) {
        const double r = (p - centres[i]).length();
        if (kernel == LandmarkKernel::Wendland && r / reach_used >= 1.0) continue;
        const double phi = kernel_value(kernel, r, reach_used);
        // A zero term is skipped, but NaN is let through so that a bad distance shows in the
        // result.
        if (phi != 0.0 || std::isnan(phi)) d += weights[i] * phi;
    }
    if (affine.size() == 4) d += affine[0] + affine[1] * p.x + affine[2] * p.y + affine[3] * p.z;
    return d;
}

std::vector<double> RbfWarp::residuals() const {
    const std::size_t m = std::min(centres.size(), targets.size());
    std::vector<double> out(m);
    for (std::size_t i = 0; i < m; ++i) out[i] = (displacement(centres[i]) - targets[i]).length();
    return out;
}

}  // namespace qrv::registration::landmark
