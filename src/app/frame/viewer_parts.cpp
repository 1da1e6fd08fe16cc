// The viewer's feature states: made with it, moved with it, freed with it.
#include <type_traits>

#include <imgui.h>

#include "analysis/landing.hpp"
#include "app/autotools/state.hpp"
#include "app/d3/state.hpp"
#include "app/dispatch/dialogs.hpp"
#include "app/modules/state.hpp"
#include "app/panels/layout.hpp"
#include "app/playback/state.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/dose_est/table.hpp"
#include "app/windows/dvh/dialog.hpp"
#include "app/windows/state.hpp"
#include "app/windows/transfer_state.hpp"

namespace qrv::app {

// The model keeps the window layer's texture handles without knowing the GUI toolkit.
static_assert(std::is_same_v<TextureId, ImTextureID>);

struct ViewerApp::Parts {
    std::vector<D3Window> d3_windows{};
    D3EditWatch d3_edit_watch{};
    pick::Picker picker{};
    dispatch::Dialogs dialogs{};
    std::map<std::string, panels::SideState> panel_sides{};
    windows::State windows{};
    std::optional<std::pair<PhasesCopy, Job<Result<std::vector<workflow::group::PhaseCopy>>>>> phases_copy{};
    playback::Modules playback{};
    editor::StructTools struct_tools{};
    std::optional<dvh_win::DvhDialog> dvh_dialog{};
    std::optional<Job<dvh_win::DvhDone>> dvh_job{};
    dose_est::DoseEst dose_est{};
    std::optional<Job<std::vector<dose_est::DoseRow>>> dose_table_job{};
    std::optional<stats_win::StatsDialog> stats_dialog{};
    std::optional<compare_win::CompareDialog> compare_dialog{};
    std::optional<drr_win::DrrDialog> drr_dialog{};
    std::optional<drr_win::DrrJob> drr_job{};
    modules::State modules_ui{};
    reg::RegModule reg{};
    reg::PropModule prop{};
    auto_tools::AutoTools auto_tools{};
    std::optional<transfer_win::TransferDialog> transfer{};
    transfer_win::TransferMatrix transfer_matrix{};
};

ViewerApp::ViewerApp()
    : parts_(std::make_unique<Parts>()),
      d3_windows(parts_->d3_windows),
      d3_edit_watch(parts_->d3_edit_watch),
      picker(parts_->picker),
      dialogs(parts_->dialogs),
      panel_sides(parts_->panel_sides),
      windows(parts_->windows),
      phases_copy(parts_->phases_copy),
      playback(parts_->playback),
      struct_tools(parts_->struct_tools),
      dvh_dialog(parts_->dvh_dialog),
      dvh_job(parts_->dvh_job),
      dose_est(parts_->dose_est),
      dose_table_job(parts_->dose_table_job),
      stats_dialog(parts_->stats_dialog),
      compare_dialog(parts_->compare_dialog),
      drr_dialog(parts_->drr_dialog),
      drr_job(parts_->drr_job),
      modules_ui(parts_->modules_ui),
      reg(parts_->reg),
      prop(parts_->prop),
      auto_tools(parts_->auto_tools),
      transfer(parts_->transfer),
      transfer_matrix(parts_->transfer_matrix) {}

ViewerApp::~ViewerApp() = default;

ViewerApp::ViewerApp(ViewerApp&& other) noexcept = default;

}  // namespace qrv::app
