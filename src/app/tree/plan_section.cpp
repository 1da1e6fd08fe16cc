/*
 * Draws the plans of one study as rows of the data tree, with detail lines and a beam grid under
 * the plan that is current in the workspace. The functions at the top only turn plan and beam
 * records into strings; plan_section lays these out and reports the drawn items through mark.
 * Clicks are kept in locals and written to slot.plan and slot.show_plans after the node, so the
 * rows of a frame are drawn from one state. Focus, rename and removal leave through a single
 * ObjectOutputs, committed last.
 */
#include "app/tree/plan_section.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/grid.hpp"
#include "app/tree/node.hpp"
#include "app/tree/object_rows.hpp"
#include "app/tree/rows.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

namespace {

// Only a missing value gives the dash; a stored 0 is printed as a number. `spec` is a runtime
// format, so a bad one throws when it is used instead of failing to compile.
std::string or_dash(const std::optional<double>& v, const char* spec) {
    if (!v) return "-";
    return fmt::format(fmt::runtime(spec), *v);
}

}  // namespace

std::string structset_suffix(const std::vector<rtstruct::StructureSet>& sets, const std::string& uid) {
    // Without this exit, a set that has no UID of its own would match a plan that refers to none.
    if (uid.empty()) return {};
    for (const auto& set : sets)
        if (set.sop_instance_uid == uid) return fmt::format(" ▶ {}", set.label.empty() ? set.file_name : set.label);
    return " ▶ (structure set not loaded)";
}

// A plan labelled "P1" whose set has no label and the file name "rs.dcm" reads "P1 ▶ rs.dcm".
std::string plan_row_text(const rtplan::PlanInfo& plan, const std::vector<rtstruct::StructureSet>& sets) {
    return (plan.label.empty() ? std::string("unnamed") : plan.label) +
           structset_suffix(sets, plan.referenced_structure_set_uid);
}

std::vector<std::string> plan_details(const rtplan::PlanInfo& plan) {
    std::vector<std::string> out;
    // The row above already shows the label, so a name equal to it is dropped. A plan with no
    // label but a name still gets this line under its "unnamed" row.
    if (!plan.name.empty() && plan.name != plan.label) out.push_back(fmt::format("Name: {}", plan.name));
    if (!plan.kind.empty()) out.push_back(fmt::format("Type: {}", plan.kind));
    // Tests for presence, not for a non-zero value: a stored 0 is still listed.
    if (plan.fractions) out.push_back(fmt::format("Fractions: {}", *plan.fractions));
    if (plan.prescription_dose) out.push_back(fmt::format("Prescription: {:.2f} Gy", *plan.prescription_dose));
    if (!plan.date.empty()) out.push_back(fmt::format("Date: {}", plan.date));
    return out;
}

std::vector<std::string> beam_cells(const rtplan::BeamInfo& b) {
    std::string energy = "-";
    // Limits more than 0.01 apart print as a range, so 70 and 150.2 give "70-150". Closer ones,
    // such as 6 and 6, print the minimum alone, as does a beam with no maximum; a maximum without
    // a minimum leaves the dash.
    if (b.energy_min && b.energy_max && std::abs(*b.energy_max - *b.energy_min) > 0.01) {
        energy = fmt::format("{:.0f}-{:.0f}", *b.energy_min, *b.energy_max);
    } else if (b.energy_min) {
        energy = fmt::format("{:.0f}", *b.energy_min);
    }
    // The order must match `titles` in plan_section, which pairs cells and headings by position.
    // The type cell joins radiation and scan mode, as in "PROTON/MODULATED", or shows the
    // radiation type alone when no mode is given.
    return {b.name,
            b.scan_mode.empty() ? b.radiation_type : fmt::format("{}/{}", b.radiation_type, b.scan_mode),
            or_dash(b.gantry_angle, "{:.0f}"),
            or_dash(b.couch_angle, "{:.0f}"),
            std::move(energy),
            or_dash(b.meterset, "{:.1f}"),
            fmt::format("{}", b.control_points)};
}

std::string beam_tip(const rtplan::BeamInfo& b) {
    return fmt::format("Beam {} · {} · dose/fx {}", b.number, b.delivery_type.empty() ? "TREATMENT" : b.delivery_type,
                       b.beam_dose ? fmt::format("{:.2f} Gy", *b.beam_dose) : std::string("n/a"));
}

