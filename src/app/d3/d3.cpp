/*
 * Keeps one D3Window per workspace and draws it either as a floating window or inside a pane of
 * the main layout. Each frame d3_windows_ui lets watch_edits update the edit generation, then
 * poll_d3 takes in finished jobs, starts new meshing when the structure key has changed, and fits
 * the camera. Drawing goes through gather, which collects the frame's inputs, and then d3_scene.
 * Background jobs work on copies of the ROIs, and their results enter the window only through
 * poll_d3. The window's caches, camera and meshes are shared by both ways of drawing, so a pane
 * and a floating window of one workspace show the same state.
 */
#include "app/d3/d3.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/d3/context.hpp"
#include "app/d3/scene.hpp"
#include "app/d3/state.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/window_common.hpp"
#include "base/par.hpp"

namespace qrv::app::d3 {
namespace {

// Ignores repaint requests. d3_windows_ui passes it to the polling code when the context has no
// shell, so that code needs no null check.
struct NoRepaint final : Repaint {
    void repaint_after(double) override {}
};

using Meshes = D3Window::Meshes;
using RoiWork = std::vector<std::pair<std::size_t, rtstruct::Roi>>;

// Null for a workspace index past the end, which lets callers test the range and the presence of a
// slot in one condition.
const StudySlot* slot_of(const Slots& slots, std::size_t ws) { return ws < slots.size() ? &slots[ws] : nullptr; }

// Meshes of the listed ROIs in parallel, in list order, ROIs without a surface left out.
Meshes mesh_rois(const RoiWork& work, progress::Progress& progress) {
    // Each parallel call writes only its own element, so no lock is needed and the results keep
    // the order of the work list however the calls are scheduled.
    std::vector<std::optional<mesh3d::RoiMesh>> slots(work.size());
    progress::ItemCount meshed(progress, "Meshing structures", work.size());
    par::for_each_index(work.size(), [&](std::size_t j) {
        slots[j] = mesh3d::build_roi_mesh(work[j].first, work[j].second);
        meshed.done();
    });
    // Compacting drops the empty results, so a position in the output is not a ROI index; readers
    // have to go by each mesh's roi_index.
    Meshes out;
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

// One hash per ROI at the ROI's own index. refresh_d3_meshes compares two such lists position by
// position to find which structures changed.
std::vector<std::uint64_t> hashes_of(const rtstruct::StructureSet& set) {
    std::vector<std::uint64_t> out;
    out.reserve(set.rois.size());
    for (const auto& r : set.rois) out.push_back(roi_hash(r));
    return out;
}

// Replaces the shown surfaces and moves the generation counter with them. Going through here keeps
// the two in step: assigning meshes directly would leave the counter at its old value.
void install(D3Window& w, MeshList list) {
    w.meshes = std::move(list);
    ++w.mesh_generation;
}

// The first set drawn on series `uid`, with its position.
std::optional<std::pair<const rtstruct::StructureSet*, std::size_t>> set_on(const loader::LoadedStudy& st,
                                                                            const std::string& uid) {
    // The pointer refers into the study, so it holds only as long as the study and its list of
    // structure sets stay unchanged.
    for (std::size_t i = 0; i < st.structure_sets.size(); ++i)
        if (st.structure_sets[i].referenced_series_uid == uid) return std::pair{&st.structure_sets[i], i};
    return std::nullopt;
}

// Points the camera at the structures once a fit is pending. It waits while a mesh job runs,
// because the surfaces still shown are about to be replaced. If fit_sphere gives no sphere, the
// request stays pending and is tried again on the next poll.
void try_fit(const JobTable& jobs, D3Window& w) {
    if (!w.fit_pending || !w.meshes || jobs.at(kMeshJob, w.workspace)) return;
    if (const auto s = fit_sphere(*w.meshes)) {
        w.camera.sphere = *s;
        w.fit_pending = false;
    }
}

// The inputs of a scene, owned for the frame.
struct Gathered {
    std::vector<scene3d::RoiEntry> rois;
    std::vector<bool> visible_bits, other_bits;
    std::unique_ptr<bool[]> visible, other;
    std::size_t n_visible = 0, n_other = 0;
    std::vector<std::uint8_t> segments;
    // The visibility entries here are built from pointers into the arrays above, and the dose
    // pointer leads into the study. The whole struct therefore has to live until the scene has
    // been drawn.
    SceneInputs in;
};

// std::vector<bool> packs its bits and has no bool array to point at, so the flags are unpacked
// into a real one. The extra element, which stays false, keeps the allocation nonempty for an
// empty list; the true count is stored separately by the caller.
std::unique_ptr<bool[]> to_array(const std::vector<bool>& v) {
    auto a = std::make_unique<bool[]>(v.size() + 1);
    for (std::size_t i = 0; i < v.size(); ++i) a[i] = v[i];
    return a;
}

// Fills g for workspace ws, which must be a valid slot index. Without a study the ROI, dose and
// segment inputs stay empty, while the visibility flags are still copied.
void gather(const D3Ctx& ctx, std::size_t ws, Gathered& g) {
    const StudySlot& slot = ctx.model.slots[ws];
    g.in.segments_meshing = ctx.model.jobs.at(kSegMeshJob, ws).has_value();
    if (slot.study) {
        if (const auto a = active_set(ctx.model.slots, ws))
            for (const auto& r : a->first->rois) g.rois.push_back({r.name, r.color});
        if (!slot.study->doses.empty()) {
            // The chosen dose is clamped to the last one, so an index of 5 in a study with two
            // doses picks index 1. The enclosing test for an empty list is what keeps size() - 1
            // from wrapping around.
            g.in.dose = &slot.study->doses[std::min(slot.dose, slot.study->doses.size() - 1)];
            // Keeps the reference dose above zero, so that a dose can be expressed relative to it.
            g.in.reference_dose = std::max(slot.ref_dose, 1e-6f);
        }
        // Each segment adds one visibility byte followed by its colour components, in the order of
        // segs(). The visibility lies inside the same byte list as the colour, so hiding a segment
        // changes the data handed to the scene.
        for (const auto& s : slot.segs()) {
            g.segments.push_back(s.visible ? 1 : 0);
            g.segments.insert(g.segments.end(), s.color.begin(), s.color.end());
        }
    }
    g.visible = to_array(slot.roi_visible);
    g.n_visible = slot.roi_visible.size();
    // The partner's flags are collected whenever there is a partner, which without a registration
    // still holds for workspaces 0 and 1. When there is none, `other` stays null and other_visible
    // keeps its default.
    if (const auto o = other_workspace(ctx.model.registration, ws)) {
        g.other = to_array(ctx.model.slots[*o].roi_visible);
        g.n_other = ctx.model.slots[*o].roi_visible.size();
    }
    g.in.roi_visible = {g.visible.get(), g.n_visible};
    if (g.other) g.in.other_visible = {g.other.get(), g.n_other};
    g.in.rois = g.rois;
    g.in.segments = g.segments;
    // The field only on the registration's fixed side showing the fixed series.
    if (const auto& reg = ctx.model.registration;
        reg && reg->field && static_cast<std::size_t>(reg->fixed_slot) == ws && slot.has_volume() &&
        slot.study->active_series < slot.study->series.size() &&
        slot.study->series[slot.study->active_series].series_instance_uid == reg->fixed_series) {
        g.in.field = reg->field;
        g.in.field_label = reg->transform ? reg->transform->warp.describe() : std::string("Registration");
    }
}

// The value is kept as a fraction and shown as a percentage: 0.85 appears as 85 %, and moving the
// slider to 40 stores 0.4. lo and hi are fractions as well.
bool percent_slider(const char* label, float& v, float lo, float hi, float width) {
    ImGui::SetNextItemWidth(width);
    float pct = v * 100.0f;
    const bool changed = ImGui::SliderFloat(label, &pct, lo * 100.0f, hi * 100.0f, "%.0f %%");
    // Typing into an ImGui slider can give a number outside its range, so the result is clamped:
    // an entry of 150 with hi at 1.0 stores 1.0. A value that is not finite leaves v as it was,
    // though the function still reports a change.
    if (changed && std::isfinite(pct)) v = std::clamp(pct / 100.0f, lo, hi);
    return changed;
}

void view_buttons(D3Window& w) {
    if (ImGui::Button("\u27F2")) w.reset_camera();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("Reset the camera: default angle, centred on the structures, fit zoom and no offset");
    ImGui::SameLine(0.0f, 4.0f);
    // Read once before the button, because a click flips pan_mode between the push and the pop.
    // Testing pan_mode again afterwards would leave ImGui's colour stack unbalanced on that frame.
    const bool hand = w.camera.pan_mode;
    if (hand) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
    if (ImGui::Button("\u270B")) w.camera.pan_mode = !w.camera.pan_mode;
    if (hand) ImGui::PopStyleColor();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "Move the scene: while this is on, dragging with the left button slides the scene instead of "
            "turning it. Off, a left drag turns it and a middle drag moves it.");
    ImGui::SameLine(0.0f, 4.0f);
    if (ImGui::Button("\u2796")) zoom_step(w, false);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Zoom out");
    ImGui::SameLine(0.0f, 4.0f);
    if (ImGui::Button("\u2795")) zoom_step(w, true);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Zoom in");
}

void structure_list(D3Window& w, std::span<const scene3d::RoiEntry> rois, std::span<const bool> visible) {
    ImGui::TextUnformatted("Opacity per structure");
    ImGui::SameLine();
    // An empty opacity table stands for the default factor of every structure, so clearing it is
    // the whole reset.
    if (ImGui::SmallButton("All 100 %")) w.roi_opacity.clear();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Every structure back to the scene's opacity");
    ImGui::TextDisabled("Times the scene's opacity");
    ImGui::BeginChild("list", ImVec2(0, 0), false);
    if (w.meshes)
        for (const auto& m : *w.meshes) {
            // The surfaces shown can be older than the ROI list: after a switch to a shorter set
            // the previous meshes stay until the new job delivers. Such a mesh has no name or
            // colour to show. The skip comes before PushID, which keeps the ID stack balanced.
            if (m.roi_index >= rois.size()) continue;
            const auto& e = rois[m.roi_index];
            // The slider's label is the ROI name, and names may repeat within a set; the index
            // keeps their widget IDs apart.
            ImGui::PushID(static_cast<int>(m.roi_index));
            const ImVec2 p = ImGui::GetCursorScreenPos();
            ImGui::GetWindowDrawList()->AddRectFilled(p, ImVec2(p.x + 10, p.y + 10),
                                                      IM_COL32(e.color[0], e.color[1], e.color[2], 255), 2.0f);
            // Drawing through the draw list does not move the cursor, so this reserves the space
            // of the colour swatch and the slider lands beside it.
            ImGui::Dummy(ImVec2(10, 10));
            ImGui::SameLine();
            // A structure without a visibility flag counts as visible.
            const bool on = m.roi_index >= visible.size() || visible[m.roi_index];
            float f = w.roi_factor(m.roi_index);
            ImGui::BeginDisabled(!on);
            if (ImGui::SliderFloat(e.name.c_str(), &f, 0.0f, 1.0f, "%.2f")) w.set_roi_factor(m.roi_index, f);
            ImGui::EndDisabled();
            // ImGui reports no hover on a disabled item unless asked to, and this hint is shown
            // only while the slider is disabled.
            if (!on && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("Unticked in the list");
            ImGui::PopID();
        }
    ImGui::EndChild();
}

// The floating window's body; sets the two request flags.
void body(const D3Ctx& ctx, D3Window& w, Gathered& g, bool& toggle, bool& prepare) {
    const int ws = static_cast<int>(w.workspace);
    // Only a window that has no surfaces yet shows the progress row in place of the scene. Later
    // meshing leaves the old surfaces on screen and adds a spinner further down.
    if (ctx.model.jobs.at(kMeshJob, w.workspace) && !w.meshes) {
        // A half set of surfaces would show as the whole: the first meshing runs to its end.
        widgets::job_progress_row(*ctx.model.jobs.at(kMeshJob, w.workspace)->progress,
                                  {.parts = widgets::kLineRowNoCancel,
                                   .bar_width = 220.0f,
                                   .bar_name = fmt::format("d3 {} progress", ws),
                                   .rects = &ctx.item_rects});
        return;
    }
    percent_slider("Opacity", w.surface_opacity, 0.2f, 1.0f, 120.0f);
    ImGui::SameLine();
    // The explicit text size keeps the selectable as wide as its word; with a zero width it would
    // stretch over the rest of the row.
    if (ImGui::Selectable("Structures", w.show_list, 0, ImGui::CalcTextSize("Structures"))) w.show_list = !w.show_list;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("A panel with the opacity of every structure");
    if (ctx.model.jobs.at(kMeshJob, w.workspace)) {
        ImGui::SameLine();
        windows::detail::spinner(ImGui::GetFrameHeight());
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Meshing the structures that changed");
    }
    ImGui::SameLine();
    ImGui::BeginGroup();
    view_buttons(w);
    ImGui::EndGroup();

    if (play::fourd_phases(ctx.model.slots, ws)) {
        const auto& run = ctx.play.run;
        // A run in another workspace, or of another kind, does not count: the button shows the
        // pause sign only when this workspace's own phases are playing.
        const bool playing = run && run->target.kind == play::RunKind::Phases && run->target.ws == ws;
        if (ImGui::Button(playing ? "\u23F8"
                                    "4D"
                                  : "\u25B6"
                                    "4D"))
            toggle = true;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s",
                              playing ? "Stop running through the phases"
                                      : "Play 4D: run the workspace through the phases of its 4D group. The "
                                        "structures and the isodose shells follow, because each phase brings its own.");
        ImGui::SameLine(0.0f, 4.0f);
        const auto [ready, total] = phase_meshes_ready(ctx.model, w);
        if (ctx.model.jobs.at(kPhaseMeshJob, w.workspace)) {
            // Stopped between phases: the phases meshed so far are kept whole. Only this window's
            // job stops (every 3D window's meshing is of one kind).
            if (widgets::job_progress_row(*ctx.model.jobs.at(kPhaseMeshJob, w.workspace)->progress,
                                          {.parts = widgets::kLineRow,
                                           .bar_width = 160.0f,
                                           .small_button = true,
                                           .bar_name = fmt::format("d3 {} phases progress", ws),
                                           .cancel_name = fmt::format("d3 {} phases cancel", ws),
                                           .rects = &ctx.item_rects}))
                ctx.model.jobs.at(kPhaseMeshJob, w.workspace)->progress->cancel();
        } else {
            // Also covers a group that yields 0 of 0, where there is nothing to prepare.
            ImGui::BeginDisabled(ready >= total);
            if (ImGui::Button("Prepare phases")) prepare = true;
            ImGui::EndDisabled();
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip(
                    "Mesh the structures of every phase now, so that playing them is smooth. Without this "
                    "the first pass through the group waits for the mesher at every phase.");
            ImGui::SameLine(0.0f, 4.0f);
            ImGui::Text("%zu / %zu phases meshed", ready, total);
        }
    }
    if (g.in.dose) {
        ImGui::Checkbox("Dose on the surface", &w.dose_on_surface);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "Colour every surface by the dose that lands on it, on the same scale as the isodose "
                "lines. The structure's own colour comes back when this is off.");
        ImGui::SameLine();
        ImGui::Checkbox("Isodose surfaces", &w.show_isodose);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip(
                "The active dose as translucent shells at the isodose lines that are switched on in the "
                "Dose display, in their colours and relative to the same reference dose");
        if (w.show_isodose) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(110.0f);
            // The slider edits a copy, so a typed value that is infinite or not a number never
            // reaches the window's own opacity; a finite one is clamped first.
            float v = w.iso_opacity;
            if (ImGui::SliderFloat("shells", &v, 0.05f, 1.0f, "%.2f") && std::isfinite(v))
                w.iso_opacity = std::clamp(v, 0.05f, 1.0f);
            if (ctx.model.jobs.at(kIsoMeshJob, w.workspace)) {
                ImGui::SameLine();
                windows::detail::spinner(ImGui::GetFrameHeight());
            }
        }
    }
    if (ctx.model.registration) {
        const auto other = other_workspace(ctx.model.registration, w.workspace);
        // The partner has to be open and hold at least one structure set, since its structures are
        // what gets mapped. Otherwise the checkbox is greyed out, and the letter becomes '-' when
        // there is no partner at all.
        const bool usable = other && ctx.model.open[*other] && ctx.model.slots[*other].study &&
                            !ctx.model.slots[*other].study->structure_sets.empty();
        const char letter = other ? workspace_letter(static_cast<int>(*other)) : '-';
        ImGui::BeginDisabled(!usable);
        ImGui::Checkbox(fmt::format("Workspace {} through the registration", letter).c_str(), &w.show_registered);
        ImGui::EndDisabled();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip(
                "Mesh the other workspace's structures and map every vertex through the recovered "
                "transform, so both anatomies stand in one frame of reference - the only way to see what "
                "a deformable registration actually did to a surface");
        if (w.show_registered) {
            ImGui::SameLine();
            ImGui::SetNextItemWidth(110.0f);
            float v = w.reg_opacity;
            if (ImGui::SliderFloat(fmt::format("{}", letter).c_str(), &v, 0.1f, 1.0f, "%.2f") && std::isfinite(v))
                w.reg_opacity = std::clamp(v, 0.1f, 1.0f);
        }
        if (g.in.field) {
            ImGui::Checkbox("Deformation field", &w.show_arrows);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip(
                    "Arrows from where the anatomy is to where the registration sends it, coloured by "
                    "magnitude");
        }
        if (ctx.model.jobs.at(kRegMeshJob, w.workspace)) {
            windows::detail::spinner(ImGui::GetFrameHeight());
            ImGui::SameLine();
            ImGui::TextUnformatted("Mapping the other workspace");
        }
    }
    // Measured after all the control rows, so the panel and the scene share only the space that is
    // left.
    ImVec2 avail = ImGui::GetContentRegionAvail();
    if (w.show_list) {
        // The panel's width lives in the GUI's own storage under the panel's identity: 220 points
        // at first, at least 96, changed by dragging the grip on its left edge.
        const ImGuiID id = ImGui::GetID(fmt::format("d3_structures_{}", ws).c_str());
        ImGuiStorage* store = ImGui::GetStateStorage();
        // Leaves 240 points for the scene: with 620 available the panel may grow to 380. With 300
        // available the difference is 60, so the lower bound of 96 takes over. That also keeps
        // max_w from dropping below 96, which std::clamp requires of its bounds.
        const float max_w = std::max(96.0f, avail.x - 240.0f);
        // The stored width is clamped again on each frame, because the window may have become
        // narrower since it was saved.
        float list_w = std::clamp(store->GetFloat(id, 220.0f), 96.0f, max_w);
        const ImVec2 here = ImGui::GetCursorScreenPos();
        // The grip sits just left of the panel. With 600 points available and a panel of 220, the
        // grip covers 376 to 380 and the panel 380 to 600, while the scene below gets 600 - 228 =
        // 372.
        ImGui::SetCursorScreenPos(ImVec2(here.x + avail.x - list_w - 4.0f, here.y));
        // ImGui does not accept an invisible button of zero size, so the height is held at 1 or
        // more even when no vertical space is left.
        ImGui::InvisibleButton("d3_structures_grip", ImVec2(4.0f, std::max(avail.y, 1.0f)));
        if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
        if (ImGui::IsItemActive()) {
            const float dx = ImGui::GetIO().MouseDelta.x;
            // The panel is anchored on the right, so dragging left, a negative dx, makes it wider.
            // Dragging 10 points left takes 220 to 230.
            if (std::isfinite(dx)) list_w = std::clamp(list_w - dx, 96.0f, max_w);
        }
        store->SetFloat(id, list_w);
        ImGui::SetCursorScreenPos(ImVec2(here.x + avail.x - list_w, here.y));
        ImGui::BeginChild(id, ImVec2(list_w, avail.y), true);
        structure_list(w, g.in.rois, g.in.roi_visible);
        ImGui::EndChild();
        // Laying out the panel has moved the cursor; the scene has to start again from the top
        // left corner.
        ImGui::SetCursorScreenPos(here);
        avail.x -= list_w + 8.0f;
    }
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    d3_scene(w, pos, ImVec2(std::max(avail.x, 240.0f), std::max(avail.y, 240.0f)), g.in);
}

}  // namespace

