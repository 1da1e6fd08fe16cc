/*
 * Sets up a structure motion run on a 4D group, starts it as a background job and files what it
 * returns. In each frame motion_window takes a snapshot of the workspace, body draws it and edits
 * the dialog in place, and motion_requests acts on the pressed buttons once drawing is over.
 * Analyse goes through build_motion_request to start_motion_run; later poll_motion_job hands the
 * value to complete_motion, which stores the segmentations and appends the report to the runs. The
 * dialog's ticks are positions in the lists from combine_candidates and motion_groups, so
 * reconcile must fit them to the current lists before they are drawn. A recipe holds names instead
 * of positions, which lets it be applied to another workspace.
 */
#include "app/windows/motion_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/reg/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/form.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/widgets.hpp"
#include "app/widgets/window_common.hpp"
#include "study/fourd.hpp"

namespace qrv::app::motion_win {

namespace wm = workflow::motion;
namespace sel = workflow::select;
using qrv::motion::MotionModel;

namespace {

// The job's name as passed to poll_job and report_failure; the job itself is looked up under
// kMotionJob.
constexpr const char* kJob = "Structure motion";

std::string letter(int ws) { return std::string(1, workspace_letter(ws)); }

Error fail(std::string text) { return Error(std::move(text)); }

// A workspace item as the library's run is asked for it: the very item, by its name.
std::optional<wm::StructurePick> pick_of(const windows::Context& app, int ws, const ItemRef& ref) {
    // An item that no longer has a name gives no pick. The caller decides what that means:
    // build_motion_request stops the whole run with an error.
    auto name = item_name(app, ws, ref);
    if (!name) return std::nullopt;
    // The same split as in motion_groups: kind 0 is an ROI of a structure set, any other kind a
    // segment of a segmentation series. The container and item indices go along, so two items of
    // one name stay distinct.
    const auto kind = ref.kind == 0 ? sel::Source::Kind::Roi : sel::Source::Kind::Segment;
    return wm::StructurePick{std::move(*name), std::nullopt, sel::Source{kind, ref.container, ref.item}};
}

}  // namespace

// Replaces any dialog already there, so ticks and messages of the old one are lost. ws must be a
// valid slot index, since the slot is read without a range check. The phase and every-phase ticks
// are not sized here; reconcile does that when the body is first drawn.
void open_motion_dialog(const windows::Context& app, int ws, std::optional<std::size_t> group) {
    MotionDialog d;
    d.workspace = ws;
    // One unticked entry per candidate, in the order combine_candidates lists them; a tick is
    // found again by that position only.
    d.targets.assign(editor::combine_candidates(app.model.slots, ws).size(), false);
    // The registration values the run starts from: the Image registration panel's, as they stand
    // now (later edits on either side stay there).
    const reg::RegModule& reg = app.reg;
    d.levels = reg.reg_levels;
    d.iterations = reg.reg_iterations;
    d.samples = reg.reg_samples;
    d.grid_spacing_mm = reg.reg_grid_mm;
    d.fixed_threshold = reg.reg_threshold_hu;
    d.group = group.value_or(0);
    const auto& slot = app.model.slots[static_cast<std::size_t>(ws)];
    if (slot.has_volume() && d.group < slot.study->fourd_groups.size()) {
        // The reference every front end takes before any structure is named.
        const auto members = slot.study->fourd_groups[d.group].phase_members();
        const auto at = wm::group_default_reference(*slot.study, d.group);
        // The default comes back as a position among the phases, while reference_phase holds an
        // index into the group's members. With phase members {1, 3, 5} a default of 1 becomes
        // member 3. Without a usable default the value is 0, which reconcile replaces if member 0
        // is not a phase.
        d.reference_phase = at && *at < members.size() ? members[*at] : 0;
    }
    app.windows.motion.dialog = std::move(d);
}

// Lists every 4D group of the study in study order without skipping one, so a choice's position
// equals its group index; body relies on this when it reads choices[d.group]. A workspace without
// a study gives an empty list.
std::vector<GroupChoice> group_choices(const windows::Context& app, int ws) {
    std::vector<GroupChoice> out;
    const auto* st = study_of(app.model.slots, ws);
    if (!st) return out;
    for (std::size_t g = 0; g < st->fourd_groups.size(); ++g) {
        const auto& group = st->fourd_groups[g];
        GroupChoice c{g, group.name, {}};
        // Each phase keeps its member index beside the label, because the dialog stores its
        // reference as a member index and not as a position in this list.
        for (std::size_t m : group.phase_members()) c.phases.emplace_back(m, group.members[m].label);
        out.push_back(std::move(c));
    }
    return out;
}

// Gathers the workspace's structures by name into one row per name with one place per phase. An
// item belongs to the phase whose series UID it references; items referencing a series outside the
// group are left out. An unloaded workspace or a group out of range gives an empty list.
std::vector<MotionGroup> motion_groups(const windows::Context& app, int ws, std::size_t group) {
    std::vector<MotionGroup> out;
    const auto& slot = app.model.slots[static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1))];
    if (!slot.has_volume() || group >= slot.study->fourd_groups.size()) return out;
    const auto& st = *slot.study;
    const auto& g = st.fourd_groups[group];
    // Pointers into the study's own members, in phase order, so that position i here is also place
    // i of per_phase. They hold only as long as the study is left unchanged, as it is in this
    // function.
    std::vector<const std::string*> keys;
    for (std::size_t m : g.phase_members()) keys.push_back(&g.members[m].series_uid);
    for (const auto& [ref, label] : editor::combine_candidates(app.model.slots, ws)) {
        const std::string* name = nullptr;
        const std::string* uid = nullptr;
        std::array<std::uint8_t, 3> colour{0, 0, 0};
        if (ref.kind == 0) {
            // The candidate's indices are checked against the study before use; one that points
            // past the end is skipped, not reported. The segment branch does the same.
            if (ref.container >= st.structure_sets.size()) continue;
            const auto& set = st.structure_sets[ref.container];
            if (ref.item >= set.rois.size()) continue;
            name = &set.rois[ref.item].name;
            uid = &set.referenced_series_uid;
            colour = set.rois[ref.item].color;
        } else {
            if (ref.container >= st.seg_series.size()) continue;
            const auto& ss = st.seg_series[ref.container];
            if (ref.item >= ss.segments.size()) continue;
            name = &ss.segments[ref.item].name;
            uid = &ss.referenced_series_uid;
            const auto& c = ss.segments[ref.item].color;
            colour = {c[0], c[1], c[2]};
        }
        // The number of phases stands for "no phase found". With ten phases the valid results are
        // 0 to 9, and 10 sends the item to the continue below.
        std::size_t phase = keys.size();
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (*keys[i] == *uid) {
                phase = i;
                break;
            }
        if (phase == keys.size()) continue;
        // Names are compared exactly, so "GTV" and "gtv" make two rows. The row's colour is that
        // of the first item found under the name.
        auto it = std::find_if(out.begin(), out.end(), [&](const MotionGroup& m) { return m.name == *name; });
        if (it == out.end()) {
            out.push_back(MotionGroup{*name, std::vector<std::optional<ItemRef>>(keys.size()), colour});
            it = std::prev(out.end());
        }
        // When two items share both name and phase, the later one in candidate order takes the
        // place.
        it->per_phase[phase] = ref;
    }
    // Rows filled on every phase come first, then by name within each half. The position in this
    // order is what every_phase_targets and an EveryPhase reference pick store, so a change to the
    // sorting changes what those indices mean.
    std::stable_sort(out.begin(), out.end(), [](const MotionGroup& a, const MotionGroup& b) {
        const bool ca = a.complete(), cb = b.complete();
        if (ca != cb) return ca;
        return a.name < b.name;
    });
    return out;
}

