// Small drawing helpers the analysis windows share: buttons and items recorded under
// "{window}/{label}" in the viewer's item rectangles, so scripts can click them.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"

namespace qrv::app::tool_rows {

// A button through the glyph map, greyed out and inert unless enabled, noted in the `item_rects`
// of `app` (the viewer or a window's view of it); true when clicked.
template <class App>
bool button(App& app, std::string_view window, std::string_view text, bool enabled = true) {
    const std::string m = glyphs::map(text);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = ImGui::Button(m.c_str());
    if (!enabled) ImGui::EndDisabled();
    widgets::note(app.item_rects, fmt::format("{}/{}", window, text));
    return clicked && enabled;
}

inline void gap(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

}  // namespace qrv::app::tool_rows
