// The "Loading" job: folder, file and series loads, parked requests, and installing what arrives.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/model/shown.hpp"
#include "app/model/warnings.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/state/playback/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/viewer_app.hpp"
#include "base/text.hpp"

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLoading = "Loading";

// An index outside the range goes to the nearest workspace, so -1 means workspace 0; the result
// can always index the slots.
std::size_t slot_index(int ws) { return static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1)); }

// Empty when `active_series` points past the list, as it does for a study without series; callers
// then skip matching by series.
std::optional<std::string> displayed_uid(const loader::LoadedStudy& st) {
    if (st.active_series < st.series.size()) return st.series[st.active_series].series_instance_uid;
    return std::nullopt;
}

std::pair<float, float> study_window(const loader::LoadedStudy& st) { return st.window; }

// The crosshair at the volume's centre and the three views reset on it.
void centre_views(StudySlot& s, const volume::Volume& v) {
    // In voxel units, not millimetres: a volume of 512 by 512 by 100 puts the crosshair at 256,
    // 256, 50.
    s.cursor = {static_cast<double>(v.dims[0]) / 2.0, static_cast<double>(v.dims[1]) / 2.0,
                static_cast<double>(v.dims[2]) / 2.0};
    for (auto& view : s.views) view.reset(v);
}

}  // namespace

void ViewerApp::remember_source(int ws, const fs::path& path) {
    auto& list = model.sources[slot_index(ws)];
    std::error_code ec;
    // The canonical form gives one spelling to a path reached through a link or a relative name,
    // so the search below finds it again. If it cannot be resolved, the path is kept as given.
    fs::path canon = fs::canonical(path, ec);
    if (ec) canon = path;
    // A known source returns here, which also spares writing the settings.
    if (std::find(list.begin(), list.end(), canon) != list.end()) return;
    list.push_back(std::move(canon));
    persist_settings();
}

void ViewerApp::start_load(int ws, fs::path folder) {
    // Folder, file and series loads share one job slot. While it is taken the request is parked
    // for `start_parked`; a second folder request replaces the one parked before it.
    if (model.jobs[kLoadJob]) {
        loading.pending_load = std::pair{ws, std::move(folder)};
        return;
    }
    // Remembered when the load starts, whether or not it succeeds, and before `folder` is moved
    // into the worker below.
    remember_source(ws, folder);
    auto progress = std::make_shared<progress::Progress>();
    // The worker owns its copies of the workspace and folder and touches nothing of the viewer;
    // its result reaches the model through `poll_loading`. The progress is shared between the
    // worker and the job table.
    model.jobs.start(
        kLoadJob, {},
        [ws, folder = std::move(folder)](progress::Progress& p) {
            return LoadResult{
                StudyLoaded{ws, std::make_unique<Result<loader::LoadedStudy>>(loader::load_directory(folder, p))}};
        },
        progress);
}

void ViewerApp::start_load_files(int ws, std::vector<fs::path> files) {
    if (files.empty()) return;
    if (model.jobs[kLoadJob]) {
        loading.pending_files = std::pair{ws, std::move(files)};
        return;
    }
    for (const auto& f : files) remember_source(ws, f);
    // The label must be made before `files` is moved into the worker. One file shows its own path,
    // three show "3 selected files".
    std::string label =
        files.size() == 1 ? text::lossy_utf8(files.front()) : fmt::format("{} selected files", files.size());
    auto progress = std::make_shared<progress::Progress>();
    model.jobs.start(
        kLoadJob, {},
        [ws, files = std::move(files), label = std::move(label)](progress::Progress& p) {
            return LoadResult{
                StudyLoaded{ws, std::make_unique<Result<loader::LoadedStudy>>(loader::load_files(files, label, p))}};
        },
        progress);
}

namespace {
// Wraps the volume in a shared pointer to const, the form the study holds, and passes an error on
// as it is.
Result<VolumeTriple> triple_of(Result<loader::SeriesVolume> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return VolumeTriple{std::make_shared<const volume::Volume>(std::move(r->volume)), r->window,
                        std::move(r->warnings)};
}
}  // namespace

void ViewerApp::start_series_switch(int ws, std::size_t index) {
    // Unlike the loads above, a workspace outside the range is refused here instead of being
    // clamped.
    if (ws < 0 || ws >= kWorkspaces) return;
    const auto& st = model.slots[slot_index(ws)].study;
    if (!st || index >= st->series.size()) return;
    // A copy, because the worker outlives this call and the study's list of series may change or
    // vanish meanwhile.
    loader::SeriesInfo info = st->series[index];
    if (model.jobs[kLoadJob]) {
        // Parked by UID, not by index: a merge that lands first may change the list, so
        // `start_parked` looks the position up again.
        loading.pending_series = std::pair{ws, info.series_instance_uid};
        return;
    }
    auto progress = std::make_shared<progress::Progress>();
    model.jobs.start(
        kLoadJob, {},
        [ws, index, info = std::move(info)](progress::Progress& p) {
            return LoadResult{SeriesLoaded{
                ws, index, std::make_unique<Result<VolumeTriple>>(triple_of(loader::load_series_volume(info, p)))}};
        },
        progress);
}

