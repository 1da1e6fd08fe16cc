/*
 * Turns the key presses of one frame into changes of the viewer: focus steps and renaming, panels,
 * undo, strokes and the brush size. The checks run one after the other on the same list, so
 * several keys pressed in one frame each take effect and a later check sees what an earlier one
 * changed. No key is handled while a text field has the focus.
 */
#include "app/structure/apply/keys.hpp"

#include <algorithm>

#include <GLFW/glfw3.h>

#include "app/structure/apply/rename.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app::keys {

namespace {

bool pressed(const std::vector<int>& presses, int key) {
    return std::find(presses.begin(), presses.end(), key) != presses.end();
}

}  // namespace

void undo_roi_edit(ViewerApp& app, int ws) { editor::undo_roi_edit(app, ws); }

void undo(ViewerApp& app) {
    // An active slot beyond the last workspace counts as the last one.
    int ws = std::min(app.active_slot, kWorkspaces - 1);
    if (!app.slots[static_cast<std::size_t>(ws)].has_volume()) ws = app.first_volume_slot();
    // Tools from 4 up undo in the contour history; the lower ones, 0 included, take back a step of
    // the selected segment.
    if (app.struct_tools.seg_tool >= 4) {
        undo_roi_edit(app, ws);
        return;
    }
    StudySlot& s = app.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume() || s.study->seg_series.empty()) return;
    if (auto* seg = editor::selected_segment(app, ws); seg && seg->undo_last()) ++app.model_revision;
}

void keyboard_step(ViewerApp& app, const std::vector<int>& presses, bool ctrl, bool text_focus) {
    if (text_focus || presses.empty()) return;
    const bool up = pressed(presses, GLFW_KEY_UP);
    const bool down = pressed(presses, GLFW_KEY_DOWN);
    // Up and Down pressed together cancel out, and the focus stays put during a load.
    if (up != down && !app.load_job) rename::step_focus(app, up ? -1 : 1);
    if (pressed(presses, GLFW_KEY_F9)) app.tree_panel_open = !app.tree_panel_open;
    if (pressed(presses, GLFW_KEY_F10)) app.modules_panel_open = !app.modules_panel_open;
    if (pressed(presses, GLFW_KEY_F2) && app.tree_focus) app.rename_request = app.tree_focus;
    if (pressed(presses, GLFW_KEY_DELETE) && app.tree_focus) rename::delete_focused(app);
    if (ctrl && pressed(presses, GLFW_KEY_Z)) undo(app);
    if (pressed(presses, GLFW_KEY_ESCAPE)) {
        editor::end_grow_session(app);
        app.struct_tools.draw_stroke.reset();
        app.struct_tools.stroke.reset();
        app.struct_tools.drag.reset();
        if (app.struct_tools.wire) {
            app.struct_tools.wire->anchor.reset();
            app.struct_tools.wire->tree.reset();
        }
    }
    // Enter after Escape: a stroke cancelled in this frame is not committed.
    if (pressed(presses, GLFW_KEY_ENTER) && app.struct_tools.draw_stroke) editor::commit_draw(app);
    // A radius of 10 shrinks to about 8.3 or grows to 12, within 0.5 to 80.
    if (app.struct_tools.seg_tool != 0 && pressed(presses, GLFW_KEY_LEFT_BRACKET))
        app.struct_tools.brush_radius = std::max(app.struct_tools.brush_radius / 1.2f, 0.5f);
    if (app.struct_tools.seg_tool != 0 && pressed(presses, GLFW_KEY_RIGHT_BRACKET))
        app.struct_tools.brush_radius = std::min(app.struct_tools.brush_radius * 1.2f, 80.0f);
}

}  // namespace qrv::app::keys
