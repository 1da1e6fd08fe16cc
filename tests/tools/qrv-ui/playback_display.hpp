// Script lines of `qrv-ui --display` for playback runs on a real display.
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

enum class DisplayStep { NotMine, Done, Waiting };

// `play WS PANE` (PANE axial, sagittal or coronal) presses the view's ▶ as the view's own button
// does; `speed slices|phases|log RATE` sets a rate; `watch N` prints, for each of the next N steps
// of the run, one JSON line {"slice", "pane"} (the slice shown and the pane's rectangle in
// points), and waits until they have been taken. Anything else is not a playback line.
DisplayStep playback_display_step(app::ViewerApp& app, const std::vector<std::string>& words);

}  // namespace qrv::ui
