#include "app/widgets/table.hpp"

#include <algorithm>

#include <imgui_internal.h>

#include "app/widgets/widgets.hpp"

namespace qrv::app::widgets {

namespace {

constexpr float kBodyPoints = 14.0f;

std::map<std::string, DrawnTable>& tables() {
    static std::map<std::string, DrawnTable> t;
    return t;
}
std::vector<std::string>& open_ids() {
    static std::vector<std::string> ids;
    return ids;
}

}  // namespace

float pt(float points) { return points * ImGui::GetFontSize() / kBodyPoints; }

bool begin_table(const char* id, int columns, std::size_t rows, float max_height, ImGuiTableFlags extra) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // A row holds a line of text or a small button; a framed widget in a cell fits as well.
    const float row = ImGui::GetFrameHeight() + 2.0f * style.CellPadding.y;
    float height = row * static_cast<float>(rows + 1) + style.ScrollbarSize + 2.0f * style.WindowBorderSize + 2.0f;
    if (max_height > 0.0f) height = std::min(height, pt(max_height));
    const ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_ScrollX |
                                  ImGuiTableFlags_ScrollY | extra;
    if (!ImGui::BeginTable(id, std::max(columns, 1), flags, ImVec2(0.0f, height))) return false;
    open_ids().emplace_back(id);
    tables()[id].least.assign(static_cast<std::size_t>(std::max(columns, 1)), pt(kMinColumn));
    return true;
}

void min_width(float min_points) {
    // An empty item as wide as the least width, then back to the cell's start on the same line:
    // the column's content is at least that wide whatever follows.
    const float x = ImGui::GetCursorPosX();
    ImGui::Dummy(ImVec2(pt(min_points), 0.0f));
    ImGui::SameLine(0.0f, 0.0f);
    ImGui::SetCursorPosX(x);
}

void header_cell(std::string_view header, std::string_view tip_text, float min_points) {
    ImGui::TableNextColumn();
    min_width(min_points);
    if (!open_ids().empty()) {
        auto& least = tables()[open_ids().back()].least;
        const auto column = static_cast<std::size_t>(ImGui::TableGetColumnIndex());
        if (column < least.size()) least[column] = pt(min_points);
    }
    text(header);
    if (!tip_text.empty()) tip(tip_text);
}

void end_table() {
    if (const ImGuiTable* t = ImGui::GetCurrentTable(); t && !open_ids().empty()) {
        DrawnTable& d = tables()[open_ids().back()];
        d.frame = ImGui::GetFrameCount();
        d.min_points = pt(kMinColumn);
        d.widths.clear();
        for (int i = 0; i < t->ColumnsCount; ++i) d.widths.push_back(t->Columns[i].MaxX - t->Columns[i].MinX);
        open_ids().pop_back();
    }
    ImGui::EndTable();
}

const std::map<std::string, DrawnTable>& drawn_tables() { return tables(); }

}  // namespace qrv::app::widgets
