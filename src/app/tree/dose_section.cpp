/*
 * Draws a study's dose grids as clickable tree rows, plus the controls for how dose is displayed,
 * and builds the row texts with string helpers that touch no state. While rows are drawn, a click
 * is only noted. Once the node is finished, `dose_section` stores the displayed index in the
 * workspace's slot, switches the display mode and raises the model revision. Menu and focus
 * results collect in `ObjectOutputs` and leave through `commit`. The mode, opacity, threshold and
 * isodose levels are references inside `TreeCtx`, so a const context still changes them, and the
 * change holds for every workspace.
 */
#include "app/tree/dose_section.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>

#include "analysis/dvh.hpp"
#include "app/model/shown.hpp"
#include "app/tree/node.hpp"
#include "app/tree/object_rows.hpp"
#include "app/tree/rows.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

// Falls back step by step: the kind alone without a beam number, kind and number when no plan
// matches or the beam has no name, and the name added only when the referenced plan lists that
// number. Beam 2 of an unknown plan thus reads "BEAM 2".
std::string dose_kind_text(const rtdose::DoseGrid& dose, const std::vector<rtplan::PlanInfo>& plans) {
    std::string kind = dose.summation_type.empty() ? std::string("DOSE") : dose.summation_type;
    if (!dose.referenced_beam_number) return kind;
    const int32_t number = *dose.referenced_beam_number;
    std::string out = fmt::format("{} {}", kind, number);
    // An empty reference must match nothing; without this test it would pair with a plan whose own
    // UID is empty and borrow a beam name from it.
    const auto plan = std::find_if(plans.begin(), plans.end(), [&](const rtplan::PlanInfo& p) {
        return !dose.referenced_plan_uid.empty() && p.sop_instance_uid == dose.referenced_plan_uid;
    });
    if (plan == plans.end()) return out;
    for (const auto& beam : plan->beams)
        if (beam.number == number && !beam.name.empty()) return fmt::format("{} · {}", out, beam.name);
    return out;
}

std::string dose_row_text(const rtdose::DoseGrid& dose, const std::vector<rtplan::PlanInfo>& plans) {
    // The kind leads the row, so the label's own "[KIND]" (as the reader names a grid) is left out.
    std::string label = dose.label;
    // The tag is built with the same "DOSE" fallback as `dose_kind_text`, so the part cut from the
    // label is the kind that leads the row.
    const std::string own =
        fmt::format(" [{}]", dose.summation_type.empty() ? std::string("DOSE") : dose.summation_type);
    // Only the first occurrence goes, together with the space before it: "Boost [PLAN]" with
    // summation PLAN becomes "Boost". A label without the tag stays whole.
    if (const auto at = label.find(own); at != std::string::npos) label.erase(at, own.size());
    return fmt::format("{} · {}{}", dose_kind_text(dose, plans), label, plan_suffix(plans, dose.referenced_plan_uid));
}

std::vector<std::string> dose_row_texts(const std::vector<rtdose::DoseGrid>& doses,
                                        const std::vector<std::size_t>& rows,
                                        const std::vector<rtplan::PlanInfo>& plans, float room) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    // An index past the grids yields an empty text instead of being dropped, because
    // `dose_section` reads the result by position and both lists must stay parallel.
    for (const std::size_t i : rows) out.push_back(i < doses.size() ? dose_row_text(doses[i], plans) : std::string());
    // Rows that would read the same as drawn get their place in the list at their end, which a
    // cut row keeps.
    std::map<std::string, std::vector<std::size_t>> same;
    // Grouping goes by the fitted text, since two long labels may differ only in the part that is
    // cut away. All groups are complete before any suffix is added, so a suffix cannot alter the
    // comparison. The number is the place in `rows`, not in the group: if the first and third rows
    // look alike, they end in " #1" and " #3".
    for (std::size_t k = 0; k < out.size(); ++k) same[fit_label(out[k], room).shown].push_back(k);
    for (const auto& [shown, ks] : same)
        if (ks.size() > 1)
            for (const std::size_t k : ks) out[k] += fmt::format(" #{}", k + 1);
    return out;
}

std::string dose_max_text(const rtdose::DoseGrid& dose) {
    std::string out =
        fmt::format("{}  max {:.2f} {}", dose.summation_type, dose_display_max(dose), dvh::nice_units(dose.units));
    if (dose.saturated_voxels > 0)
        out += fmt::format(" ({} saturated voxel{} left out)", dose.saturated_voxels,
                           dose.saturated_voxels == 1 ? "" : "s");
    return out;
}

