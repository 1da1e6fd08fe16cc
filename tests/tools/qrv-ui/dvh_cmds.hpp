// The harness's commands for the DVH window.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// Runs one script line when it is one of these commands; false otherwise:
//   dvh open WS NAME [NAME …]             the window with these structures of the workspace's
//                                         shown set, as a structure row's DVH action opens it
//   dvh set cumulative|dose-percent|volume-percent on|off
//   dvh recompute | dvh wait              a new run; frames until the job is gone (wall time)
//   dvh print                             the window's state as JSON
//   dvh probes NAME                       {"origin", "plot", "colour", "top", "d50"}: the window's
//                                         coordinate origin, the plot rectangle, the curve's
//                                         colour and its points at (0 dose, the whole volume)
//                                         and at (D50%, half the volume) as the plot maps them
bool dvh_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);
// The same on a real display, `dvh-wait` waiting while the job runs.
DisplayStep dvh_display_step(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out);

}  // namespace qrv::ui
