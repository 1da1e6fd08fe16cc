/*
 * Fits a radial-basis warp to landmark pairs and wraps it as a transform. solve builds one dense
 * linear system over the fixed points, eliminates it for all three displacement components at
 * once, and splits the solution into kernel weights and, for the thin-plate kernel, an affine
 * part. run measures what the solved warp leaves at the landmarks, then moves it into the
 * transform.
 */
#include "registration/landmark.hpp"

#include <algorithm>
#include <cmath>

namespace qrv::registration::landmark {

Result<RbfWarp> solve(std::span<const LandmarkPair> pairs, const LandmarkOptions& options) {
    const std::size_t n = pairs.size();
    if (n == 0) return fail("place at least one landmark pair before running a landmark warp");
    const bool tps = options.kernel == LandmarkKernel::ThinPlate;
    if (tps && n < 4)
        return fail(
            "the thin-plate spline needs at least 4 landmark pairs (it also solves for an affine term); {} placed - "
            "add more, or switch to the Gaussian or Wendland kernel",
            n);
    // Four extra unknowns carry the affine term: 6 thin-plate pairs give a 10 by 10 system, stored
    // row by row.
    const std::size_t m = tps ? n + 4 : n;
    const double reach = std::max(options.reach_mm, 1e-6);
    std::vector<double> K(m * m, 0.0);
    std::vector<Vec3> B(m);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j)
            K[i * m + j] = kernel_value(options.kernel, (pairs[i].fixed - pairs[j].fixed).length(), reach);
        // With 0 the system asks for an exact fit; a positive value lets the warp miss the
        // landmarks a little.
        K[i * m + i] += options.stiffness;
        B[i] = pairs[i].moving - pairs[i].fixed;
        if (tps) {
            const Vec3& f = pairs[i].fixed;
            const double extra[4] = {1.0, f.x, f.y, f.z};
            // Fills the affine border and its mirror image. The corner block and the last four
            // rows of B stay zero, which forces the weights to sum to zero, also when multiplied
            // by each fixed coordinate.
            for (std::size_t e = 0; e < 4; ++e) K[i * m + n + e] = K[(n + e) * m + i] = extra[e];
        }
    }
    // Gaussian elimination with partial pivoting, three right-hand columns together.
    for (std::size_t c = 0; c < m; ++c) {
        std::size_t p = c;
        double best = std::fabs(K[c * m + c]);
        for (std::size_t r = c + 1; r < m; ++r)
            if (std::fabs(K[r * m + c]) > best) {
                best = std::fabs(K[r * m + c]);
                p = r;
            }
        // The negated test also rejects a NaN pivot.
        if (!(best >= 1e-12))
            return fail(
                "the landmark system is singular - landmarks are coincident or coplanar; move one, add one, or raise "
                "the stiffness");
        if (p != c) {
            for (std::size_t k = 0; k < m; ++k) std::swap(K[p * m + k], K[c * m + k]);
            std::swap(B[p], B[c]);
        }
        for (std::size_t r = c + 1; r < m; ++r) {
            const double factor = K[r * m + c] / K[c * m + c];
            if (factor == 0.0) continue;
            for (std::size_t k = c; k < m; ++k) K[r * m + k] -= factor * K[c * m + k];
            B[r] -= B[c] * factor;
        }
    }
    std::vector<Vec3> X(m);
    // Back substitution from the last row up; the divisors are the pivots that passed the check
    // above.
    for (std::size_t t = m; t-- > 0;) {
        Vec3 acc = B[t];
        for (std::size_t k = t + 1; k < m; ++k) acc -= X[k] * K[t * m + k];
        X[t] = acc / K[t * m + t];
    }
    RbfWarp w;
    w.centres.reserve(n);
    w.targets.reserve(n);
    for (const auto& pr : pairs) {
        w.centres.push_back(pr.fixed);
        // Stores displacements, not positions on the moving image.
        w.targets.push_back(pr.moving - pr.fixed);
    }
    w.weights.assign(X.begin(), X.begin() + static_cast<std::ptrdiff_t>(n));
    if (tps) w.affine.assign(X.begin() + static_cast<std::ptrdiff_t>(n), X.end());
    w.reach = options.reach_mm;
    w.kernel = options.kernel;
    return w;
}

Result<RunResult> run(std::span<const LandmarkPair> pairs, const LandmarkOptions& options) {
    auto warp = solve(pairs, options);
    if (!warp) return fail(std::move(warp.error()));
    // The residuals must be taken before the warp is moved from below.
    const auto res = warp->residuals();
    double sum = 0.0;
    for (double r : res) sum += r * r;
    RunResult out;
    out.rms_residual = res.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(res.size()));
    out.pairs = pairs.size();
    Vec3 centroid;
    for (const auto& p : pairs) centroid += p.fixed;
    // solve has already failed on an empty list, so the divisor is at least 1.
    centroid = centroid / static_cast<double>(pairs.size());
    auto t = std::make_shared<Transform3>();
    t->rigid = RigidTransform::make({0, 0, 0, 0, 0, 0}, centroid);
    t->warp = Warp(std::move(*warp));
    out.transform = std::move(t);
    return out;
}

}  // namespace qrv::registration::landmark
