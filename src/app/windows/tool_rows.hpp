// Small drawing helpers the analysis windows share: buttons and items recorded under
// "{window}/{label}" in the viewer's item rectangles, so scripts can click them.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tool_rows {

// A button through the glyph map, greyed out and inert unless enabled, recorded in `rects`; true
// when clicked.
inline bool button(widgets::ItemRects& rects, std::string_view window, std::string_view text, bool enabled = true) {
    const widgets::RectScope scope(rects);
    if (!enabled) ImGui::BeginDisabled();
    const bool clicked = widgets::button(text, fmt::format("{}/{}", window, text));
    if (!enabled) ImGui::EndDisabled();
    return clicked && enabled;
}
// The same, recorded in the viewer's item rectangles.
bool button(ViewerApp& app, std::string_view window, std::string_view text, bool enabled = true);
// The same, recorded in the `item_rects` of a view of the viewer (a tool window's context).
template <class View>
    requires requires(View& v) { v.item_rects; }
bool button(View& view, std::string_view window, std::string_view text, bool enabled = true) {
    return button(view.item_rects, window, text, enabled);
}

inline void gap(float points) { ImGui::Dummy(ImVec2(0.0f, points)); }

}  // namespace qrv::app::tool_rows
