// The steps of the 4D motion run (`run` in motion_run.cpp): the reference prepared once
// (motion_run.cpp), each phase loaded, registered, checked and carried on its share of the pool
// (motion_run_phase.cpp), and the phases' records merged into the report (motion_run_report.cpp),
// with the measures they share (motion_run_measure.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/motion.hpp"
#include "analysis/motion_checks.hpp"
#include "analysis/motion_run.hpp"
#include "analysis/propagate.hpp"
#include "base/default_init.hpp"
#include "base/error.hpp"
#include "base/large_blocks.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_image.hpp"
#include "registration/region.hpp"
#include "registration/register.hpp"

namespace qrv::workflow::motion::steps {

using Mask = std::vector<std::uint8_t>;
using qrv::motion::PhaseSample;
using qrv::motion::RegQa;

// ---- measures (motion_run_measure.cpp) -------------------------------------------------------

double voxel_cm3(const volume::Grid& g);
// A mask a structure is carried into on a phase: taken unwritten from the large blocks and set
// to zeros on the pool (a fresh buffer's pages are first touched there, side by side).
using LandingMask =
    std::vector<std::uint8_t, base::DefaultInitAllocator<std::uint8_t, large_blocks::Allocator<std::uint8_t>>>;
LandingMask zeroed_mask(std::size_t n);
// Minimum, mean and maximum image value under the mask; none when the mask is not of the
// volume's size or holds nothing.
std::optional<std::array<double, 3>> grey_of(const volume::Volume& v, std::span<const std::uint8_t> mask);
void or_into(Mask& acc, std::span<const std::uint8_t> m);
RegQa record_of(const std::string& phase, MotionModel model, std::optional<std::string> target, std::string text,
                const registration::RegistrationResult& r, bool local);
bool has(const std::vector<MotionModel>& models, MotionModel m);
const ContouredTarget* contoured_named(const std::vector<ContouredTarget>& list, const std::string& name);

// Where a structure is probed when two fits are compared: its centroid and the corners of its
// box (patient mm), so that a turn about the structure shows as well as a shift.
std::vector<geometry::Vec3> probe_points(const Mask& mask, const volume::Grid& g);
// The largest distance between where two transforms put the probe points (mm).
double largest_gap(const registration::Transform3& a, const registration::Transform3& b,
                   const std::vector<geometry::Vec3>& points);

// How far apart a local fit and its check on the wider region may put the structure (mm): a
// millimetre, the accuracy a margin is sized to.
inline constexpr double kLocalFitAgreementMm = 1.0;

// The margin of the check fit beside a local fit of margin `m`: doubled, by at least 10 mm.
inline double check_margin(double m) { return std::max(2.0 * m, m + 10.0); }

// Where a model's reading of a target is checked: the target grown by this margin, on the
// reference lattice.
inline constexpr double kMissRegionMm = 5.0;
// A model misses a target on a phase when a shift of the phase beyond the check's allowance
// after its mapping lays the phase better on the reference there (see motion_checks.hpp).

// The voxels where a target's reading is checked, with the reference's values there.
struct MissRegion {
    std::vector<std::size_t> at;
    std::vector<float> ref;
};
MissRegion miss_region(const Mask& mask, const volume::Volume& ref);

// How far a model misses a target on a phase: the shift (mm, on the phase) that, after the model's
// mapping, best lays the phase on the reference inside the target and its inner margin, found by a
// compass search from no shift (steps of 4 mm halved down to 0.25 mm, at most 20 mm in all), with
// the mean difference there at no shift and at the shift.
struct Miss {
    geometry::Vec3 shift;
    double at_zero = 0.0, at_shift = 0.0;
};
std::optional<Miss> miss_of(const std::vector<std::size_t>& at, const std::vector<float>& ref_values,
                            const volume::Grid& ref_grid, const volume::Volume& phase,
                            const registration::Transform3& t);

// What one model missed of one target on one phase.
struct Residual {
    std::size_t model = 0;    // position in the request's models
    std::size_t subject = 0;  // a target
    Miss miss;
    double extent = 0.0;  // the shift against the check's allowance (miss_extent)

