#include "app/tree/dose_section.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/node.hpp"
#include "app/tree/object_rows.hpp"
#include "app/tree/rows.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

std::string dose_row_text(const rtdose::DoseGrid& dose, const std::vector<rtplan::PlanInfo>& plans) {
    return dose.label + plan_suffix(plans, dose.referenced_plan_uid);
}

std::string dose_max_text(const rtdose::DoseGrid& dose) {
    return fmt::format("{}  max {:.2f} {}", dose.summation_type, dose.max_dose, lower(dose.units));
}

std::string dose_row_tip(const rtdose::DoseGrid& dose) {
    return dose_max_text(dose) +
           "\nclick: draw this grid, or take dose off the images\nright-click: rename or remove\nF2: rename, Delete: "
           "remove";
}

int mode_after_click(int mode, bool on) {
    if (!on) return 0;
    return mode == 0 ? 1 : mode;
}

int dose_display_workspace(const TreeCtx& ctx) {
    for (const int o : open_slots(ctx.open)) {
        const auto& st = ctx.slots[static_cast<std::size_t>(o)].study;
        if (st && !st->doses.empty()) return o;
    }
    return -1;
}

void dose_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node) {
    StudySlot& slot = ctx.slots.at(static_cast<std::size_t>(ws));
    if (!slot.study || node.doses.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = workspace_letter(ws);
    std::size_t displayed = st.doses.empty() ? 0 : std::min(slot.dose, st.doses.size() - 1);
    const bool shown = ctx.dose_display != 0;
    const std::optional<rename::RenameTarget> focused = ctx.tree_focus;
    std::optional<std::pair<bool, std::size_t>> click;
    ObjectOutputs out;

    const RowResponse head =
        wrapped_node(fmt::format("dose/{}/{}/{}", ws, p, s), false, fmt::format("Dose ({})", node.doses.size()), [&] {
            for (const std::size_t i : node.doses) {
                if (i >= st.doses.size()) continue;
                const auto& dose = st.doses[i];
                const rename::RenameTarget target = rename::Dose{ws, i};
                const bool selected = i == displayed;
                const std::string text = dose_row_text(dose, st.plans);
                ImGui::PushID(static_cast<int>(i));
                const RowResponse r =
                    object_series_row(text, selected, shown, focused && *focused == target, dose_row_tip(dose));
                mark(ctx, fmt::format("tree {} dose row {}", letter, i), text, r, selected && !shown);
                focus_row(r, target, focused, out.focus);
                if (r.clicked) {
                    if (selected) {
                        click = std::pair{!shown, i};
                    } else {
                        displayed = i;
                        click = std::pair{true, i};
                    }
                }
                object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, i, ObjectRemoval::Kind::Dose}, out);
                ImGui::PopID();
            }
            if (displayed < st.doses.size()) {
                const auto& dose = st.doses[displayed];
                widgets::weak_text(dose_max_text(dose));
                mark(ctx, fmt::format("tree {} dose max {} {}", letter, p, s), dose_max_text(dose), true);
                widgets::text("Reference");
                ImGui::SameLine();
                ImGui::SetNextItemWidth(80.0f);
                ImGui::DragFloat("##ref", &slot.ref_dose, 0.05f, 0.01f, 1000.0f, "%.2f Gy",
                                 ImGuiSliderFlags_AlwaysClamp);
                slot.ref_dose = std::clamp(slot.ref_dose, 0.01f, 1000.0f);
                mark(ctx, fmt::format("tree {} dose ref {} {}", letter, p, s), fmt::format("{:.2f}", slot.ref_dose));
                ImGui::SameLine();
                if (ImGui::SmallButton("max")) slot.ref_dose = std::clamp(dose.max_dose, 0.01f, 1000.0f);
                mark(ctx, fmt::format("tree {} dose max button {} {}", letter, p, s), "max");
            }
        });
    mark(ctx, fmt::format("tree {} dose {} {}", letter, p, s), fmt::format("Dose ({})", node.doses.size()), head);

    slot.dose = displayed;
    if (click) {
        ctx.dose_display = mode_after_click(ctx.dose_display, click->first);
        ctx.dose_display_chosen = true;
        ++ctx.model_revision;
    }
    commit(ctx, out);
}

void dose_display_section(const TreeCtx& ctx, int ws) {
    const char letter = workspace_letter(ws);
    const RowResponse r = wrapped_node(fmt::format("dose_display/{}", ws), false, "Dose display", [&] {
        ImGui::PushID(fmt::format("dose_mode/{}", ws).c_str());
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
            ImGui::PushID(static_cast<int>(k));
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float side = 12.0f;
            const float dy = std::max(0.0f, (ImGui::GetFrameHeight() - side) * 0.5f);
            ImGui::GetWindowDrawList()->AddRectFilled(
                ImVec2(at.x, at.y + dy), ImVec2(at.x + side, at.y + dy + side),
                IM_COL32(level.rgba[0], level.rgba[1], level.rgba[2], level.rgba[3]), 2.0f);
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