std::optional<std::string> item_name(const windows::Context& app, int ws, const ItemRef& ref) {
    return editor::combine_item_name(app.model.slots, ws, ref);
}

// Turns the dialog's positions into the labels, names and items the library run works with. The
// first thing that does not fit ends it with an error, and nothing is started or changed in the
// application by then.
Result<wm::MotionRequest> build_motion_request(const windows::Context& app, const MotionDialog& d) {
    const int ws = d.workspace;
    const auto* st = study_of(app.model.slots, ws);
    if (!st) return std::unexpected(fail(fmt::format("workspace {} is not loaded", letter(ws))));
    if (d.group >= st->fourd_groups.size()) return std::unexpected(fail("no 4D group selected"));
    const auto& group = st->fourd_groups[d.group];
    const auto members = group.phase_members();
    const auto ref_it = std::find(members.begin(), members.end(), d.reference_phase);
    // Searches the member indices, since reference_phase is one of those; a member of the group
    // that is not a phase is refused here.
    if (ref_it == members.end()) return std::unexpected(fail("the reference must be one of the phases"));

    // The window's choices as the library's run on the study takes them from every front end.
    wm::StudyRun run;
    run.group = d.group;
    run.reference_phase = group.members[d.reference_phase].label;
    run.phases.emplace();
    // A phase beyond the end of the tick list counts as ticked, the same default reconcile uses
    // when it grows the list. With phases 10%, 50%, 90% and ticks {true, false}, the run gets 10%
    // and 90%.
    for (std::size_t p = 0; p < members.size(); ++p)
        if (p >= d.phases.size() || d.phases[p]) run.phases->push_back(group.members[members[p]].label);

    // The ticks: a structure on every phase by its name, any other as the very item listed.
    const auto candidates = editor::combine_candidates(app.model.slots, ws);
    const auto groups = motion_groups(app, ws, d.group);
    // These picks carry a name and no item, in contrast to the candidate picks further down. The
    // later test for "as contoured" tells the two columns apart by that missing item.
    for (std::size_t j = 0; j < d.every_phase_targets.size(); ++j) {
        if (!d.every_phase_targets[j]) continue;
        if (j >= groups.size()) return std::unexpected(fail("the target list changed - tick again"));
        // The left column lists only structures on every phase: a tick elsewhere is not the user's.
        if (groups[j].complete()) run.targets.emplace_back(groups[j].name);
    }
    // A ticked candidate that can no longer be resolved fails the request instead of being
    // dropped, so the run never covers fewer targets than were ticked in this column.
    for (std::size_t i = 0; i < d.targets.size(); ++i) {
        if (!d.targets[i]) continue;
        auto pick = i < candidates.size() ? pick_of(app, ws, candidates[i].first) : std::nullopt;
        if (!pick)
            return std::unexpected(
                fail(fmt::format("'{}' is gone", i < candidates.size() ? candidates[i].second : std::string("?"))));
        // Moves the whole pick, whose source names the exact container and item, so only the
        // listed item is meant even if others have its name.
        run.targets.push_back(std::move(*pick));
    }
    if (d.reference_structure) {
        const auto& pick = *d.reference_structure;
        // Built once for both kinds of pick, because each index refers to a different list and
        // each has to be range-checked against its own.
        const auto stale = fail("the reference-structure choice is stale - pick it again");
        if (pick.kind == ReferencePick::Kind::Candidate) {
            if (pick.index >= candidates.size()) return std::unexpected(stale);
            run.reference_structure = pick_of(app, ws, candidates[pick.index].first);
            if (!run.reference_structure)
                return std::unexpected(fail(fmt::format("'{}' is gone", candidates[pick.index].second)));
        } else {
            if (pick.index >= groups.size()) return std::unexpected(stale);
            run.reference_structure = wm::StructurePick{groups[pick.index].name};
        }
    }

    // Empties whatever the run lists by default, so that only the ticked boxes decide the models.
    run.models.clear();
    if (d.rigid) run.models.push_back(MotionModel::Rigid);
    if (d.deformable) run.models.push_back(MotionModel::Deformable);
    // The box is greyed out without a tick on the left: its value then asks for nothing.
    const bool any_left = std::any_of(run.targets.begin(), run.targets.end(),
                                      [](const wm::StructurePick& t) { return !t.item.has_value(); });
    if (d.contoured && any_left) run.models.push_back(MotionModel::AsContoured);
    // The same settings as the server's and the command line's motion run, with the window's own.
    run.params.levels = d.levels;
    run.params.iterations = d.iterations;
    run.params.samples = d.samples;
    run.params.grid_spacing_mm = d.grid_spacing_mm;
    run.params.fixed_threshold = d.fixed_threshold;
    // The number is one more than the runs stored when the request is built: with two runs in the
    // list the name starts with "#3", followed by the workspace letter.
    run.run_name = fmt::format("#{} {}", app.windows.motion.runs.size() + 1, letter(ws));
    run.workspace = letter(ws);
    // Clears any default first, so that an unticked local box passes an empty margin and not a
    // number.
    run.local_rigid_margin_mm.reset();
    if (d.local_rigid) run.local_rigid_margin_mm = d.local_rigid_margin_mm;
    run.build_itv = d.build_itv;
    run.itv_margin_mm = d.itv_margin_mm;
    run.keep_phase_segs = d.keep_phase_segs;
    return wm::request_on_study(*st, std::move(run));
}