void ViewerApp::clear_previews() {
    editor::StructTools& t = features.struct_tools;
    const bool had = !t.stroke_voxels.empty();
    // Only the voxels listed by the stroke are cleared, so the cost follows the stroke and not the
    // volume. The bound check covers indices beyond the present mask.
    for (std::uint32_t v : t.stroke_voxels)
        if (v < t.stroke_mask.size()) t.stroke_mask[v] = false;
    t.stroke_voxels.clear();
    // The revision moves only when something was cleared, so an empty preview does not look like a
    // change.
    if (had) ++t.stroke_revision;
}

// The workspace's segmentation series follow its displayed volume, and what the voxel tools were
// previewing on the volume before is gone, the region grow's flood with it.
void ViewerApp::rebind_for_display(int ws) {
    editor::rebind_seg_series(editor::editing(*this), ws);
    clear_previews();
    editor::end_grow_session(editor::editing(*this));
}

// Installs a study in a workspace that holds none; `poll_loading` merges into a filled one
// instead. Everything chosen from the series, sets and plans is read from `study` before it is
// moved into the slot, and the steps that work on the slot come after the move.
void ViewerApp::on_study_loaded(int ws, loader::LoadedStudy study) {
    // Goes first, because the window, the displayed series and the volume are read from the study
    // afterwards.
    show_dose_as_image(study);
    const std::size_t i = slot_index(ws);
    // The display window is shared by all workspaces, so a new study may set it only when no other
    // workspace holds one.
    bool others_empty = true;
    for (std::size_t j = 0; j < model.slots.size(); ++j)
        if (j != i && model.slots[j].study) others_empty = false;
    if (others_empty) display.window = study_window(study);
    // The first dose switches the display on; a display the user set, Off included, stays.
    if (!study.doses.empty() && display.dose_display == 0 && !display.dose_display_chosen) display.dose_display = 3;

    StudySlot& s = model.slots[i];
    const auto uid = displayed_uid(study);
    // The first structure set that refers to the displayed series is selected, else set 0.
    s.set = 0;
    if (uid) {
        for (std::size_t k = 0; k < study.structure_sets.size(); ++k)
            if (study.structure_sets[k].referenced_series_uid == *uid) {
                s.set = k;
                break;
            }
    }
    // One flag for each ROI of the chosen set, all visible. Without sets the list is empty, and
    // `structure_sets[s.set]` is not read.
    s.roi_visible.assign(study.structure_sets.empty() ? 0 : study.structure_sets[s.set].rois.size(), true);
    s.dose = 0;
    // The reference dose is the prescription of the first plan that has one, else the display
    // maximum of the first dose, else 1.
    s.ref_dose = 1.0f;
    bool from_plan = false;
    for (const auto& plan : study.plans)
        if (plan.prescription_dose) {
            s.ref_dose = static_cast<float>(*plan.prescription_dose);
            from_plan = true;
            break;
        }
    if (!from_plan && !study.doses.empty()) s.ref_dose = dose_display_max(study.doses.front());

    centre_views(s, *study.volume);
    s.segment = 0;
    s.seg_series = 0;
    if (uid) {
        for (std::size_t k = 0; k < study.seg_series.size(); ++k)
            if (study.seg_series[k].referenced_series_uid == *uid) {
                s.seg_series = k;
                break;
            }
    }
    // From here `study` is moved from; the lines below must use `s.study`.
    s.study = std::move(study);
    s.draw_unmatched = false;
    name_shown_patient(*s.study);
    rebind_for_display(static_cast<int>(i));
    model.open[i] = true;
    drop_windows_of(static_cast<int>(i));
    drop_registration();
    ++model.model_revision;
    // The new revision marks jobs started on the earlier state of this workspace as stale, so
    // `jobs::poll` drops their results.
    model.study_revisions.bump(static_cast<int>(i));
}

void ViewerApp::apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> win,
                                 std::size_t index) {
    const std::size_t i = slot_index(ws);
    bool others_empty = true;
    for (std::size_t j = 0; j < model.slots.size(); ++j)
        if (j != i && model.slots[j].study) others_empty = false;
    if (others_empty) display.window = win;
    StudySlot& s = model.slots[i];
    // The workspace may have been emptied while the series loaded; then there is nothing to attach
    // the volume to.
    if (!s.study || !volume) return;
    s.study->volume = std::move(volume);
    s.study->active_series = index;
    if (index < s.study->series.size()) {
        const std::string& uid = s.study->series[index].series_instance_uid;
        for (std::size_t k = 0; k < s.study->structure_sets.size(); ++k)
            if (s.study->structure_sets[k].referenced_series_uid == uid) {
                // Visibility is reset only when another set is chosen, so switching between series
                // with the same set keeps the ROIs the user hid. When no set refers to the new
                // series, the selection stays.
                if (k != s.set) {
                    s.set = k;
                    s.roi_visible.assign(s.study->structure_sets[k].rois.size(), true);
                }
                break;
            }
        for (std::size_t k = 0; k < s.study->seg_series.size(); ++k)
            if (s.study->seg_series[k].referenced_series_uid == uid) {
                s.seg_series = k;
                break;
            }
    }
    // Repeated for every new volume, as its dimensions can differ and the old cursor could lie
    // outside it.
    centre_views(s, *s.study->volume);
    s.draw_unmatched = false;
    name_shown_patient(*s.study);
    rebind_for_display(static_cast<int>(i));
    // A switch to a phase of the group registration (asked for to show that phase) keeps it.
    auto group = reg::switch_keeps_group(*this, ws, index) ? std::move(features.prop.group_registration) : std::nullopt;
    // The group to keep was moved out just above, since this call would drop it too; it is put
    // back afterwards.
    drop_registration();
    if (group) features.prop.group_registration = std::move(group);
    ++model.model_revision;
    model.study_revisions.bump(static_cast<int>(i));
}

