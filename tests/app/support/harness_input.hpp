// The pointer in harness frames: rest on, or click, a rectangle drawn in the previous frame.
#pragma once

#include <array>
#include <string>

#include <gtest/gtest.h>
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

// Clicks the item the previous frame laid out under `name` (a key of its item rectangles). A name
// it did not lay out fails the test, naming the items it did lay out under the same first part.
inline void click_item(qrv::ui::Harness& h, const std::string& name) {
    const auto& rects = h.app().frame.item_rects;
    const auto it = rects.find(name);
    if (it == rects.end()) {
        const std::string head = name.substr(0, name.find('/'));
        std::string near;
        for (const auto& [key, rect] : rects)
            if (key.starts_with(head)) near += "\n  " + key;
        FAIL() << "no item " << name << " in the last frame; under " << head << ":" << near;
    }
    click_on(h, it->second);
}

}  // namespace qrv::app::testing
