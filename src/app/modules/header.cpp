/*
 * Draws a collapsing section header whose open state hangs on an identity string, so its visible
 * title can change freely.
 */
#include "app/modules/header.hpp"

#include <imgui_internal.h>

namespace qrv::app::modules {

// The ID is hashed with the window's current ID stack, so two calls agree only under the same
// stack.
ImGuiID header_id(const char* identity) { return ImGui::GetID(identity); }

bool section_header(const char* title, const char* identity) {
    if (ImGui::GetCurrentWindow()->SkipItems) return false;
    return ImGui::TreeNodeBehavior(header_id(identity), ImGuiTreeNodeFlags_CollapsingHeader, title);
}

}  // namespace qrv::app::modules
