// Workspace queries and closing a workspace.
#include <algorithm>

#include <fmt/format.h>

#include "app/d3/state.hpp"
#include "app/frame/contexts.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/state/playback/state.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app {

const loader::LoadedStudy* study_of(const ViewerApp& app, int ws) { return study_of(app.model, ws); }

void ViewerApp::drop_windows_of(int ws) {
    // The predicate runs once for each window, so a matching window's texture is freed exactly
    // once, just before its handle goes with the window. Without a shell only the handle is
    // dropped.
    std::erase_if(features.planar_windows, [this, ws](const PlanarWindow& w) {
        if (w.workspace != ws) return false;
        if (w.texture && shell) shell->free_texture(w.texture->id);
        return true;
    });
    std::erase_if(features.d3_windows, [ws](const D3Window& w) { return w.workspace == static_cast<std::size_t>(ws); });
    model.jobs.forget(kMeshKind, ws);
    ++model.edit_generation;  // the workspace's structures are gone or replaced: every 3D key moves on
    if (display.view_focus == ws) display.view_focus.reset();
}

void ViewerApp::drop_registration() {
    // A running registration or field sampling was made for what is being dropped.
    if (model.jobs[reg::kRegJob]) model.jobs[reg::kRegJob]->progress->cancel();
    // Cancelling is a request made through the job's progress; the job's entry in the table is not
    // removed here.
    if (model.jobs[reg::kFieldJob]) model.jobs[reg::kFieldJob]->progress->cancel();
    model.registration.reset();
    features.reg.held.reset();
    features.prop.group_registration.reset();
    display.reg_pick = 0;
    display.reg_view_mode = 0;
    ++model.reg_revision;
}

void ViewerApp::close_workspace(int ws) {
    if (ws < 0 || ws >= kWorkspaces) return;
    const auto i = static_cast<std::size_t>(ws);
    // The texture ids live in the slot's views, so they must be freed before the next line
    // overwrites the slot; afterwards nothing would be left to free them by.
    release_view_textures(ws);
    model.slots[i] = StudySlot{};
    // Settings are written only when there was a source to forget; closing a workspace without one
    // skips the write.
    if (!model.sources[i].empty()) {
        model.sources[i].clear();
        persist_settings();
    }
    model.open[i] = false;
    if (model.active_slot == ws) model.active_slot = 0;
    play::free_phase_cache(play::playing(*this), ws);
    drop_windows_of(ws);
    if (model.registration && (model.registration->fixed_slot == ws || model.registration->moving_slot == ws))
        drop_registration();
    // A job started for this workspace at revision 4 finds 5 when it ends, so its result counts as
    // stale.
    model.study_revisions.bump(ws);
}

// Indexes the slots with ws unchecked: callers must have checked the range first.
void ViewerApp::release_view_textures(int ws) {
    for (auto& v : model.slots[static_cast<std::size_t>(ws)].views) {
        for (auto* t : {&v.image_texture, &v.dose_texture, &v.seg_texture, &v.fusion_texture}) {
            if (*t && shell) shell->free_texture((*t)->id);
            t->reset();
        }
        v.image_key.reset();
    }
}

void ViewerApp::clear_slot(int ws) {
    if (ws < 0 || ws >= kWorkspaces) return;
    const auto i = static_cast<std::size_t>(ws);
    // Read before the slot is replaced, since afterwards it would describe the new blank slot and
    // not the study being removed.
    const bool had_study = model.slots[i].study.has_value();
    release_view_textures(ws);
    model.slots[i] = StudySlot{};
    if (!model.sources[i].empty()) {
        model.sources[i].clear();
        persist_settings();
    }
    drop_windows_of(ws);
    play::free_phase_cache(play::playing(*this), ws);
    model.active_slot = 0;
    // Any registration goes, whichever workspaces it joins, and a running job or a group
    // registration alone is enough; close_workspace drops only a registration that has ws on one
    // of its sides.
    if (model.registration || model.jobs[reg::kRegJob] || model.jobs[reg::kFieldJob] ||
        features.prop.group_registration)
        drop_registration();
    std::erase_if(tree_ui.picked_rows, [ws](const auto& p) { return p.first == ws; });
    if (tree_ui.tree_focus && rename::workspace_of(*tree_ui.tree_focus) == ws) tree_ui.tree_focus.reset();
    if (had_study) ++model.model_revision;
    model.study_revisions.bump(ws);
}

}  // namespace qrv::app
