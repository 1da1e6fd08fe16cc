/*
 * Holds the fixed table of drawing tools and changes which one is in hand. The table pairs the
 * value kept in seg_tool with its button texts and hint, and tool_row searches it by that value.
 * Switching tools goes through set_seg_tool, which stores the new value and drops the session
 * state the new tool cannot carry on. The crosshair helper is independent of both and only reads
 * the workspace slots.
 */
#include "app/structure/tools/tools.hpp"

#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"

namespace qrv::app::editor {

// Rows stand in display order, not in SegTool order: Live wire (9) is at index 6 and Brush (8) at
// index 7. Look a tool up with tool_row instead of indexing by its value. The array is built on
// the first call and lives until the program ends, so references and pointers into it stay valid.
const std::array<ToolRow, 9>& tool_rows() {
    static const std::array<ToolRow, 9> rows{{
        {"🎨", "Paint",
         "Paint the active segmentation (LMB drag).\nSwitch erase on, or hold Alt, to erase · Shift+wheel or [ ] "
         "resize the brush · Ctrl+Z "
         "undo",
         kPaint, "LMB paint · erase switch or Alt erases · Shift+wheel / [ ] brush size · Ctrl+Z undo · wheel slice"},
        {"⊖", "Erase", "Erase from the active segmentation (LMB drag)", kErase,
         "LMB erase · Shift+wheel / [ ] brush size · Ctrl+Z undo · wheel slice"},
        {"✨", "Grow",
         "Interactive organ segmentation (geodesic fast marching): press to place a seed, drag up/down to grow/shrink "
         "the region with a live preview. Intensity changes and edges act as barriers, so the organ under the seed is "
         "suggested before anything leaks. Release commits (enclosed holes are filled), Esc cancels",
         kGrow, "LMB press seed · drag up/down = grow/shrink · release commit · Esc cancel · Ctrl+Z undo"},
        {"📐", "Polygon",
         "Draw a contour into the active RT structure, click by click (right-click, double-click or Enter closes it, "
         "Esc cancels).\nCtrl-click picks the structure under the pointer · Ctrl+Z undo",
         kPolygon,
         "LMB add point · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick structure · Ctrl+Z undo"},
        {"✒", "Spline",
         "The same, but the clicked points are joined by a closed spline - four clicks for a smooth organ outline",
         kSpline,
         "LMB add point · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick structure · Ctrl+Z undo"},
        {"✏", "Free",
         "Draw a contour freehand: press, drag round the structure, release. The stroke is closed and thinned on "
         "release",
         kFree, "LMB drag draws · release closes · Ctrl-click pick structure · Ctrl+Z undo"},
        {"🔗", "Live wire",
         "Draw along the edge under the pointer: click once on the boundary, move along it, and the curve between the "
         "two follows the image gradient instead of the straight line. Click to anchor what is on screen; right-click, "
         "double-click or Enter closes, Esc cancels",
         kLiveWire,
         "LMB anchors the path along the edge · RMB / double-click / Enter close · Esc cancel · Ctrl-click pick "
         "structure · Ctrl+Z undo"},
        {"🖊", "Brush",
         "Paint into the active RT structure: a round brush on the patient that pushes the contour lines (LMB "
         "drag).\nSwitch erase on, or hold Alt, to erase · Shift+wheel or [ ] resize · Ctrl+Z undo",
         kBrush, "LMB paints the structure · erase switch or Alt erases · Shift+wheel / [ ] radius · Ctrl+Z undo"},
        {"⌖", "Nudge",
         "Push the outline of the edited structure around: vertices within the tool radius follow the drag, with a "
         "smooth falloff. Shift+wheel or [ ] set the radius",
         kNudge, "LMB drag pushes the outline · Shift+wheel / [ ] radius · Ctrl+Z undo"},
    }};
    return rows;
}

const ToolRow* tool_row(int tool) {
    // Bound by reference because the address of the row is returned; a copy would die with the
    // loop step.
    for (const auto& r : tool_rows())
        if (r.tool == tool) return &r;
    // Reached for kNone too, which has no row, so callers must test for null.
    return nullptr;
}

void set_seg_tool(const Editing& ctx, int tool) {
    ctx.struct_tools.seg_tool = tool;
    StructTools& t = ctx.struct_tools;
    // Choosing Grow again while it is in hand leaves a running session alone.
    if (tool != kGrow) end_grow_session(ctx);
    // Going from Polygon (4) to Spline (5) keeps the points clicked so far, while Paint (1) or
    // kNone (0) discards them. The points and the view they belong to are cleared as a pair.
    if (!is_contour_tool(tool)) {
        ctx.struct_tools.draw_stroke.reset();
        t.stroke.reset();
    }
    // Dropped on every call, even for the same tool, so that no later step continues from the
    // previous pointer point of an earlier drag.
    t.drag.reset();
}

std::array<float, 3> seed_shape_centre(const Slots& slots, int ws) {
    // Tested before the cast below, where a workspace of -1 would wrap to a huge index. The zero
    // result is also a possible real position, so callers cannot tell the two apart.
    if (ws < 0 || ws >= kWorkspaces) return {0.0f, 0.0f, 0.0f};
    const StudySlot& s = slots[static_cast<std::size_t>(ws)];
    if (!s.study || !s.study->volume) return {0.0f, 0.0f, 0.0f};
    // The cursor is in voxel coordinates; the grid turns it into a patient position, narrowed to
    // float on return.
    const auto p = s.study->volume->grid().position(s.cursor[0], s.cursor[1], s.cursor[2]);
    return {static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z)};
}

}  // namespace qrv::app::editor
