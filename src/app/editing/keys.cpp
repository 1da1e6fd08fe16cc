/*
 * Turns the key codes of one frame into viewer actions: moving the tree focus, toggling panels,
 * asking for a rename, deleting, undoing, cancelling a stroke and resizing the brush. Undo goes
 * either to the contour snapshots in the viewer's shared undo list or to the selected segment's
 * own history, depending on the tool. Edits that change the study bump `model_revision`.
 */
#include "app/editing/keys.hpp"

#include <algorithm>

#include <GLFW/glfw3.h>

#include "app/editing/rename.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app::keys {

namespace {

bool pressed(const std::vector<int>& presses, int key) {
    return std::find(presses.begin(), presses.end(), key) != presses.end();
}

}  // namespace

// One list serves all workspaces, so the search runs from the back for the newest entry of this
// one. The snapshot is used up even when its study or set has gone.
void undo_roi_edit(ViewerApp& app, int ws) {
    const auto it =
        std::find_if(app.roi_undo.rbegin(), app.roi_undo.rend(), [ws](const RoiSnapshot& r) { return r.ws == ws; });
    if (it == app.roi_undo.rend()) return;
    RoiSnapshot snap = std::move(*it);
    // A reverse iterator's base is one element further on, hence the `next`. With entries for
    // workspaces 0, 1, 0 and `ws` 1, `it.base()` is the third entry and `next(it).base()` the
    // second, the one wanted.
    app.roi_undo.erase(std::next(it).base());
    StudySlot& s = app.slots.at(static_cast<std::size_t>(ws));
    if (!s.study || snap.set >= s.study->structure_sets.size()) return;
    auto& rois = s.study->structure_sets[snap.set].rois;
    // A stored `before` is put back in place, or appended when its index is just past the end. No
    // `before` means the ROI did not exist then, so undoing erases it.
    if (snap.before) {
        if (snap.roi < rois.size()) {
            rois[snap.roi] = std::move(*snap.before);
        } else if (snap.roi == rois.size()) {
            rois.push_back(std::move(*snap.before));
        }
    } else if (snap.roi < rois.size()) {
        rois.erase(rois.begin() + static_cast<std::ptrdiff_t>(snap.roi));
        // Visibility flags run parallel to the ROIs of the displayed set only, so they shrink only
        // when that set was edited.
        if (snap.set == s.set && snap.roi < s.roi_visible.size())
            s.roi_visible.erase(s.roi_visible.begin() + static_cast<std::ptrdiff_t>(snap.roi));
    }
    ++app.model_revision;
}

void undo(ViewerApp& app) {
    int ws = std::min(app.active_slot, kWorkspaces - 1);
    if (!app.slots[static_cast<std::size_t>(ws)].has_volume()) ws = app.first_volume_slot();
    if (app.seg_tool >= 4) {
        undo_roi_edit(app, ws);
        return;
    }
    StudySlot& s = app.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume() || s.study->seg_series.empty()) return;
    auto& series = s.study->seg_series[std::min(s.seg_series, s.study->seg_series.size() - 1)];
    // The segment is touched only when its grid has the volume's dimensions and the selected index
    // still exists.
    if (series.grid.dims != s.study->volume->dims || s.segment >= series.segments.size()) return;
    if (series.segments[s.segment].undo_last()) ++app.model_revision;
}

void keyboard_step(ViewerApp& app, const std::vector<int>& presses, bool ctrl, bool text_focus) {
    if (text_focus || presses.empty()) return;
    const bool up = pressed(presses, GLFW_KEY_UP);
    const bool down = pressed(presses, GLFW_KEY_DOWN);
    if (up != down && !app.load_job) rename::step_focus(app, up ? -1 : 1);
    if (pressed(presses, GLFW_KEY_F9)) app.tree_panel_open = !app.tree_panel_open;
    if (pressed(presses, GLFW_KEY_F10)) app.modules_panel_open = !app.modules_panel_open;
    if (pressed(presses, GLFW_KEY_F2) && app.tree_focus) app.rename_request = app.tree_focus;
    if (pressed(presses, GLFW_KEY_DELETE) && app.tree_focus) rename::delete_focused(app);
    if (ctrl && pressed(presses, GLFW_KEY_Z)) undo(app);
    if (pressed(presses, GLFW_KEY_ESCAPE)) {
        app.grow_drag = false;
        // Only the voxels this stroke touched are cleared in the mask, so the cost follows the
        // stroke and not the volume.
        if (!app.stroke_voxels.empty()) {
            for (std::uint32_t v : app.stroke_voxels)
                if (v < app.stroke_mask.size()) app.stroke_mask[v] = false;
            app.stroke_voxels.clear();
            ++app.stroke_revision;
        }
        app.grow = segmentation::GrowState{};
        app.draw_stroke.reset();
    }
    if (app.seg_tool != 0 && pressed(presses, GLFW_KEY_LEFT_BRACKET))
        app.brush_radius = std::max(app.brush_radius / 1.2f, 0.5f);
    if (app.seg_tool != 0 && pressed(presses, GLFW_KEY_RIGHT_BRACKET))
        app.brush_radius = std::min(app.brush_radius * 1.2f, 80.0f);
}

}  // namespace qrv::app::keys