// Records the dialog by name so that apply_recipe can find the same structures in another study.
// Positions that no longer resolve are skipped silently, where build_motion_request would fail.
// The workspace, the 4D group, the phase ticks and the reference phase are not part of a recipe.
MotionRecipe motion_recipe_of(const windows::Context& app, const MotionDialog& d) {
    MotionRecipe r;
    const int ws = d.workspace;
    const auto candidates = editor::combine_candidates(app.model.slots, ws);
    const auto groups = motion_groups(app, ws, d.group);
    for (std::size_t j = 0; j < d.every_phase_targets.size(); ++j)
        if (d.every_phase_targets[j] && j < groups.size() && groups[j].complete()) r.targets.push_back(groups[j].name);
    for (std::size_t i = 0; i < d.targets.size(); ++i) {
        if (!d.targets[i] || i >= candidates.size()) continue;
        auto n = item_name(app, ws, candidates[i].first);
        // An item without a name could not be found again by name, so it is left out.
        if (n && !n->empty()) r.targets.push_back(std::move(*n));
    }
    if (d.reference_structure) {
        const auto& pick = *d.reference_structure;
        if (pick.kind == ReferencePick::Kind::Candidate) {
            if (pick.index < candidates.size()) {
                auto n = item_name(app, ws, candidates[pick.index].first);
                if (n && !n->empty()) r.reference_structure = std::move(*n);
            }
        } else if (pick.index < groups.size()) {
            r.reference_structure = groups[pick.index].name;
        }
    }
    r.rigid = d.rigid;
    r.local_rigid = d.local_rigid;
    r.deformable = d.deformable;
    r.contoured = d.contoured;
    r.local_rigid_margin_mm = d.local_rigid_margin_mm;
    r.itv_margin_mm = d.itv_margin_mm;
    r.build_itv = d.build_itv;
    r.keep_phase_segs = d.keep_phase_segs;
    r.levels = d.levels;
    r.iterations = d.iterations;
    r.samples = d.samples;
    r.grid_spacing_mm = d.grid_spacing_mm;
    r.fixed_threshold = d.fixed_threshold;
    return r;
}

// Sets the dialog from a recipe by matching names in the dialog's current workspace and group. A
// recorded name that is not found here leaves no tick and no message. The group, the phase ticks
// and the reference phase stay as they are.
void apply_recipe(const windows::Context& app, MotionDialog& d, const MotionRecipe& recipe) {
    const int ws = d.workspace;
    const auto candidates = editor::combine_candidates(app.model.slots, ws);
    const auto groups = motion_groups(app, ws, d.group);
    auto wanted = [&](const std::string& n) {
        return std::find(recipe.targets.begin(), recipe.targets.end(), n) != recipe.targets.end();
    };
    // All ticks and the reference structure are cleared first, so the result depends on the recipe
    // alone and earlier choices do not mix in. The lists are also sized here, which makes the
    // writes by index below valid.
    d.targets.assign(candidates.size(), false);
    d.every_phase_targets.assign(groups.size(), false);
    d.reference_structure.reset();
    for (std::size_t j = 0; j < groups.size(); ++j) {
        // Only a structure on every phase is listed on the left; a tick there on any other group
        // would go into the run without the user seeing it. Those are reached through their
        // candidates below.
        if (groups[j].complete() && wanted(groups[j].name)) d.every_phase_targets[j] = true;
        // Complete groups are tried before single candidates and the first match is kept, so a
        // reference structure found on every phase is preferred to one of its items.
        if (recipe.reference_structure && !d.reference_structure && groups[j].complete() &&
            *recipe.reference_structure == groups[j].name)
            d.reference_structure = ReferencePick{ReferencePick::Kind::EveryPhase, j};
    }
    if (study_of(app.model.slots, ws)) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const auto n = item_name(app, ws, candidates[i].first);
            if (!n) continue;
            // Items whose name is on every phase are passed over, as the right column does not
            // list them. If "GTV" is on all ten phases, it gets one tick on the left and none
            // among its ten candidates.
            const bool on_complete = std::any_of(groups.begin(), groups.end(),
                                                 [&](const MotionGroup& g) { return g.complete() && g.name == *n; });
            // Each candidate of the name is ticked: a structure present on three of ten phases
            // gets three ticks. The reference structure below takes the first one only.
            if (wanted(*n) && !on_complete) d.targets[i] = true;
            if (recipe.reference_structure && !d.reference_structure && *n == *recipe.reference_structure &&
                !on_complete)
                d.reference_structure = ReferencePick{ReferencePick::Kind::Candidate, i};
        }
    }
    d.rigid = recipe.rigid;
    d.local_rigid = recipe.local_rigid;
    d.deformable = recipe.deformable;
    d.contoured = recipe.contoured;
    d.local_rigid_margin_mm = recipe.local_rigid_margin_mm;
    d.itv_margin_mm = recipe.itv_margin_mm;
    d.build_itv = recipe.build_itv;
    d.keep_phase_segs = recipe.keep_phase_segs;
    d.levels = recipe.levels;
    d.iterations = recipe.iterations;
    d.samples = recipe.samples;
    d.grid_spacing_mm = recipe.grid_spacing_mm;
    d.fixed_threshold = recipe.fixed_threshold;
}

