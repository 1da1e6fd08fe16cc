/*
 * Runs renaming from request to written label, and also moves or deletes the focused row of the
 * data tree. A target is a variant naming a workspace plus a key, UID or index; `open_rename`
 * looks up its present name and fills the dialog, `rename_window` draws it each frame, and
 * `apply_rename` writes the result into the loaded study. Indices can go stale between frames, so
 * lookups and writes check them again. Deletions are only recorded in the model, for the end of
 * the frame to carry out.
 */
#include "app/edits/rename.hpp"

#include <algorithm>
#include <type_traits>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/edits/context.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/tree/levels.hpp"
#include "app/tree/tree_edit.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/overload.hpp"
#include "base/text.hpp"

namespace qrv::app::rename {

namespace {

// The structure set that a row's edit would change, when that set is approved.
const rtstruct::StructureSet* locked_set(const loader::LoadedStudy& st, const RenameTarget& t) {
    const rtstruct::StructureSet* set = nullptr;
    // Only RT structure sets, and structures inside them, can be locked. Segmentation rows, other
    // kinds of row and stale indices leave `set` null, which callers read as free to edit.
    if (const auto* s = std::get_if<Set>(&t); s && !s->seg && s->index < st.structure_sets.size())
        set = &st.structure_sets[s->index];
    if (const auto* i = std::get_if<Item>(&t); i && !i->seg && i->set < st.structure_sets.size())
        set = &st.structure_sets[i->set];
    return set && set->approved ? set : nullptr;
}

std::string locked_text(const rtstruct::StructureSet& set) {
    return fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set.label);
}

// Reads the display name of element `i`, or nothing when the index is past the end. The list types
// differ in what they call that field, so the choice between `label` and `name` is made at compile
// time for each type.
template <class T>
std::optional<std::string> label_at(const std::vector<T>& list, std::size_t i) {
    if (i >= list.size()) return std::nullopt;
    if constexpr (requires { list[i].label; }) {
        return list[i].label;
    } else {
        return list[i].name;
    }
}

}  // namespace

// Works for every kind of target because each alternative carries a `ws`. The value is not
// range-checked here; callers do that before indexing the workspaces.
int workspace_of(const RenameTarget& t) {
    return std::visit([](const auto& x) { return x.ws; }, t);
}

// The word shown in the window title. Sets and items have two wordings, since `seg` tells a
// segmentation from an RT structure.
std::string kind_word(const RenameTarget& t) {
    return std::visit(
        Overload{[](const Patient&) -> std::string { return "patient"; },
                 [](const Study&) -> std::string { return "study"; },
                 [](const Series&) -> std::string { return "series"; },
                 [](const Set& s) -> std::string { return s.seg ? "segmentation series" : "RT structure set"; },
                 [](const Item& i) -> std::string { return i.seg ? "segment" : "structure"; },
                 [](const Dose&) -> std::string { return "dose"; }, [](const Plan&) -> std::string { return "plan"; },
                 [](const Planar&) -> std::string { return "planar image"; },
                 [](const Registration&) -> std::string { return "spatial registration"; },
                 [](const Record&) -> std::string { return "treatment record"; },
                 [](const Group&) -> std::string { return "4D group"; }},
        t);
}

// Text for the note under the input field, telling the user which attribute the new name goes to.
// It does not drive `apply_rename`, so a change to what a branch there writes needs the matching
// change here.
std::string writes(const RenameTarget& t) {
    return std::visit(
        Overload{[](const Patient&) -> std::string { return "PatientName of every series of this patient"; },
                 [](const Study&) -> std::string { return "StudyDescription of every series of this study"; },
                 [](const Series&) -> std::string { return "SeriesDescription"; },
                 [](const Set& s) -> std::string {
                     return s.seg ? "SeriesDescription of the segmentation series" : "StructureSetLabel";
                 },
                 [](const Item& i) -> std::string { return i.seg ? "SegmentLabel" : "ROIName"; },
                 [](const Dose&) -> std::string { return "the dose label"; },
                 [](const Plan&) -> std::string { return "RTPlanLabel"; },
                 [](const Planar&) -> std::string { return "the image label"; },
                 [](const Registration&) -> std::string { return "the registration label"; },
                 [](const Record&) -> std::string { return "the record label"; },
                 [](const Group&) -> std::string { return "the group's name (application-side only)"; }},
        t);
}

