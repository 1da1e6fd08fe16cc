// What every menu and popup of the viewer shares: Escape closes the open one before anything else
// sees the key, and their backgrounds are opaque so the text under them does not show through.
#include <algorithm>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/chrome/chrome.hpp"

namespace qrv::app::chrome {

std::vector<int> escape_to_popup(const std::vector<int>& presses) {
    std::vector<int> out = presses;
    const ImGuiContext* g = ImGui::GetCurrentContext();
    const auto esc = std::find(out.begin(), out.end(), GLFW_KEY_ESCAPE);
    if (g == nullptr || esc == out.end() || g->OpenPopupStack.Size == 0) return out;
    // The innermost popup (a sub-menu before its menu) closes; the key is spent.
    ImGui::ClosePopupToLevel(g->OpenPopupStack.Size - 1, true);
    out.erase(esc);
    return out;
}

void opaque_popups() {
    ImGuiStyle& style = ImGui::GetStyle();
    style.Colors[ImGuiCol_PopupBg].w = 1.0f;
    style.Colors[ImGuiCol_MenuBarBg].w = 1.0f;
}

}  // namespace qrv::app::chrome
