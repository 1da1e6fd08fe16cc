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

// A control's width: `width` points, or the rest of the row where that is narrower (at least 60),
// so that a drop-down never reaches past the panel's edge and shortens its text instead.
inline float row_width(float width) { return std::min(width, std::max(ImGui::GetContentRegionAvail().x, 60.0f)); }

// A drop-down `width` points wide (at most the room left on its line) showing `shown`, its list the text `label(i)` of
// each of `entries`, marked where `selected(i)`; the index picked this frame. It records itself under `id` and each
// entry under "{id}/{text}".
template <class Entries, class Label, class Selected>
std::optional<std::size_t> entry_combo(const char* id, const std::string& shown, float width, const Entries& entries,
                                       Label&& label, Selected&& selected) {
    std::optional<std::size_t> picked;
    ImGui::SetNextItemWidth(row_width(width));
    widgets::combo(
        fmt::format("##{}", id), shown,
        [&] {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                ImGui::PushID(static_cast<int>(i));
                const std::string text = label(i);
                if (widgets::selectable(text, selected(i), fmt::format("{}/{}", id, text))) picked = i;
                ImGui::PopID();
            }
        },
        id);
    return picked;
}

}  // namespace qrv::app::reg