// Starts the job and returns at once. The caller must have checked that no motion job is running,
// as motion_requests does.
void start_motion_run(const windows::Context& app, wm::MotionRequest request, int ws) {
    auto& m = app.windows.motion;
    // Remembered so that motion_window shows the progress row only in the dialog of the workspace
    // the run belongs to.
    m.workspace = ws;
    // The progress row stands where the last run's message was.
    if (m.dialog) {
        m.dialog->error.reset();
        m.dialog->message.reset();
    }
    // Shared between the job and the window: the worker reports through it while motion_window
    // reads the same object from the job entry. The first text is set before the start, so the row
    // is not blank in its first frame.
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The request is moved into the job, so editing or closing the dialog during the run does not
    // reach it. The lambda is mutable because it moves the request on into the run, which means it
    // can be called only once. The workspace travels along for complete_motion.
    app.model.jobs.start(
        kMotionJob, {},
        [request = std::move(request), ws](progress::Progress& p) mutable {
            return MotionDone{ws, wm::run(std::move(request), p)};
        },
        progress);
}

// Takes the finished job's value: a failure is reported and stores nothing, a success files the
// segmentations and always adds the report. The dialog may have been closed during the run, so
// every use of it is guarded.
void complete_motion(const windows::Context& app, MotionDone done) {
    auto& m = app.windows.motion;
    if (!done.result) {
        // A cancelled run stores nothing; the window says so, where the run's result would be.
        if (is_cancellation(done.result.error()) && m.dialog)
            m.dialog->message = "Motion analysis cancelled: nothing was stored.";
        // Something is shown only if report_failure fills this text. It goes to the dialog's error
        // when there is a dialog, and to the application's status otherwise.
        std::optional<std::string> failure;
        report_failure(kJob, done.result.error(), failure);
        if (failure && m.dialog) {
            windows::detail::report(m.dialog->error, app.model.status, std::move(*failure));
        } else if (failure) {
            app.model.status = std::move(failure);
        }
        return;
    }
    auto& outcome = *done.result;
    std::vector<std::string> messages{fmt::format("Motion analysis finished: {}", outcome.report.title)};
    // Null for a workspace number out of range, which then counts as a changed workspace.
    auto* slot = done.ws >= 0 && done.ws < kWorkspaces ? &app.model.slots[static_cast<std::size_t>(done.ws)] : nullptr;
    // The slot may have been given another study while the job ran, so the slot number alone
    // proves nothing. The study UID of the run has to occur among the series loaded there now;
    // otherwise the masks would be attached to the wrong images.
    const bool same = slot && slot->study &&
                      std::any_of(slot->study->series.begin(), slot->study->series.end(),
                                  [&](const auto& s) { return s.study_instance_uid == outcome.study_uid; });
    if (same) {
        auto& segs = slot->study->seg_series;
        if (outcome.itv_series) {
            // The message reads the label before the next statement moves the series away; the two
            // cannot be swapped.
            messages.push_back(fmt::format("ITVs stored as segmentation series '{}' on the reference phase.",
                                           outcome.itv_series->label));
            if (wm::file_series(segs, std::move(*outcome.itv_series).into_seg_series(outcome.study_uid)))
                ++app.model.model_revision;
        }
        // The model revision rises once for each series that file_series reports as filed, not
        // once for the run.
        for (auto& s : outcome.phase_series)
            if (wm::file_series(segs, std::move(s).into_seg_series(outcome.study_uid))) ++app.model.model_revision;
        // The loop has moved from the elements but not removed them, so the size is still the
        // number of series the run returned.
        if (!outcome.phase_series.empty())
            messages.push_back(fmt::format("{} per-phase series kept.", outcome.phase_series.size()));
        // Comes after the last change to the segmentation list, and once for all series together.
        editor::rebind_seg_series(app.calls.host().editing(), done.ws);
    } else {
        messages.emplace_back("The workspace changed while it ran - segmentations were discarded.");
    }
    // The report is kept even when the segmentations were discarded, since the measurements do not
    // need the loaded study. Its title was read into the message earlier because this line moves
    // the report away.
    m.runs.push_back(std::move(outcome.report));
    // Selects the run just added. It must follow the push_back: with two earlier runs the size is
    // now 3 and the index 2.
    m.selected = m.runs.size() - 1;
    m.results_open = true;
    if (m.dialog) {
        std::string text;
        for (const auto& s : messages) text += (text.empty() ? "" : " ") + s;
        m.dialog->message = std::move(text);
    }
}

// Passes a finished job's value to complete_motion, and text about a job that ended without one to
// the dialog or the status. Without a shell nothing is polled, and the job's value stays where it
// is. No dialog is needed, so a run also completes after its window was closed.
void poll_motion_job(const windows::Context& app) {
    if (app.shell == nullptr) return;
    std::optional<std::string> gone;
    auto value = poll_job(*app.shell, app.model.jobs[motion_win::kMotionJob], kJob, gone);
    if (gone && app.windows.motion.dialog) {
        windows::detail::report(app.windows.motion.dialog->error, app.model.status, std::move(*gone));
    } else if (gone) {
        app.model.status = std::move(gone);
    }
    if (value) complete_motion(app, std::move(*value));
}