// The name a row has now, or nothing when the row no longer exists. That empty result is what
// keeps `open_rename` from showing a window for a vanished object.
std::optional<std::string> current_name(const loader::LoadedStudy& st, const RenameTarget& t) {
    return std::visit(Overload{[&](const Patient& p) -> std::optional<std::string> {
                                   // A patient is not stored as an object of its own but as a key
                                   // shared by series, so the first matching series supplies the
                                   // name. Studies are found the same way by their UID.
                                   for (const auto& s : st.series)
                                       if (tree::patient_key(s) == p.key) return s.patient_name;
                                   return std::nullopt;
                               },
                               [&](const Study& p) -> std::optional<std::string> {
                                   for (const auto& s : st.series)
                                       if (s.study_instance_uid == p.uid) return s.study_description;
                                   return std::nullopt;
                               },
                               [&](const Series& p) -> std::optional<std::string> {
                                   if (p.index >= st.series.size()) return std::nullopt;
                                   return st.series[p.index].description;
                               },
                               [&](const Set& p) -> std::optional<std::string> {
                                   if (p.seg) {
                                       if (p.index >= st.seg_series.size()) return std::nullopt;
                                       return st.seg_series[p.index].description;
                                   }
                                   return label_at(st.structure_sets, p.index);
                               },
                               [&](const Item& p) -> std::optional<std::string> {
                                   // Two indices are checked in turn, first the series or set and
                                   // then the item inside it, as either may have gone.
                                   if (p.seg) {
                                       if (p.set >= st.seg_series.size()) return std::nullopt;
                                       const auto& segs = st.seg_series[p.set].segments;
                                       if (p.item >= segs.size()) return std::nullopt;
                                       return segs[p.item].name;
                                   }
                                   if (p.set >= st.structure_sets.size()) return std::nullopt;
                                   return label_at(st.structure_sets[p.set].rois, p.item);
                               },
                               [&](const Dose& p) { return label_at(st.doses, p.index); },
                               [&](const Plan& p) { return label_at(st.plans, p.index); },
                               [&](const Planar& p) { return label_at(st.planar_images, p.index); },
                               [&](const Registration& p) { return label_at(st.registrations, p.index); },
                               [&](const Record& p) { return label_at(st.records, p.index); },
                               [&](const Group& p) { return label_at(st.fourd_groups, p.index); }},
                      t);
}

// Replaces any rename already open. A workspace index outside the slots throws here, because of
// `at`.
void open_rename(const edits::Steps& steps, RenameTarget t) {
    const auto& ctx = steps.apply;
    const int ws = workspace_of(t);
    const StudySlot& s = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!s.study) return;
    auto name = current_name(*s.study, t);
    if (!name) return;
    // The name was copied out before the target is moved into the dialog. The final `true` is the
    // focus flag, which puts the keyboard in the text field on the first frame drawn.
    ctx.rename = RenameDialog{std::move(t), std::move(*name), true};
}