void plan_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node) {
    StudySlot& slot = ctx.model.slots.at(static_cast<std::size_t>(ws));
    // A study without plans gets no node at all, not even a "Plans (0)" header.
    if (!slot.study || node.plans.empty()) return;
    const loader::LoadedStudy& st = *slot.study;
    const char letter = workspace_letter(ws);
    std::optional<std::size_t> current;
    // slot.plan belongs to the whole workspace. If it points to a plan of another study, `current`
    // stays empty and no row here is selected or unfolded.
    if (std::find(node.plans.begin(), node.plans.end(), slot.plan) != node.plans.end()) current = slot.plan;
    const bool iso = slot.show_plans;
    const std::optional<rename::RenameTarget> focused = ctx.tree_focus;
    std::optional<std::size_t> select;
    std::optional<bool> iso_request;
    ObjectOutputs out;

    const RowResponse head =
        wrapped_node(fmt::format("plans/{}/{}/{}", ws, p, s), false, fmt::format("Plans ({})", node.plans.size()), [&] {
            for (const std::size_t i : node.plans) {
                if (i >= st.plans.size()) continue;
                const auto& plan = st.plans[i];
                const rename::RenameTarget target = rename::Plan{ws, i};
                const bool selected = current && *current == i;
                const std::string text = plan_row_text(plan, st.structure_sets);
                ImGui::PushID(static_cast<int>(i));
                const RowResponse r =
                    object_series_row(text, selected, iso, focused && *focused == target, kPlanRowTip);
                mark(ctx, fmt::format("tree {} plan row {}", letter, i), text, r, selected && !iso);
                focus_row(r, target, focused, out.focus);
                // A click on the current plan flips its isocentres; a click on another makes that
                // one current and turns them on whatever the setting was. With plan 2 current and
                // shown, clicking 2 hides them, while clicking 3 selects 3 and keeps them shown.
                if (r.clicked) {
                    if (selected) {
                        iso_request = !iso;
                    } else {
                        select = i;
                        iso_request = true;
                    }
                }
                object_row_menu(ctx, r.secondary, target, ObjectRemoval{ws, i, ObjectRemoval::Kind::Plan}, out);
                // `selected` comes from the state before this frame's click, so a newly chosen
                // plan unfolds on the next frame.
                if (selected) {
                    const auto details = plan_details(plan);
                    for (std::size_t d = 0; d < details.size(); ++d) {
                        widgets::weak_text(details[d]);
                        mark(ctx, fmt::format("tree {} plan detail {} {}", letter, i, d), details[d], true);
                    }
                    if (!plan.beams.empty()) {
                        const std::string id = fmt::format("beam_grid/{}/{}/{}/{}", ws, p, s, i);
                        static const char* const titles[] = {"Beam", "Type", "G°", "C°", "E (MeV)", "MU", "CPs"};
                        // begin_grid takes the complete rows, so the cells are formatted before
                        // the table opens and the drawing loop reads the same strings again.
                        std::vector<std::vector<std::string>> rows;
                        rows.reserve(plan.beams.size());
                        for (const auto& beam : plan.beams) rows.push_back(beam_cells(beam));
                        // EndTable may be called only when the table was begun, so it stays inside
                        // this branch.
                        if (begin_grid(ctx, id, fmt::format("tree {} beams {}", letter, i), titles, rows)) {
                            for (std::size_t b = 0; b < plan.beams.size(); ++b) {
                                const auto& cells = rows[b];
                                ImGui::TableNextRow();
                                // The 7 has to equal the number of titles and of strings from
                                // beam_cells. The index into `cells` is unchecked, so a column is
                                // added or removed in all three places together.
                                for (int c = 0; c < 7; ++c) {
                                    ImGui::TableSetColumnIndex(c);
                                    widgets::text(cells[static_cast<std::size_t>(c)]);
                                    mark(ctx, fmt::format("tree {} beam {} {} {}", letter, i, b, c),
                                         cells[static_cast<std::size_t>(c)]);
                                    // The name cell alone carries the tip, which adds what the
                                    // columns leave out: beam number, delivery type and dose per
                                    // fraction.
                                    if (c == 0) widgets::tip(beam_tip(plan.beams[b]));
                                }
                            }
                            ImGui::EndTable();
                            mark(ctx, fmt::format("tree {} beams {} table", letter, i), id);
                        }
                    }
                }
                ImGui::PopID();
            }
        });
    mark(ctx, fmt::format("tree {} plans {} {}", letter, p, s), fmt::format("Plans ({})", node.plans.size()), head);

    // Written once the rows are done; without a click both optionals are empty and the slot keeps
    // its plan and setting.
    if (select) slot.plan = *select;
    if (iso_request) slot.show_plans = *iso_request;
    commit(ctx, out);
}

}  // namespace qrv::app::tree
