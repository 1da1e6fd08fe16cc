// Result tables: a striped grid in an area of its own that scrolls sideways (and downwards past a
// height limit) instead of squeezing its columns, every column at least its header wide and never
// narrower than a minimum width. Sizes are in points of the body font, so they follow the font.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

namespace qrv::app::widgets {

// The least width of a result table's column, in points.
inline constexpr float kMinColumn = 44.0f;

// `points` of the 14-point body font, in the current font's units.
float pt(float points);

// Begins the grid `id` with `columns` columns sized to fit their content, in a scroll area as wide
// as the space left and as high as the header and `rows` rows, at most `max_height` points (when
// positive; then it scrolls downwards too). False when the grid is clipped away: then nothing may
// be drawn into it and `end_table` must not be called.
bool begin_table(const char* id, int columns, std::size_t rows, float max_height = 0.0f,
                 ImGuiTableFlags extra = ImGuiTableFlags_None);
// The next header cell: `header` in strong text with its hover text (none when empty), the column
// held at least `min_points` wide.
void header_cell(std::string_view header, std::string_view tip = {}, float min_points = kMinColumn);
// Holds the current column at least `min_points` wide (the least width of a cell's content).
void min_width(float min_points = kMinColumn);
void end_table();

// The column widths, in points, of every result table drawn so far under its id, as of the last
// frame it was drawn in; for the layout checks.
struct DrawnTable {
    int frame = -1;
    float min_points = 0.0f;  // the least column width in the current font's units
    std::vector<float> least;  // each column's least width as its header asked (`header_cell`)
    std::vector<float> widths;
};
const std::map<std::string, DrawnTable>& drawn_tables();

}  // namespace qrv::app::widgets