    bool misses() const { return misses_target(extent, miss.at_zero, miss.at_shift); }
};

// How far about a target's extent a run looks for planes without a slice (mm): as far as the widest
// region a fit of the run compares about the target (the local fits' check region; without local
// fits, the one a front end's default local fit would take), and at least the check's own margin.
double gap_reach(bool local_fits, double margin);

// The planes of a volume's lattice (`empty`, plane indices) that lie within the extent along its
// slice normal of points `box` (a target's box on the reference, see probe_points) grown by
// `reach_mm`: where a missing slice would be read as the target's motion.
std::vector<std::size_t> empty_planes_within(const std::vector<std::size_t>& empty, const volume::Grid& grid,
                                             const std::vector<geometry::Vec3>& box, double reach_mm);
// "z 12.5, 14" for planes of a lattice.
std::string planes_text(const std::vector<std::size_t>& planes, const volume::Grid& grid);

// ---- the run ---------------------------------------------------------------------------------

// What the phases of a run share: the request, what it asks for, the reference and what is made
// of it once, read-only while the phases run; and the per-phase samples and the ITVs' union, which
// each phase fills in its own slots (the union under its lock).
struct Run {
    explicit Run(const MotionRequest& r, progress::Progress& p);

    const MotionRequest& request;
    progress::Progress& job;  // the run's own: its cancel reaches every phase
    std::size_t n_phases = 0, n_models = 0, n_targets = 0, n_subjects = 0;
    bool local = false;               // local rigid fits asked for
    bool needs_registration = false;  // a model other than as contoured
    bool deformable = false;
    bool global_rigid = false;  // one rigid body per phase (alone, or the deformable model's start)
    bool local_fits = false;
    double margin = 0.0;             // of the local fits (mm)
    double reach = 0.0;              // about each target, where a plane without a slice counts (gap_reach)
    std::vector<std::size_t> order;  // the phases besides the reference, in phase order

    const std::string& ref_label;
    const loader::SeriesInfo& ref_info;
    volume::Volume ref_volume;
    volume::Grid ref_grid;
    std::vector<std::size_t> ref_empty_planes;
    std::string ref_digest;  // SHA-256 of the reference's voxels
    std::vector<propagate::Subject> subjects;  // the targets, then the reference structure
    std::vector<std::optional<geometry::Vec3>> ref_centroids;
    // Each subject's box on the reference: where a plane without a slice would be read as motion.
    // (The same points probe the local fits against their checks.)
    std::vector<std::vector<geometry::Vec3>> probes;
    std::vector<MissRegion> regions;  // per target
    // Per subject, its local fit's region then its check's.
    std::vector<std::shared_ptr<const registration::RegionMask>> fit_regions;
    std::shared_ptr<const registration::PreparedPyramid> ref_pyramid;

    // samples[model][subject][phase]
    std::vector<std::vector<std::vector<std::optional<PhaseSample>>>> samples;
    std::vector<std::vector<Mask>> itv_acc;  // [model][target], on the reference's lattice
    std::mutex itv_mutex;

    std::optional<std::size_t> subject_index(const std::string& name) const;
};

// A local fit beside which a fit on a wider region put the structure elsewhere.
struct Unsettled {
    std::size_t subject = 0;
    double gap_mm = 0.0;  // the most the two fits differ at the structure
};

// The phases run side by side, each on its share of the pool (the loops of each registration
// and propagation go through the same pool); every phase keeps its own records, merged in
// phase order afterwards, so the report does not depend on which phase finished first.
struct PhaseOut {
    std::vector<RegQa> quality;
    std::vector<std::string> notes;
    std::vector<Unsettled> unsettled;
    std::vector<Residual> residuals;
    std::optional<OutSeries> series;
    bool left_out = false;  // a plane without a slice near a target (Run::reach): not measured
    std::string digest;     // SHA-256 of the phase's voxels
};

// SHA-256 of a volume's voxels: two phases with one digest hold the same images.
std::string voxel_digest(const volume::Volume& v);

// Phase `order[k]` of the run, on its own progress.
Result<PhaseOut> run_phase(Run& run, std::size_t k, progress::Progress& own);

// The report of the phases' records, in phase order, after the run's notes so far. Fails with the
// first phase's error, or when no phase besides the reference could be measured.
Result<MotionOutcome> assemble(Run& run, MotionRequest& request, std::vector<Result<PhaseOut>> outs,
                               std::vector<std::string> notes);

}  // namespace qrv::workflow::motion::steps
