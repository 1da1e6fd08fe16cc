// The harness's commands for structure outlines on the real display.
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// Runs one script line of the real window when it is one of these commands; false otherwise:
//   outline-probe WS NAME   prints {"probe": [x, y], "pane": [x0, y0, x1, y1], "slice": k} with the
//                           screen point of a vertex of structure NAME of the workspace's active set
//                           on the slice shown in its axial pane (the vertex furthest to the lower
//                           right, off the crosshair), or {"probe": null} when there is none
//   shown WS                prints {"series": i, "description": TEXT, "phase": [i, n] or null} of the
//                           workspace's displayed series (null fields without a study)
bool tree_sets_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
