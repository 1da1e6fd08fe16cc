// The drawing commands of a qrv-ui script: the tool in hand and its settings, pointer events at
// voxel positions of a pane, the editor's operations, and dumps of the structures, segments and
// undo lists as JSON lines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// Runs one script line when it is a drawing command; false when it is not one. Commands (WS is a
// letter A to D, PLANE 0 axial, 1 sagittal, 2 coronal):
//   set-tool N | draw-mode N | brush MM | brush-edge N TOLERANCE | brush-3d on|off
//   pointer WS PLANE press|drag|release|double|right X Y Z [alt] [ctrl] [y=HEIGHT]
//   new-roi WS [NAME] | create-seg WS | mask-act WS N | grow-limit WS KIND CONTAINER ITEM | undo-roi WS
//   dump-rois WS | dump-segs WS | dump-undo
bool draw_command(Harness& h, const std::vector<std::string>& words, std::ostream& out);

// The drawing commands of the real window (`qrv-ui --display`); false when the line is not one:
//   view WS PLANE   prints {"view": {"image": [X0, Y0, X1, Y1], "size": [W, H], "mm": [ACROSS, DOWN],
//                   "brush_mm": R, "slice": N, "cursor": [I, J, K], "dims": [NX, NY, NZ]}}: where the pane drawn last
//                   frame shows the image
//   draw-dump WS    prints {"rois": …, "segs": …} as dump-rois and dump-segs do
bool draw_display_command(app::ViewerApp& a, const std::vector<std::string>& words, std::ostream& out);

}  // namespace qrv::ui
