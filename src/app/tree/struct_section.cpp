/*
 * Draws the section with ImGui in two stages per frame. structures_section fills a StructFrame
 * with the state at the start of the frame, then set_row, roi_rows and roi_row draw from it and
 * note clicks in it, taking the slot and the sets as const. Once drawing is over, apply_requests
 * writes those wishes to the slot and the shared context, so the lists being walked keep their
 * size and their active set while rows are drawn. Requests from row menus travel through `pend` to
 * apply_row_request, which calls the template, lock and point functions.
 */
#include "app/tree/struct_section.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/items.hpp"
#include "app/tree/points.hpp"
#include "app/tree/rows.hpp"
#include "app/tree/seg_section.hpp"
#include "app/tree/set_menus.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"
#include "store/templates.hpp"

namespace qrv::app::tree {

namespace {}  // namespace

// An approved set labelled "Plan" with count "2/5" and no suffix reads "🔒 Plan (2/5)".
std::string set_row_text(const rtstruct::StructureSet& set, const std::string& count, const std::string& suffix) {
    return fmt::format("{}{} ({}){}", set.approved ? "🔒 " : "", set.label.empty() ? set.file_name : set.label, count,
                       suffix);
}

std::string roi_row_text(const rtstruct::Roi& roi) {
    return roi.interpreted_type.empty() ? roi.name : fmt::format("{}  [{}]", roi.name, roi.interpreted_type);
}

std::string derived_tip(structedit::DerivedStatus status) {
    return fmt::format("Derived structure: {}\nThe recipe is in the Structure editor", structedit::status_word(status));
}

// An ISOCENTER at (10, -2.54, 0) gives "🎯" and a second tip line of "10.0, -2.5, 0.0 mm".
std::optional<PointMark> point_mark(const rtstruct::Roi& roi) {
    const auto p = roi.point();
    if (!p) return std::nullopt;
    const bool iso = roi.interpreted_type == "ISOCENTER";
    return PointMark{iso ? "🎯" : "✱",
                     fmt::format("{}\n{:.1f}, {:.1f}, {:.1f} mm", iso ? "The localization point" : "Point of interest",
                                 (*p)[0], (*p)[1], (*p)[2])};
}

namespace {

// Checked lookup that returns null for a bad workspace, a slot without a study or a set index past
// the end. The pointer reaches into the slot's own vector and is writable; do not keep it across a
// change to the list of sets or to the study.
rtstruct::StructureSet* set_at(const TreeCtx& ctx, int ws, std::size_t k) {
    if (ws < 0 || static_cast<std::size_t>(ws) >= ctx.model.slots.size()) return nullptr;
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.study || k >= slot.study->structure_sets.size()) return nullptr;
    return &slot.study->structure_sets[k];
}

// One frame of the section: what its rows read and the requests they make, applied after.
struct StructFrame {
    // Workspace letter and the two section numbers, such as "A 0 1"; it goes into the widget names
    // so that sections can be told apart.
    std::string tag;
    bool shift = false;
    // True when slot.set names an existing set of the study, even one that another section lists.
    // `active` is filled only if this section's node lists that set.
    bool set_valid = false;
    std::optional<std::size_t> active;
    // The tick list of the workspace's active set, new entries ticked.
    std::vector<bool> ticks;
    // The ticked indices as they stood before drawing. A click in this frame changes `ticks` but
    // not this list, so counts and menus agree across the whole frame.
    std::vector<std::size_t> ticked;
    bool can_draw = false;

