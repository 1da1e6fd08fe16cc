#include "app/widgets/flow.hpp"

#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

namespace qrv::app::widgets {

namespace {

ImGuiID piece_key(std::string_view id) { return ImGui::GetID(id.data(), id.data() + id.size()); }

}  // namespace

void begin_piece(std::string_view id, bool first, float width) {
    if (!first) {
        const float w = width > 0.0f ? width : ImGui::GetStateStorage()->GetFloat(piece_key(id), 0.0f);
        const float right = visible_right();
        const float start = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x;
        if (start + w <= right) ImGui::SameLine();
    }
    ImGui::BeginGroup();
}

void end_piece(std::string_view id) {
    ImGui::EndGroup();
    ImGui::GetStateStorage()->SetFloat(piece_key(id), ImGui::GetItemRectSize().x);
}

float visible_right() {
    // Inside a table cell, the column's right edge when that comes first.
    return std::min(ImGui::GetCurrentWindow()->InnerRect.Max.x - ImGui::GetStyle().WindowPadding.x,
                    ImGui::GetContentRegionMaxAbs().x);
}

void push_visible_wrap() {
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The wrap position is measured from the window's left edge as scrolled.
    const float local = visible_right() - w->Pos.x + w->Scroll.x;
    // Never left of where the text starts: a row scrolled past the visible left edge still gets
    // a word a line.
    const float start = ImGui::GetCursorPosX() + 1.0f;
    ImGui::PushTextWrapPos(std::max(local, start));
}

}  // namespace qrv::app::widgets
