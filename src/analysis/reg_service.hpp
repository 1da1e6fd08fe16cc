// "Register this image onto that one" and "carry these structures through that registration":
// the one request and the one answer that the viewer's registration and propagation sections,
// the MCP server's register and propagate tools and qrv-dev's register and propagate commands
// use, so that the same pair gives the same transform, the same warnings and the same verdict
// through any of them. A front end fills the request with what its user chose and shows the
// answer; the defaults, the start, the region, the limits, the pair's checks and their advice
// live here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis/propagate.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_params.hpp"
#include "study/series.hpp"

namespace qrv::reg_service {

// Who an image belongs to, as its headers name the patient; each text empty when absent.
struct Patient {
    std::string id;
    std::string name;
    std::string birth_date;
};
Patient patient_of(const loader::SeriesInfo& series);

// The sentence naming two images of different patients, or nothing. Two Patient IDs that differ
// name the pair; under one ID (or where an image carries none) the names and the birth dates do,
// each compared where both images carry it (blanks, the case of the letters and a name's empty
// trailing components ignored). A text one image lacks is no difference.
std::optional<std::string> patients_differ(const Patient& fixed, const Patient& moving);

// One side of a pair.
struct Image {
    std::shared_ptr<const volume::Volume> volume;
    std::string modality;  // as the series states it; empty when unknown
    Patient patient;
};

// A study's side of a pair: its volume, with the modality and the patient of its active series.
Image image_of(const loader::LoadedStudy& study);

// The start of a run from one structure contoured on both images: their centroids.
struct StructureStart {
    workflow::select::Structure fixed;
    workflow::select::Structure moving;
};
// A point pair is a start a front end found itself from the two centroids of one structure.
using Start = std::variant<registration::init::Auto, registration::init::Identity, registration::init::CentreOfGravity,
                           StructureStart, registration::init::PointPair>;

// The sampling region: one structure of the fixed image grown by a margin (mm).
struct Region {
    workflow::select::Structure structure;
    double margin_mm = 0.0;
};

// What the user changed from the defaults; each one kept within its limits (levels 1-6,
// iterations 1-5000, samples 100-200000, grid 4-200 mm, bending weight at least 0; a value that
// is not a number keeps the default), with a note when one was changed.
struct Settings {
    std::optional<double> levels;
    std::optional<double> iterations;
    std::optional<double> samples;
    std::optional<double> grid_spacing_mm;
    std::optional<double> regularization;
    std::optional<double> fixed_threshold;
};

struct Request {
    Image fixed;
    Image moving;
    registration::RegMethod method = registration::RegMethod::ElastixRigid;
    registration::Metric metric = registration::Metric::MeanSquares;
    Settings settings;
    Start start = registration::init::Auto{};
    std::optional<Region> region;
    // A region built already (a segment of the viewer's segmentation); used when `region` is none.
    std::shared_ptr<const registration::RegionMask> region_mask;
    // An earlier result of the same pair to refine (a deformable method only).
    std::shared_ptr<const registration::Transform3> refine;
    // Structures contoured on both images (the same structure, each image's own contour) whose
    // landing checks the result: `same_named` finds the pairs two images' structures share by name.
    std::vector<StructureStart> landing;
    std::vector<registration::landmark::LandmarkPair> landmarks;
    double landmark_stiffness = 0.0;
    double landmark_reach_mm = 50.0;
    registration::landmark::LandmarkKernel landmark_kernel = registration::landmark::LandmarkKernel::ThinPlate;
};

// The pairs of structures of the same name (the case of the letters and blanks at either end
// ignored) on the fixed and on the moving image, in the fixed image's order, each name once.
std::vector<StructureStart> same_named(const std::vector<workflow::select::Structure>& fixed,
                                       const std::vector<workflow::select::Structure>& moving);
// The same for every structure of each study (its structure sets' ROIs, then its segments).
std::vector<StructureStart> same_named(const loader::LoadedStudy& fixed, const loader::LoadedStudy& moving);

// How a structure of the fixed image carried through the result lands on the moving image's own
// contour of it.
struct Landing {
    std::string fixed_name, moving_name;
    double centroid_mm = 0.0;  // between the carried structure's centroid and the moving image's own
    double dice = 0.0;         // of the two on the moving image's lattice
    bool missed = false;       // the centroid farther than `kLandsWithinMm`
};
// How far (mm) a carried structure's centroid may lie from the moving image's own contour of it.
inline constexpr double kLandsWithinMm = 3.0;

// Sound: applied. Held: every check holds but the pair is named (images of two patients); not
// applied until accepted. Failed: a check of the result failed; not applied until accepted.
enum class Verdict : std::uint8_t { Sound = 0, Held = 1, Failed = 2 };
// "sound", "held", "failed".
std::string_view verdict_word(Verdict v);

struct Answer {
    // The run's own result: its transform, figures and checks (`result.failed`, `result.warnings`
    // with the run's notes first, as the engine hands them over).
    registration::RegistrationResult result;
    Verdict verdict = Verdict::Sound;
    // Everything that is wrong with the result or the pair, each sentence once: the pair's
    // patients first, then the failed checks. The notes are not among them.
    std::vector<std::string> warnings;
    // What the run chose on its own, none of them a fault: a limit applied, the metric switched,
    // the rigid stage kept, a start tried after another.
    std::vector<std::string> notes;
    // A result to accept instead where one exists: the scanner's alignment (the identity) of two
    // images of one frame of reference that the run left.
    std::shared_ptr<const registration::Transform3> alternative;
    std::string alternative_label;  // "the scanner's alignment (identity)"
    // The settings the run was given, after the limits.
    registration::RegParams params;
    // The structures of the request's `landing`, in its order, that could be laid on both images.
    std::vector<Landing> landings;
    // What running the pair again from the other starts and onto the mirrored fixed image cost (s,
    // wall clock; 0 where it was not).
    double checks_seconds = 0.0;