    // From here on the fields are requests, empty or false until a widget sets them.
    bool make_new = false;
    bool update_derived = false;
    std::optional<std::size_t> make_active;
    std::optional<bool> shown;
    std::optional<std::size_t> select;
    // True for "All", false for "None", empty when neither was pressed.
    std::optional<bool> all;
    // Starts as a copy of ctx.last_tick and is written back only when ticked_now is set.
    std::optional<LastTick> last;
    bool ticked_now = false;
    std::optional<ItemAction> item;
    std::optional<std::pair<std::size_t, std::array<std::uint8_t, 3>>> recolor;
    Pending pend;  // the set, row and item menus
};

// One ROI row of the active set: swatch, tick, derived mark, name chip, point mark and menu.
void roi_row(const TreeCtx& ctx, const StudySlot& slot, const rtstruct::StructureSet& set, StructFrame& f, int ws,
             std::size_t k, std::size_t i) {
    const SetRef ref{ws, k, false};
    const auto& roi = set.rois[i];
    // A copy for the swatch to edit; the structure gets its new colour in apply_requests.
    auto rgb = roi.color;
    if (widgets::color_swatch(rgb)) f.recolor = std::pair{i, rgb};
    ImGui::SameLine();
    // A separate bool, because std::vector<bool> has no real bool elements to refer to. The change
    // itself is made in f.ticks by tick_click.
    bool box = f.ticks[i];
    if (widgets::checkbox("##tick", box, fmt::format("tree {} roi tick {} {}", f.tag, k, i))) {
        tick_click(f.ticks, ref, i, f.shift, f.last);
        f.ticked_now = true;
    }
    widgets::tip(kRoiTickTip);
    ImGui::SameLine();
    // The status is asked by workspace and row index, without a set. That fits because structure
    // rows are drawn only under the active set.
    if (const auto d = structedit::derived_status(ctx.calls.host().editing(), ws, i)) {
        const auto c = structedit::status_rgb(*d);
        ImGui::PushStyleColor(ImGuiCol_Text, widgets::colour(c));
        widgets::text(structedit::status_glyph(*d), fmt::format("tree {} roi derived {} {}", f.tag, k, i));
        ImGui::PopStyleColor();
        widgets::tip(derived_tip(*d));
        ImGui::SameLine();
    }
    // Without a displayed volume the name cannot be clicked to select the structure, but the row's
    // menu stays available.
    ImGui::BeginDisabled(!f.can_draw);
    if (widgets::chip(roi_row_text(roi), slot.edit_roi == i, fmt::format("tree {} roi name {} {}", f.tag, k, i)))
        f.select = i;
    ImGui::EndDisabled();
    // Both tests concern the item drawn last, so they must stay right behind the chip. ImGui
    // reports a disabled item as not hovered unless the flag allows it, and the menu would then
    // not open on such rows.
    const bool row_menu =
        ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled) && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    focus_row(label_response(), rename::Item{i, ws, k, false}, ctx.tree_focus, f.pend.focus);
    widgets::tip(
        fmt::format("ROI {} · {} contour(s)\nClick to make this the structure the editor and "
                    "the contour tools work on\nF2: rename, Delete: remove",
                    roi.number, roi.contours.size()));
    if (const auto mark = point_mark(roi)) {
        ImGui::SameLine();
        widgets::weak_text(mark->mark);
        widgets::tip(mark->tip);
    }
    // The menu is handed over as a function that builds it. It captures the row's locals by
    // reference, so it is valid only during this call.
    context_menu(
        "roi_menu", row_menu, [&] { return roi_row_menu(ctx, ref, i, roi, f.ticked); }, f.pend, &ctx.item_rects);
}

// The active set's buttons and its ROI rows.
void roi_rows(const TreeCtx& ctx, const StudySlot& slot, const rtstruct::StructureSet& set, StructFrame& f, int ws,
              std::size_t k) {
    const SetRef ref{ws, k, false};
    if (widgets::small_tip_button("All", "Show and select every structure",
                                  fmt::format("tree {} roi all {}", f.tag, k)))
        f.all = true;
    ImGui::SameLine();
    if (widgets::small_button("None", fmt::format("tree {} roi none {}", f.tag, k))) f.all = false;
    ImGui::SameLine();
    bool stale = false;
    // Stops at the first stale structure. An empty status, meaning a structure that is not
    // derived, compares unequal to NeedsUpdate.
    for (std::size_t i = 0; i < set.rois.size() && !stale; ++i)
        stale = structedit::derived_status(ctx.calls.host().editing(), ws, i) == structedit::DerivedStatus::NeedsUpdate;
    if (stale) {
        ImGui::BeginDisabled(!f.can_draw);
        if (widgets::small_button("Update derived", fmt::format("tree {} roi update {}", f.tag, k)))
            f.update_derived = true;
        ImGui::EndDisabled();
        if (f.can_draw) widgets::tip(kUpdateDerivedTip);
        ImGui::SameLine();
    }
    selection_buttons(ctx, ref, f.ticked, f.item);
    // The second bound protects f.ticks[i] in roi_row should the tick list be shorter than the
    // set.
    for (std::size_t i = 0; i < set.rois.size() && i < f.ticks.size(); ++i) {
        // Each row uses the same widget labels, such as "##tick"; the pushed index keeps their
        // ImGui IDs apart.
        ImGui::PushID(static_cast<int>(i));
        roi_row(ctx, slot, set, f, ws, k, i);
        ImGui::PopID();
    }
}

