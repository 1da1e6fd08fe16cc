// The structure editor's commands of a qrv-ui script: the Insert form and Create, the Edit
// section's actions, the Combine dialog and its job, derived updates, and a dump of the editor.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// Runs one script line when it is an editor command; false when it is not one. Commands (WS is a
// letter A to D):
//   se-form FIELD VALUE… (kind, shape, low, high, radius, half X Y Z, centre X Y Z, name, type,
//     segmentation on|off, largest on|off, fill on|off, dose-pct, dose-gy, absolute on|off)
//   se-create WS | se-poi WS | se-suv WS on|off
//   se-set FIELD VALUE… (shift X Y Z, rotate X Y Z, scale P, thin N, axis-shift MM, axis-turn DEG,
//     axis WS AX AY AZ BX BY BZ, keep on|off, draw on|off)
//   se-act WS NAME [on|off|TEXT]   (names as the actions: thin, move, rotate, back, reset, …)
//   se-combine-row WS KIND CONTAINER ITEM [MARGIN] | se-combine-op N | se-combine-name TEXT |
//   se-combine-as seg|rt [derived] | se-combine-start | se-combine-clear
//   se-update-all WS | se-update WS SET ROI | se-wait [SECONDS]
//   se-dump WS
bool structedit_command(Harness& h, const std::vector<std::string>& words, std::ostream& out);

// The same commands in the real window (`qrv-ui --display`), but se-wait, which the window runs
// as a waiting step (until `structedit_jobs_running` is false).
bool structedit_display_command(app::ViewerApp& a, const std::vector<std::string>& words, std::ostream& out);
bool structedit_jobs_running(const app::ViewerApp& a);

}  // namespace qrv::ui
