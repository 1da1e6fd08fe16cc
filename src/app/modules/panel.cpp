/*
 * Draws the module panel from one table of sections and keeps the list of unfolded ones in step
 * with what the user folds. Each visible frame runs in a fixed order: a pending restore is written
 * into ImGui's state storage, the switched-on sections are drawn, and the storage is read back to
 * see whether the list changed. The storage of the scroll child is the shared state, so the ids
 * computed from the table must equal the ones the section headers use.
 */
#include "app/modules/panel.hpp"

#include <algorithm>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/dose_est/section.hpp"
#include "app/dose_est/table.hpp"
#include "app/modules/playback_sections.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/reg/sections.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/section/section.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "app/widgets/rects.hpp"

namespace qrv::app::modules {

// Switch indices of the module switches (the settings file's order).
namespace sw {
// These values index `module_switches` and are independent of the panel order: propagation is 2
// here but the seventh row of the table. Reordering the panel must leave them alone.
inline constexpr std::size_t registration = 0, simulation = 1, propagation = 2, editor = 3, auto_tools = 4, dose = 5,
                             information = 6, playback = 7;
}

// Row order decides both the drawing order and the order of keys in the stored list. The lambdas
// capture nothing, which is what lets them convert to the plain function pointers in `Section`.
const std::array<Section, 8>& sections() {
    static const std::array<Section, 8> table{{
        {"Image information", "Image information", "information", sw::information,
         [](const PanelCtx& c) {
             img_info::image_info_section(c.info, c.model.slots, c.model.open, c.item_rects, c.shell);
         },
         nullptr},
        {"Playback", "Playback", "playback", sw::playback,
         [](const PanelCtx& c) { play::playback_section(c.playback); }, nullptr},
        {"Image registration", "Image registration", "registration", sw::registration,
         [](const PanelCtx& c) { reg::registration_section(c.reg); }, nullptr},
        {"Image simulation", "Image simulation", "simulation", sw::simulation,
         [](const PanelCtx& c) { simulation_section(c.simulation); }, nullptr},
        {"Structure editor", "Structure editor", "editor", sw::editor,
         [](const PanelCtx& c) { structedit::structures_editor_section(c.editing); }, nullptr},
        {"Structure auto tools", "Structure auto tools", "auto", sw::auto_tools,
         [](const PanelCtx& c) { auto_tools::auto_tools_section(c.tooling); }, nullptr},
        {"Structure propagation", "module_propagate", "propagation", sw::propagation,
         [](const PanelCtx& c) { reg::propagate_section(c.reg); }, nullptr},
        {"Dose estimation", "Dose estimation", "dose", sw::dose,
         [](const PanelCtx& c) { dose_est::dose_est_section(c.windows); }, nullptr},
    }};
    return table;
}

std::optional<std::vector<std::string>> remembered_change(const std::vector<std::string>& unfolded,
                                                          const std::vector<std::string>& remembered, bool& tracked) {
    // The comparison is order-sensitive, so the same keys remembered in another order are written
    // once more in panel order.
    if (!unfolded.empty()) {
        tracked = true;
        if (unfolded != remembered) return unfolded;
        return std::nullopt;
    }
    // An empty list is a real result here, unlike nullopt. With {"dose"} remembered and all
    // folded, a tracked panel stores {}, while an untracked one keeps {"dose"}.
    if (tracked && !remembered.empty()) return std::vector<std::string>{};
    return std::nullopt;
}

void modules_panel(const PanelCtx& ctx) {
    // Wider content (a row of buttons, a table) scrolls sideways rather than out of reach.
    const bool visible =
        ImGui::BeginChild("modules_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
    // While the child is not visible the whole block is skipped, so a pending restore waits for
    // the first visible frame.
    if (visible) {
        widgets::RectScope rects(ctx.item_rects);  // what the sections note is found by the window checks
        ImGuiStorage* store = ImGui::GetStateStorage();
        const auto& table = sections();
        std::array<ImGuiID, 8> ids{};
        for (std::size_t i = 0; i < table.size(); ++i) ids[i] = header_id(table[i].identity);

        // Restore once after "Restore last session", switched-off sections included, so that
        // they show in the remembered state once switched on.
        if (ctx.restore_modules) {
            ctx.restore_modules = false;
            ctx.sections_tracked = true;
            for (std::size_t i = 0; i < table.size(); ++i) {
                const bool open =
                    std::find(ctx.modules_open.begin(), ctx.modules_open.end(), table[i].key) != ctx.modules_open.end();
                // Written before any header is drawn, so the sections open in this same frame. The
                // explicit 0 folds those that are not in the list.
                store->SetInt(ids[i], open ? 1 : 0);
            }
        }

        for (std::size_t i = 0; i < table.size(); ++i) {
            const Section& s = table[i];
            // Skipping only the drawing leaves the stored fold state as it was.
            if (s.switch_index >= ctx.module_switches.size() || !ctx.module_switches[s.switch_index]) continue;
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
            ctx.item_rects[std::string("module ") + s.title] = {at.x, at.y, at.x + width,
                                                                at.y + ImGui::GetFrameHeight()};
            // Such a section brings its own header, so the panel's header and separator below are
            // passed over.
            if (s.section) {
                s.section(ctx);
                continue;
            }
            if (section_header(s.title, s.identity) && s.body) {
                ImGui::Indent();
                s.body(ctx);
                ImGui::Unindent();
            }
            ImGui::Separator();
        }

        // The unfolded sections in panel order, switched-off ones included.
        std::vector<std::string> unfolded;
        // A header that was never touched reads as -1 and counts as folded, just like 0.
        for (std::size_t i = 0; i < table.size(); ++i)
            if (store->GetInt(ids[i], -1) > 0) unfolded.emplace_back(table[i].key);
        if (auto next = remembered_change(unfolded, ctx.modules_open, ctx.sections_tracked)) {
            ctx.modules_open = std::move(*next);
            ctx.calls.persist_settings();
        }
    }
    // ImGui needs this call whatever BeginChild returned, so it stays outside the visibility test.
    ImGui::EndChild();
}

}  // namespace qrv::app::modules
