// The image-registration module's state: which two image series are registered, the sampling
// region, how a run starts, the engine settings, the landmark pairs, the vector-field settings and
// the two job slots, plus the small value types the module hands around. Plain values only; the
// operations live in choices.hpp and run.hpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/reg_service.hpp"
#include "app/model/job.hpp"
#include "app/model/registration.hpp"
#include "app/reg/matrix_edit.hpp"
#include "base/error.hpp"
#include "geometry/dvf.hpp"
#include "geometry/volume.hpp"
#include "registration/landmark.hpp"
#include "registration/reg_params.hpp"
#include "registration/region.hpp"

namespace qrv::app::reg {

// One image pick: a workspace (0–3) and an index into its list of image series.
struct RegPick {
    int slot = 0;
    std::size_t series = 0;
    bool operator==(const RegPick&) const = default;
};

// One entry of the fixed and moving image pickers.
struct RegChoice {
    std::string label;  // "{letter} · {position from 1} {first 28 characters of the description}"
    int slot = 0;
    std::size_t series = 0;
    bool displayed = false;  // the workspace's loaded volume is this series
};

// The sampling region: the whole image, a ROI of the workspace's active structure set, or a
// segment of its selected segmentation series (by index).
struct RegRoi {
    enum class Kind : std::uint8_t { Whole, Structure, Segment };
    Kind kind = Kind::Whole;
    std::size_t index = 0;
    static RegRoi whole() { return {}; }
    static RegRoi structure(std::size_t i) { return {Kind::Structure, i}; }
    static RegRoi segment(std::size_t i) { return {Kind::Segment, i}; }
    bool operator==(const RegRoi& o) const { return kind == o.kind && (kind == Kind::Whole || index == o.index); }
};

// How a run starts: the translation between the centroids of a structure on the fixed image and
// its namesake on the moving image, or one of the core's own starts.
struct Centroid {
    RegRoi region;
    bool operator==(const Centroid&) const = default;
};
struct InitAuto {
    bool operator==(const InitAuto&) const = default;
};
struct InitIdentity {
    bool operator==(const InitIdentity&) const = default;
};
struct InitCentres {
    bool operator==(const InitCentres&) const = default;
};
using RegInit = std::variant<InitAuto, InitIdentity, InitCentres, Centroid>;

// One side of a finished run.
struct RegImage {
    std::string uid;  // series instance UID
    std::shared_ptr<const volume::Volume> volume;
    int slot = 0;
};

// What a registration job hands back.
struct RegOutcome {
    // The run's result as the library's answer gave it: its warnings and notes the answer's, each
    // once, and `failed` set where its checks failed (`verdict` says whether it is held).
    registration::RegistrationResult result;
    reg_service::Verdict verdict = reg_service::Verdict::Sound;
    // The result offered in its place (the scanner's alignment of one frame), and its name.
    std::shared_ptr<const registration::Transform3> alternative;
    std::string alternative_label;
    registration::dvf::VectorField field;  // on the fixed image's grid
    RegImage fixed;
    RegImage moving;
    std::shared_ptr<const registration::RegionMask> region;
};

// A phase of a 4D group waiting for its series to come on display.
struct PendingPhase {
    std::string series_uid;
    int slot = 0;
    std::size_t index = 0;
};

// The registration job's message: the fixed workspace and the outcome.
using RegMessage = std::pair<int, Result<RegOutcome>>;

// The module's fields, with the values the viewer starts with (none is saved).
struct RegModule {
    RegPick reg_fixed{0, 0};
    RegPick reg_moving{1, 0};
    RegRoi reg_region{};
    RegInit reg_init = InitAuto{};
    registration::RegMethod reg_method = registration::RegMethod::ElastixRigid;
    registration::Metric reg_metric = registration::Metric::MeanSquares;
    unsigned reg_levels = 3;
    unsigned reg_iterations = 300;
    unsigned reg_samples = 3000;
    double reg_grid_mm = 32.0;
    // The bending weight the user set; unset, a run takes the front ends' weight for its method and
    // metric (the weight follows the metric until it is set).
    std::optional<double> reg_regularization;
    float reg_threshold_hu = -500.0f;
    double reg_margin_mm = 10.0;
    std::vector<registration::landmark::LandmarkPair> landmarks;
    double landmark_stiffness = 0.0;
    double landmark_reach_mm = 50.0;
    registration::landmark::LandmarkKernel landmark_kernel = registration::landmark::LandmarkKernel::ThinPlate;
    bool field_deform_only = false;
    // The `reg_revision` the running re-sampling of the field (`kFieldJob`) was started at, so a
    // field made for another registration is dropped.
    std::uint64_t field_made_at = 0;
    std::optional<PendingPhase> pending_group_phase;
    // The fixed side as every phase of a 4D group: (workspace, group index).
    std::optional<std::pair<int, std::size_t>> reg_fixed_group;
    // The section's matrix editor and its picked choice.
    MatrixEdit reg_matrix;
    std::size_t reg_matrix_row = 0;
    // The last run, when its checks failed: shown with its warnings but neither installed nor used
    // by the fusion or a propagation until the user accepts it.
    std::optional<RegOutcome> held;
    // The verdict of the run last installed from this module, with its transform: a held run the
    // user accepted keeps its verdict while that transform is the active one.
    std::shared_ptr<const registration::Transform3> installed_transform;
    reg_service::Verdict installed_verdict = reg_service::Verdict::Sound;
};

// The registration's slot in the job table.
inline constexpr JobKind kRegKind{.rank = 160, .name = "Registration"};
inline constexpr JobSlot<RegMessage> kRegJob{kRegKind};
// The vector field's re-sampling for the active registration.
inline constexpr JobKind kFieldKind{.rank = 220, .name = "Vector field"};
inline constexpr JobSlot<registration::dvf::VectorField> kFieldJob{kFieldKind};

}  // namespace qrv::app::reg
