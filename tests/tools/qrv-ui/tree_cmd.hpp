// `tree WS`: the data tree of a workspace (`tree_layout`) and the keyboard level of the focused
// row (`tree_level_of`), as one JSON line.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/model/actions.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

nlohmann::ordered_json target_json(const app::rename::RenameTarget& t);
// The tree and level of workspace `ws` of the viewer.
nlohmann::ordered_json tree_json(const app::ViewerApp& app, int ws);
// Runs `tree WS` (a workspace letter) and answers true; false for any other command.
bool tree_command(const app::ViewerApp& app, const std::vector<std::string>& words, std::ostream& out);

}  // namespace qrv::ui