// Keeps the reference phase at the library's default for the structures now ticked, until the user
// picks a phase by hand. It runs before the body is drawn in each frame, so a new tick shows its
// effect in the next one. If the phases cannot be determined the current reference stays.
void follow_drawn_on(const windows::Context& app, MotionDialog& d) {
    if (d.reference_picked) return;
    const auto* st = study_of(app.model.slots, d.workspace);
    if (!st || d.group >= st->fourd_groups.size()) return;
    const auto& group = st->fourd_groups[d.group];
    const auto phases = workflow::phases_of(group, st->series);
    if (!phases || phases->empty()) return;
    std::vector<std::string> names;
    const auto groups = motion_groups(app, d.workspace, d.group);
    // Both bounds are needed: reconcile has not run yet in this frame, so the ticks may still have
    // the length of an older list.
    for (std::size_t j = 0; j < d.every_phase_targets.size() && j < groups.size(); ++j)
        if (d.every_phase_targets[j]) names.push_back(groups[j].name);
    const auto candidates = editor::combine_candidates(app.model.slots, d.workspace);
    for (std::size_t i = 0; i < d.targets.size() && i < candidates.size(); ++i)
        if (d.targets[i])
            if (auto n = item_name(app, d.workspace, candidates[i].first)) names.push_back(std::move(*n));
    if (d.reference_structure) {
        const auto& pick = *d.reference_structure;
        if (pick.kind == ReferencePick::Kind::Candidate && pick.index < candidates.size()) {
            if (auto n = item_name(app, d.workspace, candidates[pick.index].first)) names.push_back(std::move(*n));
        } else if (pick.kind == ReferencePick::Kind::EveryPhase && pick.index < groups.size()) {
            names.push_back(groups[pick.index].name);
        }
    }
    // The result is a position among the phases and has to be translated into a member index, as
    // in open_motion_dialog.
    const std::size_t at = wm::default_reference(*st, group, *phases, names);
    const auto members = group.phase_members();
    if (at < members.size()) d.reference_phase = members[at];
}

// Fits the dialog to lists that may have changed since the last frame, and so makes the later
// reads by index valid. Existing ticks stay at their positions. Without a 4D group nothing is
// touched.
void reconcile(MotionDialog& d, const std::vector<GroupChoice>& choices, std::size_t candidates, std::size_t groups) {
    if (choices.empty()) return;
    // A group past the end becomes the last one: index 3 with two groups left gives 1. The early
    // return above keeps the subtraction from going below zero.
    d.group = std::min(d.group, choices.size() - 1);
    const auto& phases = choices[d.group].phases;
    if (std::none_of(phases.begin(), phases.end(), [&](const auto& p) { return p.first == d.reference_phase; }))
        d.reference_phase = phases.empty() ? 0 : phases.front().first;
    d.targets.resize(candidates, false);
    d.every_phase_targets.resize(groups, false);
    // New phases start ticked, unlike new targets: growing from four to six phases adds two that
    // take part in the run.
    d.phases.resize(phases.size(), true);
    if (d.reference_structure) {
        // The limit depends on which list the pick points into; a pick past its end is dropped
        // rather than moved to another structure.
        const std::size_t n = d.reference_structure->kind == ReferencePick::Kind::Candidate ? candidates : groups;
        if (d.reference_structure->index >= n) d.reference_structure.reset();
    }
}

// Returns the phases counted as selected and the total. The reference phase counts whatever its
// tick says, so with ten phases and every tick off the result is 1 of 10.
std::pair<std::size_t, std::size_t> phase_count(const MotionDialog& d, const GroupChoice& group) {
    std::size_t n = 0;
    for (std::size_t p = 0; p < group.phases.size(); ++p)
        if ((p < d.phases.size() && d.phases[p]) || group.phases[p].first == d.reference_phase) ++n;
    return {n, group.phases.size()};
}

// ---- the window ---------------------------------------------------------------------------------

