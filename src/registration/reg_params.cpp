/*
 * Turns registration settings and results into default parameters and user-facing text. Values
 * flow one way: metric_label names the metric, metric_value_text rounds a value to suit it, and
 * the result and warning functions build their sentences from those two. The warning functions
 * test no limits themselves, so the caller decides when a message applies and passes the numbers
 * that led to it. No state is kept between calls. Shares come in as fractions and are multiplied
 * by 100 only when printed.
 */
#include "registration/reg_params.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace qrv::registration {

// The returned view points at a string literal, so it stays valid for the whole run. The switch
// has no default, which lets a compiler warn when a new enumerator lacks a case.
std::string_view method_label(RegMethod m) {
    switch (m) {
        case RegMethod::ElastixRigid: return "Rigid - Euler 6-DOF (elastix, ASGD)";
        case RegMethod::ElastixBSpline: return "Deformable - rigid + B-spline FFD (elastix, ASGD)";
        case RegMethod::PlastimatchBSpline: return "Deformable - B-spline (plastimatch, L-BFGS)";
        case RegMethod::Landmarks: return "Deformable - landmark warp (plastimatch, RBF)";
        case RegMethod::Given: return "Given - a transform matrix, not a recovered one";
    }
    // Reached only by a value outside the listed enumerators; the label is then empty, whereas
    // engine_name still returns a non-empty name.
    return "";
}

std::string_view engine_name(RegMethod m) {
    switch (m) {
        case RegMethod::ElastixRigid: return "Quorvia rigid Euler 6-DOF (ASGD)";
        case RegMethod::ElastixBSpline: return "Quorvia rigid + B-spline FFD (ASGD)";
        case RegMethod::PlastimatchBSpline: return "Quorvia dense B-spline (L-BFGS)";
        case RegMethod::Landmarks: return "Quorvia landmark warp (RBF)";
        case RegMethod::Given: return "Quorvia given matrix";
    }
    return "Quorvia";
}

// The weight belongs to one metric. Code that changes the metric after taking the defaults must
// fetch the weight again, since nothing recomputes it.
double front_end_bending_weight(Metric metric) {
    switch (metric) {
        case Metric::MeanSquares: return 0.02;
        case Metric::MutualInformation: return 5.0;
    }
    return 0.02;
}

// The method is only stored: it changes none of the other values set here, and the metric alone
// selects the regularization. Fields not assigned here keep the initial values of RegParams.
RegParams front_end_defaults(RegMethod method, Metric metric) {
    RegParams p;
    p.method = method;
    p.levels = 3;
    p.iterations = 300;
    p.samples = 3000;
    p.grid_spacing_mm = 32.0;
    p.regularization = front_end_bending_weight(metric);
    p.min_stride = 2;
    p.fixed_threshold = -500.0f;
    p.metric = metric;
    return p;
}

// The minus is U+2212, not an ASCII hyphen, and metric_of_label compares against this exact text.
std::string_view metric_label(Metric m) { return m == Metric::MutualInformation ? "\u2212MI" : "MSD"; }

// The inverse of metric_label. Any other text, including an empty label or "-MI" with an ASCII
// hyphen, counts as mean squares and so gets one decimal.
Metric metric_of_label(std::string_view label) {
    return label == metric_label(Metric::MutualInformation) ? Metric::MutualInformation : Metric::MeanSquares;
}

// The metric travels as its label and is recovered from it in metric_change_text. Mean squares
// going from 1234.5 to 900 in 300 iterations and 12.3 s reads "MSD 1234.5 ▶ 900.0  (300 iters,
// 12.3 s)".
std::string RegistrationResult::metric_line() const {
    return fmt::format("{}  ({} iters, {:.1f} s)",
                       metric_change_text(metric_label(metric), initial_metric, final_metric), iterations, elapsed_s);
}

}  // namespace qrv::registration