// Gives the set selected in the slot along with its index, or nothing when the workspace, the
// study or the selected index does not exist. The pointer leads into the study held by the slot,
// so background jobs copy what they need from it.
std::optional<std::pair<const rtstruct::StructureSet*, std::size_t>> active_set(const Slots& slots, std::size_t ws) {
    const StudySlot* s = slot_of(slots, ws);
    if (!s || !s->study || s->set >= s->study->structure_sets.size()) return std::nullopt;
    return std::pair{&s->study->structure_sets[s->set], s->set};
}

// The key that decides whether a window's surfaces are up to date. Without an active set it is
// built from a null set and index 0, so a workspace with segmentations only has a key as well.
std::uint64_t structure_key_of(const Slots& slots, std::uint64_t edit_generation, std::size_t ws) {
    const auto a = active_set(slots, ws);
    return structure_key(ws, a ? a->first : nullptr, a ? a->second : 0, edit_generation);
}

// Identifies what the camera is looking at; poll_d3 resets the camera when it changes. For a 4D
// group it is built from the group and all its phases, so stepping from phase to phase keeps the
// view. Otherwise it follows the active series, and switching series resets the view.
std::uint64_t d3_scene_id(const Slots& slots, std::size_t ws) {
    const StudySlot* s = slot_of(slots, ws);
    std::vector<std::string> texts;
    if (s && s->study) {
        const auto& st = *s->study;
        if (const auto phases = play::fourd_phases(slots, static_cast<int>(ws))) {
            texts.push_back("4D");
            texts.push_back(phases->group);
            for (auto i : phases->indices)
                if (i < st.series.size()) texts.push_back(st.series[i].series_instance_uid);
        } else if (s->has_volume() && st.active_series < st.series.size()) {
            texts.push_back(st.series[st.active_series].series_instance_uid);
        }
    }
    return scene3d::scene_id(texts);
}

