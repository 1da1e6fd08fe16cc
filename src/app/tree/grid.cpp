#include "app/tree/grid.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/object_rows.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::tree {

std::vector<float> grid_widths(std::span<const char* const> titles, const std::vector<std::vector<std::string>>& rows) {
    const auto wide = [](const std::string& t) { return ImGui::CalcTextSize(glyphs::map(t).c_str()).x; };
    std::vector<float> out(titles.size(), 0.0f);
    for (std::size_t c = 0; c < titles.size(); ++c) out[c] = wide(titles[c]);
    for (const auto& row : rows)
        for (std::size_t c = 0; c < std::min(row.size(), out.size()); ++c) out[c] = std::max(out[c], wide(row[c]));
    return out;
}

bool begin_grid(const TreeCtx& ctx, const std::string& id, const std::string& name, std::span<const char* const> titles,
                const std::vector<std::vector<std::string>>& rows) {
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::vector<float> widths = grid_widths(titles, rows);
    float total = 0.0f;
    for (const float w : widths) total += w + 2.0f * style.CellPadding.x;
    const float room = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    // Fixed columns of a table that is not resizable keep the width they are given, so nothing
    // waits for a frame of measured contents. Sideways scrolling puts the table in a child
    // window, whose height is the rows' (and the scroll bar's when it is needed).
    ImGuiTableFlags flags = ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit;
    ImVec2 outer(0.0f, 0.0f);
    if (total > room) {
        flags |= ImGuiTableFlags_ScrollX;
        const float row = ImGui::GetTextLineHeight() + 2.0f * style.CellPadding.y;
        outer = ImVec2(room, static_cast<float>(rows.size() + 1) * row + style.ScrollbarSize + style.ItemSpacing.y);
    }
    if (!ImGui::BeginTable(id.c_str(), static_cast<int>(titles.size()), flags, outer)) return false;
    for (std::size_t c = 0; c < titles.size(); ++c)
        ImGui::TableSetupColumn(titles[c], ImGuiTableColumnFlags_WidthFixed, widths[c]);
    ImGui::TableNextRow();
    for (std::size_t c = 0; c < titles.size(); ++c) {
        ImGui::TableSetColumnIndex(static_cast<int>(c));
        // The column's rectangle: from the cell's start to the end of its work area.
        const ImVec2 at = ImGui::GetCursorScreenPos();
        const float column = ImGui::GetContentRegionAvail().x;
        widgets::text(titles[c]);
        ctx.item_rects[fmt::format("{} head {}", name, c)] = {at.x, at.y, at.x + column,
                                                              at.y + ImGui::GetTextLineHeight()};
    }
    return true;
}

}  // namespace qrv::app::tree
