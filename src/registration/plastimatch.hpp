// The dense B-spline engine: a free-form deformation over a lattice of control points, optimised
// with L-BFGS on every selected sample at every evaluation, with mean squares or Mattes mutual
// information as the data term and an optional bending-energy penalty. The rigid part of the
// transform is never changed here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"
#include "registration/reg_setup.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration::plastimatch {

// The mapping of intensities to the 32 bins of the mutual-information histogram.
struct MiScale {
    double fixed_min = 0.0;
    double fixed_width = 1.0;   // max((fixed max − fixed min) / 31, 1e-6)
    double moving_min = 0.0;
    double moving_width = 1.0;  // max((moving max − moving min) / 27, 1e-6)

    // The fixed range from the fixed level's eligible voxels, the moving range from every voxel of
    // the moving level (NaN never wins).
    static MiScale of(const RegImage& fixed, const RegImage& moving);
};

// A sample's moving intensity and its gradient per mm, when the warped point is inside the image.
using MovingSample = std::optional<ValueGrad>;

// Everything the cost needs for one pyramid level. Borrows the moving image.
struct Level {
    std::vector<Sample> samples;       // dense samples of the fixed level
    std::vector<Vec3> base_points;     // each sample point through the base transform
    BSplineTransform lattice;          // geometry only: the coefficients are the parameters
    const RegImage* moving = nullptr;
    std::shared_ptr<const RegImage> moving_held;  // the image `moving` points to, when the level holds it
    std::size_t n_params = 0;          // 3·nx·ny·nz
    double msd_norm = 1.0;             // variance of the fixed intensities, at least 1
    MiScale scale;
    double bending_weight = 0.0;       // never negative; 0 switches the term off
    Metric metric = Metric::MeanSquares;
    // Each sample's neighbourhood on the lattice, found once for the level rather than at every
    // evaluation: its first control indices and its fractional position within the cell per axis,
    // from which an evaluation takes the basis weights (the same figures as the lattice's own, read
    // from 40 bytes a sample rather than 120: the evaluation streams these at every call).
    // `supported[i]` is 0 where the neighbourhood leaves the lattice. Empty: found at each evaluation.
    struct CachedSupport {
        std::array<std::uint32_t, 3> start{};
        std::array<double, 3> t{};
    };
    std::vector<CachedSupport> supports;
    std::vector<std::uint8_t> supported;
    // With the cached neighbourhoods, the samples cut into runs, run r being samples
    // [runs[r], runs[r + 1]): each within one chunk of the gradient's sum and of one neighbourhood
    // (those outside the lattice in runs of at most 256). Mean squares share the samples out across
    // the pool run by run and sum each chunk from its runs in order: the figures of a pass chunk by
    // chunk, with the work split finer than the chunks.
    std::vector<std::size_t> runs;

    // Fills `supports`, `supported` and `runs` for the samples and the lattice as they are, and
    // orders the samples (with their base points) by neighbourhood.
    void cache_supports();

    // What one caller's evaluations keep between calls: the buffers of the moving samples, their
    // derivatives (mutual information) and the gradient's chunks, reused rather than allocated at
    // every evaluation, and the parameters they were found at, so that the gradient asked for at
    // the point a line search has just measured reuses that evaluation's pass instead of warping
    // the samples again. One per caller: never shared between threads.
    struct Workspace {
        std::vector<double> params;        // the parameters the figures below belong to
        std::vector<MovingSample> moving;  // per sample (mutual information)
        std::vector<double> scalars;  // the data term's derivative by each moving intensity (mutual information)
        double msd_divisor = 1.0;  // mean squares: the sum of squares over this is the data term
        std::optional<std::uint64_t> inside;  // mean squares: the samples inside at the last point
        std::vector<std::vector<double>> partials;  // the gradient of each fixed chunk of samples
        std::vector<std::pair<std::size_t, std::size_t>> partial_ranges;  // … the entries each one holds
        std::vector<double> squares;  // mean squares by runs: each sample's squared difference
        std::vector<double> run_gradients;  // … each run's gradient over its neighbourhood
        std::vector<std::uint8_t> run_open;  // … whether the run has one
        std::vector<std::uint64_t> run_inside;  // … the run's samples inside the moving image
        bool partials_ready = false;  // `partials` hold the gradient at `params` (mean squares)
        double data_cost = 0.0;  // the data term alone (no bending)
        bool valid = false;
    };