// A bounding sphere that needs no surfaces, used for the camera until try_fit can take one from
// the meshes. A missing volume is passed on as null, and scene3d::volume_sphere decides what to
// return for it.
std::array<float, 4> volume_sphere(const Slots& slots, std::size_t ws) {
    const StudySlot* s = slot_of(slots, ws);
    return scene3d::volume_sphere(s && s->has_volume() ? s->study->volume.get() : nullptr);
}

// Bundles the parts of the context that poll_surfaces works from. The values are matched by
// position, so their order has to follow the fields of SurfaceSources.
SurfaceSources surface_sources(const D3Ctx& ctx) {
    return {ctx.model.jobs,         ctx.model.slots,           ctx.model.registration,
            ctx.model.reg_revision, ctx.model.edit_generation, ctx.isodose_levels};
}

// Finds the workspace paired with ws. With a registration only its two sides are paired: for fixed
// slot 1 and moving slot 3, workspace 1 gives 3, 3 gives 1 and 0 gives nothing. A registration
// within a single workspace has no partner. Without a registration, workspaces 0 and 1 are each
// other's partner.
std::optional<std::size_t> other_workspace(const std::optional<ActiveRegistration>& registration, std::size_t ws) {
    if (const auto& r = registration) {
        const auto f = static_cast<std::size_t>(r->fixed_slot), m = static_cast<std::size_t>(r->moving_slot);
        if (f == m) return std::nullopt;
        if (ws == f) return m;
        if (ws == m) return f;
        return std::nullopt;
    }
    if (ws == 0) return 1;
    if (ws == 1) return 0;
    return std::nullopt;
}

