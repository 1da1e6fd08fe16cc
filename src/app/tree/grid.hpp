// The text tables of the tree's object sections (a plan's beams, a record's beams): every column
// as wide as its widest text, its title included, from the first frame on; a table wider than the
// room left in the panel scrolls sideways instead of squeezing its columns.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "app/tree/context.hpp"

namespace qrv::app::tree {

// The width of each column: its widest text among `titles` and the cells of `rows` (as drawn,
// through the glyph map). A row shorter than the titles leaves the rest of the columns alone.
std::vector<float> grid_widths(std::span<const char* const> titles, const std::vector<std::vector<std::string>>& rows);

// Begins the table `id` with one column per title at its `grid_widths` width and draws the
// titles as its first row; each title's cell is recorded under "{name} head {column}" with the
// rectangle of its column. False when the table is not drawn (then no EndTable).
bool begin_grid(const TreeCtx& ctx, const std::string& id, const std::string& name, std::span<const char* const> titles,
                const std::vector<std::vector<std::string>>& rows);

}  // namespace qrv::app::tree
