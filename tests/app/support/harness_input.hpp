// The pointer in harness frames: rest on, or click, a rectangle drawn in the previous frame.
#pragma once

#include <array>

#include <imgui.h>

#include "qrv-ui/harness.hpp"

namespace qrv::app::testing {

inline void rest_on(qrv::ui::Harness& h, const std::array<float, 4>& r) {
    ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
    h.frame();
}

// Rests on the rectangle, presses and releases over it, then moves the pointer away.
inline void click_on(qrv::ui::Harness& h, const std::array<float, 4>& r) {
    rest_on(h, r);
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frame();
    ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
}

}  // namespace qrv::app::testing
