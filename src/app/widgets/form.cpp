#include "app/widgets/form.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/widgets/glyphs.hpp"

namespace qrv::app::form {

namespace {

// A group at least `width` wide: the group's own item spans it.
void pad_group_to(float start_x, float width) {
    const float used = ImGui::GetItemRectMax().x - start_x;
    if (used < width) {
        ImGui::SameLine(0.0f, 0.0f);
        ImGui::Dummy(ImVec2(width - used, 0.0f));
    }
}

}  // namespace

bool begin_grid(std::string_view id) {
    // The cell padding counts on both sides: 4 + 4 between columns, 2 + 2 between rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0f, 2.0f));
    const std::string key(id);
    const bool shown = ImGui::BeginTable(key.c_str(), 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX);
    ImGui::PopStyleVar();
    return shown;
}

void end_grid(bool shown) {
    if (shown) ImGui::EndTable();
}

void body_not_run() {
    std::fputs("the grid's closure runs exactly once\n", stderr);
    std::abort();
}

void Form::name(std::string_view label, std::optional<std::string_view> tip) {
    if (!shown) return;
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    const float x0 = ImGui::GetCursorScreenPos().x;
    ImGui::BeginGroup();
    const std::string m = glyphs::map(label);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(m.c_str(), m.c_str() + m.size());
    pad_group_to(x0, kNameWidth);
    ImGui::EndGroup();
    if (tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", glyphs::map(*tip).c_str());
    ImGui::TableSetColumnIndex(1);
}

void Form::begin_wide() {
    if (!shown) return;
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextUnformatted("");
    ImGui::TableSetColumnIndex(1);
    ImGui::BeginGroup();  // the cell
    ImGui::BeginGroup();  // the content
}

void Form::end_wide() {
    if (!shown) return;
    ImGui::EndGroup();
    pad_group_to(ImGui::GetItemRectMin().x, kWideWidth);
    ImGui::EndGroup();
}

}  // namespace qrv::app::form
