// What one registration run is told (method, metric, start alignment, pyramid, sampling, region,
// start transform, landmarks) and what it hands back (transform, metric before and after, effort,
// time and the analysis of the result).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "registration/analysis.hpp"
#include "registration/landmark.hpp"
#include "registration/region.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration {

enum class RegMethod : std::uint8_t {
    ElastixRigid = 0,
    ElastixBSpline = 1,
    PlastimatchBSpline = 2,
    Landmarks = 3,
    Given = 4,
};

enum class Metric : std::uint8_t {
    MeanSquares = 0,
    MutualInformation = 1,
};

// The name under which the viewer and the server show a method.
std::string_view method_label(RegMethod m);
// The engine a method runs on, as the objects this system writes name their creator: always this
// system's own ("Quorvia dense B-spline (L-BFGS)"), never another program's.
std::string_view engine_name(RegMethod m);
// "MSD" or "−MI" (U+2212).
std::string_view metric_label(Metric m);
// The metric a label names; mean squares for any text but "−MI".
Metric metric_of_label(std::string_view label);
// A metric value as the results show it: mean squares with one decimal, −MI with four, or with
// its first two digits when it lies within a thousandth of zero ("-0.00047"); a value that
// rounds to zero never shows a minus sign.
std::string metric_value_text(Metric m, double v);
// A run's metric from its start to its end, as every table of runs shows it, from the metric's
// label ("MSD" or "−MI"): "−MI -0.0014 ▶ -0.0016", "MSD 812.4 ▶ 95.0".
std::string metric_change_text(std::string_view label, double before, double after);
// The warnings of a run: "the similarity did not improve: MSD 812.4 at the start, 812.4 at the
// end (lower is better) - the result is no better than the start transform"; "the transform folds
// at 0.42 % of points" (the share given as 0..1).
std::string no_improvement_warning(Metric m, double initial, double final_value);
std::string folding_warning(double folded_share);
// The warning of a run that ended worse than its start and so hands back its start: "the
// similarity did not improve: MSD 812.4 at the start, 901.3 at the end (lower is better) - the run
// ended worse than it started, so the result is the start transform".
std::string start_kept_warning(Metric m, double initial, double ended);
// The warning of a rigid-then-B-spline run whose B-spline stage ended no better than its rigid
// stage, which is then the result: "the B-spline stage did not improve the similarity: −MI
// -0.8944 after the rigid stage, -0.8901 after the B-spline stage (lower is better) - the result is
// the rigid registration".
std::string bspline_stage_warning(Metric m, double rigid, double bspline);
// The checks of a result that do not trust its metric: "the body overlap fell: image Dice 0.936
// before, 0.881 after - …"; "only 62 % of the fixed samples map inside the moving image at the end,
// 97 % at the start - …"; "the images share a frame of reference, yet the result moves them
// 23.4 mm and 7.2° from it - …"; "mean squares compares intensities, but only the fixed image holds
// CT numbers - …".
std::string body_overlap_warning(double dice_before, double dice_after);
std::string sample_overlap_warning(double start, double end);
std::string same_frame_warning(double translation_mm, double rotation_deg, bool identity_offered);
// The pair checks: "the images share almost no information: −MI -0.0014 at the start, -0.0016 at
// the end - …"; "only 2.6 % of the fixed samples map inside the moving image at the start and
// 2.6 % at the end - …"; "the result moves the images 695 mm from where it started, farther than
// the smaller image is large (250 mm) - …".
std::string no_information_warning(double start, double end);
// "the images are no more alike at the result than unrelated samples of them: …".
std::string unlike_warning(double likeness);
std::string unexplained_warning(double unexplained);
std::string hardly_overlap_warning(double start, double end);
std::string too_far_warning(double moved_mm, double size_mm);
std::string modality_warning(bool fixed_in_hu);
// The note of a run asked for mean squares between images of two kinds: "mean squares compares
// intensities, but the fixed image is CT and the moving image PT - mutual information was used".
std::string metric_switch_note(std::string_view fixed_kind, std::string_view moving_kind);
// The refusal of a start at which the images do not overlap: the shares, and advice that differs
// from the start that was tried ("centres of gravity" is not advised after they were used).
std::string no_overlap_refusal(double share, bool tried_centres);

namespace init {
struct Auto {};
struct Identity {};
struct CentreOfGravity {};
// Translation moving − fixed, e.g. the centroids of one structure contoured on both images.
struct PointPair {
    Vec3 fixed;
    Vec3 moving;
};
}  // namespace init

