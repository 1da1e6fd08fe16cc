#include "qrv-ui/layout_cmds.hpp"

#include <iostream>
#include <string_view>

#include <imgui.h>
#include <imgui_internal.h>
#include <nlohmann/json.hpp>

#include "app/state/structure/tools/struct_tools.hpp"
#include "app/widgets/table.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::ui {

bool layout_display_command(app::ViewerApp& a, const std::vector<std::string>& w) {
    if (!w.empty() && w[0] == "modules-open") {
        a.prefs.module_switches.fill(true);
        a.prefs.modules_open.assign(w.begin() + 1, w.end());
        a.prefs.restore_modules = true;
        return true;
    }
    if (w.size() == 3 && w[0] == "edit-roi" && w[1].size() == 1 && w[1][0] >= 'A' && w[1][0] <= 'D') {
        a.model.slots[static_cast<std::size_t>(w[1][0] - 'A')].edit_roi = std::stoul(w[2]);
        return true;
    }
    if (w.size() == 2 && w[0] == "editor-part") {
        a.features.struct_tools.open_part = static_cast<std::uint8_t>(std::stoul(w[1]));
        return true;
    }
    if (w.empty() || w[0] != "layout") return false;
    nlohmann::ordered_json j;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    j["window"] = {vp->Pos.x, vp->Pos.y, vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y};
    j["panels"] = nlohmann::ordered_json::object();
    for (const auto& name : a.frame.drawn_panels)
        if (const ImGuiWindow* win = ImGui::FindWindowByName(name.c_str()))
            j["panels"][name] = {win->Pos.x, win->Pos.y, win->Pos.x + win->Size.x, win->Pos.y + win->Size.y};
    j["panes"] = nlohmann::ordered_json::array();
    for (const auto& p : a.frame.pane_rects) j["panes"].push_back({p.min.x, p.min.y, p.max.x, p.max.y});
    j["popups"] = ImGui::GetCurrentContext()->OpenPopupStack.Size;
    // The panels' scroll areas: their rectangle, how far they scroll sideways and whether they
    // show a horizontal scroll bar to do it with.
    j["scrolls"] = nlohmann::ordered_json::object();
    for (const ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
        for (const char* area : {"modules_scroll", "tree_scroll"})
            if (win->Active && std::string_view(win->Name).find(std::string("/") + area) != std::string_view::npos)
                j["scrolls"][area] = {
                    {"rect", {win->Pos.x, win->Pos.y, win->Pos.x + win->Size.x, win->Pos.y + win->Size.y}},
                    {"scroll_max_x", win->ScrollMax.x},
                    {"scrollbar_x", win->ScrollbarX}};
    j["tables"] = nlohmann::ordered_json::object();
    const int frame = ImGui::GetFrameCount();
    for (const auto& [id, t] : app::widgets::drawn_tables())
        if (t.frame >= frame - 2) j["tables"][id] = {{"min", t.min_points}, {"widths", t.widths}};
    // The named texts drawn in the last frames: whole and shown text, the shown text's width and
    // the room it was given, in points.
    j["texts"] = nlohmann::ordered_json::object();
    for (const auto& [id, t] : app::widgets::drawn_texts())
        if (t.frame >= frame - 2)
            j["texts"][id] = {{"whole", t.whole}, {"shown", t.shown}, {"width", t.width}, {"room", t.room}};
    std::cout << j.dump() << std::endl;
    return true;
}

}  // namespace qrv::ui