// Opens the window of a workspace, reusing the present one if its surfaces still match and
// replacing it otherwise. It does nothing when there is no study, or neither an active set nor a
// segmentation to show. It changes ctx.windows, so callers must not keep iterators or references
// into that list across the call.
void open_d3_window(const D3Ctx& ctx, std::size_t ws) {
    if (ws >= ctx.model.slots.size()) return;
    const std::uint64_t k = structure_key_of(ctx.model.slots, ctx.model.edit_generation, ws);
    for (auto& w : ctx.windows)
        if (w.workspace == ws) {
            // With the same key the window only becomes visible again, keeping its camera, caches
            // and opacities. A different key leads to a new window below, and those are lost.
            if (w.mesh_key == k) {
                w.open = true;
                return;
            }
            break;
        }
    const StudySlot& slot = ctx.model.slots[ws];
    if (!slot.study) return;
    const auto set = active_set(ctx.model.slots, ws);
    if (!set && slot.segs().empty()) return;
    D3Window w;
    w.workspace = ws;
    w.camera.sphere = volume_sphere(ctx.model.slots, ws);
    w.scene_id = d3_scene_id(ctx.model.slots, ws);
    // The old window goes, and its jobs are forgotten, before the new job starts; a result meant
    // for the old window could otherwise be delivered to the new one.
    std::erase_if(ctx.windows, [ws](const D3Window& o) { return o.workspace == ws; });
    ctx.model.jobs.forget(kMeshKind, ws);
    if (set) {
        auto progress = std::make_shared<progress::Progress>();
        progress->set("starting");
        // The job captures a copy of the whole structure set, so edits or a closed study cannot
        // change the data under the running mesher.
        ctx.model.jobs.start(
            kMeshJob, {}, [s = *set->first](progress::Progress& p) { return mesh3d::build_meshes(s, p); }, progress,
            w.workspace);
    } else {
        // An empty list, not a null one: null means that no surfaces have arrived yet, and body
        // and try_fit treat the two differently.
        w.meshes = std::make_shared<const Meshes>();
    }
    // Storing the key now tells refresh_d3_meshes that this state is already being handled.
    // Otherwise the next poll after the job would mesh the same set again.
    w.mesh_key = k;
    w.edit_generation = ctx.model.edit_generation;
    ctx.windows.push_back(std::move(w));
}

