// The group propagation workflow: structures of one image series carried onto every phase of a
// 4D group. Per phase the phase volume is loaded, registered to the source (the phase is the fixed
// image, the source the moving one) or given a transform found earlier, and the structures are
// propagated through the transform and finished. The source phase itself is not registered: its
// structures are carried through the identity.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/landing.hpp"
#include "analysis/propagate.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_params.hpp"
#include "registration/transform3.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::group {

struct GroupRequest {
    // For every phase that is registered. A Modality left empty is taken from the series: the
    // fixed image's from each phase's own, the moving image's from the source phase's when the
    // source is one of `phases` (a front end names the source's where it is not).
    registration::RegParams params;
    std::vector<propagate::Subject> subjects;  // masks on the source lattice
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;  // run order, as phases_of gives them
    // Transforms to reuse, indexed like `phases`; may be shorter; an empty entry is registered.
    std::vector<std::shared_ptr<const registration::Transform3>> reuse;
    std::string group_name;
    std::string source_uid;
    propagate::Finish finish;
    bool keep_shape = false;  // carry every subject as a rigid body
    std::shared_ptr<const volume::Volume> source_volume;
    std::size_t group_index = 0;
    std::size_t source_slot = 0;
    // How the phases' files are read (see loader::OpenFile); empty: by their paths.
    loader::OpenFile open;
    // What is known of the group before any phase is loaded (fourd::notes): the outcome's first
    // notes, as they stand.
    std::vector<std::string> notes;
};

struct GroupOutcome {
    std::string group_name;
    std::string source_uid;
    // The label of the phase whose series is the source; empty when the source is not a phase.
    std::string source_phase;
    std::vector<PhaseOutcome> phases;  // in phase order
    std::size_t group_index = 0;
    std::size_t source_slot = 0;
    // What a user should know of the group and its phases before using what was carried: the
    // group's own notes (fourd::notes, from run_on_study), then each phase's load warnings
    // ("phase {}: {}": missing slices, uneven spacing), in phase order.
    std::vector<std::string> notes;

    // Where the copies came from, as their ROIs say it (land_items_as): "phase {}", or empty when
    // the source is no phase of the group.
    std::string copied_from() const;
};

// The note of the source phase's own outcome: carried through the identity, nothing registered.
inline constexpr std::string_view kSourcePhaseNote = "source phase: carried as drawn, not registered";

// Where a group propagation carries from, among the group's phases.
struct SourceChoice {
    std::size_t phase = 0;  // index into the phases; their count for a series outside the group
    // How it was chosen: "picked", "drawn on" (the structures' set references its images) or
    // "default reference" (no phase carries every structure; the group's default reference).
    std::string how;
};

// Whether the listed structure `entry` is drawn on the series `uid` by hand: held there by a set
// or segmentation other than one a propagation landed (a copy this program made is never drawn).
bool drawn_by_hand(const loader::LoadedStudy& study, const select::Entry& entry, std::string_view uid);

// The source phase: `picked` when given (an index into `phases`); else the phase on whose own
// series every named structure is drawn (the group's default reference first when several are,
// then phase order); else `fallback`. Nothing without a pick, a drawn-on phase or a fallback.
std::optional<SourceChoice> choose_source(const loader::LoadedStudy& study,
                                          const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                          const std::vector<std::string>& names, std::optional<std::size_t> picked,
                                          std::optional<std::size_t> fallback);

// The series of `source` a group propagation carries from when none is picked: the one on whose
// images every named structure is drawn by hand (choose_source), among the group's phases first
// (its default reference ahead of the others) when `source` is the group's own study, then the
// study's other series; nothing when none is, or no structure is named. An index into
// `source.series`.
std::optional<std::size_t> drawn_source(const loader::LoadedStudy& source, const fourd::FourDGroup* own_group,
                                        const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                        const std::vector<std::string>& names);

// The settings with each Modality they leave empty taken from the series (`fixed`, `moving`; an
// empty one leaves the settings' own): the registration's checks then judge the pair by what the
// series state rather than by their content.
registration::RegParams with_modalities(registration::RegParams params, std::string_view fixed,
                                        std::string_view moving);
