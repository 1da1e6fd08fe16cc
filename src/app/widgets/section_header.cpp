/*
 * Draws a collapsing header whose fold state hangs on an identity separate from its title, so the
 * title can change without folding it.
 */
#include "app/widgets/section_header.hpp"

#include <imgui_internal.h>

#include "app/widgets/rects.hpp"

namespace qrv::app::modules {

ImGuiID header_id(const char* identity) { return ImGui::GetID(identity); }

bool section_header(const char* title, const char* identity, std::string_view name) {
    // A skipped window draws no item to record.
    if (ImGui::GetCurrentWindow()->SkipItems) return false;
    const bool open = ImGui::TreeNodeBehavior(header_id(identity), ImGuiTreeNodeFlags_CollapsingHeader, title);
    if (!name.empty()) widgets::record_item({}, name);
    return open;
}

}  // namespace qrv::app::modules