// The result says whether the window is finished, not whether something was renamed. Only a blank
// name gives false, so that the user can go on typing; a missing study or a locked set gives true
// and the window closes.
bool apply_rename(const edits::Steps& steps, const RenameTarget& t, std::string_view raw) {
    const auto& ctx = steps.apply;
    // Surrounding blanks are cut and an own copy is made, so "  CT 1 " is stored as "CT 1".
    const std::string name(text::trim(raw));
    if (name.empty()) return false;
    const int ws = workspace_of(t);
    if (ws < 0 || ws >= kWorkspaces) return true;
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.study) return true;
    loader::LoadedStudy& st = *slot.study;
    // Checked before anything is written. A locked set leaves the study and the revision
    // untouched, and the notice tells the user why.
    if (const auto* set = locked_set(st, t)) {
        ctx.model.notice = locked_text(*set);
        return true;
    }
    // The writing counterpart of `label_at`: the same choice between `label` and `name`, and a
    // stale index writes nothing.
    auto put = [&]<class T>(std::vector<T>& list, std::size_t i) {
        if (i >= list.size()) return;
        if constexpr (requires { list[i].label; }) {
            list[i].label = name;
        } else {
            list[i].name = name;
        }
    };
    std::visit(
        Overload{[&](const Patient& p) {
                     // The new name goes to every series with this key. The study-wide copy in
                     // `meta` follows only when a series matched and the key equals the id or name
                     // held there, so renaming one patient leaves `meta` alone when it describes
                     // another.
                     bool any = false;
                     for (auto& s : st.series)
                         if (tree::patient_key(s) == p.key) {
                             s.patient_name = name;
                             any = true;
                         }
                     if (any && (p.key == st.meta.patient_id || p.key == st.meta.patient_name))
                         st.meta.patient_name = name;
                 },
                 [&](const Study& p) {
                     for (auto& s : st.series)
                         if (s.study_instance_uid == p.uid) s.study_description = name;
                     // `meta` describes the active series, so its study description changes only
                     // if that series belongs to the renamed study.
                     if (st.active_series < st.series.size() && st.series[st.active_series].study_instance_uid == p.uid)
                         st.meta.study_description = name;
                 },
                 [&](const Series& p) {
                     if (p.index < st.series.size()) st.series[p.index].description = name;
                 },
                 [&](const Set& p) {
                     if (p.seg) {
                         if (p.index < st.seg_series.size()) st.seg_series[p.index].description = name;
                     } else {
                         put(st.structure_sets, p.index);
                     }
                 },
                 [&](const Item& p) {
                     if (p.seg) {
                         if (p.set < st.seg_series.size()) put(st.seg_series[p.set].segments, p.item);
                     } else if (p.set < st.structure_sets.size()) {
                         put(st.structure_sets[p.set].rois, p.item);
                     }
                 },
                 [&](const Dose& p) { put(st.doses, p.index); }, [&](const Plan& p) { put(st.plans, p.index); },
                 [&](const Planar& p) { put(st.planar_images, p.index); },
                 [&](const Registration& p) { put(st.registrations, p.index); },
                 [&](const Record& p) { put(st.records, p.index); },
                 [&](const Group& p) {
                     // Besides the name, this branch sets `manual` on the group, which the other
                     // kinds of row have no equal for.
                     if (p.index < st.fourd_groups.size()) {
                         st.fourd_groups[p.index].name = name;
                         st.fourd_groups[p.index].manual = true;
                     }
                 }},
        t);
    // Reached for every kind of target once the blank, workspace, study and lock checks have
    // passed, even if an index found no element to write.
    ++ctx.model.model_revision;
    return true;
}

// Asks two sources. ImGui reports the first press only, without repeats; the shell's own list of
// presses is the second, and is skipped when there is no shell.
static bool escape_pressed(const Shell* shell) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return true;
    if (!shell) return false;
    const auto& keys = shell->key_presses();
    return std::find(keys.begin(), keys.end(), GLFW_KEY_ESCAPE) != keys.end();
}

