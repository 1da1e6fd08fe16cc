// Script lines of `qrv-ui --display` for the 3D view on a real display:
//   d3-pane WS max|row     puts a 3D pane into the workspace's view row (at its end, or in place
//                          of its last pane when the row is full) and maximises it (max) or
//                          restores the multi-view layout (row), as the View layout menu and the
//                          pane's ⛶ button do
//   d3-hide WS NAME|all / d3-show WS NAME|all   unticks or ticks structures of the active set, as
//                          the data tree's ticks do
//   d3-opacity WS V        the scene's surface opacity (as its slider does, 0.2–1)
//   d3-iso WS GY PERCENT   reference dose GY and the one isodose level PERCENT shown (the Dose
//                          display's levels; added when absent), shells on
//   d3-set WS isodose|registered|arrows|dose on|off     the view's switches
//   d3-load WS PATH        opens the workspace and loads the folder into it (a path without blanks)
//   d3-rigid FIXED MOVING TX TY TZ   installs a rigid registration of that translation (mm, fixed
//                          to moving) between the two workspaces' displayed series
//   d3-wait WS             waits until the view exists, its pane has been drawn and no mesh job runs
//   d3-wait-phases WS      waits until every phase of the workspace's 4D group has its surfaces cached
//   d3-print WS            one JSON line: the pane's rectangle and buttons (points), pixels per
//                          point, camera, the projection's scale and screen centre, the frame's
//                          triangles and keys, the phases meshed, whether ▶4D runs, the phase shown
//                          and the surfaces' counts
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

DisplayStep d3_display_step(app::ViewerApp& app, const std::vector<std::string>& words);

}  // namespace qrv::ui
