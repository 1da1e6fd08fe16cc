// The harness's commands for the DRR, Structure details and Structure comparison windows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// Runs one script line when it is one of these commands; false otherwise:
//   open drr|structure-details|compare     the window, as its menu entry opens it
//   drr set gantry|couch|sad|sid|cols|rows|black|white V | drr set run-both|invert|difference on|off
//   drr workspace L | drr render | drr cancel | drr add | drr beam I | drr crosshair | drr close
//   drr wait                               frames until the render job is gone (by wall time)
//   drr print                              the window's state as JSON
//   stats workspace L | stats ref nothing | stats ref same L | stats ref structure L INDEX
//   stats refresh | stats print | stats csv
//   compare pick 1|2 L INDEX | compare rigid on|off | compare run | compare print
bool analysis_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);
// The same for the real window: `open …`, the `drr …` edits and requests, `compare pick|run`,
// and `drr-wait` (waits while a render runs).
DisplayStep analysis_display_step(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
