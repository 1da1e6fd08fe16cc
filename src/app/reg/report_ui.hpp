// Drawing the propagation run report (the runs table and the volume tables) and the small table
// cells other windows reuse: a header cell, a grid of facts, a structure-name cell and a scroll
// area for wide tables.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/reg/report.hpp"

namespace qrv::app::reg {

// One header cell: the text as a strong label.
void head(std::string_view text);
// A striped two-column grid of (label, value) rows; rows with an empty value are skipped.
void facts(std::string_view title, const std::vector<std::pair<std::string, std::string>>& rows);
// The structure-name cell of the volume tables ("rigid" after the name of a rigidly carried one).
void name_cell(const RunItem& item);
// Draws `grid` inside a scroll area with solid scroll bars, its id from the pair.
void table_scroll(const std::pair<std::string, std::string>& id, const std::function<void()>& grid);
// A warning a result carries, as one wrapped amber line led by "⚠"; `name` records the line.
void warning_line(std::string_view text, bool dark, std::string_view name);
// The whole report; every id derives from `salt`. Changes above 10 % are amber.
void report_ui(const RunReport& report, std::string_view salt, bool dark);

}  // namespace qrv::app::reg