void rename_window(const edits::Steps& steps) {
    const auto& ctx = steps.apply;
    if (!ctx.rename) return;
    // The dialog is moved out of the viewer for the length of the frame and put back only if it
    // should stay. Every return that does not put it back therefore closes the window.
    RenameDialog d = std::move(*ctx.rename);
    ctx.rename.reset();
    bool open = true;
    bool apply = false;
    // Escape closes the window whatever has the keyboard; it is read before anything is drawn.
    bool cancel = escape_pressed(ctx.shell);
    // ImGui takes the window's identity from the part after `###`, so "Rename dose" and "Rename
    // plan" are one and the same window to it.
    const std::string title = fmt::format("✏ Rename {}###rename", kind_word(d.target));
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The pivot of 0.5 places the window's middle, not its corner, on the viewport's centre: for a
    // 1920 by 1080 viewport at the origin that is 960, 540. It is set every frame, so the window
    // stays centred as its size follows the content.
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                   ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoMove;
    if (ImGui::Begin(glyphs::map(title).c_str(), &open, flags)) {
        const widgets::RectScope rects(ctx.item_rects);
        ImGui::Dummy(ImVec2(340.0f, 0.0f));
        // Asked for once, since repeating it each frame would pull the keyboard back from the
        // buttons. The call must come before the text field, as it applies to the next widget.
        if (d.focus) {
            ImGui::SetKeyboardFocusHere();
            d.focus = false;
        }
        ImGui::SetNextItemWidth(320.0f);
        widgets::text_field("##name", "new name", d.text, ImGuiInputTextFlags_None);
        // Enter ends editing, but so do Escape and a click elsewhere; the key test lets only
        // Enter, on the main block or the keypad, count as confirmation.
        if (ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                                           ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false)))
            apply = true;
        const std::string note = fmt::format("Writes {}.", writes(d.target));
        ImGui::TextDisabled("%s", note.c_str());
        ImGui::Dummy(ImVec2(0.0f, 8.0f));
        // Tested after the text field has run, so the button follows this frame's text. The same
        // flag guards both the begin and the end of the disabled state, which must stay paired.
        const bool usable = !text::trim(d.text).empty();
        if (!usable) ImGui::BeginDisabled();
        if (widgets::button("Rename", "rename/Rename")) apply = usable;
        if (!usable) ImGui::EndDisabled();
        ImGui::SameLine();
        if (widgets::button("Cancel", "rename/Cancel")) cancel = true;
    }
    // `End` belongs outside the `if`: ImGui requires it after every `Begin`, even one that
    // returned false.
    ImGui::End();
    // An apply wins over a cancel or a closed window in the same frame; a blank name keeps the window.
    if (apply) {
        // Enter on a blank field arrives here too, as only the button checks for text.
        // `apply_rename` then returns false and the dialog goes back into the viewer.
        if (!apply_rename(steps, d.target, d.text)) ctx.rename = std::move(d);
        return;
    }
    // The window's close box, Escape and the Cancel button all end here, with the typed text
    // discarded.
    if (!open || cancel) return;
    ctx.rename = std::move(d);
}

// Moves the tree focus by `step` rows among the rows of its own level and shows what it lands on.
// No focus, no study or a focused row that is no longer listed leaves everything as it was.
void step_focus(const edits::Steps& steps, int step) {
    const auto& ctx = steps.apply;
    if (!ctx.tree_focus) return;
    const int ws = workspace_of(*ctx.tree_focus);
    if (ws < 0 || ws >= kWorkspaces) return;
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.study) return;
    const auto level = tree::tree_level_of(*s.study, ws, *ctx.tree_focus);
    const auto it = std::find(level.begin(), level.end(), *ctx.tree_focus);
    if (it == level.end()) return;
    // Signed arithmetic, so that stepping up from row 0 gives -1 and is refused rather than
    // wrapping to a huge index. The ends do not join: in a level of three, a step down from row 2
    // gives 3 and stops.
    const auto pos = static_cast<std::ptrdiff_t>(it - level.begin()) + step;
    if (pos < 0 || pos >= static_cast<std::ptrdiff_t>(level.size())) return;
    ctx.tree_focus = level[static_cast<std::size_t>(pos)];
    // The new focus also becomes the workspace's selection, for series, sets, doses and plans.
    // Other kinds of row only take the focus. Showing a series is left to the playback code, and
    // this function does not bump the revision for it.
    std::visit(Overload{[&](const Series& p) { play::show_series(steps.calls.host().playing(), ws, p.index); },
                        [&](const Set& p) {
                            if (p.seg) {
                                // The segment selection restarts at 0, as the old index belonged
                                // to the series just left.
                                s.seg_series = p.index;
                                s.segment = 0;
                                s.show_segments = true;
                            } else {
                                s.set = p.index;
                                // The flags are rebuilt with one entry per ROI of the new set, all
                                // visible, because the old ones matched another set's ROIs in
                                // number and order.
                                s.roi_visible.assign(s.study->structure_sets[p.index].rois.size(), true);
                                s.show_structures = true;
                            }
                            ++ctx.model.model_revision;
                        },
                        [&](const Dose& p) {
                            s.dose = p.index;
                            ++ctx.model.model_revision;
                        },
                        [&](const Plan& p) {
                            s.plan = p.index;
                            ++ctx.model.model_revision;
                        },
                        [](const auto&) {}},
               *ctx.tree_focus);
}