// Brings the surfaces in line with the current structure key, by the cheapest way that fits: from
// the cache, by meshing only the changed ROIs, or by meshing them all.
void refresh_d3_meshes(const D3Ctx& ctx, D3Window& w) {
    const std::uint64_t k = structure_key_of(ctx.model.slots, ctx.model.edit_generation, w.workspace);
    // While a job runs, the stored key is left alone, so a change made in the meantime still shows
    // up as a difference once the job has finished. Only one mesh job runs per window.
    if (ctx.model.jobs.at(kMeshJob, w.workspace) || k == w.mesh_key) return;
    // The generation is part of what keys are made from, so entries from an earlier one would not
    // be looked up again, yet would still count toward kD3CacheLimit.
    if (w.edit_generation != ctx.model.edit_generation) {
        w.mesh_cache.clear();
        w.iso_cache.clear();
        w.edit_generation = ctx.model.edit_generation;
    }
    // Set ahead of all the branches below, so whichever one is taken, the next poll does not
    // repeat the work for the same key.
    w.mesh_key = k;
    const auto set = active_set(ctx.model.slots, w.workspace);
    if (const auto hit = w.mesh_cache.find(k); hit != w.mesh_cache.end()) {
        install(w, hit->second);
        // The hashes have to describe the list now on screen, because the next change is measured
        // against them.
        w.roi_hashes = set ? hashes_of(*set->first) : std::vector<std::uint64_t>{};
        w.pending_rois.reset();
        return;
    }
    if (!set) {
        install(w, std::make_shared<const Meshes>());
        w.roi_hashes.clear();
        return;
    }
    auto hashes = hashes_of(*set->first);
    std::vector<std::size_t> chosen;
    // Only changed ROIs are meshed when there is a list to merge into and the ROI count is the
    // same. With four ROIs and a new hash at index 2, chosen is {2}. If a fifth is added, indices
    // may no longer line up, so all five are chosen. A freshly opened window has no hashes yet, so
    // its first change meshes the whole set too.
    const bool partial = w.meshes && hashes.size() == w.roi_hashes.size();
    for (std::size_t i = 0; i < hashes.size(); ++i)
        if (!partial || hashes[i] != w.roi_hashes[i]) chosen.push_back(i);
    w.roi_hashes = std::move(hashes);
    if (set->first->rois.empty()) {
        // An active set without ROIs shows no surfaces, never the previous set's.
        install(w, std::make_shared<const Meshes>());
        w.pending_rois.reset();
        return;
    }
    // The key changed but no ROI did, so the surfaces on screen are already right and stay in
    // place.
    if (chosen.empty()) return;
    RoiWork work;
    // Each ROI is copied together with its index in the set. The index becomes the mesh's
    // roi_index, so a partial job still labels its meshes by their place in the full set.
    for (auto i : chosen) work.emplace_back(i, set->first->rois[i]);
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    ctx.model.jobs.start(
        kMeshJob, {}, [work = std::move(work)](progress::Progress& p) { return mesh_rois(work, p); }, progress,
        w.workspace);
    // A stored list tells poll_d3 to merge the result into the old surfaces; no list means the
    // result replaces them all.
    if (partial)
        w.pending_rois = std::move(chosen);
    else
        w.pending_rois.reset();
}

// Counts the phases whose surfaces are in the cache against all the phases of the group. A phase
// without a structure set counts in the total only: ten phases of which eight have sets reach at
// most 8 / 10. Without a 4D group both numbers are 0.
std::pair<std::size_t, std::size_t> phase_meshes_ready(const Model& model, const D3Window& w) {
    const StudySlot* s = slot_of(model.slots, w.workspace);
    const auto phases = play::fourd_phases(model.slots, static_cast<int>(w.workspace));
    if (!s || !s->study || !phases) return {0, 0};
    std::size_t ready = 0;
    for (auto i : phases->indices) {
        if (i >= s->study->series.size()) continue;
        const auto set = set_on(*s->study, s->study->series[i].series_instance_uid);
        if (set && w.mesh_cache.contains(structure_key(w.workspace, set->first, set->second, model.edit_generation)))
            ++ready;
    }
    return {ready, phases->indices.size()};
}

// Queues each phase that is not cached yet into one background job. Calls made while that job runs
// do nothing, and neither does a call when every set is already cached.
void start_phase_meshes(const D3Ctx& ctx, D3Window& w) {
    if (ctx.model.jobs.at(kPhaseMeshJob, w.workspace)) return;
    const StudySlot* s = slot_of(ctx.model.slots, w.workspace);
    const auto phases = play::fourd_phases(ctx.model.slots, static_cast<int>(w.workspace));
    if (!s || !s->study || !phases) return;
    std::vector<std::pair<std::uint64_t, RoiWork>> items;
    for (auto i : phases->indices) {
        if (i >= s->study->series.size()) continue;
        const auto set = set_on(*s->study, s->study->series[i].series_instance_uid);
        if (!set) continue;
        const std::uint64_t key = structure_key(w.workspace, set->first, set->second, ctx.model.edit_generation);
        // Skips sets that are cached or already queued under the same key, so one set is not
        // meshed twice.
        if (w.mesh_cache.contains(key) ||
            std::any_of(items.begin(), items.end(), [&](const auto& it) { return it.first == key; }))
            continue;
        RoiWork work;
        for (std::size_t r = 0; r < set->first->rois.size(); ++r) work.emplace_back(r, set->first->rois[r]);
        items.emplace_back(key, std::move(work));
    }
    if (items.empty()) return;
    // refresh_d3_meshes clears the caches when this differs from the model's generation. Setting
    // it to the generation used for the keys above keeps it from throwing away the phases once
    // they are delivered.
    w.edit_generation = ctx.model.edit_generation;
    auto progress = std::make_shared<progress::Progress>();
    ctx.model.jobs.start(
        kPhaseMeshJob, {},
        [items = std::move(items)](progress::Progress& p) {
            D3Window::PhaseMeshes out;
            const std::size_t n = items.size();
            for (std::size_t i = 0; i < n; ++i) {
                // Cancelling is looked at only between phases, so every entry in the result is a
                // complete phase. A half-meshed one in the cache would later be shown as the
                // whole.
                if (p.cancelled()) break;
                // Gives each phase an equal share of the bar: with four phases the second starts
                // at 0.25 and covers another 0.25.
                p.set_range(static_cast<float>(double(i) / double(n)), static_cast<float>(1.0 / double(n)));
                p.set(fmt::format("Meshing phase {}/{}", i + 1, n));
                std::vector<std::optional<mesh3d::RoiMesh>> slots(items[i].second.size());
                // The phases run one after another, while the ROIs within a phase run in parallel,
                // each writing only its own slot.
                par::for_each_index(slots.size(), [&](std::size_t j) {
                    slots[j] = mesh3d::build_roi_mesh(items[i].second[j].first, items[i].second[j].second);
                });
                Meshes meshes;
                for (auto& m : slots)
                    if (m) meshes.push_back(std::move(*m));
                out.emplace_back(items[i].first, std::move(meshes));
            }
            return out;
        },
        progress, w.workspace);
}

