/*
 * Maps the frame's key presses to edits and panel switches, working on the references gathered in
 * `Steps` and leaving contour and segment work to the structure editor. Deletions and renames are
 * only recorded here, for the end of the frame to apply, while undo, focus moves and brush changes
 * take effect at once.
 */
#include "app/edits/keys.hpp"

#include <algorithm>

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/edits/context.hpp"
#include "app/edits/rename.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"

namespace qrv::app::keys {

namespace {

bool pressed(const std::vector<int>& presses, int key) {
    return std::find(presses.begin(), presses.end(), key) != presses.end();
}

}  // namespace

void undo_roi_edit(const edits::Steps& steps, int ws) { editor::undo_roi_edit(editor::drawing(steps.edit), ws); }

void undo(const edits::Steps& steps) {
    const auto& ctx = steps.apply;
    // The active slot may lie beyond the last workspace, so it is clamped first. A workspace
    // without a volume gives way to the first that has one.
    int ws = std::min(ctx.model.active_slot, kWorkspaces - 1);
    if (!ctx.model.slots[static_cast<std::size_t>(ws)].has_volume()) ws = ctx.model.first_volume_slot();
    if (ctx.struct_tools.seg_tool >= 4) {
        undo_roi_edit(steps, ws);
        return;
    }
    StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume() || s.study->seg_series.empty()) return;
    // The revision moves only when a stroke was really taken back; no selected segment or an empty
    // history changes nothing.
    if (auto* seg = editor::selected_segment(steps.edit, ws); seg && seg->undo_last()) ++ctx.model.model_revision;
}

void keyboard_step(const edits::Steps& steps, const std::vector<int>& presses, bool ctrl, bool text_focus) {
    const auto& ctx = steps.apply;
    if (text_focus || presses.empty()) return;
    const bool up = pressed(presses, GLFW_KEY_UP);
    const bool down = pressed(presses, GLFW_KEY_DOWN);
    // Up and Down together cancel out, and nothing moves while a load job exists. This runs before
    // F2 and Delete, so those act on the row just reached.
    if (up != down && !ctx.model.jobs[kLoadJob]) rename::step_focus(steps, up ? -1 : 1);
    if (pressed(presses, GLFW_KEY_F9)) ctx.tree_panel_open = !ctx.tree_panel_open;
    if (pressed(presses, GLFW_KEY_F10)) ctx.modules_panel_open = !ctx.modules_panel_open;
    if (pressed(presses, GLFW_KEY_F2) && ctx.tree_focus) ctx.rename_request = ctx.tree_focus;
    if (pressed(presses, GLFW_KEY_DELETE) && ctx.tree_focus) rename::delete_focused(steps);
    // Only Ctrl+Z undoes. There is no redo: Ctrl+Shift+Z and Ctrl+Y, the usual redo keys, do
    // nothing rather than take a second step back.
    if (ctrl && !ImGui::GetIO().KeyShift && pressed(presses, GLFW_KEY_Z)) undo(steps);
    // Drops the unfinished work of the drawing tools. The wire object itself stays and loses only
    // its anchor and tree.
    if (pressed(presses, GLFW_KEY_ESCAPE)) {
        editor::end_grow_session(steps.edit);
        ctx.struct_tools.draw_stroke.reset();
        ctx.struct_tools.stroke.reset();
        ctx.struct_tools.drag.reset();
        if (ctx.struct_tools.wire) {
            ctx.struct_tools.wire->anchor.reset();
            ctx.struct_tools.wire->tree.reset();
        }
    }
    // Enter after Escape: a stroke cancelled in this frame is not committed.
    if (pressed(presses, GLFW_KEY_ENTER) && ctx.struct_tools.draw_stroke)
        editor::commit_draw(editor::drawing(steps.edit));
    // The radius changes by a factor of 1.2 at most once per frame, within 0.5 to 80: 0.55 would
    // shrink to 0.458 and stops at 0.5, and 70 would grow to 84 and stops at 80.
    if (ctx.struct_tools.seg_tool != 0 && pressed(presses, GLFW_KEY_LEFT_BRACKET))
        ctx.struct_tools.brush_radius = std::max(ctx.struct_tools.brush_radius / 1.2f, 0.5f);
    if (ctx.struct_tools.seg_tool != 0 && pressed(presses, GLFW_KEY_RIGHT_BRACKET))
        ctx.struct_tools.brush_radius = std::min(ctx.struct_tools.brush_radius * 1.2f, 80.0f);
}

}  // namespace qrv::app::keys