// One set row; under the active one its buttons and ROI rows.
void set_row(const TreeCtx& ctx, const StudySlot& slot, const loader::LoadedStudy& st, StructFrame& f, int ws,
             std::size_t k) {
    const auto& set = st.structure_sets[k];
    const bool is_active = f.active && *f.active == k;
    // Ticks exist only for the active set, so it shows "2/5" while the others show just "5".
    const std::string count =
        is_active ? fmt::format("{}/{}", f.ticked.size(), set.rois.size()) : fmt::format("{}", set.rois.size());
    const std::string label = set_row_text(set, count, series_suffix(st, set.referenced_series_uid));
    ImGui::PushID(static_cast<int>(k));
    // The active set is greyed while its structures are hidden. The push and the pop of the colour
    // both depend on this value, so it must not change between them.
    const bool weak = is_active && !slot.show_structures;
    if (weak) ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
    const FittedLabel fitted = fit_label(label);
    // ImGui takes the ID only from the part after "###", so the row keeps its identity when the
    // visible text changes, say from "2/5" to "3/5". The ID pushed above separates the sets.
    const bool clicked = widgets::selectable(fitted.shown + "###set", is_active && slot.show_structures,
                                             fmt::format("tree {} set {}", f.tag, k));
    if (weak) ImGui::PopStyleColor();
    const RowResponse row = label_response();
    const bool secondary = row.secondary;
    focus_row(row, rename::Set{ws, k, false}, ctx.tree_focus, f.pend.focus);
    widgets::tip(fitted_tip(
        fitted, label,
        fmt::format("{}\nreferences series …{}\nclick: show or hide\nright-click: connect to another image series, "
                    "copy / move to the other workspace, remove",
                    set.file_name.empty() ? "created here" : set.file_name, tail(set.referenced_series_uid))));
    // A click on the active set flips its visibility. A click on another set makes it active and
    // also turns structures on, even if they were hidden before.
    if (clicked) {
        if (is_active) {
            f.shown = !slot.show_structures;
        } else {
            f.make_active = k;
            f.shown = true;
        }
    }
    const SetRef set_ref{ws, k, false};
    // templates::list() is called inside the builder, so the template names are read when the menu
    // is built.
    context_menu(
        "set_menu", secondary, [&] { return set_header_menu(ctx, set_ref, templates::list()); }, f.pend,
        &ctx.item_rects);
    if (is_active) roi_rows(ctx, slot, set, f, ws, k);
    ImGui::PopID();
}

// A row menu's request.
void apply_row_request(const TreeCtx& ctx, StudySlot& slot, int ws, const RowRequest& r) {
    using K = RowRequest::Kind;
    // The meaning of r.index depends on the kind: for the first three it is a set, for the rest a
    // structure of the workspace's active set.
    switch (r.kind) {
        case K::SaveTemplate: save_template(ctx, ws, r.index); break;
        case K::ApplyTemplate: apply_template(ctx, ws, r.index, r.name); break;
        case K::ToggleLock: toggle_lock(ctx, ws, r.index); break;
        case K::Edit:
            // Checked against slot.set as it is now, since apply_requests may have switched the
            // set just before this call.
            if (slot.study && slot.set < slot.study->structure_sets.size() &&
                r.index < slot.study->structure_sets[slot.set].rois.size()) {
                slot.edit_roi = r.index;
                // The edit stack is reset along with edit_roi, as in apply_requests, so it never
                // carries over to another structure.
                ctx.struct_tools.edit_stack.reset();
                ctx.module_switches[3] = true;  // the Structure editor
                ctx.modules_panel_open = true;
                ctx.struct_tools.ws = ws;
                ctx.struct_tools.open_part = 1;  // its Edit part, opened once
                // Comes last so that the module switch and the open panel are already set when
                // settings are persisted.
                ctx.persist_settings();
            }
            break;
        case K::Localize: localize(ctx, ws, r.index); break;
        case K::PoiAtCentre: poi_at_centre(ctx, ws, r.index); break;
        case K::MoveToCrosshair: move_point_to_crosshair(ctx, ws, r.index); break;
        case K::MakeLocalization: make_localization_point(ctx, ws, r.index); break;
    }
}