namespace {

// What the body may read of the application, collected before drawing. The lists belong to the
// workspace and group the dialog had at the start of the frame.
struct BodyInput {
    std::array<bool, 4> loaded{};
    bool row_enabled = true;
    std::vector<GroupChoice> choices;
    std::vector<std::pair<ItemRef, std::string>> candidates;
    // Runs parallel to candidates. The own name is what group names are compared with, while the
    // text in candidates is the label that is shown.
    std::vector<std::string> names;  // each candidate's own name
    std::vector<MotionGroup> groups;
    std::shared_ptr<progress::Progress> progress;
    // Whether an earlier run left a recipe, which enables the button that applies it.
    bool has_recipe = false;
    bool dark = true;
};

ImVec4 amber(bool dark) {
    return dark ? ImVec4(240 / 255.0f, 190 / 255.0f, 60 / 255.0f, 1.0f) : ImVec4(146 / 255.0f, 98 / 255.0f, 0.0f, 1.0f);
}

bool checkbox(const std::string& label, bool& v, bool enabled = true) {
    if (!enabled) ImGui::BeginDisabled();
    const bool changed = widgets::checkbox(label, v, "motion/" + label);
    if (!enabled) ImGui::EndDisabled();
    return changed;
}

// Draws one entry of a tick list. The value goes through a local because an element of
// vector<bool> cannot be bound to a bool reference. An index past the end is drawn unticked, and
// clicking it stores nothing.
bool tick_at(std::vector<bool>& ticks, std::size_t i, const std::string& label, std::string_view tip) {
    bool v = i < ticks.size() && ticks[i];
    const bool changed = checkbox(label, v);
    widgets::tip(tip);
    if (changed && i < ticks.size()) ticks[i] = v;
    return changed;
}

void drag_double(const char* id, double& v, float speed, double lo, double hi, const char* format, bool enabled) {
    if (!enabled) ImGui::BeginDisabled();
    ImGui::SetNextItemWidth(110.0f);
    // AlwaysClamp applies the limits to typed numbers too, not just to dragging.
    ImGui::DragScalar(id, ImGuiDataType_Double, &v, speed, &lo, &hi, format, ImGuiSliderFlags_AlwaysClamp);
    if (!enabled) ImGui::EndDisabled();
}

void drag_size(const char* id, std::size_t& v, float speed, std::uint64_t lo, std::uint64_t hi) {
    // ImGui writes through a pointer of the exact type named in the call, so the value goes
    // through a 64-bit copy. It is written back only after an edit.
    std::uint64_t x = v;
    ImGui::SetNextItemWidth(110.0f);
    if (ImGui::DragScalar(id, ImGuiDataType_U64, &x, speed, &lo, &hi, "%llu", ImGuiSliderFlags_AlwaysClamp))
        v = static_cast<std::size_t>(x);
}

// Draws the window's content. Choices are written straight into the dialog, while button presses
// are only noted in req, because acting on them here could destroy the dialog being drawn.
void body(MotionDialog& d, const BodyInput& in, BodyRequests& req) {
    req.workspace = rows::workspace_row(d.workspace, in.loaded, in.row_enabled);
    widgets::text(
        "Register the reference phase to every phase of a 4D group, carry the targets across, and measure their "
        "motion - trajectories, amplitudes, drift against a reference structure, and the ITV.");
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (in.choices.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, amber(in.dark));
        widgets::text(
            "No 4D group in this workspace. Phases are recognised from the series descriptions (e.g. \"… 30%\"); "
            "series can also be grouped by hand from the data tree (right-click a series > 4D group).");
        ImGui::PopStyleColor();
        return;
    }
    // Must come before anything below reads by d.group or by a tick index. It is also why the
    // reference to the chosen group on the next line is in range.
    reconcile(d, in.choices, in.candidates.size(), in.groups.size());
    const GroupChoice& choice = in.choices[d.group];
    std::vector<std::string> complete;
    for (const auto& g : in.groups)
        if (g.complete()) complete.push_back(g.name);
    // The right column: candidates whose name is not on every phase, each with its index in the
    // full candidate list, since that is where its tick is stored. A structure therefore appears
    // in one column only.
    std::vector<std::pair<std::size_t, std::string>> partial;
    for (std::size_t i = 0; i < in.candidates.size(); ++i) {
        const bool match =
            i < in.names.size() && std::find(complete.begin(), complete.end(), in.names[i]) != complete.end();
        if (!match) partial.emplace_back(i, in.candidates[i].second);
    }

    form::form("motion_group_form", [&](form::Form& f) {
        f.name("4D group");
        ImGui::SetNextItemWidth(280.0f);
        // Picking another group changes d.group at once, but choice and the structure lists still
        // describe the previous group for the rest of this frame. The next frame rebuilds them and
        // reconciles the ticks.
        if (ImGui::BeginCombo("##motion_group", glyphs::map(choice.name).c_str())) {
            for (const auto& c : in.choices)
                if (ImGui::Selectable(glyphs::map(c.name).c_str(), c.index == d.group)) d.group = c.index;
            ImGui::EndCombo();
        }
        f.name("Reference phase", "Targets are defined on this phase and carried to the others");
        std::string shown;
        for (const auto& [m, label] : choice.phases)
            if (m == d.reference_phase) shown = label;
        if (ImGui::BeginCombo("##motion_ref", glyphs::map(shown).c_str())) {
            for (const auto& [m, label] : choice.phases)
                if (ImGui::Selectable(glyphs::map(label).c_str(), m == d.reference_phase)) {
                    d.reference_phase = m;
                    // From now on follow_drawn_on leaves the reference alone, even if the targets
                    // change.
                    d.reference_picked = true;
                }
            ImGui::EndCombo();
        }
    });
    ImGui::Separator();
    widgets::text("Targets:");
    if (ImGui::BeginTable("motion_targets", 2)) {
        ImGui::TableNextColumn();
        windows::detail::strong("On every phase");
        if (ImGui::BeginChild("motion_targets_all", ImVec2(0.0f, 120.0f))) {
            bool any = false;
            for (std::size_t j = 0; j < in.groups.size(); ++j) {
                // Incomplete rows are skipped but still counted, so j remains the index under
                // which the tick is stored.
                if (!in.groups[j].complete()) continue;
                any = true;
                ImGui::PushID(static_cast<int>(j));
                tick_at(d.every_phase_targets, j, in.groups[j].name,
                        "Contoured on every phase of the group: the reference phase's instance is carried by the "
                        "registration models, and the per-phase instances are read as contoured");
                ImGui::PopID();
            }
            if (!any) widgets::weak_text("none");
        }
        // ImGui wants EndChild whatever BeginChild returned, whereas EndTable and EndCombo belong
        // only after a Begin that returned true.
        ImGui::EndChild();
        ImGui::TableNextColumn();
        windows::detail::strong("On some phases");
        if (ImGui::BeginChild("motion_targets_some", ImVec2(0.0f, 120.0f))) {
            for (const auto& [i, label] : partial) {
                // The offset keeps the ids of this column apart from the group indices used on the
                // left.
                ImGui::PushID(static_cast<int>(i) + 100000);
                tick_at(d.targets, i, label,
                        "Defined on (or resampled to) the reference phase and carried to the others by the "
                        "registration models");
                ImGui::PopID();
            }
            if (partial.empty()) widgets::weak_text("none");
        }
        ImGui::EndChild();
        ImGui::EndTable();
    }

