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
#include "app/reg/state.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/section/section.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "app/widgets/rects.hpp"

namespace qrv::app::modules {

// Switch indices of `ViewerApp::module_switches` (the settings file's order).
namespace sw {
inline constexpr std::size_t registration = 0, simulation = 1, propagation = 2, editor = 3, auto_tools = 4, dose = 5,
                             information = 6, playback = 7;
}

const std::array<Section, 8>& sections() {
    static const std::array<Section, 8> table{{
        {"Image information", "Image information", "information", sw::information,
         [](ViewerApp& app) {
             img_info::image_info_section(app.features.playback.info, app.model.slots, app.model.open,
                                          app.frame.item_rects, app.shell);
         },
         nullptr},
        {"Playback", "Playback", "playback", sw::playback, &play::playback_section, nullptr},
        {"Image registration", "Image registration", "registration", sw::registration,
         [](ViewerApp& app) { reg::registration_section(reg::RegCtx(app)); }, nullptr},
        {"Image simulation", "Image simulation", "simulation", sw::simulation, &simulation_section, nullptr},
        {"Structure editor", "Structure editor", "editor", sw::editor,
         [](ViewerApp& app) { structedit::structures_editor_section(editor::editing(app)); }, nullptr},
        {"Structure auto tools", "Structure auto tools", "auto", sw::auto_tools,
         [](ViewerApp& app) { auto_tools::auto_tools_section(auto_tools::tooling(app)); }, nullptr},
        {"Structure propagation", "module_propagate", "propagation", sw::propagation,
         [](ViewerApp& app) { reg::propagate_section(reg::RegCtx(app)); }, nullptr},
        {"Dose estimation", "Dose estimation", "dose", sw::dose, &dose_est::dose_est_section, nullptr},
    }};
    return table;
}

std::optional<std::vector<std::string>> remembered_change(const std::vector<std::string>& unfolded,
                                                          const std::vector<std::string>& remembered, bool& tracked) {
    if (!unfolded.empty()) {
        tracked = true;
        if (unfolded != remembered) return unfolded;
        return std::nullopt;
    }
    if (tracked && !remembered.empty()) return std::vector<std::string>{};
    return std::nullopt;
}

void modules_panel(ViewerApp& app) {
    // Wider content (a row of buttons, a table) scrolls sideways rather than out of reach.
    const bool visible =
        ImGui::BeginChild("modules_scroll", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
    if (visible) {
        widgets::RectScope rects(app.frame.item_rects);  // what the sections note is found by the window checks
        ImGuiStorage* store = ImGui::GetStateStorage();
        const auto& table = sections();
        std::array<ImGuiID, 8> ids{};
        for (std::size_t i = 0; i < table.size(); ++i) ids[i] = header_id(table[i].identity);

        // Restore once after "Restore last session", switched-off sections included, so that
        // they show in the remembered state once switched on.
        if (app.prefs.restore_modules) {
            app.prefs.restore_modules = false;
            app.features.modules_ui.sections_tracked = true;
            for (std::size_t i = 0; i < table.size(); ++i) {
                const bool open = std::find(app.prefs.modules_open.begin(), app.prefs.modules_open.end(),
                                            table[i].key) != app.prefs.modules_open.end();
                store->SetInt(ids[i], open ? 1 : 0);
            }
        }

        for (std::size_t i = 0; i < table.size(); ++i) {
            const Section& s = table[i];
            if (s.switch_index >= app.prefs.module_switches.size() || !app.prefs.module_switches[s.switch_index])
                continue;
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
            app.frame.item_rects[std::string("module ") + s.title] = {at.x, at.y, at.x + width,
                                                                      at.y + ImGui::GetFrameHeight()};
            if (s.section) {
                s.section(app);
                continue;
            }
            if (section_header(s.title, s.identity) && s.body) {
                ImGui::Indent();
                s.body(app);
                ImGui::Unindent();
            }
            ImGui::Separator();
        }

        // The unfolded sections in panel order, switched-off ones included.
        std::vector<std::string> unfolded;
        for (std::size_t i = 0; i < table.size(); ++i)
            if (store->GetInt(ids[i], -1) > 0) unfolded.emplace_back(table[i].key);
        if (auto next = remembered_change(unfolded, app.prefs.modules_open, app.features.modules_ui.sections_tracked)) {
            app.prefs.modules_open = std::move(*next);
            ViewerCalls(app).persist_settings();
        }
    }
    ImGui::EndChild();
}

}  // namespace qrv::app::modules