    bool held() const { return verdict != Verdict::Sound; }
    // The line a front end shows above a held result: "✖ The registration failed its checks and
    // is held: …" or "✖ The images are of two patients and the result is held: …".
    std::string hold_line() const;
};

// The run's settings from a request (no image read beyond the structures' masks) and the notes of
// the limits applied. Errors: a structure start or region that is empty on its image, a
// refinement asked of the rigid method.
struct Prepared {
    registration::RegParams params;
    std::vector<std::string> notes;
};
Result<Prepared> params_of(const Request& request);
// The settings part alone: the defaults of a method and a metric with the user's changes within
// their limits (what a multi-phase run starts from too).
Prepared settings_of(registration::RegMethod method, registration::Metric metric, const Settings& settings);

// How far apart (mm, mean over the anatomy both images show) two results of one pair from two
// starts may end and still be one answer.
inline constexpr double kStartsAgreeMm = 2.0;
// By how much less of the variation (a share, 0..1) the moving image registered onto the fixed
// image mirrored left to right must leave unexplained than the result does for the result to fail:
// a left-right mirrored copy leaves 43-90 percentage points more unexplained at its result than at
// the mirror's, anatomy that matches 20-93 points less (drawn rigid, remapped, cropped, noisy and
// deformed pairs of real CT, MR and PET).
inline constexpr double kMirrorExplainsMore = 0.1;

// Runs the request: the registration from its start, then the pair again from the other starts
// (the identity, the centres of gravity, a structure's centroids where given) and, for a result
// that holds its checks, onto the fixed image mirrored left to right, unless it refines a given
// result or follows landmarks. Results that hold their checks and end farther apart than
// `kStartsAgreeMm` leave the answer not sound with the disagreement named and the one best by the
// metric kept; a sound result is kept as it is, and a failed one of the automatic start gives way
// to another start's result that holds its checks. A result that the mirror explains better by
// `kMirrorExplainsMore` fails, its transform unchanged. The notes say where it was checked from,
// `checks_seconds` what that cost.
// Errors: those of `params_of` and of the registration itself.
Result<Answer> answer(const Request& request, progress::Progress& progress);

// ---- propagation ----------------------------------------------------------------------------

// The registration a propagation maps through, as its front end holds it.
struct Through {
    std::shared_ptr<const registration::Transform3> transform;
    std::string name;  // how the messages name it: "reg-1", "the registration B ← A"
    Verdict verdict = Verdict::Sound;
    std::vector<std::string> warnings;
    bool accepted = false;  // the user accepted a held result as it is
};
// The registration's standing from its answer.
Through through(const Answer& answer, std::string name, bool accepted);

struct PropRequest {
    std::shared_ptr<const volume::Volume> source;
    std::shared_ptr<const volume::Volume> destination;
    // True when the source is the registration's fixed image.
    bool to_moving = false;
    Through registration;
    std::vector<propagate::Subject> subjects;
    propagate::Finish finish;
    bool keep_shape = false;
};

struct PropItem {
    propagate::Propagated landed;
    // The share (0..1) of the source structure's volume that maps outside the destination image.
    double outside = 0.0;
    std::vector<std::string> warnings;  // the landing's own and the share outside, each once
};

struct PropAnswer {
    std::vector<PropItem> items;
    // The registration's warnings first ("the registration … failed its checks and is used as it
    // is: …"), then each structure's; empty for a sound run.
    std::vector<std::string> warnings;
};

// The refusal of a propagation through a held registration that was not accepted: "{name} failed
// its checks and is held - accept it to propagate through it as it is, or register the images
// again".
std::string held_refusal(const Through& registration);
// The warning each result of an accepted held registration repeats.
std::string used_as_is(const Through& registration);
// "'GTV': 76 % of its 580.00 cm³ maps outside the target image - …".
std::string outside_warning(std::string_view name, double share, double source_cm3);

// Carries the structures through the registration. Errors: a held registration not accepted
// (invalid argument), nothing to carry, cancellation.
Result<PropAnswer> answer(const PropRequest& request, progress::ProgressSink& progress);

}  // namespace qrv::reg_service
