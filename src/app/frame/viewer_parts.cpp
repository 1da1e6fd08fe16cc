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
    std::optional<dvh_win::DvhDialog> dvh_dialog{};
    dose_est::DoseEst dose_est{};
    std::optional<stats_win::StatsDialog> stats_dialog{};
    std::optional<drr_win::DrrDialog> drr_dialog{};
    modules::State modules_ui{};
    reg::RegModule reg{};
    reg::PropModule prop{};
    auto_tools::AutoTools auto_tools{};
    std::optional<transfer_win::TransferDialog> transfer{};
    transfer_win::TransferMatrix transfer_matrix{};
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
          .dvh_dialog = parts_->dvh_dialog,
          .dose_est = parts_->dose_est,
          .stats_dialog = parts_->stats_dialog,
          .drr_dialog = parts_->drr_dialog,
          .modules_ui = parts_->modules_ui,
          .reg = parts_->reg,
          .prop = parts_->prop,
          .auto_tools = parts_->auto_tools,
          .transfer = parts_->transfer,
          .transfer_matrix = parts_->transfer_matrix,
      } {}

ViewerApp::~ViewerApp() = default;

ViewerApp::ViewerApp(ViewerApp&& other) noexcept = default;

}  // namespace qrv::app