// Applied right after the section; "All" and "None" win over the tick clicks of this frame, "+"
// over a set menu's action.
void apply_requests(const TreeCtx& ctx, StudySlot& slot, StructFrame& f, int ws) {
    if (f.make_new) f.pend.set = SetAction{SetAction::New{ws, false}};
    // Needs the length of f.ticks, so it must come before the list is moved into the slot.
    if (f.all) f.ticks.assign(f.ticks.size(), *f.all);
    // f.ticks is moved from and must not be read below this line. It is stored every frame, which
    // also keeps new structures ticked.
    slot.roi_visible = std::move(f.ticks);
    // The colour belongs to a row of the set that was active while drawing, so this has to run
    // before make_active changes slot.set.
    if (f.recolor && f.set_valid && f.recolor->first < slot.study->structure_sets[slot.set].rois.size())
        slot.study->structure_sets[slot.set].rois[f.recolor->first].color = f.recolor->second;
    if (f.shown) slot.show_structures = *f.shown;
    if (f.ticked_now) ctx.last_tick = f.last;
    // Replaces the tick list stored above, which was sized for the previous set: a new set of four
    // structures starts with four ticks.
    if (f.make_active) {
        slot.set = *f.make_active;
        slot.roi_visible.assign(*f.make_active < slot.study->structure_sets.size()
                                    ? slot.study->structure_sets[*f.make_active].rois.size()
                                    : 0,
                                true);
        // The largest index stands for no structure: it equals no row's index and fails the bounds
        // checks.
        slot.edit_roi = std::numeric_limits<std::size_t>::max();
        ctx.struct_tools.edit_stack.reset();
    }
    if (f.select) {
        slot.edit_roi = *f.select;
        ctx.struct_tools.edit_stack.reset();
    }
    // Runs after the tick list is stored, because apply_template may lengthen slot.roi_visible and
    // storing the older list later would undo that.
    if (f.pend.request) apply_row_request(ctx, slot, ws, *f.pend.request);
    // Every stale structure is updated in turn; one update running already queues them all.
    if (f.update_derived) structedit::update_all_derived(ctx.calls.host().editing(), ws);
    // The shared fields are written only when this section has something to say, so an action left
    // there by another section is not cleared.
    if (f.pend.focus) ctx.tree_focus = std::move(f.pend.focus);
    if (f.pend.set) ctx.model.set_action = std::move(f.pend.set);
    // An action from a row menu takes precedence over one from the selection buttons.
    if (f.pend.item) f.item = std::move(f.pend.item);
    if (f.item) ctx.model.item_action = std::move(f.item);
}

}  // namespace

void save_template(const TreeCtx& ctx, int ws, std::size_t k) {
    const rtstruct::StructureSet* set = set_at(ctx, ws, k);
    if (!set) return;
    const templates::Template t = templates::of_set(set->label, *set);
    // A failed save ends with a status message and no notice.
    if (auto saved = templates::save(t); !saved) {
        ctx.model.status = fmt::format("Could not save the template: {:#}", saved.error());
        return;
    }
    ctx.model.notice = fmt::format("Saved '{}' as a template of {} structure(s), in {}.", t.name, t.rois.size(),
                                   text::lossy_utf8(templates::dir()));
}

void apply_template(const TreeCtx& ctx, int ws, std::size_t k, const std::string& name) {
    rtstruct::StructureSet* set = set_at(ctx, ws, k);
    if (!set) return;
    // Tested before the template is loaded, so a locked set is refused without reading anything.
    if (set->approved) {
        ctx.model.status = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.", set->label);
        return;
    }
    auto t = templates::load(name);
    if (!t) {
        ctx.model.status = fmt::format("Could not read the template: {:#}", t.error());
        return;
    }
    auto missing = templates::missing_rois(*t, *set);
    // Counted before the structures are moved out. For a template of five with two missing,
    // `present` is three; the std::min keeps the unsigned subtraction from wrapping below zero.
    const std::size_t added = missing.size();
    const std::size_t present = t->rois.size() - std::min(t->rois.size(), added);
    // Growing the vector may move its elements, so no reference to a structure of this set may be
    // held across the loop.
    for (auto& r : missing) set->rois.push_back(std::move(r));
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    // roi_visible describes only the workspace's active set, so other sets leave it alone. It only
    // grows here: ticks {1, 0, 1} with two structures added become {1, 0, 1, 1, 1}.
    if (slot.set == k && slot.roi_visible.size() < set->rois.size()) slot.roi_visible.resize(set->rois.size(), true);
    // Raised even when the template added nothing.
    ++ctx.model.model_revision;
    ctx.model.notice = present == 0
                           ? fmt::format("'{}' added {} structure(s).", t->name, added)
                           : fmt::format("'{}' added {} structure(s); {} were already here.", t->name, added, present);
}