void ViewerApp::poll_loading() {
    if (shell == nullptr) return;
    auto value = poll_job(*shell, model.jobs[kLoadJob], kLoading, model.status);
    if (value) {
        if (auto* st = std::get_if<StudyLoaded>(&*value)) {
            const std::size_t i = slot_index(st->ws);
            if (!*st->result) {
                model.status = fmt::format("{:#}", st->result->error());
            } else if (!model.slots[i].study) {
                on_study_loaded(st->ws, std::move(**st->result));
            } else {
                StudySlot& s = model.slots[i];
                // A dose shown in place of an image does not count as a volume, so a real series
                // merged in later replaces it on screen.
                const bool had_volume = s.has_volume() && !image_dose(*s.study);
                auto notes = loader::merge_study(*s.study, std::move(**st->result));
                for (auto& n : notes) s.study->warnings.push_back(std::move(n));
                keep_first_warnings(s.study->warnings);
                name_shown_patient(*s.study);
                ++model.model_revision;
                model.study_revisions.bump(st->ws);
                // Started before `start_parked` runs, so the first image of the merged study goes
                // ahead of parked requests.
                if (!had_volume && !s.study->series.empty()) start_series_switch(st->ws, 0);
            }
        } else if (auto* se = std::get_if<SeriesLoaded>(&*value)) {
            if (!*se->result) {
                model.status = fmt::format("{:#}", se->result->error());
            } else {
                VolumeTriple& t = **se->result;
                apply_new_volume(se->ws, std::move(t.volume), t.window, se->index);
                // Looked up again, because `apply_new_volume` does nothing for a workspace without
                // a study, and the warnings then have nowhere to go.
                auto& study = model.slots[slot_index(se->ws)].study;
                if (study) {
                    for (auto& w : t.warnings) study->warnings.push_back(std::move(w));
                    keep_first_warnings(study->warnings);
                }
            }
        } else if (auto* ph = std::get_if<PhaseLoaded>(&*value)) {
            play::finish_phase_switch(play::playing(*this), *ph);
        }
    }
    // Runs on every poll, with or without a result, so parked requests and the restore queue move
    // on as soon as the slot is free.
    start_parked();
}

// Starts at most one request per call, since each start takes the slot. The order is series,
// folder, files, then the restore queue.
void ViewerApp::start_parked() {
    if (model.jobs[kLoadJob]) return;
    if (loading.pending_series) {
        auto [ws, uid] = std::move(*loading.pending_series);
        // Cleared before the start below, which may park into the same field again; clearing
        // afterwards would lose that request.
        loading.pending_series.reset();
        const auto& st = model.slots[slot_index(ws)].study;
        if (st) {
            for (std::size_t k = 0; k < st->series.size(); ++k)
                if (st->series[k].series_instance_uid == uid) {
                    start_series_switch(ws, k);
                    return;
                }
        }
        // The series is gone: the request lapses and the next one may start.
    }
    if (loading.pending_load) {
        auto [ws, folder] = std::move(*loading.pending_load);
        loading.pending_load.reset();
        start_load(ws, std::move(folder));
        return;
    }
    if (loading.pending_files) {
        auto [ws, files] = std::move(*loading.pending_files);
        loading.pending_files.reset();
        start_load_files(ws, std::move(files));
        return;
    }
    if (!loading.restore_queue.empty()) {
        auto [ws, path] = std::move(loading.restore_queue.front());
        loading.restore_queue.erase(loading.restore_queue.begin());
        std::error_code ec;
        // With an error code the test does not throw. A path that is missing or unreadable counts
        // as no folder and goes to the file load.
        if (fs::is_directory(path, ec)) {
            start_load(ws, std::move(path));
        } else {
            start_load_files(ws, {std::move(path)});
        }
    }
}

}  // namespace qrv::app

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
// The row holds a plain function pointer, so the member function needs this wrapper; it matches
// the `PollOn` overload that takes the viewer itself.
void poll_loading(ViewerApp& app) { app.poll_loading(); }
// Constructed with the program's static objects, ahead of the first `poll_rows`. Its kind must be
// used by no other row, since a repeated kind aborts there.
const jobs::Poll poll_loading_row{kLoadKind, jobs::Stage::Start, &poll_loading};
}  // namespace
}  // namespace qrv::app
