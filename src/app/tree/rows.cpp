/*
 * Builds the texts of the data tree's series rows and draws those rows with ImGui. Badges are
 * worked out once per workspace by following UID references between the loaded objects, and each
 * row then draws the ones whose UID equals its own. Drawing a row fits the label to the width left
 * by its badges, submits it, and reads clicks and rectangle back at once, because ImGui reports
 * only on the last item. The resulting RowResponse feeds focus_row, which draws the focus frame
 * and passes a click on as the new focus.
 */
#include "app/tree/rows.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/levels.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

// Turns an empty UID into no value, so that an object without a reference can never match a row
// whose own UID is empty.
std::optional<std::string> present(const std::string& uid) {
    if (uid.empty()) return std::nullopt;
    return uid;
}

// Finds the first object with this SOP Instance UID, or nullptr. The pointer leads into `list` and
// holds only as long as the list is unchanged.
template <class List>
const auto* by_sop(const List& list, std::string_view uid) {
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& o) { return o.sop_instance_uid == uid; });
    return it == list.end() ? nullptr : &*it;
}

// Whether the badge is drawn on the row of the series `uid`.
bool on_row(const Badge& b, std::string_view uid) { return b.series_uid && *b.series_uid == uid; }

}  // namespace

// A badge whose chain breaks at some step keeps its empty UID and is drawn on no row. The order of
// the array is also the drawing order. An index outside the slots throws from at().
std::array<Badge, 4> series_badges(const TreeCtx& ctx, int ws) {
    std::array<Badge, 4> b{Badge{"RTS", {}}, Badge{"SEG", {}}, Badge{"RTD", {}}, Badge{"RTP", {}}};
    const StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study) return b;
    const loader::LoadedStudy& st = *slot.study;
    if (slot.set < st.structure_sets.size())
        b[0].series_uid = present(st.structure_sets[slot.set].referenced_series_uid);
    // The emptiness test must come first, since size() - 1 would wrap around on an empty list. An
    // index past the end falls back to the last series: 5 of 3 series gives 2.
    if (!st.seg_series.empty())
        b[1].series_uid =
            present(st.seg_series[std::min(slot.seg_series, st.seg_series.size() - 1)].referenced_series_uid);
    // A dose holds no set reference that is used here, so the chain runs dose, plan, structure
    // set, image series; a plan or set that is not loaded leaves the badge empty.
    if (slot.dose < st.doses.size() && !st.structure_sets.empty())
        if (const auto* plan = by_sop(st.plans, st.doses[slot.dose].referenced_plan_uid))
            if (const auto* set = by_sop(st.structure_sets, plan->referenced_structure_set_uid))
                b[2].series_uid = present(set->referenced_series_uid);
    if (slot.plan < st.plans.size() && !st.structure_sets.empty())
        if (const auto* set = by_sop(st.structure_sets, st.plans[slot.plan].referenced_structure_set_uid))
            b[3].series_uid = present(set->referenced_series_uid);
    return b;
}

// The last text serves "RTP" and also any label not tested above it.
const char* badge_tip(std::string_view label) {
    if (label == "RTS") return "The selected RT structure set was drawn on this series";
    if (label == "SEG") return "The selected segmentation series belongs to this series";
    if (label == "RTD") return "The selected dose was computed on this series";
    return "The selected plan was made on this series";
}

std::string series_suffix(const loader::LoadedStudy& st, std::string_view uid) {
    if (uid.empty()) return " ▶ (any image of this frame)";
    for (const auto& s : st.series)
        if (s.series_instance_uid == uid)
            return fmt::format(" ▶ {} {}", s.modality, s.description.empty() ? "series" : s.description);
    return " ▶ (image series not loaded)";
}

std::string plan_suffix(const std::vector<rtplan::PlanInfo>& plans, std::string_view uid) {
    if (uid.empty()) return {};
    if (const auto* p = by_sop(plans, uid)) return fmt::format(" ▶ plan {}", p->label.empty() ? "unnamed" : p->label);
    return " ▶ (plan not loaded)";
}

// Several files may share a position: 200 files on 100 distinct positions count as 100 slices.
std::size_t slice_count(const loader::SeriesInfo& s) {
    return s.slice_positions > 0 ? s.slice_positions : s.files.size();
}

// The ordinal is appended without a separator, so it must bring its own space: an empty
// description, " 2" and 88 slices give "series 2 (88 sl.)".
std::string series_row_text(const loader::SeriesInfo& s, std::string_view ordinal, bool ticked) {
    return fmt::format("{}{}{} ({} sl.)", ticked ? "✔ " : "", s.description.empty() ? "series" : s.description, ordinal,
                       slice_count(s));
}

std::string series_row_tip(const loader::SeriesInfo& s) {
    return fmt::format(
        "{} · series UID …{}\nclick: display\nCtrl-click: tick for a multi-series action (a 4D group from the "
        "ticked series, say)\nright-click: rename, 4D group, copy / move to another workspace, or remove\n↑ / ↓: the "
        "series above and below in this node, displayed as they are reached\nF2: rename, Delete: remove",
        s.modality, tail(s.series_instance_uid));
}

