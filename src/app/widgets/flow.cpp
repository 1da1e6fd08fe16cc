#include "app/widgets/flow.hpp"

#include <imgui.h>

namespace qrv::app::widgets {

namespace {

ImGuiID piece_key(std::string_view id) { return ImGui::GetID(id.data(), id.data() + id.size()); }

}  // namespace

void begin_piece(std::string_view id, bool first, float width) {
    if (!first) {
        const float w = width > 0.0f ? width : ImGui::GetStateStorage()->GetFloat(piece_key(id), 0.0f);
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        const float start = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
        if (start + w <= right) ImGui::SameLine();
    }
    ImGui::BeginGroup();
}

void end_piece(std::string_view id) {
    ImGui::EndGroup();
    ImGui::GetStateStorage()->SetFloat(piece_key(id), ImGui::GetItemRectSize().x);
}

}  // namespace qrv::app::widgets
