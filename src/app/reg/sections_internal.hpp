// What the registration and the propagation sections share in drawing their rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/widgets/widgets.hpp"

namespace qrv::app::reg {

// A control's width: `width` points, or the rest of the row up to the panel's edge where that is
// narrower (at least 60), so that a drop-down never reaches past the panel's edge and shortens its
// text instead. The panel's edge, not the cell's: a form's column fits its widest content, so a
// cell's own room would hold a drop-down at the 60 points it started with.
inline float row_width(float width) {
    const float room = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x - ImGui::GetCursorScreenPos().x;
    return std::min(width, std::max(room, 60.0f));
}

// The room an entry of an open drop-down has up to the program window's right edge (points).
inline float list_room() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    return vp->WorkPos.x + vp->WorkSize.x - ImGui::GetCursorScreenPos().x - ImGui::GetStyle().WindowPadding.x * 2.0f;
}

// A drop-down `width` points wide (at most the room left on its line) showing `shown`, shortened
// with "…" as `fit` says when wider, its list the text `label(i)` of each of `entries` (each
// shortened in the middle where it would reach past the program window), marked where
// `selected(i)`; the index picked this frame. It records itself under `id` and each entry under
// "{id}/{text}"; a shortened text has its whole text as its hover.
template <class Entries, class Label, class Selected>
std::optional<std::size_t> entry_combo(const char* id, const std::string& shown, float width, const Entries& entries,
                                       Label&& label, Selected&& selected, widgets::Fit fit = widgets::Fit::End) {
    std::optional<std::size_t> picked;
    ImGui::SetNextItemWidth(row_width(width));
    widgets::combo(
        fmt::format("##{}", id), shown,
        [&] {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                const std::string text = label(i);
                if (widgets::fitted_selectable(text, selected(i), list_room(), fmt::format("{}/{}", id, text)))
                    picked = i;
                ImGui::PopID();
            }
        },
        id, 0, fit);
    return picked;
}

}  // namespace qrv::app::reg
