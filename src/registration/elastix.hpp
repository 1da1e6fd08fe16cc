// The stochastic-gradient engine: an adaptive stochastic gradient descent whose every cost
// evaluation draws a fresh reproducible sample set, and the driver that runs it level by level
// on the six rigid parameters and then, for the deformable method, on a B-spline lattice.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "registration/plastimatch.hpp"
#include "registration/reg_setup.hpp"

namespace qrv::registration::elastix {

// The cost of a parameter vector on one fixed sample set (no gradient): what the descent compares
// its candidates by, since two fresh random sets can differ more than the candidates do.
using MeasureFn = std::function<double(std::span<const double> params)>;

struct AsgdOptions {
    std::uint64_t iterations = 0;  // evaluations after the calibration
    double offset = 20.0;          // A of the gain a / (A + t)
    double step = 1.0;             // nominal step length S (parameter units, mm)
    // When set, the start, every 25th pass, the last and the mean of the iterates over the second
    // half of the descent are measured, and the descent hands
    // back the lowest measured of them with that measure as its final cost, so that more
    // iterations never end on a worse measured point. Unset: the best and the last of the noisy
    // evaluations are compared.
    MeasureFn measure;
    // The share of the caller's progress stage this descent covers: the fraction rises from
    // `fraction_from` by `fraction_span` over the iterations.
    float fraction_from = 0.0f;
    float fraction_span = 0.0f;
    // The name of the cost in the progress texts ("MSD", "−MI").
    std::string cost_label = "MSD";
    // When set, the gain is also bounded by the cost's curvature along random directions, measured
    // at the start on the calibration's own samples.
    bool curvature = false;
    // The least share of samples inside the moving image at which a step counts, and below which
    // the start is refused: a quarter of what the two fields of view allow.
    double min_inside = 0.25;
    // How much lower (a share of the cost's size) a measured checkpoint must measure than the mean
    // of the iterates to be handed back instead of it; 0 compares the two plainly.
    double mean_margin = 0.0;
    // When above 0, a step's length is that of its largest block of this many consecutive
    // parameters (a control point's displacement) rather than of the whole vector.
    std::size_t block = 0;
};

// The similarity a stochastic cost measures: mean squares, or the negated Mattes mutual
// information of the drawn samples (the histogram of the dense engine: 32 bins, cubic B-spline
// Parzen window on the moving side) with its analytic gradient.
struct MetricSpec {
    Metric metric = Metric::MeanSquares;
    plastimatch::MiScale scale;  // used by mutual information only

    static MetricSpec of(Metric metric, const RegImage& fixed, const RegImage& moving);
};

// The cost of the samples against their moving values (nothing for a sample outside) and, per
// sample, the cost's derivative by its moving intensity (0 outside). Mean squares: mean of d²;
// mutual information: −MI. The cost of no sample inside is 0.
double similarity(const MetricSpec& spec, std::span<const Sample> samples,
                  std::span<const plastimatch::MovingSample> moving, std::vector<double>& scalars);

// Cost at the parameters; writes the gradient (same length) and advances the sampler state.
// Gives (cost, share of the drawn samples that counted).
using CostFn = std::function<std::pair<double, double>(std::span<const double> params, std::span<double> gradient,
                                                       std::uint64_t& state)>;

struct AsgdResult {
    std::vector<double> params;
    std::uint64_t iterations = 0;
};

// The descent. Errors: the low-overlap sentence when fewer than a quarter of the samples land
// inside at the start, and "registration cancelled" (kind Cancelled). `final_cost` is written on
// success.
Result<AsgdResult> asgd(std::vector<double> params, const CostFn& cost, const AsgdOptions& options,
                        progress::Progress& progress, const std::string& label, double& final_cost);

// Rotation scale: half the mean extent (mm) of the fixed image or of the region's box.
double rotation_radius(const RegSetup& setup);

// The rigid cost at the six parameters (r·rx, r·ry, r·rz, tx, ty, tz) about `centre`.
std::pair<double, double> rigid_cost(const MetricSpec& spec, const RegImage& fixed, const RegImage& moving,
                                     double radius, const Vec3& centre, std::size_t samples, std::span<const double> p,
                                     std::span<double> gradient, std::uint64_t& state);

// The rigid transform about the same centre whose mean squared difference over a fixed sample
// set is least, from `start`: Gauss-Newton steps with Marquardt's damping (each parameter's own
// curvature scales its step), a step kept only when the difference falls. A stochastic descent
// moves every parameter with one gain, so a direction the images barely pin (an axis along which
// little changes) creeps where the others have long settled; these steps reach its minimum too.
struct RigidRefinement {
    RigidTransform transform;
    double msd = 0.0;  // over the samples that land inside the moving image
    int steps = 0;     // steps kept
};
// The angles are scaled by `radius` (mm), so that every parameter moves points by millimetres;
// at most `trials` steps are tried (kept or not).
RigidRefinement refine_rigid_msd(std::span<const Sample> samples, const RegImage& moving, const RigidTransform& start,
                                 double radius, int trials = 40);

// The rigid cost and gradient of `rigid_cost` on a given sample set.
std::pair<double, double> rigid_cost_on(const MetricSpec& spec, std::span<const Sample> drawn, const RegImage& moving,
                                        double radius, const Vec3& centre, std::span<const double> p,
                                        std::span<double> gradient);

// The rigid parameters (angles scaled by `radius`, then the translation, about `centre`) whose
// cost by `spec` over a fixed sample set is least, from `x`: quasi-Newton (BFGS) steps with a
// backtracking line search, each kept only when the cost falls, at most `iterations`; it stops
// once a step moves the parameters less than a thousandth of a millimetre.
struct RigidMiRefinement {
    std::vector<double> params;
    double cost = 0.0;
    int steps = 0;  // steps kept
};
RigidMiRefinement refine_rigid_mi(const MetricSpec& spec, std::span<const Sample> samples, const RegImage& moving,
                                  std::vector<double> x, double radius, const Vec3& centre, int iterations = 40);

// The B-spline cost: `base` plus the lattice (geometry of `lattice`, coefficients `c`).
std::pair<double, double> bspline_cost(const MetricSpec& spec, const Transform3& base, const BSplineTransform& lattice,
                                       const RegImage& fixed, const RegImage& moving, std::size_t samples,
                                       std::span<const double> c, std::span<double> gradient, std::uint64_t& state);

// The driver for the rigid and the rigid-then-B-spline methods. `start` is the run's start
// transform (a given matrix already resolved by the entry). Every descent keeps the best of its
// measured checkpoints: a rigid level measured on its own images, a B-spline level one level
// finer. The B-spline stage passes over coarse levels with fewer than two voxels per control
// spacing on some axis (never the full-resolution level). With mutual information the lattice
// carries the bending term of the dense engine at a fifth of the settings' `regularization`; a
// lattice that does not improve the full-resolution similarity of the rigid stage before it is
// dropped, with a warning.
Result<Outcome> run(const RegSetup& setup, const Transform3& start, progress::Progress& progress);

}  // namespace qrv::registration::elastix