// Takes in finished work for one window and starts what is missing. The order matters: phase
// results reach the cache before refresh_d3_meshes searches it, and new surfaces are installed
// before the camera is fitted to them.
void poll_d3(const D3Ctx& ctx, D3Window& w, Repaint& repaint) {
    const auto report = [&](std::optional<std::string>& dead) {
        // A message already in the status line is left standing, and a failure is shown only if
        // the line is free.
        if (dead && (!ctx.model.status || ctx.model.status->empty())) ctx.model.status = std::move(dead);
    };
    std::optional<std::string> dead;
    // Kept from before the poll, since the job's entry may be gone afterwards while the cancelled
    // flag is still needed for the message below.
    const auto asked = ctx.model.jobs.at(kPhaseMeshJob, w.workspace)
                           ? ctx.model.jobs.at(kPhaseMeshJob, w.workspace)->progress
                           : nullptr;
    if (auto phases = poll_job(repaint, ctx.model.jobs.at(kPhaseMeshJob, w.workspace), "Phase meshing", dead)) {
        const std::size_t meshed = phases->size();
        // Phases go into the cache without regard to kD3CacheLimit, so a group with more phases
        // than the limit can still be fully ready.
        for (auto& [key, meshes] : *phases) w.mesh_cache[key] = std::make_shared<const Meshes>(std::move(meshes));
        // Forces a mismatch, so that refresh_d3_meshes looks again and finds the current phase
        // among the entries just added.
        w.mesh_key = 0;
        const auto [ready, total] = phase_meshes_ready(ctx.model, w);
        // A cancel that came too late to leave any phase out gives no message.
        if (asked && asked->cancelled() && ready < total)
            ctx.model.status = fmt::format("⚠ Phase meshing cancelled: {} phase(s) meshed, {} of {} ready to play",
                                           meshed, ready, total);
    }
    report(dead);
    const std::uint64_t id = d3_scene_id(ctx.model.slots, w.workspace);
    if (id != w.scene_id) {
        w.scene_id = id;
        w.reset_camera();
        // Set after the reset, so the new scene starts out framed by its own volume and not by the
        // previous structures.
        w.camera.sphere = volume_sphere(ctx.model.slots, w.workspace);
    }
    refresh_d3_meshes(ctx, w);
    if (auto delivered = poll_job(repaint, ctx.model.jobs.at(kMeshJob, w.workspace), "Meshing", dead)) {
        auto pending = std::move(w.pending_rois);
        // Moving out of a std::optional leaves it holding an emptied value, so it still has to be
        // reset. Otherwise the next full result would be taken for a partial one.
        w.pending_rois.reset();
        auto old = std::move(w.meshes);
        w.meshes.reset();
        // The chosen indices go along with the meshes because a ROI that lost its surface has no
        // mesh in the delivery; only the index tells that its old surface has to go.
        Meshes list = pending && old ? merge_meshes(*old, *pending, std::move(*delivered)) : std::move(*delivered);
        auto shared = std::make_shared<const Meshes>(std::move(list));
        // With the cache full, the new surfaces are still shown but not kept, and coming back to
        // them means meshing again.
        if (w.mesh_cache.size() < kD3CacheLimit) w.mesh_cache[w.mesh_key] = shared;
        install(w, std::move(shared));
    }
    report(dead);
    try_fit(ctx.model.jobs, w);
    poll_surfaces(surface_sources(ctx), ctx.model.status, w, repaint);
}

// Turns changes of the model into a new edit generation, which makes the keys of all windows
// differ. It has to run before the windows are polled, so that they see an edit in the same frame.
void watch_edits(const D3Ctx& ctx) {
    auto& watch = ctx.edit_watch;
    bool switched = false;
    for (std::size_t i = 0; i < ctx.model.slots.size() && i < watch.series.size(); ++i) {
        const auto& st = ctx.model.slots[i].study;
        const std::size_t series = st ? st->active_series : 0;
        // Only a slot that holds a study can count as switched. An empty slot is recorded as
        // series 0 without being reported.
        if (st && series != watch.series[i]) switched = true;
        watch.series[i] = series;
    }
    // Placed after the loop, so the recorded series stay current even on frames where the revision
    // has not moved.
    if (ctx.model.model_revision == watch.model_revision) return;
    watch.model_revision = ctx.model.model_revision;
    // A series switch (a phase among them) changes the active set, which is in the key already;
    // every other model change may have touched structures. Loads and closes move the generation
    // where the workspace's views are dropped.
    if (!switched) ++ctx.model.edit_generation;
}

// Runs once per frame for all windows. row_shows_scene tells which workspaces have a 3D pane on
// screen; their windows are polled even when the floating window is closed, since scene_pane draws
// from the same state.
void d3_windows_ui(const D3Ctx& ctx, const std::array<bool, kWorkspaces>& row_shows_scene) {
    watch_edits(ctx);
    NoRepaint none;
    Repaint& repaint = ctx.shell ? static_cast<Repaint&>(*ctx.shell) : none;
    // The windows are held in a local list while they are drawn, so nothing called from the loop
    // can move them through ctx.windows. The list is put back at the end, overwriting anything
    // added there in the meantime.
    std::vector<D3Window> list = std::move(ctx.windows);
    ctx.windows.clear();
    const auto shown = [&](const D3Window& w) {
        return w.open || (w.workspace < row_shows_scene.size() && row_shows_scene[w.workspace]);
    };
    for (auto& w : list) {
        if (!shown(w)) continue;
        poll_d3(ctx, w, repaint);
        // A window that is shown only as a pane needs the polling above but no floating window.
        if (!w.open) continue;
        const int ws = static_cast<int>(w.workspace);
        Gathered g;
        gather(ctx, w.workspace, g);
        bool toggle = false, prepare = false;
        detach::tool_window(*ImGui::GetCurrentContext(), fmt::format("d3_{}", ws),
                            fmt::format("3D structures - workspace {}", workspace_letter(ws)), w.open,
                            detach::Options{ImVec2(640.0f, 700.0f), false}, [&] { body(ctx, w, g, toggle, prepare); });
        if (prepare) start_phase_meshes(ctx, w);
        if (toggle) play::toggle_play(ctx.calls.host().playing(), {play::RunKind::Phases, ws, 0}, ImGui::GetTime());
    }
    // Evaluated after drawing, so a window closed in this frame is dropped at once unless a pane
    // still shows it. Its jobs are forgotten with it, because nobody would collect their results.
    std::erase_if(list, [&](const D3Window& w) {
        if (shown(w)) return false;
        ctx.model.jobs.forget(kMeshKind, w.workspace);
        return true;
    });
    ctx.windows = std::move(list);
}

