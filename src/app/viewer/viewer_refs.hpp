// What the features' contexts share: references that are read-only in a read-only context, and
// the few things a context asks the viewer itself to do (ViewerApp's functions of the same
// names), made in the one adapter unit that knows the whole viewer (frame/contexts.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <type_traits>

#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_fwd.hpp"

namespace qrv::app {

class Shell;

// A reference to T; to const T where `Const`.
template <bool Const, class T>
using RefIf = std::conditional_t<Const, const T&, T&>;

void viewer_choose(ViewerApp& app, std::string title, pick::Ask ask, pick::Then then);
void viewer_persist_settings(ViewerApp& app);
void viewer_start_load(ViewerApp& app, int ws, std::filesystem::path folder);
void viewer_close_workspace(ViewerApp& app, int ws);
bool viewer_both_volumes(const ViewerApp& app);

}  // namespace qrv::app
