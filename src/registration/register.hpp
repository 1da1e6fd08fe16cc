// The registration entry: one registration of a moving image onto a fixed image, run on the
// caller's thread with its loops on the shared pool, reporting progress texts and reading the
// caller's cancel flag through the optimisers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_image.hpp"
#include "registration/reg_params.hpp"
#include "registration/reg_setup.hpp"

namespace qrv::registration {

// Registers `moving` onto `fixed`: the result's transform maps fixed patient points into the
// moving image. Errors: nothing eligible to sample, the method Given, cancellation, and the
// optimisers' and the landmark solver's own errors.
// The figures the checks of a finished run read, none of them its metric.
struct ResultChecks {
    double overlap_start = 0.0;  // the share of fixed samples inside the moving image at the start
    double overlap_end = 0.0;    // and at the result
    std::optional<analysis::ImageOverlap> body;
    analysis::RigidFit rigid;  // the rigid motion that best explains the result
    // Set when the images share a frame of reference: how far (mm, degrees) the result may move
    // them from it before it is named.
    std::optional<std::pair<double, double>> frame_limit;
    // The share of fixed samples the result carries past an edge of the moving image where that
    // image shows anatomy on its border: the moving field cuts the body there, so the anatomy runs
    // on beyond it and the result may rightly carry samples out (a true shift of 40 mm keeps 58 %
    // of the samples inside).
    double past_cut_edge = 0.0;
};

// The warnings of those checks, in this order: the share of samples inside fell below 60 % of
// the start's, counting those past an edge that cuts the moving image's anatomy as inside (the
// fields of view allow that loss at the result's mapping); the body Dice fell by more than 0.02; a result on one frame
// of reference moved past its limit in distance or in angle (`identity_offered`: the identity is the truth of that
// frame and is offered as the result instead). Empty when every check holds.
std::vector<std::string> result_warnings(const ResultChecks& checks, bool identity_offered = false);
// Whether the result moves past the frame limit (false without one).
bool leaves_frame(const ResultChecks& checks);

// The figures of the checks that ask whether the two images can be registered at all.
struct PairChecks {
    // The mutual information at the start and at the result (the negated cost), when that is
    // the metric that ran.
    std::optional<std::pair<double, double>> information;
    double overlap_start = 0.0;
    double overlap_end = 0.0;
    // The largest share of the fixed samples the fields of view allow inside the moving image.
    double field_share = 1.0;
    // How far (mm) the result moves the fixed image's centre from where the start put it, and the
    // smaller image's largest extent (mm).
    double moved_from_start_mm = 0.0;
    double image_size_mm = 0.0;
    // Under mean squares, the mean squared difference at the result over that of the same values
    // paired at random (near 0 where the anatomy matches, near 1 where it lies over other anatomy).
    std::optional<double> likeness;
    // Under mutual information, the share of either image's variation that the other's values
    // leave unexplained at the result (the lesser of the two; near 0 where the anatomy matches
    // under any mapping of intensities, near 1 where it lies over other anatomy).
    std::optional<double> unexplained;
};
// The likeness above which a mean-squares result lays the images over each other no more alike
// than unrelated samples of them would be. Matched anatomy ends at 0.00-0.15 (the upper value under
// 150 HU of noise), one half of a thorax laid over the other at 0.94-0.97.
inline constexpr double kUnlikeAbove = 0.5;
// The unexplained share above which a mutual-information result lays the images over each other
// no more alike than unrelated samples of them would be: the counterpart of `kUnlikeAbove`.
inline constexpr double kUnexplainedAbove = 0.9;
// Their warnings, in this order: the images share no information (the mutual information under
// 0.012 at the start and at the end); they hardly overlap (under 5 % of the fixed samples inside,
// and under half the share the fields of view allow, at the start and at the end); the
// result moved the images farther from its start than the smaller image is large; under mean
// squares, the result leaves them no more alike than `kUnlikeAbove`; under mutual information,
// either image's values leave more than `kUnexplainedAbove` of the other's variation unexplained.
std::vector<std::string> pair_warnings(const PairChecks& checks);

Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& params, progress::Progress& progress);

// The pyramids of the fixed and the moving volume made beforehand (PreparedPyramid::of), for a
// caller that registers the same volumes more than once; one that does not fit its volume and
// the run's levels, or none, is made for the run. The result is the one without them.
struct Prepared {
    std::shared_ptr<const PreparedPyramid> fixed, moving;
};
Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& params, progress::Progress& progress,
                                           const Prepared& prepared);

}  // namespace qrv::registration