namespace qrv::registration {

// NaN and infinities return early, because the logarithm below and its conversion to int need a
// finite number.
std::string metric_value_text(Metric m, double v) {
    if (!std::isfinite(v)) return fmt::format("{}", v);
    // Mutual information of a pair that shares little lies within a few thousandths of zero: its
    // first two digits are shown however small it is.
    int decimals = 1;
    if (m == Metric::MutualInformation) {
        decimals = 4;
        // The lower bound keeps zero away from the logarithm; anything smaller prints as "0.0000".
        // For -0.00042, -log10 is about 3.38, its ceiling 4, plus one gives 5 decimals:
        // "-0.00042".
        if (std::abs(v) >= 1e-9 && std::abs(v) < 1e-3)
            decimals = std::min(12, 1 + static_cast<int>(std::ceil(-std::log10(std::abs(v)))));
    }
    // The inner braces take their precision from the second argument, so v must come before
    // decimals.
    std::string out = fmt::format("{:.{}f}", v, decimals);
    // A value that rounds to zero reads "0.0000", not "-0.0000".
    if (out.front() == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

std::string metric_change_text(std::string_view label, double before, double after) {
    const Metric m = metric_of_label(label);
    return fmt::format("{} {} \u25B6 {}", label, metric_value_text(m, before), metric_value_text(m, after));
}

// For a run whose result is still the one it ended with; start_kept_warning is for a result put
// back to the start transform.
std::string no_improvement_warning(Metric m, double initial, double final_value) {
    return fmt::format(
        "the similarity did not improve: {} {} at the start, {} at the end (lower is better) - the result is no "
        "better than the start transform",
        metric_label(m), metric_value_text(m, initial), metric_value_text(m, final_value));
}

// The last value is that of the discarded run, not of the result returned.
std::string start_kept_warning(Metric m, double initial, double ended) {
    return fmt::format(
        "the similarity did not improve: {} {} at the start, {} at the end (lower is better) - the run ended worse "
        "than it started, so the result is the start transform",
        metric_label(m), metric_value_text(m, initial), metric_value_text(m, ended));
}

// The second value belongs to the B-spline stage that was dropped; the result has the first.
std::string bspline_stage_warning(Metric m, double rigid, double bspline) {
    return fmt::format(
        "the B-spline stage did not improve the similarity: {} {} after the rigid stage, {} after the B-spline stage "
        "(lower is better) - the result is the rigid registration",
        metric_label(m), metric_value_text(m, rigid), metric_value_text(m, bspline));
}

// Dice values are printed as they are, with three decimals, not as percentages.
std::string body_overlap_warning(double dice_before, double dice_after) {
    return fmt::format(
        "the body overlap fell: image Dice {:.3f} before, {:.3f} after - the result may have slid the anatomy apart "
        "though its metric improved; check it by eye",
        dice_before, dice_after);
}

// The sentence names the end share first, the reverse of the parameter order.
std::string sample_overlap_warning(double start, double end) {
    return fmt::format(
        "only {:.0f} % of the fixed samples map inside the moving image at the end, {:.0f} % at the start - the "
        "metric was taken over less of the anatomy; check the result by eye",
        end * 100.0, start * 100.0);
}

// The rotation must already be in degrees. Pass identity_offered as true only when the identity
// really is offered, since the text promises it.
std::string same_frame_warning(double translation_mm, double rotation_deg, bool identity_offered) {
    return fmt::format(
        "the images share a frame of reference, yet the result moves them {:.1f} mm and {:.1f}\u00B0 from it - "
        "images the scanner already aligned rarely need that; {}",
        translation_mm, rotation_deg,
        identity_offered ? "the scanner's own alignment (the identity) is offered as the result to accept instead"
                         : "check the result by eye");
}

// Takes mutual information itself, not the minimised metric, and negates it to match the label:
// 0.0004 prints as "-0.00040", and 0 as "0.0000" because the sign of a negative zero is removed.
std::string no_information_warning(double start, double end) {
    return fmt::format(
        "the images share almost no information: \u2212MI {} at the start, {} at the end - they may not show the "
        "same anatomy; check that the pair is the one meant, or start from a structure contoured on both",
        metric_value_text(Metric::MutualInformation, -start), metric_value_text(Metric::MutualInformation, -end));
}

// The likeness is a ratio to the randomly paired difference, so 0.97 prints as "97 %" and values
// above 1 exceed 100 %.
std::string unlike_warning(double likeness) {
    return fmt::format(
        "the images are no more alike at the result than unrelated samples of them: its mean squared difference is "
        "{:.0f} % of that of the same values paired at random - it may lay one part of the anatomy over another; "
        "start from a structure contoured on both, or from a start transform",
        likeness * 100.0);
}

std::string unexplained_warning(double unexplained) {
    return fmt::format(
        "the images are no more alike at the result than unrelated samples of them: either image's values leave "
        "{:.0f} % of the other's variation unexplained, as values paired at random would leave all of it - it may "
        "lay one part of the anatomy over another; start from a structure contoured on both, or from a start "
        "transform",
        unexplained * 100.0);
}

// One decimal keeps small shares visible: 0.004 reads "0.4 %" rather than "0 %".
std::string hardly_overlap_warning(double start, double end) {
    return fmt::format(
        "only {:.1f} % of the fixed samples map inside the moving image at the start and {:.1f} % at the end - the "
        "images hardly overlap, so the result rests on a sliver of them; start from a structure contoured on both, "
        "or from a start transform",
        start * 100.0, end * 100.0);
}

std::string too_far_warning(double moved_mm, double size_mm) {
    return fmt::format(
        "the result moves the images {:.0f} mm from where it started, farther than the smaller image is large "
        "({:.0f} mm) - start from a structure contoured on both, or from a start transform",
        moved_mm, size_mm);
}

// Meant for a pair where exactly one image holds CT numbers; the flag says which.
std::string modality_warning(bool fixed_in_hu) {
    return fmt::format(
        "mean squares compares intensities, but only the {} image holds CT numbers - for images of two kinds use "
        "mutual information",
        fixed_in_hu ? "fixed" : "moving");
}

std::string metric_switch_note(std::string_view fixed_kind, std::string_view moving_kind) {
    return fmt::format(
        "mean squares compares intensities, but the fixed image is {} and the moving image {} - mutual information "
        "was used",
        fixed_kind, moving_kind);
}

// The flag selects the advice, so that centres of gravity already tried are not suggested again.
std::string no_overlap_refusal(double share, bool tried_centres) {
    return fmt::format(
        "only {:.0f} % of the fixed-image samples land inside the moving image at the starting alignment - the two "
        "images do not overlap there. {}",
        share * 100.0,
        tried_centres ? "Matching the centres of gravity did not bring them together: start from a structure "
                        "contoured on both, or from a start transform"
                      : "Start from the centres of gravity, or from a structure contoured on both");
}

// Two decimals keep rare folds visible: a share of 0.0012 reads "0.12 %".
std::string folding_warning(double folded_share) {
    return fmt::format("the transform folds at {:.2f} % of points", folded_share * 100.0);
}

}  // namespace qrv::registration