void toggle_lock(const TreeCtx& ctx, int ws, std::size_t k) {
    // This is the same flag that picks the "Lock" or "Unlock" label and makes apply_template
    // refuse.
    if (rtstruct::StructureSet* set = set_at(ctx, ws, k)) set->approved = !set->approved;
    ++ctx.model.model_revision;
}

void structures_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node,
                        bool on_screen) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study) return;
    const loader::LoadedStudy& st = *slot.study;
    // Done before any row asks for a derived status, so the marks and the "Update derived" button
    // use refreshed values.
    structedit::refresh_derived(ctx.calls.host().editing(), ws);
    // Workspace 0 becomes 'A', workspace 1 becomes 'B'.
    const char letter = static_cast<char>('A' + ws);
    StructFrame f;
    f.tag = fmt::format("{} {} {}", letter, p, s);
    f.shift = ImGui::GetIO().KeyShift;

    f.set_valid = slot.set < st.structure_sets.size();
    if (f.set_valid &&
        std::find(node.structure_sets.begin(), node.structure_sets.end(), slot.set) != node.structure_sets.end())
        f.active = slot.set;
    // The tick list of the workspace's active set, new entries ticked.
    f.ticks = slot.roi_visible;
    // Filled even when another section lists the active set, because apply_requests stores this
    // list without asking; leaving it empty there would wipe that set's ticks.
    if (f.set_valid) {
        f.ticks.resize(st.structure_sets[slot.set].rois.size(), true);
    } else {
        f.ticks.clear();
    }
    f.ticked = ticked_list(f.ticks);
    // Needs both this study on screen and a loaded volume; it gates "+", "Update derived" and the
    // name chips.
    f.can_draw = on_screen && slot.has_volume();
    f.last = ctx.last_tick;

    const widgets::RectScope rects(ctx.item_rects);
    ImGui::PushID(fmt::format("structs/{}/{}/{}", ws, p, s).c_str());
    // The open state lives in ImGui's storage under an ID that includes the section's pushed one,
    // so each section folds on its own. It starts open.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID open_id = ImGui::GetID("open");
    bool open = storage->GetBool(open_id, true);
    if (ImGui::ArrowButton("##toggle", open ? ImGuiDir_Down : ImGuiDir_Right)) open = !open;
    ImGui::SameLine();
    widgets::text(fmt::format("RT structures ({})", node.structure_sets.size()), fmt::format("tree {} structs", f.tag));
    // Refers to the header text just drawn, so nothing may come between them. Clicking the text
    // works like the arrow.
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) open = !open;
    ImGui::SameLine();
    // The tip explains the button or why it is disabled: first whether a set can be drawn, then
    // whether the volume or the study on screen is lacking.
    if (widgets::tip_widget(
            f.can_draw, [] { return ImGui::SmallButton("+"); },
            f.can_draw  ? kNewSetTip
            : on_screen ? kNoVolumeTip
                        : kNewSetNotOnScreenTip,
            fmt::format("tree {} structs +", f.tag)))
        f.make_new = true;
    storage->SetBool(open_id, open);

    if (open) {
        ImGui::Indent();
        // The node's indices are checked against the study, and those past its end are skipped.
        for (const std::size_t k : node.structure_sets) {
            if (k >= st.structure_sets.size()) continue;
            set_row(ctx, slot, st, f, ws, k);
        }
        ImGui::Unindent();
    }
    ImGui::PopID();

    // Called whether the section is folded or not, as "+" works in both cases and the tick list
    // has to be stored.
    apply_requests(ctx, slot, f, ws);
}

}  // namespace qrv::app::tree