    // The level's cost at `params`; with `gradient` (n_params entries), its derivative by every
    // parameter replaces the buffer's contents.
    double cost_and_gradient(std::span<const double> params, std::span<double> gradient = {}) const;
    // The same, through the caller's workspace (exactly the same figures).
    double cost_and_gradient(std::span<const double> params, std::span<double> gradient, Workspace& work) const;
    // The negated Mattes mutual information of the moving samples and, per sample, the cost's
    // derivative by the sample's moving intensity (0 without a moving sample).
    std::pair<double, std::vector<double>> mi_cost_and_scalars(std::span<const MovingSample> moving_samples) const;
};

// The weighted mean squared second differences of the coefficients over the interior control
// points (mixed differences counted twice) divided by the squared spacing; adds its gradient into
// `gradient` (not cleared). 0 for a weight ≤ 0 or a lattice with a count ≤ 2 on any axis.
double bending_energy(std::span<const double> coefficients, std::array<std::size_t, 3> counts,
                      std::span<double> gradient, double spacing, double weight);

// What one level's optimisation hands back.
struct LbfgsOutcome {
    std::vector<double> coefficients;  // the last accepted point
    double cost = 0.0;
    std::uint64_t evaluations = 0;
    bool cancelled = false;
};

// Limited-memory BFGS (six pairs) with a backtracking Armijo line search over the level's cost,
// from `start`, for at most `iterations` iterations; the first step has length h. The progress
// fraction rises from `fraction_from` by `fraction_span` over the iterations.
LbfgsOutcome lbfgs(const Level& level, std::vector<double> start, std::size_t iterations, double h,
                   progress::Progress& progress, const std::string& label, float fraction_from = 0.0f,
                   float fraction_span = 0.0f);

// The thinning of a level's eligible voxels: max(minimum stride, ⌈eligible / 400 000⌉, 1), so
// that no level holds more than 400 000 samples.
std::size_t dense_stride(std::size_t eligible, std::size_t min_stride);

// The driver: one level per pyramid level, coarsest first, refining a lattice over the fixed
// image (or its region) on top of `start`. Each level samples every stride-th eligible voxel at a
// reproducible point within half a voxel of it rather than at its centre: centres above the
// sampling threshold never see the far side of an edge, so a lattice could move edges for free
// there. Under mean squares each level compares both images smoothed by a Gaussian of 1.25 of its
// voxels, so that where a point lies within its voxel hardly changes the value interpolated
// there. Coarse levels with fewer than two voxels per control spacing on some axis are passed
// over, and a level's change is kept only when the next finer level's cost does not rise.
// Errors: "the B-spline lattice is empty - the grid spacing is larger than the image",
// "registration cancelled".
Result<Outcome> run(const RegSetup& setup, const Transform3& start, progress::Progress& progress);

// The negated mutual information of a whole transform on the finest level, over the same
// jittered samples the engine optimises there; 0 when there is nothing to measure.
double mi_value(const RegSetup& setup, const Transform3& transform);

}  // namespace qrv::registration::plastimatch

namespace qrv::registration {

// The run's similarity of a whole transform at full resolution, by the metric of the settings:
// mean squares over max(samples, 2000) drawn samples, or the dense engine's negated mutual
// information over its samples. Lower is better.
double full_similarity(const RegSetup& setup, const Transform3& transform);

}  // namespace qrv::registration
