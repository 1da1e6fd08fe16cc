// The viewer's global keyboard shortcuts, read once per frame from the keys the shell delivered:
// tree focus, F9 and F10 panels, F2 rename, Delete, Ctrl+Z undo (no redo), Escape, Enter and the brush keys.
#pragma once

#include <vector>

#include "app/edits/context.hpp"

namespace qrv::app::keys {

// The keyboard step of the frame. `presses` are the key codes of the window shell (GLFW codes),
// auto-repeats included; `ctrl` is whether the command modifier is held; `text_focus` whether a
// widget holds the keyboard (the step then does nothing). Shift is read from the frame's input:
// Ctrl+Shift+Z is not an undo.
void keyboard_step(const edits::Steps& steps, const std::vector<int>& presses, bool ctrl, bool text_focus);
// Ctrl+Z: undoes the last contour edit (contour tools) or the last mask stroke of the selected
// segment (voxel tools, or none) in the drawing workspace.
void undo(const edits::Steps& steps);
// Undoes the workspace's last contour edit from the contour undo list.
void undo_roi_edit(const edits::Steps& steps, int ws);

}  // namespace qrv::app::keys
