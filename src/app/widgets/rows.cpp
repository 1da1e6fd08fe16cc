/*
 * Offers a choice among four workspaces. `workspace_radios` decides which buttons exist and how
 * they look, and `workspace_row` draws that list and reports a change.
 */
#include "app/widgets/rows.hpp"

#include <algorithm>

#include <imgui.h>

#include "app/widgets/widgets.hpp"

namespace qrv::app::rows {

std::vector<WorkspaceRadio> workspace_radios(int current, const std::array<bool, 4>& loaded, bool enabled) {
    std::vector<WorkspaceRadio> out;
    if (std::count(loaded.begin(), loaded.end(), true) < 2) return out;
    for (int ws = 0; ws < 4; ++ws) {
        const bool is_loaded = loaded[static_cast<std::size_t>(ws)];
        // A current workspace that is not loaded still appears, marked but disabled: with 0 and 1
        // loaded and 2 current, three buttons result.
        if (is_loaded || ws == current) out.push_back({ws, ws == current, is_loaded && enabled});
    }
    return out;
}

std::optional<int> workspace_row(int current, const std::array<bool, 4>& loaded, bool enabled) {
    const auto radios = workspace_radios(current, loaded, enabled);
    if (radios.empty()) return std::nullopt;
    int chosen = current;
    widgets::strong_text("Workspace");
    for (const auto& r : radios) {
        ImGui::SameLine();
        if (!r.enabled) ImGui::BeginDisabled();
        // Workspaces 0 to 3 are labelled A to D.
        const char letter[2] = {static_cast<char>('A' + r.ws), '\0'};
        // Clicking the marked button leaves `chosen` equal to `current`, which is reported as no
        // choice.
        if (ImGui::RadioButton(letter, r.marked) && r.enabled) chosen = r.ws;
        if (!r.enabled) ImGui::EndDisabled();
    }
    if (!enabled) {
        ImGui::SameLine();
        widgets::weak_text("(a run is in flight)");
    }
    ImGui::Separator();
    if (chosen != current) return chosen;
    return std::nullopt;
}

}  // namespace qrv::app::rows
