// The harness's commands for the Structure motion and Motion results windows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// Runs one script line when it is one of these commands; false otherwise:
//   motion group-menu WS GROUP      "📈 Motion / ITV analysis" of the data tree's 4D group menu
//   motion open WS                  the window as the Tools menu opens it
//   motion tick every-phase I|NAME on|off | motion tick phase I on|off | motion tick target I on|off (a
//   target drawn on one phase, by its place among the candidates)
//   motion set rigid|local-rigid|deformable|contoured|itv on|off
//   motion set levels|iterations|samples N
//   motion analyse | motion cancel | motion wait (frames until the run is gone, by wall time)
//   motion print                    both windows' state as JSON, with the chart's mapped points
//                                   {"series", "phase", "x", "y"} and their colours, and the
//                                   Analyse button's rectangle ("analyse") while it is shown
//   motion report                   the selected run's phases, reference, notes, per-phase
//                                   displacements of every track and ITVs as JSON
bool motion_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);
// The same on a real display, `motion-wait` waiting while the run works.
DisplayStep motion_display_step(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out);

}  // namespace qrv::ui
