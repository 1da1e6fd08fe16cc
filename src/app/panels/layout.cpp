#include "app/panels/layout.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui_internal.h>

namespace qrv::app::panels {

namespace {
constexpr int kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                            ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar;
}  // namespace

Layout::Layout(ImVec2 origin, ImVec2 size, std::vector<std::string>& drawn, std::map<std::string, float>& heights)
    : min_(origin), max_(ImVec2(origin.x + size.x, origin.y + size.y)), drawn_(drawn), heights_(heights) {}

bool Layout::begin_panel(const char* id, ImVec2 pos, ImVec2 size, int extra_flags) {
    drawn_.emplace_back(id);
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    return ImGui::Begin(id, nullptr, kPanelFlags | extra_flags);
}

void Layout::menu(const char* id, const std::function<void()>& content) {
    const float h = std::max(20.0f, ImGui::GetFrameHeight());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    if (begin_panel(id, min_, ImVec2(max_.x - min_.x, h), ImGuiWindowFlags_MenuBar)) {
        if (ImGui::BeginMenuBar()) {
            content();
            ImGui::EndMenuBar();
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    min_.y += h;
}

void Layout::band(const char* id, Edge edge, float min_height, const std::function<void()>& content) {
    auto it = heights_.find(id);
    const float h = std::max(min_height, it == heights_.end() ? min_height : it->second);
    const ImVec2 pos = edge == Edge::Top ? min_ : ImVec2(min_.x, max_.y - h);
    if (begin_panel(id, pos, ImVec2(max_.x - min_.x, h), 0)) {
        content();
        const ImGuiStyle& st = ImGui::GetStyle();
        heights_[id] = std::max(min_height, ImGui::GetCursorPosY() - st.ItemSpacing.y + st.WindowPadding.y);
    }
    ImGui::End();
    if (edge == Edge::Top) {
        min_.y += h;
    } else {
        max_.y -= h;
    }
}

void Layout::side(const char* id, Edge edge, float width, ImVec2 padding, const std::function<void()>& content) {
    const float w = std::min(width, std::max(0.0f, max_.x - min_.x));
    const ImVec2 pos = edge == Edge::Left ? min_ : ImVec2(max_.x - w, min_.y);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    if (begin_panel(id, pos, ImVec2(w, max_.y - min_.y), 0)) content();
    ImGui::End();
    ImGui::PopStyleVar();
    if (edge == Edge::Left) {
        min_.x += w;
    } else {
        max_.x -= w;
    }
}

void Layout::central(const char* id, ImVec4 fill, const std::function<void()>& content) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    if (begin_panel(id, min_, ImVec2(max_.x - min_.x, max_.y - min_.y), 0)) content();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

void edge_panel(Layout& layout, const char* name, const char* key, const char* id, Edge edge, float width,
                bool& shown, const std::function<void()>& content) {
    const std::string strip_id = fmt::format("{}##toggle", id);
    layout.side(strip_id.c_str(), edge, 22.0f, ImVec2(1.0f, 4.0f), [&] {
        // Points towards the edge when a click hides the panel, away from it when a click shows it.
        const bool left = edge == Edge::Left;
        const ImGuiDir dir = (left == shown) ? ImGuiDir_Left : ImGuiDir_Right;
        if (ImGui::ArrowButtonEx("##edge", dir, ImVec2(20.0f, 22.0f))) shown = !shown;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", fmt::format("{} the {} panel ({})", shown ? "Hide" : "Show", name, key).c_str());
    });
    if (shown) layout.side(id, edge, width, ImGui::GetStyle().WindowPadding, content);
}

}  // namespace qrv::app::panels
