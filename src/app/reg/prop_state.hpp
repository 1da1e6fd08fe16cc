// The structure-propagation module's state: the dialog record, the run options, the per-phase
// transforms of the last group run and the shapes of a run's result. Plain values only.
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

#include "analysis/group.hpp"
#include "analysis/propagate.hpp"
#include "app/reg/report.hpp"
#include "app/reg/state.hpp"

namespace qrv::app::reg {

using Colour = std::array<std::uint8_t, 3>;

// The set the structures come from: a structure set or a segmentation series, by index.
struct SetPick {
    enum class Kind : std::uint8_t { Rois, Segments };
    Kind kind = Kind::Rois;
    std::size_t index = 0;
    bool operator==(const SetPick&) const = default;
};

// Where a run lands.
struct RegistrationOther {
    bool operator==(const RegistrationOther&) const = default;
};
struct GroupTarget {
    int ws = 0;
    std::size_t group = 0;
    bool operator==(const GroupTarget&) const = default;
};
struct PhaseTarget {
    int ws = 0;
    std::size_t group = 0;
    std::size_t member = 0;
    bool operator==(const PhaseTarget&) const = default;
};
struct SeriesTarget {
    int ws = 0;
    std::size_t series = 0;
    bool operator==(const SeriesTarget&) const = default;
};
using PropTarget = std::variant<RegistrationOther, GroupTarget, PhaseTarget, SeriesTarget>;

// The carry and post-processing options of one run.
struct PropOptions {
    double close_mm = 0.0;
    bool fill = false;
    bool keep_shape = false;
};

struct PropagateDialog {
    int source_ws = 0;
    std::size_t source_series = 0;
    // Set when the user picked the "From image" series; a group run without a pick carries from
    // the series the structures are drawn on (see `group_source`).
    bool source_picked = false;
    std::optional<SetPick> set;
    std::vector<bool> picked;
    std::vector<std::optional<Colour>> colours;
    PropTarget target = RegistrationOther{};
    std::optional<std::size_t> anchor;
    std::string anchor_name;
    std::optional<Colour> anchor_colour;
    double anchor_margin_mm = 10.0;
    bool refine_deformably = true;
    bool match_contours = true;
    RegRoi refine_region{};
    double refine_margin_mm = 10.0;
    std::size_t matrix_row = 0;
    PropOptions options{};
    std::uint8_t landing = 0;  // 0 segments, 1 contours
    RunReport report;
};

// One phase of a group registration.
struct GroupPhaseReg {
    std::string label;
    std::string series_uid;
    std::string method;
    std::shared_ptr<const registration::Transform3> transform;
    std::optional<RegFigures> figures;
};

// The per-phase transforms of the last group run.
struct GroupRegistration {
    std::string source_uid;
    std::string label;
    std::vector<GroupPhaseReg> phases;
    int source_ws = 0;
    int dest_ws = 0;
    std::optional<std::size_t> group;  // none after a single-series run
    // What the run knew of the group and its phases' loads (the group's notes, then each phase's
    // load warnings), as the library's run gives them.
    std::vector<std::string> notes;
};

// What a single-destination run was started with, so its report names the registration it used
// even when another is installed before it lands.
struct RunSource {
    char letter = 'A';
    std::string method;
    std::optional<RegFigures> reg;
};

// A result for one destination image.
struct SingleOutcome {
    std::vector<propagate::Propagated> items;
    // The report's rows of `items` as the library's propagation answered (the share outside
    // measured), and the answer's warnings on the run as a whole.
    std::vector<RunItem> rows;
    std::vector<std::string> warnings;
    std::string dest_uid;
    volume::Grid grid;
    std::shared_ptr<RegOutcome> refined;
    RunSource source;
};
// A result for the phases of a group or a single series.
struct GroupOutcome {
    workflow::group::GroupOutcome outcome;
    std::optional<std::size_t> group;
    int source_ws = 0;
};
// A result of an anchored run: the group result and one anchor check per phase.
struct PhaseCheck {
    std::string phase;
    std::string anchor;
    std::optional<double> dice;  // none: the anchor did not land on the phase
    double hd95_mm = 0.0;
    double centroid_mm = 0.0;
};
struct AnchoredOutcome {
    GroupOutcome group;
    std::vector<PhaseCheck> checks;
};
// A "Register and propagate" whose registration is held: nothing was carried, and the run waits
// in the registration module to be accepted or discarded.
struct HeldOutcome {
    RegOutcome registration;
};
using PropOutcome = std::variant<SingleOutcome, GroupOutcome, AnchoredOutcome, HeldOutcome>;
using PropMessage = std::pair<int, Result<PropOutcome>>;

// The propagation module's fields.
struct PropModule {
    std::optional<PropagateDialog> propagate;
    PropOptions run_options{};  // the dialog's options as the running run started with them
    std::optional<GroupRegistration> group_registration;
    // The propagation section's matrix editor.
    MatrixEdit prop_matrix;
};

// The propagation's slot in the job table.
inline constexpr JobKind kPropKind{.rank = 190, .name = "Propagation"};
inline constexpr JobSlot<PropMessage> kPropJob{kPropKind};

}  // namespace qrv::app::reg