// How the start alignment (always a pure translation) is found.
using RegInit = std::variant<init::Auto, init::Identity, init::CentreOfGravity, init::PointPair>;

struct RegParams {
    RegInit init = init::Auto{};
    std::vector<landmark::LandmarkPair> landmarks;
    double landmark_stiffness = 0.0;
    double landmark_reach_mm = 50.0;
    landmark::LandmarkKernel landmark_kernel = landmark::LandmarkKernel::ThinPlate;
    std::size_t levels = 3;           // 0 and 1 both mean the full-resolution images alone
    std::size_t iterations = 200;     // per level (and stage)
    std::size_t samples = 2000;       // random fixed samples per iteration
    double grid_spacing_mm = 30.0;    // B-spline control spacing
    // The bending weight of the dense engine and, with mutual information, a fifth of it that of
    // the stochastic B-spline; < 0 acts as 0.
    double regularization = 5.0;
    std::size_t min_stride = 1;       // 0 acts as 1
    std::shared_ptr<const RegionMask> region;
    std::shared_ptr<const Transform3> start_transform;
    // Image units. The fixed voxels at or above it are sampled; a B-spline method with mutual
    // information also samples those within 4 mm of them, across the edges the threshold draws.
    float fixed_threshold = -500.0f;
    Metric metric = Metric::MeanSquares;
    RegMethod method = RegMethod::ElastixRigid;
    // The images' Modality as their series state it ("CT", "PT", "MR", …); empty when unknown,
    // and then an image's kind is read from its content (air at CT numbers' −1000).
    std::string fixed_modality;
    std::string moving_modality;
};

// The settings a registration runs with where its front end (the viewer's panels, the server's
// tools, the command-line driver) is given none: 3 levels, 300 iterations and 3000 samples a
// level, a 32 mm B-spline grid, voxel stride at least 2, sampling above −500, the method and the
// metric asked for, and the bending weight of that metric (`front_end_bending_weight`).
RegParams front_end_defaults(RegMethod method, Metric metric);
// The bending weight a front end starts from, the one of the least mean error (within 0.01 mm) on
// a known 7 mm bump with both engines: 0.02 with mean squares (the stochastic B-spline bends under
// mutual information alone); 5 with mutual information, whose lattices under 0.02 ended farther
// from the truth than no registration, and under 2 (the least error on the bump) the dense
// lattice bent the first slices of a real CT onto an MR-like copy 6 mm from the truth (4.2 under 5).
double front_end_bending_weight(Metric metric);

using RegAnalysis = analysis::DeformationAnalysis;
using analysis::ImageOverlap;

struct RegistrationResult {
    RegAnalysis analysis;
    std::optional<std::string> region;  // the region's label when one was given
    std::shared_ptr<const Transform3> transform;
    double initial_metric = 0.0;
    double final_metric = 0.0;
    std::uint64_t iterations = 0;
    double elapsed_s = 0.0;
    Metric metric = Metric::MeanSquares;
    RegMethod method = RegMethod::ElastixRigid;
    // What the caller must know about a run that did not do what was asked: "the similarity did
    // not improve: …" (a run that ended worse hands back its start) or "the transform folds at
    // {} % of points". Empty for a sound run.
    std::vector<std::string> warnings;
    // Set when a check of the result failed (no improvement, folding, the overlap fell, a move
    // from a shared frame of reference): the result is not to be used as a success, and
    // `warnings` says why. A stage that kept the rigid result is said in `warnings` (and in
    // `notes`) without failing the result.
    bool failed = false;
    // What the run changed or chose on its own and the caller should know, none of them a failed
    // check: "mean squares compares intensities … mutual information was used", "the B-spline
    // stage did not improve … the result is the rigid registration".
    std::vector<std::string> notes;
    // The share (0..1) of fixed samples whose mapping falls inside the moving image, at the start
    // transform and at the result: the metric is taken over those alone.
    double overlap_start = 0.0;
    double overlap_end = 0.0;
    // Set when the result leaves a shared frame of reference whose identity is the truth (images
    // of two kinds on one frame): the scanner's alignment is then the result to offer instead.
    bool left_true_frame = false;
    // Under mean squares, how alike the images are at the result (`PairChecks::likeness`).
    std::optional<double> likeness;
    // How much of either image's variation the other's values leave unexplained at the result
    // (`PairChecks::unexplained`), whatever the metric.
    std::optional<double> unexplained;
    // The run started from the centres of gravity (asked, or chosen by the automatic start).
    bool started_at_centres = false;

    // "MSD 1234.6 ▶ 56.8  (400 iters, 12.3 s)".
    std::string metric_line() const;
};

}  // namespace qrv::registration