// The Modality of the phase whose series is `series_uid`; empty when none is.
std::string modality_of(const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                        std::string_view series_uid);

// The figures and the summary line of one registration.
RegFigures figures_of(const registration::RegistrationResult& r);

// Loads, registers (or reuses) and propagates phase by phase, placing each phase's stages in the
// progress range: loading 25 %, registering 55 %, propagating 20 %. A failure of phase L ends the
// run with the error under "phase 'L'"; nothing partial is returned. A run whose progress is
// cancelled ends with an error of kind Cancelled (is_cancelled tells it from a failure), never
// with a result.
Result<GroupOutcome> run(GroupRequest request, progress::Progress& progress);

// The settings every front end's group propagation starts from (the command line's `group`, the
// server's `propagate_to_group`, and the viewer through `run_on_study`): the front ends' defaults
// for the method under mean squares.
registration::RegParams group_settings(registration::RegMethod method = registration::RegMethod::ElastixBSpline);

// The position among `phases` of the phase labelled `label`, else (no label) of the group's
// default reference; nothing when no phase carries the label, or the default reference is none of
// `phases`.
std::optional<std::size_t> phase_named(const fourd::FourDGroup& group,
                                       const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                       const std::optional<std::string>& label);

// A source a front end resolved itself: a series of the group's study or of another one (another
// dataset, another workspace), its image when it is already held, and the structures to carry.
struct GivenSource {
    loader::SeriesInfo series;
    std::string label;  // how the run names the source: its phase label, else the series' description
    std::string how = "picked";  // see SourceChoice::how
    std::shared_ptr<const volume::Volume> image;  // none: loaded from `series`
    std::vector<select::Structure> structures;   // rasterised on the source's lattice
};

// A transform an earlier run from the same source found for the phase whose series is `series_uid`.
struct EarlierTransform {
    std::string series_uid;
    std::shared_ptr<const registration::Transform3> transform;
};

// A group propagation on a loaded study, the one request every front end fills (the command line's
// `group`, the server's `propagate_to_group`, the viewer's run onto a group): structures of one
// series carried onto every phase of one 4D group, the phases registered side by side on their
// shares of the pool.
struct StudyRun {
    std::size_t group = 0;                // index into the study's 4D groups
    std::vector<std::string> structures;  // drawn on the source phase's own series
    // The source phase's label; none: the phase whose series every structure is drawn on, else the
    // group's default reference (see choose_source).
    std::optional<std::string> source_phase;
    // A source resolved by the front end: `structures` and `source_phase` are then not read.
    std::optional<GivenSource> given;
    // The one phase to run onto (its label); none: every phase.
    std::optional<std::string> only_phase;
    registration::RegParams params = group_settings();  // the moving Modality is the source's
    // Transforms of an earlier run from the same source, reused for the phases they were found for
    // (never for the source phase itself, which is not registered).
    std::vector<EarlierTransform> earlier;
    propagate::Finish finish;
    bool keep_shape = false;
    std::size_t source_slot = 0;
    // How the phases' files are read (see loader::OpenFile); empty: by their paths.
    loader::OpenFile open;
};

struct StudyOutcome {
    GroupOutcome outcome;
    SourceChoice source;
    std::string source_label;  // the source phase's label, else the source series' description
    std::size_t reused = 0;    // phases given an earlier transform
};

// Takes the group's phases (phases_of; only the one named by `only_phase` when given), takes the
// given source or chooses the source phase (choose_source: the one named, else the one carrying
// every structure, else a series of the study outside the group carrying every structure, labelled
// by its description, else the default reference), loads it unless its image is given, rasterises
// the structures (those drawn on its own series when it was chosen here), reuses the earlier
// transforms by series, and runs `run` with the source's Modality as the moving one and the
// group's notes. Fails with "the study has no 4D group {}", "the group has no phase '{}'", "the
// group has no phase to carry from", "'{}' is not drawn on the source phase {}" or the errors of
// loading, rasterising and `run`; cancelled as `run` is. Progress: "Phase {}: loading the
// source", then `run`'s, the fraction rising throughout.
Result<StudyOutcome> run_on_study(const loader::LoadedStudy& study, StudyRun request, progress::Progress& progress);

}  // namespace qrv::workflow::group