namespace {

// The right and bottom edges are excluded: a rectangle from 10 to 34 contains 10 but not 34, so a
// point on a shared border belongs to one rectangle only.
bool in_rect(ImVec2 p, const std::pair<ImVec2, ImVec2>& r) {
    return p.x >= r.first.x && p.x < r.second.x && p.y >= r.first.y && p.y < r.second.y;
}

// What the pane's buttons ask for, done after the pane has drawn.
struct PaneRequests {
    bool fold = false;
    bool toggle = false;
    bool prepare = false;
};

// The pane's button bar; the buttons that act on the camera or the layout act at once.
PaneRequests pane_bar(const D3Ctx& ctx, D3Window& w, const PaneLayout& lay, int ws, bool is_max, ImVec2 m) {
    const auto& run = ctx.play.run;
    const bool playing = run && run->target.kind == play::RunKind::Phases && run->target.ws == ws;
    const auto [ready, total] = phase_meshes_ready(ctx.model, w);
    // Labels, hover texts, the widths in pane_layout and the cases of the switch all share one
    // button order. A button added or moved in one of them has to be changed in all four.
    const char* labels[] = {is_max ? "\u229E" : "\u26F6",
                            ctx.pane_buttons ? "\u25B6" : "\u25C0",
                            "\u27F2",
                            "\u270B",
                            "\u2796",
                            "\u2795",
                            playing ? "\u23F8"
                                      "4D"
                                    : "\u25B6"
                                      "4D",
                            "Prepare"};
    // The move button's hover text, too long for one line, apart from the list of one text per button.
    constexpr const char* move_tip =
        "Move the scene: while this is on, dragging with the left button slides the scene instead of turning it. "
        "Off, a left drag turns it and a middle drag moves it.";
    const char* hovers[] = {
        is_max ? "Restore the multi-view layout" : "Maximize this view to the whole window",
        ctx.pane_buttons ? "Fold these buttons away, leaving the scene. One switch for every pane, and "
                           "it is remembered between runs."
                         : "Show the buttons of this bar. One switch for every pane, and it is "
                           "remembered between runs.",
        "Reset the camera: default angle, centred on the structures, fit zoom and no offset",
        move_tip,
        "Zoom out",
        "Zoom in",
        playing ? "Stop running through the phases"
                : "Play 4D: run this workspace through the phases of its 4D group. The structures and "
                  "the isodose shells follow, because each phase brings its own.",
        "Mesh the structures of every phase now, so playing them is smooth"};
    PaneRequests req;
    // The layout decides how many buttons exist: two when folded, six when unfolded and eight with
    // a 4D group. The last labels are simply not reached otherwise.
    for (std::size_t b = 0; b < lay.buttons.size(); ++b) {
        const auto& [a, z] = lay.buttons[b];
        ImGui::SetCursorScreenPos(a);
        ImGui::PushID(static_cast<int>(b));
        // Held in a variable for the whole pass, so that the colour push and pop match even though
        // the switch below may flip pan_mode.
        const bool selected = b == 3 && w.camera.pan_mode;
        const bool disabled = b == 7 && (ready >= total || ctx.model.jobs.at(kPhaseMeshJob, w.workspace));
        if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        ImGui::BeginDisabled(disabled);
        bool hit = ImGui::Button(labels[b], ImVec2(z.x - a.x, z.y - a.y));
        ImGui::EndDisabled();
        if (selected) ImGui::PopStyleColor();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", hovers[b]);
        // A click that ends inside the button counts even when the scene below took it.
        if (!hit && !disabled && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && in_rect(m, lay.buttons[b]))
            hit = true;
        ImGui::PopID();
        if (!hit) continue;
        switch (b) {
            case 0:
                if (is_max)
                    ctx.maximised.reset();
                else
                    ctx.maximised = std::pair{ws, settings::PaneKind::ThreeD};
                break;
            case 1: req.fold = true; break;
            case 2: w.reset_camera(); break;
            case 3: w.camera.pan_mode = !w.camera.pan_mode; break;
            case 4: zoom_step(w, false); break;
            case 5: zoom_step(w, true); break;
            case 6: req.toggle = true; break;
            case 7: req.prepare = true; break;
            default: break;
        }
    }
    return req;
}

// The opacity strip and the toggle strip under the bar.
void pane_strips(const D3Ctx& ctx, D3Window& w, const Gathered& g, const std::pair<ImVec2, ImVec2>& rect) {
    const auto& [a, z] = rect;
    // Two strips of 20 points with a gap of 4 fill exactly the 44 points that pane_layout reserves
    // for them.
    const ImVec2 strip(z.x - a.x, 20.0f);
    ImGui::SetCursorScreenPos(a);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4.0f, 4.0f));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, IM_COL32(0, 0, 0, 0));
    // ImGui wants EndChild after every BeginChild, whatever it returned, so only the contents
    // depend on the result.
    if (ImGui::BeginChild("d3_strip1", strip, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse))
        percent_slider("Opacity", w.surface_opacity, 0.2f, 1.0f, 60.0f);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("How solid the surfaces are");
    ImGui::EndChild();
    ImGui::SetCursorScreenPos(ImVec2(a.x, a.y + 24.0f));
    if (ImGui::BeginChild("d3_strip2", strip, false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse)) {
        const auto toggle_button = [](const char* label, bool& v, const char* hover) {
            if (ImGui::Selectable(label, v, 0, ImGui::CalcTextSize(label))) v = !v;
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", hover);
            // Leaves the cursor on the same row, so the next toggle or the spinner follows to the
            // right.
            ImGui::SameLine();
        };
        toggle_button("Structures", w.show_list, "A panel with the opacity of every structure");
        if (g.in.dose) {
            toggle_button("Dose", w.dose_on_surface, "Colour every surface by the dose that lands on it");
            toggle_button("Isodose", w.show_isodose, "The active dose as translucent shells at the isodose lines");
        }
        if (ctx.model.jobs.at(kMeshJob, w.workspace) || ctx.model.jobs.at(kPhaseMeshJob, w.workspace)) {
            windows::detail::spinner(12.0f);
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("Meshing the structures that changed");
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
}

// The structure-list overlay.
void pane_list(ImDrawList* dl, D3Window& w, const Gathered& g, const std::pair<ImVec2, ImVec2>& rect) {
    const auto& [a, z] = rect;
    dl->AddRectFilled(a, z, IM_COL32(0, 0, 0, 220));
    // An inset of 6 points on every side, which is why 12 is taken off the width and the height.
    ImGui::SetCursorScreenPos(ImVec2(a.x + 6.0f, a.y + 6.0f));
    if (ImGui::BeginChild("d3_list", ImVec2(z.x - a.x - 12.0f, z.y - a.y - 12.0f), false))
        structure_list(w, g.in.rois, g.in.roi_visible);
    ImGui::EndChild();
}

// Requests, after the pane has drawn: phase meshing, playback, fold.
void pane_requests(const D3Ctx& ctx, D3Window& w, int ws, const PaneRequests& req) {
    if (req.prepare) start_phase_meshes(ctx, w);
    if (req.toggle) {
        ctx.play.run_origin = play::RunOrigin{ws, 255};
        play::toggle_play(ctx.calls.host().playing(), {play::RunKind::Phases, ws, 0}, ImGui::GetTime());
    }
    if (req.fold) {
        // One switch for all panes, so it is changed in the context and not in the window, and the
        // settings are saved at once.
        ctx.pane_buttons = !ctx.pane_buttons;
        ctx.calls.persist_settings();
    }
}

}  // namespace

