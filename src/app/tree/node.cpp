/*
 * Draws one collapsible node, keeping its open flag in ImGui's state storage under an ID derived
 * from `key`, and hands the title's response back to the caller.
 */
#include "app/tree/node.hpp"

#include <imgui.h>

#include "app/widgets/flow.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

RowResponse wrapped_node(const std::string& key, bool default_open, const std::string& title,
                         const std::function<void()>& body, std::string_view name) {
    ImGui::PushID(key.c_str());
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("open");
    bool open = storage->GetBool(id, default_open);
    const ImGuiStyle& style = ImGui::GetStyle();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, style.ItemSpacing.y));
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.0f, 0.0f, 0.0f, 0.0f));
    if (ImGui::ArrowButton("##toggle", open ? ImGuiDir_Down : ImGuiDir_Right)) open = !open;
    ImGui::PopStyleColor();
    ImGui::SameLine();
    // The zero horizontal spacing stays pushed until after SameLine, which reads it to place the
    // title right against the arrow.
    ImGui::PopStyleVar();
    widgets::push_visible_wrap();
    widgets::text(title, name);
    ImGui::PopTextWrapPos();
    const RowResponse r = label_response();
    storage->SetBool(id, open);
    if (open) {
        ImGui::Indent();
        body();
        ImGui::Unindent();
    }
    // A title click is stored after the body, so it shows in the next frame, while the arrow acts
    // at once.
    if (r.clicked) storage->SetBool(id, !storage->GetBool(id, default_open));
    ImGui::PopID();
    return r;
}

}  // namespace qrv::app::tree
