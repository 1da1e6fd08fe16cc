// Workspace queries and closing a workspace.
#include <algorithm>

#include <fmt/format.h>

#include "app/d3/state.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/play.hpp"
#include "app/playback/state.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app {

const loader::LoadedStudy* study_of(const ViewerApp& app, int ws) { return study_of(app.slots, ws); }

std::vector<int> ViewerApp::open_slots() const { return app::open_slots(open); }

bool ViewerApp::any_volume() const { return app::any_volume(slots, open); }

bool ViewerApp::both_volumes() const {
    int n = 0;
    for (int i : open_slots())
        if (slots[static_cast<std::size_t>(i)].has_volume()) ++n;
    return n >= 2;
}

int ViewerApp::first_volume_slot() const { return app::first_volume_slot(slots, open); }

bool ViewerApp::any_study() const {
    for (const auto& s : slots)
        if (s.study) return true;
    return false;
}

std::string ViewerApp::workspace_summary(int ws) const {
    if (ws < 0 || ws >= kWorkspaces) return "empty";
    const auto& st = slots[static_cast<std::size_t>(ws)].study;
    if (!st) return "empty";
    std::string name = st->series.empty() ? std::string() : st->series.front().patient_name;
    if (name.empty()) name = "unnamed patient";
    return fmt::format("{} · {} series", name, st->series.size());
}

std::vector<int> ViewerApp::transfer_targets(std::optional<int> source) const {
    std::vector<int> out;
    for (int i = 0; i < kWorkspaces; ++i)
        if (i != source && (i == 0 || open[static_cast<std::size_t>(i)])) out.push_back(i);
    for (int i = 1; i < kWorkspaces; ++i)
        if (!open[static_cast<std::size_t>(i)]) {
            out.push_back(i);
            break;
        }
    return out;
}

void ViewerApp::drop_windows_of(int ws) {
    std::erase_if(planar_windows, [this, ws](const PlanarWindow& w) {
        if (w.workspace != ws) return false;
        if (w.texture && shell) shell->free_texture(w.texture->id);
        return true;
    });
    std::erase_if(d3_windows, [ws](const D3Window& w) { return w.workspace == static_cast<std::size_t>(ws); });
    ++edit_generation;  // the workspace's structures are gone or replaced: every 3D key moves on
    if (view_focus == ws) view_focus.reset();
}

void ViewerApp::drop_registration() {
    // A running registration or field sampling was made for what is being dropped.
    if (reg.reg_job) reg.reg_job->progress->cancel();
    if (reg.field_job) reg.field_job->second.progress->cancel();
    registration.reset();
    prop.group_registration.reset();
    reg_pick = 0;
    reg_view_mode = 0;
    ++reg_revision;
}

void ViewerApp::close_workspace(int ws) {
    if (ws < 0 || ws >= kWorkspaces) return;
    const auto i = static_cast<std::size_t>(ws);
    release_view_textures(ws);
    slots[i] = StudySlot{};
    if (!sources[i].empty()) {
        sources[i].clear();
        persist_settings();
    }
    open[i] = false;
    if (active_slot == ws) active_slot = 0;
    play::free_phase_cache(*this, ws);
    drop_windows_of(ws);
    if (registration && (registration->fixed_slot == ws || registration->moving_slot == ws)) drop_registration();
    study_revisions.bump(ws);
}

void ViewerApp::release_view_textures(int ws) {
    for (auto& v : slots[static_cast<std::size_t>(ws)].views) {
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
    const bool had_study = slots[i].study.has_value();
    release_view_textures(ws);
    slots[i] = StudySlot{};
    if (!sources[i].empty()) {
        sources[i].clear();
        persist_settings();
    }
    drop_windows_of(ws);
    play::free_phase_cache(*this, ws);
    active_slot = 0;
    if (registration || reg.reg_job || reg.field_job || prop.group_registration) drop_registration();
    std::erase_if(picked_rows, [ws](const auto& p) { return p.first == ws; });
    if (tree_focus && rename::workspace_of(*tree_focus) == ws) tree_focus.reset();
    if (had_study) ++model_revision;
    study_revisions.bump(ws);
}

}  // namespace qrv::app