std::vector<MemberRow> member_rows(const fourd::FourDGroup& group,
                                   const std::vector<std::optional<std::size_t>>& resolved,
                                   const loader::LoadedStudy& st, const std::vector<std::string>& ordinals) {
    std::vector<MemberRow> out;
    // `resolved` runs parallel to the members, and the shorter of the two ends the loop.
    for (std::size_t m = 0; m < group.members.size() && m < resolved.size(); ++m) {
        // Skipped members leave gaps: if member 1 has no series, the rows carry members 0 and 2,
        // so a row's position is not its member index.
        if (!resolved[m]) continue;
        const std::size_t i = *resolved[m];
        const auto& s = st.series.at(i);
        const auto& mem = group.members[m];
        // Phases show their own label, since the role alone would read the same for all of them.
        const std::string role = mem.role == fourd::Role::Phase ? mem.label : std::string(fourd::role_label(mem.role));
        out.push_back(MemberRow{fmt::format("{} - {}{} ({} sl.)", role, s.description,
                                            i < ordinals.size() ? ordinals[i] : std::string(), slice_count(s)),
                                m, i, s.series_instance_uid});
    }
    return out;
}

RowResponse badged_series_row(const std::string& text, bool selected, const std::array<Badge, 4>& badges_list,
                              std::string_view series_uid, bool focused, std::string_view name) {
    // The horizontal gap is fixed at 3 because the width sum below counts on it; it stays in force
    // until the keyboard mark is drawn.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(3.0f, ImGui::GetStyle().ItemSpacing.y));
    // The label gets the room its badges leave (each a small button with 2 points of padding).
    float badges = 0.0f;
    for (const Badge& b : badges_list)
        if (on_row(b, series_uid)) badges += ImGui::CalcTextSize(b.label).x + 4.0f + 3.0f;
    const FittedLabel fitted = fit_label(text, ImGui::GetContentRegionAvail().x - badges);
    // ImGui takes the ID from "###row" alone, so it survives a change of the fitted text. Rows
    // therefore need an ID scope of their own from the caller.
    widgets::chip(fitted.shown + "###row", selected, name);
    // Must directly follow the chip; after the first badge the last item would be that badge.
    RowResponse r = label_response();
    r.shown = fitted.shown;
    r.cut = fitted.cut;
    for (const Badge& b : badges_list) {
        if (!on_row(b, series_uid)) continue;
        ImGui::SameLine();
        ImGui::PushID(b.label);
        ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 2.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2.0f, 0.0f));
        // Hovered and pressed colours equal the normal one, and the button's result is ignored: a
        // badge only informs.
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImGui::GetStyleColorVec4(ImGuiCol_Button));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImGui::GetStyleColorVec4(ImGuiCol_Button));
        ImGui::SmallButton(b.label);
        ImGui::PopStyleColor(2);
        ImGui::PopStyleVar(2);
        widgets::tip(badge_tip(b.label));
        ImGui::PopID();
    }
    keyboard_badge(focused);
    ImGui::PopStyleVar();
    return r;
}

FittedLabel fit_label(const std::string& text, float room) {
    const std::string mapped = glyphs::map(text);
    // Badges wider than the line make the room negative, hence the floor of 1.
    std::string shown = widgets::fit_middle(mapped, std::max(room, 1.0f));
    // Compared with the mapped text, not the original, so a replaced glyph alone does not count as
    // a cut.
    const bool cut = shown != mapped;
    return FittedLabel{std::move(shown), cut};
}

FittedLabel fit_label(const std::string& text) { return fit_label(text, ImGui::GetContentRegionAvail().x); }

std::string fitted_tip(const FittedLabel& fitted, const std::string& text, const std::string& tip) {
    if (!fitted.cut) return tip;
    return tip.empty() ? text : fmt::format("{}\n{}", text, tip);
}

// Call it right after the label is submitted. `shown` and `cut` stay at their defaults for the
// caller to fill.
RowResponse label_response() {
    RowResponse r;
    r.clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
    r.secondary = ImGui::IsItemClicked(ImGuiMouseButton_Right);
    r.hovered = ImGui::IsItemHovered();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    return r;
}

void focus_row(const RowResponse& r, const rename::RenameTarget& target,
               const std::optional<rename::RenameTarget>& focused, std::optional<rename::RenameTarget>& focus_out) {
    if (focused && *focused == target) {
        const ImVec2 lo = r.min;
        const ImVec2 hi = r.max;
        ImGui::GetWindowDrawList()->AddRect(ImVec2(lo.x - 1.5f, lo.y - 1.5f), ImVec2(hi.x + 1.5f, hi.y + 1.5f),
                                            ImGui::GetColorU32(ImGuiCol_TextDisabled), 2.0f, 0, 1.0f);
    }
    // Left untouched without a click, so many rows can share one `focus_out` in a frame.
    if (r.clicked || r.secondary) focus_out = target;
}

}  // namespace qrv::app::tree
