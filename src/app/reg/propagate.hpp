// Structure propagation in the viewer: the module's choices (source sets and their entries,
// destinations, the structures a run carries), the runs onto the other image of the active
// registration, a single series or the phases of a 4D group, and the landing of their results as
// contours or segments with a report of volumes. GUI thread; the runs are background jobs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/select.hpp"
#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "app/reg/prop_state.hpp"
#include "geometry/transform.hpp"

namespace qrv::app::reg {

struct RegOutcome;

// What a run through a registration that failed its checks (and was accepted) says first.
inline constexpr std::string_view kFailedChecks = "the registration failed its checks and is used as it is";

// "▣ {label}{ (on series n)}" per structure set, then "✏ …" per segmentation series.
std::vector<std::pair<SetPick, std::string>> set_choices(const RegCtx& ctx, int ws);
// (name, colour, volume in cm³ for segments) per entry of one set.
std::vector<std::tuple<std::string, Colour, std::optional<double>>> set_entries(const RegCtx& ctx, int ws,
                                                                                const SetPick& set);
// The single image series offered as destinations: "{letter}: {description} ({files} sl.)".
std::vector<std::pair<PropTarget, std::string>> propagate_series_choices(const RegCtx& ctx,
                                                                         const PropagateDialog& dialog);
// The 4D groups with two or more phases, each followed by its phases.
std::vector<std::pair<PropTarget, std::string>> propagate_group_choices(const RegCtx& ctx);
// A 4D-group label without its trailing phase count ("4D CT (10 phases)" → "4D CT").
std::string strip_phase_count(std::string_view label);
// Repairs the dialog's set, ticks, colours and anchor against the workspaces.
void settle_propagate_dialog_set(const RegCtx& ctx, PropagateDialog& dialog);
// Registers every phase of a 4D group against the moving pick, carrying nothing, and keeps the
// transforms as the group registration; refusals go to the viewer's error message.
void start_group_registration(const RegCtx& ctx, const RegPick& moving, int ws, std::size_t group);
// Where a run onto the 4D group `group` of workspace `dest_ws` carries from when the user picked
// no "From image": the series of the source study on which every named structure is drawn (the
// group's phases first, its default reference before the others), as the command line and the
// server choose it; (series index, its phase label or description). Nothing when the user picked
// one or no series carries every structure: the dialog's own series is used.
std::optional<std::pair<std::size_t, std::string>> group_source(const RegCtx& ctx, const PropagateDialog& d,
                                                                int dest_ws, std::size_t group,
                                                                const std::vector<std::string>& names);
// The names of the entries ticked in the dialog.
std::vector<std::string> picked_names(const RegCtx& ctx, const PropagateDialog& d);
// Switches the module on aimed at a workspace (nothing but the switches while a run goes).
void open_propagate_module(const RegCtx& ctx, int ws);
// Opens the module on a workspace with one set and the given entries ticked.
void aim_propagate_module(const RegCtx& ctx, int ws, const SetPick& set, const std::vector<std::size_t>& entries);
// One entry as a structure, its colour replaced when one is given.
std::optional<workflow::select::Structure> set_structure_colored(const RegCtx& ctx, int ws, const SetPick& set,
                                                                 std::size_t entry, std::optional<Colour> colour);
// The ticked entries as structures. Errors: "pick a structure set or a segmentation series",
// "tick at least one structure".
Result<std::vector<workflow::select::Structure>> propagate_structures(const RegCtx& ctx, const PropagateDialog& dialog);
// The phases of one member's label when `one_phase` is set.
Result<std::vector<std::pair<std::string, loader::SeriesInfo>>> narrow_to(
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases, const fourd::FourDGroup& group, bool one_phase,
    std::size_t member);

// Starts the run the dialog asks for (its options copied as the run's options); `matrix` replaces
// the registration's transform of a run onto the registration's other image. Refusals go to the
// viewer's error message. Nothing while a run goes.
void start_propagation(const RegCtx& ctx, const PropagateDialog& dialog,
                       std::optional<registration::Mat4> matrix = std::nullopt);
// The section's run button: the dialog as it stands, through the matrix editor's numbers when it
// is to be used. What the window's button and the headless harness both call.
void run_pressed(const RegCtx& ctx);
// What a propagation through the active registration meets while the last run is held: which
// run, why, and what to do.
std::string held_registration_note(const RegOutcome& held);
// The anchor checks of an anchored run written into the report's blocks of the same phase name,
// with the note that explains the Dice column.
void apply_anchor_checks(RunReport& report, const std::vector<PhaseCheck>& checks);
// The frame's step: lands a finished run (or reports its failure; a cancellation silently).
void poll_propagation(const RegCtx& ctx);

// Lands a single-destination result; its report.
RunReport install_one(const RegCtx& ctx, int ws, SingleOutcome outcome);
// Lands a group or series result and keeps its phase transforms; its report.
RunReport install_group(const RegCtx& ctx, int ws, GroupOutcome outcome);
// Files the structures as contours (interpreted type "GTV") in the series' structure set (a new
// set labelled `set_label` when there is none or it is locked) and measures them in the set they
// went into: (that set's label, one measure per structure), each marked as a copy carried from
// `from` (see land_items_as). Fails when nothing had a contour.
Result<std::pair<std::string, std::vector<std::optional<Filed>>>> land_rois(
    const RegCtx& ctx, int ws, std::string_view series_uid, std::string_view study_uid, const volume::Grid& grid,
    const std::vector<propagate::Propagated>& items, std::string_view set_label, std::string_view from = {});

}  // namespace qrv::app::reg
