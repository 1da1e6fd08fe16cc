// The viewer's name for units that pass it along without reading it, the names of the feature
// states it owns, and the work a file choice runs with its answer.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

namespace qrv::app {

class ViewerApp;

class Shell;
struct D3Window;
struct D3EditWatch;
namespace dispatch {
struct Dialogs;
struct DispatchCtx;
}  // namespace dispatch
namespace panels {
struct SideState;
}  // namespace panels
namespace windows {
struct State;  // NOLINT(bugprone-forward-declaration-namespace): the tool windows' own, apart from modules::State
struct Context;
}  // namespace windows
namespace playback {
struct Modules;
}  // namespace playback
namespace editor {
struct StructTools;
}  // namespace editor
namespace dvh_win {
struct DvhDialog;
struct DvhDone;
}  // namespace dvh_win
namespace dose_est {
struct DoseEst;
struct DoseRow;
}  // namespace dose_est
namespace stats_win {
struct StatsDialog;
}  // namespace stats_win
namespace drr_win {
struct DrrDialog;
struct DrrResult;
}  // namespace drr_win
namespace modules {
struct State;  // NOLINT(bugprone-forward-declaration-namespace): the modules' own, apart from windows::State
}  // namespace modules
namespace reg {
struct RegModule;
struct PropModule;
struct RegCtx;
}  // namespace reg
namespace auto_tools {
struct AutoTools;
}  // namespace auto_tools
namespace transfer_win {
struct TransferDialog;
struct TransferMatrix;
}  // namespace transfer_win

// The features' contexts that the host makes and the polls take (declared as their features'
// context_fwd.hpp declare them).
namespace editor {
template <bool Const>
struct EditingOf;
}  // namespace editor
namespace auto_tools {
template <bool Const>
struct ToolingOf;
}  // namespace auto_tools
namespace play {
template <bool Const>
struct PlayingOf;
}  // namespace play
namespace edits {
struct Steps;
}  // namespace edits

namespace pick {
struct Picker;
// What runs with the answer of a file choice.
using Then = std::function<void(ViewerApp&, std::vector<std::filesystem::path>)>;
}  // namespace pick

}  // namespace qrv::app
