// The actions of the Edit section on the structure selected in a workspace: each contour change is
// one undo step written back in one piece; the moves feed the move log; the axis is drawn, kept,
// loaded and saved; derived recipes are updated, reopened or dropped. GUI thread only.
#pragma once

#include <functional>

#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/section_state.hpp"
#include "contours/contours.hpp"

namespace qrv::app::structedit {

// The drawing axis of the workspace: the edit stack's when it belongs to it, else 2 (axial).
unsigned drawing_axis(const editor::EditingView& ctx, int ws);

// Runs one contour edit on the selected structure: lock check, working stack, undo step, the
// change, pruning, write-back, interpolation preview cleared. False when it could not start.
bool with_edit_stack(const editor::Editing& ctx, int ws, const std::function<void(contours::Stack&)>& change);

// Applies one action to workspace ws.
void apply_contour_act(const editor::Editing& ctx, int ws, const ContourAct& act);

}  // namespace qrv::app::structedit
