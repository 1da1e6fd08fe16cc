// The harness's commands and state for the module panel and the Image simulation section.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// The panel's part of the state: the remembered sections, whether the panel tracks them, the
// section headers drawn in the last frame (top to bottom) and the simulation's form and job.
nlohmann::ordered_json modules_state(const app::ViewerApp& a);
// Runs one script line when it is one of these commands; false otherwise:
//   module KEY on|off            one section's switch (KEY as in modules_open: information, …)
//   sim source WS | sim target WS
//   sim t X Y Z | sim r X Y Z | sim amp X Y Z | sim sigma S   the form's values
//   sim cursor WS I J K          the crosshair of a workspace, in voxels
//   sim start                    what a click on the generate button does
//   sim wait                     frames until the simulation job has ended (at most 120 s)
//   modules-print                prints {"modules": modules_state}
// Section headers are clicked with `click module TITLE`, the button with `click sim generate`.
bool modules_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);

}  // namespace qrv::ui
