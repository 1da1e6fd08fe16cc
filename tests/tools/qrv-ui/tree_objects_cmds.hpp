// The harness's commands for the data tree's object sections (doses, dose display, plans, planar
// images, registration objects, treatment records, warnings).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// The sections' texts drawn in the last frame under "tree {WS} …" (text, weak, colour), and the
// state they change: dose mode, displayed and reference dose, wash settings, isodose levels,
// current plan and isocentre flag, planar windows, the active registration, the invert switch and
// the warnings.
nlohmann::ordered_json objects_json(Harness& h, int ws);

// Runs one script line when it is one of these commands; false otherwise:
//   objects WS                 objects_json as one line
//   tip NAME                   rests on the named item and prints {"tip": …}
//   right-click NAME           a secondary click on the named item
bool tree_objects_command(Harness& h, const std::vector<std::string>& w, std::ostream& out);

}  // namespace qrv::ui