std::string dose_row_tip(const rtdose::DoseGrid& dose) {
    return dose_max_text(dose) +
           "\nclick: draw this grid, or take dose off the images\nright-click: rename or remove\nF2: rename, Delete: "
           "remove";
}

// The earlier mode is not remembered across an off click: from 3, off gives 0, and the next on
// gives 1. An on click in mode 2 stays at 2.
int mode_after_click(int mode, bool on) {
    if (!on) return 0;
    return mode == 0 ? 1 : mode;
}

// Takes the first match in the order `open_slots` gives; slots without a study or without grids
// are passed over.
int dose_display_workspace(const TreeCtx& ctx) {
    for (const int o : open_slots(ctx.model.open)) {
        const auto& st = ctx.model.slots[static_cast<std::size_t>(o)].study;
        if (st && !st->doses.empty()) return o;
    }
    return -1;
}

void dose_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || node.doses.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = workspace_letter(ws);
    // The stored index can lie past the end of the list, so it is clamped: with 3 grids, 5 becomes
    // 2. The empty list is handled apart because `size() - 1` would wrap around.
    std::size_t displayed = st.doses.empty() ? 0 : std::min(slot.dose, st.doses.size() - 1);
    const bool shown = ctx.dose_display != 0;
    // A copy, so every row of this pass is compared with the same focus target.
    const std::optional<rename::RenameTarget> focused = ctx.tree_focus;
    std::optional<std::pair<bool, std::size_t>> click;
    ObjectOutputs out;

    const RowResponse head =
        wrapped_node(fmt::format("dose/{}/{}/{}", ws, p, s), false, fmt::format("Dose ({})", node.doses.size()), [&] {
            // Computed inside the node's body, where the available width is the one the rows
            // really get.
            const std::vector<std::string> texts =
                dose_row_texts(st.doses, node.doses, st.plans, ImGui::GetContentRegionAvail().x);
            for (std::size_t k = 0; k < node.doses.size(); ++k) {
                const std::size_t i = node.doses[k];
                // The skip has to come before `PushID`; after it, the ID stack would be left
                // unbalanced.
                if (i >= st.doses.size()) continue;
                const auto& dose = st.doses[i];
                const rename::RenameTarget target = rename::Dose{ws, i};
                const bool selected = i == displayed;
                const std::string& text = texts[k];
                ImGui::PushID(static_cast<int>(i));
                const RowResponse r =
                    object_series_row(text, selected, shown, focused && *focused == target, dose_row_tip(dose));
                mark(ctx, fmt::format("tree {} dose row {}", letter, i), text, r, selected && !shown);
                focus_row(r, target, focused, out.focus);
                if (r.clicked) {
                    // Clicking the displayed row toggles dose on or off, while clicking another
                    // row selects it and always turns dose on.
                    if (selected) {
                        click = std::pair{!shown, i};
                    } else {
                        // Changed in the middle of the loop, so rows still to come and the maximum
                        // below already follow the new choice in this frame.
                        displayed = i;
                        click = std::pair{true, i};
                    }
                }
                object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, i, ObjectRemoval::Kind::Dose}, out);
                ImGui::PopID();
            }
            // `displayed` belongs to the workspace, not to this node, so the maximum may be that
            // of a grid listed under another node. The test fails only when the study has no
            // grids.
            if (displayed < st.doses.size()) {
                const auto& dose = st.doses[displayed];
                widgets::weak_text(dose_max_text(dose));
                mark(ctx, fmt::format("tree {} dose max {} {}", letter, p, s), dose_max_text(dose), true);
                widgets::text("Reference");
                ImGui::SameLine();
                ImGui::SetNextItemWidth(80.0f);
                ImGui::DragFloat("##ref", &slot.ref_dose, 0.05f, 0.01f, 1000.0f, "%.2f Gy",
                                 ImGuiSliderFlags_AlwaysClamp);
                // The widget's clamp flag acts only on a value being edited; this line also brings
                // a value set elsewhere into range.
                slot.ref_dose = std::clamp(slot.ref_dose, 0.01f, 1000.0f);
                mark(ctx, fmt::format("tree {} dose ref {} {}", letter, p, s), fmt::format("{:.2f}", slot.ref_dose));
                ImGui::SameLine();
                // The same range applies here, so a grid whose maximum is 0 sets the reference to
                // 0.01.
                if (ImGui::SmallButton("max")) slot.ref_dose = std::clamp(dose_display_max(dose), 0.01f, 1000.0f);
                mark(ctx, fmt::format("tree {} dose max button {} {}", letter, p, s), "max");
            }
        });
    mark(ctx, fmt::format("tree {} dose {} {}", letter, p, s), fmt::format("Dose ({})", node.doses.size()), head);

    // Runs without a click too, which stores the clamped index back. A node that was not clicked
    // writes what it read, so it does not undo a choice made in another node of the workspace.
    slot.dose = displayed;
    if (click) {
        ctx.dose_display = mode_after_click(ctx.dose_display, click->first);
        ctx.dose_display_chosen = true;
        ++ctx.model.model_revision;
    }
    commit(ctx, out);
}

