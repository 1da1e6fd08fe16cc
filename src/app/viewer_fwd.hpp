// The viewer's name for units that pass it along without reading it, and the work a file choice
// runs with its answer.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace qrv::app {

class ViewerApp;

namespace pick {
// What runs with the answer of a file choice.
using Then = std::function<void(ViewerApp&, std::vector<std::filesystem::path>)>;
}  // namespace pick

}  // namespace qrv::app
