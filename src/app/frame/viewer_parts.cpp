// The viewer's feature states: made with it, moved with it, freed with it.
#include <type_traits>

#include <imgui.h>

#include "analysis/landing.hpp"
#include "app/d3/state.hpp"
#include "app/dose_est/table.hpp"
#include "app/dvh/dialog.hpp"
#include "app/modules/state.hpp"
#include "app/panels/layout.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/transfer_state.hpp"

namespace qrv::app {

// The model keeps the window layer's texture handles without knowing the GUI toolkit.
static_assert(std::is_same_v<TextureId, ImTextureID>);

// The windows and sections whose states outlive their closing keep them among the tool windows'
// states by type (`windows.tools.kept<T>()`), where each finds its own; the viewer names them
// only for its tests and its harness.
struct ViewerApp::Parts {
    std::vector<PlanarWindow> planar_windows{};
    std::vector<D3Window> d3_windows{};
    D3EditWatch d3_edit_watch{};
    pick::Picker picker{};
    dispatch::Dialogs dialogs{};
    std::map<std::string, panels::SideState> panel_sides{};
    windows::State windows{};
    playback::Modules playback{};
    editor::StructTools struct_tools{};
    modules::State modules_ui{};
    reg::RegModule reg{};
    reg::PropModule prop{};
    auto_tools::AutoTools auto_tools{};
};

ViewerApp::ViewerApp()
    : parts_(std::make_unique<Parts>()),
      features{
          .planar_windows = parts_->planar_windows,
          .d3_windows = parts_->d3_windows,
          .d3_edit_watch = parts_->d3_edit_watch,
          .picker = parts_->picker,
          .dialogs = parts_->dialogs,
          .panel_sides = parts_->panel_sides,
          .windows = parts_->windows,
          .playback = parts_->playback,
          .struct_tools = parts_->struct_tools,
          .dvh_dialog = parts_->windows.tools.kept<std::optional<dvh_win::DvhDialog>>(),
          .dose_est = parts_->windows.tools.kept<dose_est::DoseEst>(),
          .stats_dialog = parts_->windows.tools.kept<std::optional<stats_win::StatsDialog>>(),
          .drr_dialog = parts_->windows.tools.kept<std::optional<drr_win::DrrDialog>>(),
          .modules_ui = parts_->modules_ui,
          .reg = parts_->reg,
          .prop = parts_->prop,
          .auto_tools = parts_->auto_tools,
          .transfer = parts_->windows.tools.kept<std::optional<transfer_win::TransferDialog>>(),
          .transfer_matrix = parts_->windows.tools.kept<transfer_win::TransferMatrix>(),
      } {}

ViewerApp::~ViewerApp() = default;

ViewerApp::ViewerApp(ViewerApp&& other) noexcept = default;

}  // namespace qrv::app
