// The harness's commands for the registration and propagation modules (state, runs, landings).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"
#include "qrv-ui/playback_display.hpp"

namespace qrv::ui {

// Runs one script line when it is one of these commands; false otherwise:
//   reg pick fixed|moving L SERIES | reg region whole|structure I|segment I
//   reg init auto|identity|cog|centroid-structure I|centroid-segment I
//   reg method N | reg metric N | reg set levels|iterations|samples|margin|grid V
//   reg start [refine] | reg cancel | reg wait | reg score | reg clear
//   reg field spacing MM | reg field deform-only on|off | reg field show on|off | reg rebuild-field
//   reg print                          the module's state and the active registration as JSON
//   prop open L | prop tick I... | prop landing 0|1 | prop close MM | prop fill on|off | prop shape on|off
//   prop target other | prop target series L I | prop target group L G | prop target phase L G M
//   prop start | prop cancel | prop wait | prop print | prop tsv
bool reg_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);
// The same for the real window: `reg …` and `prop …` edits and requests, and `reg-wait` /
// `prop-wait` (wait while a run goes).
DisplayStep reg_display_step(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
