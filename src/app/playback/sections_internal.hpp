// What the two sections share: the theme's attention and all-clear colours, and the rectangles of
// named items for scripted clicks.
#pragma once

#include <array>
#include <string>

#include <imgui.h>

#include "app/model/workspace.hpp"

namespace qrv::app::sections {

// Whether the GUI's theme is dark (by its window background).
inline bool dark_theme() {
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}
inline ImVec4 rgb(int r, int g, int b) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f, 1.0f);
}
inline ImVec4 amber() { return dark_theme() ? rgb(240, 190, 60) : rgb(146, 98, 0); }
inline ImVec4 green() { return dark_theme() ? rgb(110, 205, 120) : rgb(20, 118, 40); }

// Whether a workspace is open and shows a volume with three non-zero dimensions.
inline bool usable(const Slots& slots, const OpenFlags& open, int ws) {
    return ws >= 0 && ws < kWorkspaces && (ws == 0 || open[static_cast<std::size_t>(ws)]) &&
           slots[static_cast<std::size_t>(ws)].has_volume();
}

}  // namespace qrv::app::sections