    // The group makes the label and the combo a single item, so the tip that follows covers both.
    ImGui::BeginGroup();
    widgets::text("Reference structure:");
    ImGui::SameLine();
    std::string shown = "(none)";
    // A pick whose index lies outside its list is shown as "(none)".
    if (d.reference_structure) {
        const auto& p = *d.reference_structure;
        if (p.kind == ReferencePick::Kind::Candidate && p.index < in.candidates.size())
            shown = in.candidates[p.index].second;
        else if (p.kind == ReferencePick::Kind::EveryPhase && p.index < in.groups.size())
            shown = in.groups[p.index].name;
    }
    ImGui::SetNextItemWidth(260.0f);
    if (ImGui::BeginCombo("##motion_refstruct", glyphs::map(shown).c_str())) {
        if (ImGui::Selectable("(none)", !d.reference_structure)) d.reference_structure.reset();
        for (std::size_t j = 0; j < in.groups.size(); ++j)
            if (in.groups[j].complete() &&
                ImGui::Selectable(glyphs::map(fmt::format("{} (every phase)##g{}", in.groups[j].name, j)).c_str()))
                d.reference_structure = ReferencePick{ReferencePick::Kind::EveryPhase, j};
        // Labels can repeat, and ImGui derives an entry's id from its text. The part after "##" is
        // not displayed and makes each id unique through the index.
        for (const auto& [i, label] : partial)
            if (ImGui::Selectable(glyphs::map(fmt::format("{}##c{}", label, i)).c_str()))
                d.reference_structure = ReferencePick{ReferencePick::Kind::Candidate, i};
        ImGui::EndCombo();
    }
    ImGui::EndGroup();
    widgets::tip(
        "Carried along for target-reference drift and direction-wise correlation - typically the heart for "
        "cardiac targets");
    ImGui::Separator();

    widgets::text("Models:");
    ImGui::SameLine();
    checkbox("rigid", d.rigid);
    ImGui::SameLine();
    // The local fit is offered only with the rigid model, and its margin only with both ticked.
    // Greying a box out does not change its value, so it returns as it was.
    checkbox("local", d.local_rigid, d.rigid);
    widgets::tip(
        "One rigid body per structure, fitted on the structure dilated by the margin. A whole breathing "
        "patient is not a rigid body: the global fit finds the couch and reports no motion.");
    ImGui::SameLine();
    drag_double("##motion_local_margin", d.local_rigid_margin_mm, 1.0f, 3.0, 60.0, "%.1f mm", d.rigid && d.local_rigid);
    checkbox("deformable", d.deformable);
    widgets::tip("B-spline refinement on top of the global rigid result");
    ImGui::SameLine();
    // The same condition under which build_motion_request accepts "as contoured", so the box is
    // active exactly when it has an effect.
    bool any_left = false;
    for (std::size_t j = 0; j < d.every_phase_targets.size() && j < in.groups.size(); ++j)
        any_left = any_left || (d.every_phase_targets[j] && in.groups[j].complete());
    checkbox("as contoured", d.contoured, any_left);
    widgets::tip("No registration: the target as it is contoured on each phase (targets from the left column only)");

    checkbox("Build ITV", d.build_itv);
    widgets::tip("Union of the target over the selected phases, on the reference phase; one per target and model");
    ImGui::SameLine();
    drag_double("##motion_itv_margin", d.itv_margin_mm, 0.5f, 0.0, 30.0, "+ %.1f mm", d.build_itv);
    widgets::tip("Uniform margin added to the union");
    ImGui::SameLine();
    widgets::weak_text("|");
    ImGui::SameLine();
    widgets::text("Phases:");
    ImGui::SameLine();
    if (windows::detail::button("All")) std::fill(d.phases.begin(), d.phases.end(), true);
    ImGui::SameLine();
    if (windows::detail::button("None")) std::fill(d.phases.begin(), d.phases.end(), false);
    ImGui::SameLine();
    const auto [sel_n, all_n] = phase_count(d, choice);
    widgets::weak_text(fmt::format("{} of {}", sel_n, all_n), "motion/phase_count");

    if (ImGui::CollapsingHeader("Select phases")) {
        for (std::size_t p = 0; p < choice.phases.size(); ++p) {
            ImGui::PushID(static_cast<int>(p));
            if (p > 0) {
                // A wrapping row: the next box goes on this line while it fits.
                const float need = ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x +
                                   ImGui::CalcTextSize(glyphs::map(choice.phases[p].second).c_str()).x;
                // SameLine comes first because the remaining width is measured from the cursor,
                // which has to stand where the box would go. If the box needs 54 and 40 are left,
                // NewLine moves it to the next row.
                ImGui::SameLine();
                if (ImGui::GetContentRegionAvail().x < need) ImGui::NewLine();
            }
            if (choice.phases[p].first == d.reference_phase) {
                // Draws a throwaway value that is always on. The phase's stored tick is left alone
                // and shows again once another phase becomes the reference.
                bool on = true;
                checkbox(choice.phases[p].second, on, false);
                widgets::tip("The reference phase is always in");
            } else {
                tick_at(d.phases, p, choice.phases[p].second, "");
            }
            ImGui::PopID();
        }
    }
    checkbox("Keep per-phase segmentations", d.keep_phase_segs);
    widgets::tip("Store every propagated mask as a segmentation series on its phase - one series per phase");
    if (ImGui::CollapsingHeader("Registration settings")) {
        form::form("motion_reg", [&](form::Form& f) {
            f.name("Resolution levels:");
            drag_size("##levels", d.levels, 0.25f, 1, 5);
            f.name("Iterations / level:");
            drag_size("##iterations", d.iterations, 0.25f, 50, 2000);
            f.name("Samples / iteration:");
            drag_size("##samples", d.samples, 0.25f, 500, 20000);
            f.name("B-spline grid (mm):");
            drag_double("##grid", d.grid_spacing_mm, 1.0f, 8.0, 100.0, "%.1f", true);
            f.name("Sampling threshold (HU):");
            ImGui::SetNextItemWidth(110.0f);
            // Equal limits mean no limits to ImGui, so negative HU values can be entered as well.
            ImGui::DragFloat("##threshold", &d.fixed_threshold, 10.0f, 0.0f, 0.0f, "%.1f");
        });
        widgets::weak_text("Elastix rigid, then B-spline refinement - the same engines as the Registration panel.");
    }
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (d.message) {
        widgets::text(*d.message, "motion/message");
    }
    windows::detail::error_line(d.error);
    // While this workspace's run is going, the progress row replaces the buttons, so neither a
    // second run nor a recipe can be asked for from here.
    if (in.progress) {
        req.cancel = widgets::job_progress_row(*in.progress, {.cancel_name = "motion/cancel"});
    } else {
        req.analyse = windows::detail::button("▶ Analyse");
        ImGui::SameLine();
        req.apply = widgets::enabled_tip_button(in.has_recipe, "Apply last recipe",
                                                "Tick the same targets (matched by name) and re-use the options of "
                                                "the previous run - for the other workspace or the next study",
                                                "Apply last recipe");
        ImGui::SameLine();
        req.close = windows::detail::button("Close");
    }
}

}  // namespace

