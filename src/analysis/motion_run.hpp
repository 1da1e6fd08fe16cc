// The 4D motion run: every phase of a 4D group registered to a reference phase (the reference is
// the fixed image), the targets drawn on the reference carried onto each phase by one or more
// motion models (rigid, local rigid, deformable, or as contoured on each phase), and on every
// phase each structure's centroid, volume and grey levels measured. The result is a motion report
// with trajectories, correlations with an optional reference structure, ITVs and registration
// quality, and the segmentation series to file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/motion.hpp"
#include "analysis/motion_report.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "masks/dicomseg.hpp"
#include "registration/reg_params.hpp"
#include "study/fourd.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::motion {

using qrv::motion::MotionModel;

// A structure drawn on each phase separately: one entry per phase of the request, in order.
struct ContouredTarget {
    std::string name;
    std::vector<std::optional<select::Structure>> per_phase;
};

// The margin (mm) of the local rigid fits when a front end names none: a target moving inside a
// still body is followed only by a fit on the target and its surroundings.
inline constexpr double kDefaultLocalRigidMarginMm = 15.0;

struct MotionRequest {
    // For every registration of the run; a Modality left empty is taken from the series (the
    // reference phase's for the fixed image, each phase's own for the moving one).
    registration::RegParams params;
    // Present: the rigid model fits one rigid body per structure on the structure dilated by it.
    std::optional<double> local_rigid_margin_mm;
    std::string title;
    std::string workspace;
    std::string patient;
    std::string group_name;
    std::string study_uid;
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;  // the reference included
    std::vector<select::Structure> targets;                          // defined on the reference phase
    std::vector<ContouredTarget> contoured;
    std::vector<MotionModel> models;
    std::optional<select::Structure> reference_structure;
    std::size_t reference = 0;  // position of the reference phase in `phases`
    // What is known of the group before any phase is loaded (fourd::notes): the report's first
    // notes, as they stand.
    std::vector<std::string> group_notes;
    // What the request's making left out (a phase named that the group lacks, a model without a
    // structure to read): the report's last notes, as they stand.
    std::vector<std::string> closing_notes;
    double itv_margin_mm = 0.0;
    bool build_itv = false;
    bool keep_phase_segs = false;
    // How the phases' files are read (see loader::OpenFile); empty: by their paths.
    loader::OpenFile open;
};

// One segmentation series to file.
struct OutSeries {
    struct Segment {
        std::string name;
        std::array<std::uint8_t, 3> colour{0, 0, 0};
        std::vector<std::uint8_t> mask;  // on `grid`, 0 or 1
    };
    std::string label;
    volume::Grid grid;
    std::string series_uid;  // the image series the masks lie on
    std::vector<Segment> segments;

    // The series with one segment per mask (voxels holding 1).
    dicomseg::SegSeries into_seg_series(std::string study_uid) &&;
};

// Files a run's series among a study's segmentation series: the series of an earlier run with the
// same label in the same study is replaced where it stands, so a run again leaves one ITV per
// target and model, the last run's (and one copy of each phase's series); any other is appended.
// True when an earlier series was replaced: its index holds new content.
bool file_series(std::vector<dicomseg::SegSeries>& into, dicomseg::SegSeries series);

struct MotionOutcome {
    qrv::motion::MotionReport report;
    std::vector<OutSeries> phase_series;
    std::string study_uid;
    std::optional<OutSeries> itv_series;
};

// For each name, the structure drawn on each phase's own image series (nothing where a phase has
// none of its own): a contour drawn on another phase never stands in for it.
std::vector<ContouredTarget> contoured_targets(const loader::LoadedStudy& study, const std::vector<std::string>& names,
                                               const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases);

// A structure a run is asked for: by name (exact first, then case-insensitive), taken only from
// the structure set or segmentation series labelled `set` when one is named; or the very item
// listed at `item` (`name` its name), as a viewer's list picks it.
struct StructurePick {
    std::string name;
    std::optional<std::string> set = std::nullopt;
    std::optional<select::Source> item = std::nullopt;

    // A name alone converts, so a front end's list of names fills a run's picks.
    StructurePick() = default;
    StructurePick(std::string n, std::optional<std::string> s = std::nullopt,
                  std::optional<select::Source> i = std::nullopt)
        : name(std::move(n)), set(std::move(s)), item(i) {}
    StructurePick(const char* n) : name(n) {}
};

// A run's structures as the phases carry them: the targets and the reference structure as drawn
// on the reference phase's own series, and each of them as drawn on every phase's own (nothing
// where a phase has none of its own; the reference phase holds the structure taken there).
struct RunStructures {
    std::vector<select::Structure> targets;
    std::optional<select::Structure> reference_structure;
    std::vector<ContouredTarget> contoured;  // the targets', then the reference structure's
};