void dose_display_section(const TreeCtx& ctx, int ws) {
    const char letter = workspace_letter(ws);
    const RowResponse r = wrapped_node(fmt::format("dose_display/{}", ws), false, "Dose display", [&] {
        ImGui::PushID(fmt::format("dose_mode/{}", ws).c_str());
        // Guards the lookup in the four mode names; the setting itself is left as it is until an
        // entry is picked.
        const int mode = std::clamp(ctx.dose_display, 0, 3);
        ImGui::SetNextItemWidth(180.0f);
        if (ImGui::BeginCombo("##mode", kDoseModes[mode])) {
            for (int m = 0; m < 4; ++m) {
                if (ImGui::Selectable(kDoseModes[m], m == mode)) {
                    ctx.dose_display = m;
                    ctx.dose_display_chosen = true;
                }
                mark(ctx, fmt::format("tree {} dose mode {}", letter, kDoseModes[m]), kDoseModes[m]);
            }
            ImGui::EndCombo();
        }
        ImGui::PopID();
        // Reads the setting again rather than `mode`, since the combo may have just changed it.
        mark(ctx, fmt::format("tree {} dose mode", letter), kDoseModes[std::clamp(ctx.dose_display, 0, 3)]);
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("Opacity", &ctx.dose_opacity, 0.0f, 1.0f, "%.2f", ImGuiSliderFlags_AlwaysClamp);
        mark(ctx, fmt::format("tree {} dose opacity", letter), fmt::format("{}", ctx.dose_opacity));
        ImGui::SetNextItemWidth(160.0f);
        ImGui::SliderFloat("Threshold %", &ctx.dose_threshold, 0.0f, 100.0f, "%.0f", ImGuiSliderFlags_AlwaysClamp);
        mark(ctx, fmt::format("tree {} dose threshold", letter), fmt::format("{}", ctx.dose_threshold));
        widgets::weak_text("Isodose levels (% of reference)");
        for (std::size_t k = 0; k < ctx.isodose_levels.size(); ++k) {
            IsodoseLevel& level = ctx.isodose_levels[k];
            // The checkbox label is only the rounded percentage, so two levels could share it; the
            // index keeps their IDs apart.
            ImGui::PushID(static_cast<int>(k));
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float side = 12.0f;
            // Centres the swatch on the checkbox's height: a frame 20 high leaves 4 above and
            // below, and a frame lower than the swatch gives 0.
            const float dy = std::max(0.0f, (ImGui::GetFrameHeight() - side) * 0.5f);
            ImGui::GetWindowDrawList()->AddRectFilled(
                ImVec2(at.x, at.y + dy), ImVec2(at.x + side, at.y + dy + side),
                IM_COL32(level.rgba[0], level.rgba[1], level.rgba[2], level.rgba[3]), 2.0f);
            // Drawing through the draw list does not move the cursor, so this reserves the
            // swatch's space; without it the checkbox would cover the square.
            ImGui::Dummy(ImVec2(side, ImGui::GetFrameHeight()));
            ImGui::SameLine();
            const std::string text = fmt::format("{:.0f}%", level.percent);
            ImGui::Checkbox(text.c_str(), &level.shown);
            mark(ctx, fmt::format("tree {} iso {}", letter, k), text);
            ImGui::PopID();
        }
    });
    mark(ctx, fmt::format("tree {} dose display", letter), "Dose display", r);
}

}  // namespace qrv::app::tree
