// The harness's commands for the viewer's bars on the real display.
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// Runs one script line of the real window when it is one of these commands; false otherwise:
//   panes     prints {"panes": [[letter, kind, x0, y0, x1, y1], …], "open": [...], "theme": KEY}
//             of the panes drawn so far and the open workspaces
//   patient   prints {"label": the top bar's patient text, "workspaces": [{"letter", "unmatched":
//             [the lines of the objects that do not belong, drawn or not], "draw_unmatched", "dose_drawn"}, …]}
bool chrome_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
