// The drawing-tool table of the top bar and the choice of the tool in hand.
#pragma once

#include <array>

#include "app/model/workspace.hpp"
#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/struct_tools.hpp"

namespace qrv::app::editor {

// One button of the top bar's drawing tools.
struct ToolRow {
    const char* glyph;
    const char* name;
    const char* tooltip;
    int tool;
    const char* hint;
};
// The tools in the order the top bar shows them.
const std::array<ToolRow, 9>& tool_rows();
// The row of a tool, or nothing for none and unknown values.
const ToolRow* tool_row(int tool);

// Puts a tool in hand. Any tool but Grow ends the region-grow session and clears its preview;
// none and the voxel tools drop the contour stroke (the contour tools share it).
void set_seg_tool(const Editing& ctx, int tool);

// The crosshair of workspace ws in patient millimetres ((0, 0, 0) without a volume).
std::array<float, 3> seed_shape_centre(const Slots& slots, int ws);

}  // namespace qrv::app::editor