// Turns the focused row into the removal request that fits its kind. Nothing is deleted yet: the
// request waits in the model for `apply_end_of_frame`.
void delete_focused(const edits::Steps& steps) {
    const auto& ctx = steps.apply;
    if (!ctx.tree_focus) return;
    // The target is taken out and the focus cleared first, so the tree does not keep pointing at a
    // row about to go. Clearing is explicit because moving from an optional's value leaves the
    // optional engaged.
    const RenameTarget t = std::move(*ctx.tree_focus);
    ctx.tree_focus.reset();
    // Doses, plans, planar images, registrations and records share one request field, told apart
    // by the kind. A request already pending there is replaced.
    auto removal = [&](int ws, std::size_t i, ObjectRemoval::Kind k) {
        ctx.model.object_removal = ObjectRemoval{ws, i, k};
    };
    std::visit(
        Overload{
            [&](const Patient& p) { ctx.model.tree_action.emplace(TreeAction::Patient{p.key}, p.ws, p.ws, 2); },
            [&](const Study& p) { ctx.model.tree_action.emplace(TreeAction::Study{p.uid}, p.ws, p.ws, 2); },
            [&](const Series& p) { ctx.model.tree_action.emplace(TreeAction::Series{p.index}, p.ws, p.ws, 2); },
            [&](const Set& p) { ctx.model.set_action.emplace(SetAction::Remove{{p.ws, p.index, p.seg}}); },
            [&](const Item& p) { ctx.model.item_action.emplace(ItemAction::Remove{{p.item}, {p.ws, p.set, p.seg}}); },
            [&](const Dose& p) { removal(p.ws, p.index, ObjectRemoval::Kind::Dose); },
            [&](const Plan& p) { removal(p.ws, p.index, ObjectRemoval::Kind::Plan); },
            [&](const Planar& p) { removal(p.ws, p.index, ObjectRemoval::Kind::Planar); },
            [&](const Registration& p) { removal(p.ws, p.index, ObjectRemoval::Kind::Registration); },
            [&](const Record& p) { removal(p.ws, p.index, ObjectRemoval::Kind::Record); },
            [&](const Group& p) { ctx.model.fourd_action.emplace(FourDAction::Dissolve{p.ws, p.index}); }},
        t);
}

}  // namespace qrv::app::rename

// The rename window's turn among the tool windows.
namespace qrv::app {
namespace {
// Adds the window to the list of drawn dialogs before drawing it, so it is listed even in the
// frame in which it closes.
void rename_turn(const edits::Steps& steps) {
    if (!steps.apply.rename) return;
    steps.windows.dialogs.drawn.emplace_back("rename");
    rename::rename_window(steps);
}
const windows::Turn rename_turn_row{"rename", 90, &rename_turn};
}  // namespace
}  // namespace qrv::app
