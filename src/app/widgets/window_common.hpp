// Small drawing helpers the export, archive and test-data windows share: glyph-mapped labels and
// buttons and the busy spinner.
#pragma once

#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <imgui.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::windows::detail {

// The record of named item rectangles: see widgets/rects.hpp.
using widgets::note;
using widgets::rect_sink;
using widgets::RectScope;

// A push button with a glyph-mapped label, recorded under the label.
inline bool button(std::string_view label) { return widgets::button(label, label); }

// A label that stands out from the weak ones around it: strong text.
inline void strong(std::string_view s) { widgets::strong_text(s); }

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

// A single-line text field on a std::string with a hint, recorded under `name` when one is given;
// true when the text changed.
bool input_text(const char* id, std::string& text, std::string_view hint, float width, std::string_view name = {});

// A tool window's failure or refusal: kept in the window's own `error` line, where the user who
// acted in that window looks, and given to the viewer's message of its kind as well (`message`:
// the model's `status` for a failure, shown as "Error"; its `refusal` for what was not started and
// what to do about it, shown as "Not started").
void report(std::optional<std::string>& error, std::optional<std::string>& message, std::string text);
// The window's error line ("⚠ {error}", wrapped, in the theme's error colour) when there is one,
// recorded as "error".
void error_line(const std::optional<std::string>& error);

}  // namespace qrv::app::windows::detail