// One frame of the window: checks the workspace, updates the reference phase, collects the input,
// draws, then acts. Without a dialog it does nothing.
void motion_window(const windows::Context& app) {
    auto& m = app.windows.motion;
    if (!m.dialog) return;
    const int ws = m.dialog->workspace;
    // The volume may have been unloaded since the last frame. The dialog is dropped then, because
    // its ticks refer to that study.
    if (ws < 0 || ws >= kWorkspaces || !app.model.slots[static_cast<std::size_t>(ws)].has_volume()) {
        m.dialog.reset();
        return;
    }
    follow_drawn_on(app, *m.dialog);
    BodyInput in;
    // Workspaces after the first count as loaded only if they are open too; the first needs just a
    // volume.
    for (int i = 0; i < kWorkspaces; ++i)
        in.loaded[static_cast<std::size_t>(i)] = app.model.slots[static_cast<std::size_t>(i)].has_volume() &&
                                                 (i == 0 || app.model.open[static_cast<std::size_t>(i)]);
    const bool running_here = app.model.jobs[kMotionJob] && m.workspace == ws;
    in.row_enabled = !running_here;
    in.choices = group_choices(app, ws);
    in.candidates = editor::combine_candidates(app.model.slots, ws);
    // A missing name becomes an empty string instead of being skipped, which keeps names in step
    // with candidates.
    for (const auto& c : in.candidates) in.names.push_back(item_name(app, ws, c.first).value_or(std::string()));
    in.groups = motion_groups(app, ws, m.dialog->group);
    if (running_here) in.progress = app.model.jobs[kMotionJob]->progress;
    in.has_recipe = m.recipe.has_value();
    in.dark = app.theme != settings::Theme::Light;
    BodyRequests req;
    bool open = true;
    {
        // The block ends the rectangle scope with the drawing, before any request is carried out.
        windows::detail::RectScope rects(app.item_rects);
        detach::tool_window(*ImGui::GetCurrentContext(), "motion",
                            fmt::format("📈 Structure motion - workspace {}", letter(ws)), open,
                            detach::Options{ImVec2(420.0f, 0.0f), true}, [&] { body(*m.dialog, in, req); });
    }
    // Must stay after the drawing: it can replace or reset the dialog, to which the body holds a
    // reference while it runs.
    motion_requests(app, req, open);
}

// Carries out the frame's button presses in a fixed order. Cancel comes first and needs no dialog.
// A change of workspace opens a fresh dialog and drops the remaining requests, which were made for
// the old one. Closing comes last, as the steps before it read the dialog.
void motion_requests(const windows::Context& app, const BodyRequests& req, bool open) {
    auto& m = app.windows.motion;
    if (req.cancel) app.job_cancels.ask(motion_win::kMotionKind);
    if (!m.dialog) return;
    if (req.workspace) {
        open_motion_dialog(app, *req.workspace, std::nullopt);
        return;
    }
    if (req.apply && m.recipe) apply_recipe(app, *m.dialog, *m.recipe);
    // One motion job at a time: a press is ignored while a job exists, also when that job belongs
    // to another workspace.
    if (req.analyse && !app.model.jobs[kMotionJob]) {
        auto request = build_motion_request(app, *m.dialog);
        if (!request) {
            // The dialog stays open with its choices, and the previous recipe is kept, because the
            // recipe is only replaced after a request could be built.
            m.dialog->message = fmt::format("{:#}", request.error());
        } else {
            m.recipe = motion_recipe_of(app, *m.dialog);
            start_motion_run(app, std::move(*request), m.dialog->workspace);
        }
    }
    // Covers the Close button and the window's own closing control. A running job is not cancelled
    // by this; its outcome then goes to the status and the list of runs.
    if (req.close || !open) m.dialog.reset();
}

}  // namespace qrv::app::motion_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_motion_row{motion_win::kMotionKind, jobs::Stage::Start, &motion_win::poll_motion_job};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The name is added before the window is handled, so it is listed even in the frame in which
// motion_window drops the dialog.
void motion_turn(const windows::Context& ctx) {
    // The structure-motion window draws itself when open.
    if (ctx.windows.motion.dialog) ctx.dialogs.drawn.emplace_back("motion");
    motion_win::motion_window(ctx);
}
const windows::Turn motion_turn_row{"motion", 120, &motion_turn};
}  // namespace
}  // namespace qrv::app

// The Tools menu's entry that opens the window.
namespace qrv::app {
namespace {
// The first function asks for at least one loaded volume. The second depends on that, since
// open_motion_dialog uses the slot number without checking it.
const windows::MenuEntry motion_menu{windows::MenuRow{
    "Tools", 30, "📈 Structure motion",
    "Register the reference phase of a 4D group to every other phase, carry the "
    "targets across, and measure their motion - trajectories, drift, correlations and "
    "the ITV.",
    [](const windows::Context& c) { return c.model.any_volume(); },
    [](const windows::Context& c) { motion_win::open_motion_dialog(c, c.model.first_volume_slot(), std::nullopt); }}};
}  // namespace
}  // namespace qrv::app
