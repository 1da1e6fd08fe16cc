// Script lines of `qrv-ui --display` for snapshots and recordings on a real display.
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// `row WS` prints {"row": [x0, y0, x1, y1], "ppp": p}, the row's rectangle in points as the last
// frame laid it out; `snapshot WS DPI png|jpg PATH` arms the picture of that row as the save-image
// window's "💾 Save" does once a file is chosen; `wait-snapshot` waits until it has been served and
// prints {"snapshot_message"}; `record gif|pngs PATH` arms a recording as the Playback section's
// "⏺ Record" does once a path is chosen; `wait-record` waits until it has ended and prints
// {"record_message"}. Anything else is not one of these lines.
// (The script reader keeps a path, the last word, whole with its spaces.)
DisplayStep record_display_step(app::ViewerApp& app, const std::vector<std::string>& words);

}  // namespace qrv::ui