// The one resolution of a run's structures on `phases` (the reference phase at `reference`), for
// every front end: a structure is measured where it is drawn, never on a copy carried onto the
// reference phase from another series, and a contour drawn on one phase never stands in for
// another's. Fails with "'{}' is not drawn on the reference phase {}" followed by where it is
// drawn instead (in the pick's set) and what to do: ": it is drawn on phase {}; take that phase
// (one of them) as the reference", ": it is drawn on the series '{}', outside the group; carry it
// onto the group's phases first (a group propagation takes it from there), then run the motion
// again", or ", nor on any other series of the study" (" in a set labelled '{}'" for a pick with
// a set).
Result<RunStructures> structures_on_phases(const loader::LoadedStudy& study,
                                           const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                           std::size_t reference, const std::vector<StructurePick>& targets,
                                           const std::optional<StructurePick>& reference_structure);

// Whether some target is drawn on every phase (the as contoured model has something to read).
bool target_on_every_phase(const std::vector<select::Structure>& targets,
                           const std::vector<ContouredTarget>& contoured);

// The settings every front end's motion run starts from (the command line's `motion`, the
// server's `analyse_motion`, and the viewer through `request_on_study`): the front ends' rigid
// defaults under mean squares.
registration::RegParams motion_settings();

// A motion run on a loaded study as the command line runs it, for any front end to start the same
// way (then `run`: the phases side by side on their shares of the pool, and within each phase its
// local fits).
struct StudyRun {
    std::size_t group = 0;                // index into the study's 4D groups
    std::vector<StructurePick> targets;   // drawn on the reference phase's own series
    std::optional<StructurePick> reference_structure;
    // Its label (exact, else case-insensitive); none: default_reference of the structures.
    std::optional<std::string> reference_phase;
    // The phases to read, by label (exact, else case-insensitive; the reference is always read);
    // none: every phase. A label no phase carries is left out with a note at the report's end.
    std::optional<std::vector<std::string>> phases;
    std::vector<MotionModel> models = {MotionModel::Rigid};
    // As MotionRequest's; none: one global rigid body per phase.
    std::optional<double> local_rigid_margin_mm = kDefaultLocalRigidMarginMm;
    registration::RegParams params = motion_settings();
    bool build_itv = false;
    double itv_margin_mm = 0.0;
    bool keep_phase_segs = false;
    // Empty: the title is "{group} (reference {phase})"; else "{run_name} · {group} · ref {phase}".
    std::string run_name;
    std::string workspace = "A";
    // How the phases' files are read (see loader::OpenFile); empty: by their paths.
    loader::OpenFile open;
};

// The reference phase of a run on `group` whose phase is not named, as a position in `phases`
// (phases_of): the phase on whose own series every one of `names` is drawn by hand (the group's
// default reference first when several are, then phase order; no names: every structure drawn by
// hand on one of the phases), else the group's default reference, else the first phase. The
// structures are measured where they were drawn, never on a copy carried onto another phase.
std::size_t default_reference(const loader::LoadedStudy& study, const fourd::FourDGroup& group,
                              const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                              const std::vector<std::string>& names);

// The reference a run on group `group` takes when neither its phase nor its structures are named
// yet (default_reference without names), as a position in phases_of; nothing when the group's
// phases cannot be had. What a group listing shows as its default reference.
std::optional<std::size_t> group_default_reference(const loader::LoadedStudy& study, std::size_t group);

// The request `run` takes for it, the one every front end fills: the group's phases (phases_of,
// narrowed to the phases named) with the reference among them (the phase named, else
// default_reference of the targets and the reference structure), the structures as
// structures_on_phases finds them, the patient (its name's components spaced), and the group's
// notes (fourd::notes). The as contoured model is read only where some target is drawn on every
// phase: asked beside another model without one it is left out with a note. Fails with "the study
// has no 4D group {}", "tick at least one target structure", "choose at least one model (rigid /
// deformable / as contoured)", "'{}' cannot be both target and reference", "the group has no phase
// '{}'; the phases are {}" (NotFound), "select at least one phase besides the reference", the
// errors of phases_of, those of structures_on_phases (NotFound), or "the 'as contoured' model needs
// a target that every phase carries".
Result<MotionRequest> request_on_study(const loader::LoadedStudy& study, StudyRun run);

// Validates the request, runs the phases and assembles the report. What each phase's load knew
// travels as a note naming the phase: its load's warnings (missing slices, uneven spacing), another
// frame of reference or lattice than the reference phase's. A phase whose planes inside a target's
// extent (grown by the 5 mm the reading is checked on) hold no slice is left out of the motion with
// a note naming it, never read as motion; fewer than two phases left fail the run. Every model's
// reading of every target is checked on the phase's image after that model's move (as contoured:
// the contour's own shift), and a model that may under-read a target is named with a model of the
// run that reads it without that sign, or none. Errors of loading, structure
// rasterising, registration and propagation are returned unchanged; the run's own: the six
// validation texts, "'{}' is empty", "'{}' vanished on phase {} ({})" and "cancelled" (of kind
// Cancelled, which is_cancelled tells from a failure; a run whose progress is cancelled never
// returns a result).
Result<MotionOutcome> run(MotionRequest request, progress::Progress& progress);

}  // namespace qrv::workflow::motion
