// Small drawing helpers the export, archive and test-data windows share: glyph-mapped labels and
// buttons, the busy spinner, and the record of named item rectangles for scripted clicks.
#pragma once

#include <array>
#include <cmath>
#include <map>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::windows::detail {

// Where the windows note the rectangles of their named items in this frame (the viewer's
// `item_rects`); nothing while no window of this folder is drawing.
inline std::map<std::string, std::array<float, 4>>*& rect_sink() {
    static std::map<std::string, std::array<float, 4>>* sink = nullptr;
    return sink;
}

// Notes the last item's rectangle under `name`.
inline void note(const std::string& name) {
    if (auto* sink = rect_sink()) {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        (*sink)[name] = {a.x, a.y, b.x, b.y};
    }
}

// Points the rectangle record at `rects` for the lifetime of this object.
class RectScope {
public:
    explicit RectScope(std::map<std::string, std::array<float, 4>>& rects) : saved_(rect_sink()) {
        rect_sink() = &rects;
    }
    ~RectScope() { rect_sink() = saved_; }
    RectScope(const RectScope&) = delete;
    RectScope& operator=(const RectScope&) = delete;

private:
    std::map<std::string, std::array<float, 4>>* saved_;
};

// A push button with a glyph-mapped label, noted under the label.
inline bool button(std::string_view label) {
    const std::string m = glyphs::map(label);
    const bool clicked = ImGui::Button(m.c_str());
    note(std::string(label));
    return clicked;
}

// A label that stands out from the weak ones around it (the text colour at full strength).
inline void strong(std::string_view s) { widgets::text(s); }

// A turning arc in a square of `size` points.
inline void spinner(float size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    const float r = size * 0.4f;
    const ImVec2 c(at.x + size * 0.5f, at.y + size * 0.5f);
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathClear();
    for (int i = 0; i <= 16; ++i) {
        const float a = start + static_cast<float>(i) / 16.0f * 4.5f;
        dl->PathLineTo(ImVec2(c.x + std::cos(a) * r, c.y + std::sin(a) * r));
    }
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
}

// A single-line text field on a std::string with a hint; true when the text changed.
bool input_text(const char* id, std::string& text, std::string_view hint, float width);

}  // namespace qrv::app::windows::detail
