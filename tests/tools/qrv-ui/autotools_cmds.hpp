// The structure auto tools' harness commands, each answered with one JSON line where it prints:
//   autotools section            draw the section in the module sections' window from now on
//   autotools organ WS [fast|high|preview] [phases]   start an organ run for the workspace
//   autotools body WS [phases]   start a classical body contour with its form's output
//   autotools wait               frames until no tool or model job runs (by time, at most 600 s)
//   autotools add [KIND]         file the pending organ result (KIND 0 segments, 1 structures, 2 both)
//   autotools discard            drop the pending organ result
//   autotools print              the tools' state: workspace, jobs, pending rows, body outcome
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// Runs an `autotools …` command and answers true; false for any other command. Throws on bad
// arguments.
bool autotools_command(Harness& h, const std::vector<std::string>& words, std::ostream& out);
// The same in the real window, one step per frame:
//   autotools panel                  the module panel with the section switched on and unfolded
//   autotools models-dir PATH        the models folder setting
//   autotools organ|body WS …        as above
//   autotools-wait                   waits while a tool or model job runs
//   autotools add [KIND] | autotools print
DisplayStep autotools_display_step(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
