// The Edit part of the structure editor: the selected structure's readout and the rows of buttons
// that record one action, applied once after the last row.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/section_state.hpp"

namespace qrv::app::structedit {

// One button of an action row.
struct ActRow {
    std::string label;
    std::string tooltip;
    bool enabled = true;
    ContourAct act;
};
// The labels of the "Move the structure" rows: the shift in millimetres, the turn in degrees.
inline constexpr const char* kShiftLabel = "x y z mm";
inline constexpr const char* kTurnLabel = "about x y z °";

// Draws the buttons side by side, wrapping; a click stores its action into `pending`.
void act_row(std::optional<ContourAct>& pending, const std::vector<ActRow>& rows);

// The readout of the selected structure: volume (cm³), slices, points, drawing axis.
struct ContourReadout {
    double cm3 = 0.0;
    std::size_t slices = 0;
    std::size_t points = 0;
    unsigned axis = 2;
    // "{:.2} cm³ · {} slice(s) · {} points · {} slices".
    std::string text() const;
};
std::optional<ContourReadout> contour_readout(const editor::EditingView& ctx, int ws);

// The part's body for the editor's workspace.
void edit_section(const editor::Editing& ctx);

}  // namespace qrv::app::structedit
