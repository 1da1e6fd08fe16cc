// Workspace queries, the slot and registration records, and closing a workspace.
#include <algorithm>

#include <fmt/format.h>

#include "app/playback/play.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app {

void MenuRequests::merge(const MenuRequests& other) {
    if (other.add) add = other.add;
    if (other.close) close = other.close;
    close_all |= other.close_all;
    export_dicom |= other.export_dicom;
    save_image |= other.save_image;
    if (other.theme) theme = other.theme;
    modules_changed |= other.modules_changed;
    drr |= other.drr;
    pacs |= other.pacs;
    models |= other.models;
    generator |= other.generator;
    testdata |= other.testdata;
    settings_changed |= other.settings_changed;
}

char workspace_letter(int ws) { return static_cast<char>('A' + std::clamp(ws, 0, kWorkspaces - 1)); }

const loader::LoadedStudy* study_of(const ViewerApp& app, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    const auto& st = app.slots[static_cast<std::size_t>(ws)].study;
    return st ? &*st : nullptr;
}

void ViewState::reset(const volume::Volume& v) {
    const std::size_t along = plane == 0 ? v.dims[2] : plane == 1 ? v.dims[0] : v.dims[1];
    slice = along / 2;
    pan = {0.0f, 0.0f};
    zoom = 0.0f;
    image_key.reset();
    dose_key.reset();
    isodose_segments.clear();
    isodose_points.clear();
    isodose_lines.clear();
    roi_key.reset();
    roi_graphics.clear();
    seg_key.reset();
    fusion_key.reset();
    field_key.reset();
    field_glyphs.clear();
    field_lines.clear();
}

namespace {
bool dims_nonzero(const std::array<std::size_t, 3>& d) { return d[0] > 0 && d[1] > 0 && d[2] > 0; }
}  // namespace

bool StudySlot::has_volume() const { return study && study->volume && dims_nonzero(study->volume->dims); }

std::span<const segmentation::Segmentation> StudySlot::segs() const {
    if (!study || study->seg_series.empty() || !has_volume()) return {};
    const auto& s = study->seg_series[std::min(seg_series, study->seg_series.size() - 1)];
    if (!s.grid.matches(study->volume->grid())) return {};
    return s.segments;
}

bool ActiveRegistration::fusion_on_slot(int ws, Side side, const std::array<StudySlot, kWorkspaces>& slots) const {
    const int want = side == Side::Moving ? moving_slot : fixed_slot;
    const std::string& uid = side == Side::Moving ? moving_series : fixed_series;
    if (ws != want || ws < 0 || ws >= kWorkspaces) return false;
    const StudySlot& s = slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume()) return false;
    if (s.study->active_series >= s.study->series.size()) return false;
    return s.study->series[s.study->active_series].series_instance_uid == uid;
}

std::pair<std::string, std::string> ActiveRegistration::describe(
    const std::array<StudySlot, kWorkspaces>& slots) const {
    auto label = [&](int ws, const std::string& uid) {
        std::string pos = "?";
        if (ws >= 0 && ws < kWorkspaces && slots[static_cast<std::size_t>(ws)].study) {
            const auto& series = slots[static_cast<std::size_t>(ws)].study->series;
            for (std::size_t i = 0; i < series.size(); ++i) {
                if (series[i].series_instance_uid == uid) {
                    pos = std::to_string(i + 1);
                    break;
                }
            }
        }
        return fmt::format("{} · {}", workspace_letter(ws), pos);
    };
    return {label(fixed_slot, fixed_series), label(moving_slot, moving_series)};
}

std::vector<int> ViewerApp::open_slots() const {
    std::vector<int> out{0};
    for (int i = 1; i < kWorkspaces; ++i)
        if (open[static_cast<std::size_t>(i)]) out.push_back(i);
    return out;
}

bool ViewerApp::any_volume() const {
    for (int i : open_slots())
        if (slots[static_cast<std::size_t>(i)].has_volume()) return true;
    return false;
}

bool ViewerApp::both_volumes() const {
    int n = 0;
    for (int i : open_slots())
        if (slots[static_cast<std::size_t>(i)].has_volume()) ++n;
    return n >= 2;
}

int ViewerApp::first_volume_slot() const {
    for (int i : open_slots())
        if (slots[static_cast<std::size_t>(i)].has_volume()) return i;
    return 0;
}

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

std::string tail(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (++count > 10) return std::string(text.substr(pos));
        pos = start;
    }
    return std::string(text);
}

}  // namespace qrv::app