// Draws one workspace's scene into the rectangle from lo to hi, creating the window state on first
// use. The background is filled before any check, so a pane with nothing to show is still black.
void scene_pane(const D3Ctx& ctx, ImDrawList* dl, int ws, ImVec2 lo, ImVec2 hi) {
    dl->AddRectFilled(lo, hi, IM_COL32(0, 0, 0, 255));
    if (ws < 0 || ws >= kWorkspaces) return;
    const auto i = static_cast<std::size_t>(ws);
    const StudySlot& slot = ctx.model.slots[i];
    if (!slot.study || (slot.study->structure_sets.empty() && slot.segs().empty())) {
        const std::string t = "No structures or segmentations to render";
        const ImVec2 ts = ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), 1e30f, 0.0f, t.c_str());
        // Centres the text but keeps it at least 6 points from the left edge. In a pane from 0 to
        // 400, a text 300 wide starts at 50; one 500 wide would start at -50, so it starts at 6
        // and gets a width of 388.
        pane_label(dl, ImVec2(std::max((lo.x + hi.x - ts.x) / 2, lo.x + 6.0f), (lo.y + hi.y - ts.y) / 2),
                   std::max(hi.x - lo.x - 12.0f, 1.0f), ImGui::GetColorU32(ImGuiCol_TextDisabled), t);
        return;
    }
    auto it = std::find_if(ctx.windows.begin(), ctx.windows.end(), [&](const D3Window& w) { return w.workspace == i; });
    if (it == ctx.windows.end()) {
        open_d3_window(ctx, i);
        // Searched again because open_d3_window changes the vector, which invalidates the earlier
        // iterator. It may also have added nothing, for instance when the selected set index is
        // out of range and there are no segmentations.
        it = std::find_if(ctx.windows.begin(), ctx.windows.end(), [&](const D3Window& w) { return w.workspace == i; });
        if (it == ctx.windows.end()) return;
        // The pane needs only the window's state; cleared, the flag keeps a floating window from
        // appearing beside it.
        it->open = false;
    }
    Gathered g;
    gather(ctx, i, g);
    D3Window& w = *it;
    const PaneLayout lay = pane_layout(lo, hi, ctx.pane_buttons, play::fourd_phases(ctx.model.slots, ws).has_value(),
                                       g.in.dose != nullptr, w.show_list);
    const bool is_max =
        ctx.maximised && ctx.maximised->first == ws && ctx.maximised->second == settings::PaneKind::ThreeD;
    const ImVec2 m = ImGui::GetIO().MousePos;
    // Worked out before the scene is drawn, because the scene has to know at that point that the
    // mouse is over the controls. Without it, dragging a slider would also turn the scene behind
    // it.
    bool over = std::any_of(lay.buttons.begin(), lay.buttons.end(), [&](const auto& r) { return in_rect(m, r); });
    if (lay.strips) over = over || in_rect(m, *lay.strips);
    if (lay.list) over = over || in_rect(m, *lay.list);
    g.in.drag_disabled = over;
    // Several panes can be drawn in one ImGui window, and the workspace number keeps the IDs of
    // their equal widgets apart.
    ImGui::PushID("d3_pane");
    ImGui::PushID(ws);
    d3_scene(w, lo, ImVec2(hi.x - lo.x, hi.y - lo.y), g.in);
    const PaneRequests req = pane_bar(ctx, w, lay, ws, is_max, m);
    if (lay.strips) pane_strips(ctx, w, g, *lay.strips);
    if (lay.list) pane_list(dl, w, g, *lay.list);
    ImGui::PopID();
    ImGui::PopID();
    if (ctx.show_orientation_labels) {
        int open_count = 0;
        // The workspace letter is added to the title only when more than one workspace is open.
        for (bool o : ctx.model.open) open_count += o ? 1 : 0;
        const std::string title =
            open_count <= 1 ? std::string("3D") : fmt::format("3D \u00B7 {}", workspace_letter(ws));
        dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(lo.x + 6.0f, lo.y + 4.0f),
                    IM_COL32(255, 255, 255, 255), title.c_str());
    }
    pane_requests(ctx, w, ws, req);
}

// Computes the places of all the controls without drawing, so that scene_pane can test the mouse
// against them before the scene takes its input. Strips and list are left empty when folded or
// when there is no room.
PaneLayout pane_layout(ImVec2 lo, ImVec2 hi, bool unfolded, bool fourd, bool dose, bool show_list) {
    PaneLayout l;
    const float widths[] = {24, 24, 24, 24, 24, 24, 38, 58};
    const std::size_t count = unfolded ? (fourd ? 8 : 6) : 2;
    // Buttons are placed from right to left, 4 points apart. With hi.x at 400, the first covers
    // 372 to 396 and the second 344 to 368. The first two, maximise and fold, therefore keep their
    // places when the others appear or vanish.
    float right = hi.x - 4.0f;
    for (std::size_t b = 0; b < count; ++b) {
        l.buttons.push_back({ImVec2(right - widths[b], lo.y + 22.0f), ImVec2(right, lo.y + 42.0f)});
        right -= widths[b] + 4.0f;
    }
    if (!unfolded) return l;
    // The strips are wider with a dose, to hold its two extra toggles, and end 6 points before the
    // right edge. In a pane from 0 to 300 without a dose they span 6 to 176; in one only 50 wide
    // just 38 points remain, and they are left out.
    const float strip_right = std::min(lo.x + 6.0f + (dose ? 230.0f : 170.0f), hi.x - 6.0f);
    if (strip_right - (lo.x + 6.0f) > 40.0f)
        l.strips = std::pair{ImVec2(lo.x + 6.0f, lo.y + 46.0f), ImVec2(strip_right, lo.y + 90.0f)};
    if (show_list) {
        // The list takes four fifths of the pane up to 220 points: 160 in a pane 200 wide, 220 in
        // one 400 wide. It starts 4 points below the strips and is left out when the pane ends
        // above that.
        const float wl = std::min(0.8f * (hi.x - lo.x), 220.0f);
        if (wl > 0.0f && hi.y > lo.y + 94.0f) l.list = std::pair{ImVec2(hi.x - wl, lo.y + 94.0f), hi};
    }
    return l;
}

}  // namespace qrv::app::d3
