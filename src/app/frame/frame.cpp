// The viewer's frame: poll the jobs, draw the menu bar and handle its requests, lay out the tool
// bar, data tree, module panel, status bar and central area, and keep the planar windows in step.
#include <algorithm>

#include <fmt/format.h>
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/models_win.hpp"
#include "app/central/rows.hpp"
#include "app/chrome/chrome.hpp"
#include "app/d3/context.hpp"
#include "app/d3/d3.hpp"
#include "app/dispatch/context.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/dose_est/section.hpp"
#include "app/dose_est/table.hpp"
#include "app/edits/deferred.hpp"
#include "app/edits/keys.hpp"
#include "app/edits/rename.hpp"
#include "app/frame/bar_contexts.hpp"
#include "app/frame/contexts.hpp"
#include "app/frame/job_table.hpp"
#include "app/frame/module_contexts.hpp"
#include "app/frame/window_pass.hpp"
#include "app/modules/panel.hpp"
#include "app/panels/layout.hpp"
#include "app/planar/planar.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/record/capture.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/sets.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/panel.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/slice_view.hpp"
#include "app/widgets/detach.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/windows.hpp"
#include "base/text.hpp"

namespace qrv::app {

namespace {

void central_views(ViewerApp& app) {
    for (auto& r : app.frame.row_rects) r.reset();
    if (!app.model.any_study()) {
        app.empty_state();
        return;
    }
    const ImVec2 lo = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    views::central_rows(rows_context(app), lo, ImVec2(lo.x + size.x, lo.y + size.y));
}

}  // namespace

void ViewerApp::handle_menu_requests(MenuRequests& req) {
    if (req.add) {
        const auto [kind, ws] = *req.add;
        const char letter = workspace_letter(ws);
        if (kind == MenuRequests::AddKind::Files) {
            choose(fmt::format("Select DICOM file(s) to add to workspace {}", letter), pick::Ask{pick::Ask::Files{}},
                   [ws](ViewerApp& app, std::vector<std::filesystem::path> files) {
                       app.model.open[static_cast<std::size_t>(ws)] = true;
                       app.start_load_files(ws, std::move(files));
                   });
        } else {
            choose(fmt::format("Select DICOM folder to add to workspace {}", letter), pick::Ask{pick::Ask::Folder{}},
                   [ws](ViewerApp& app, std::vector<std::filesystem::path> dirs) {
                       app.model.open[static_cast<std::size_t>(ws)] = true;
                       app.start_load(ws, std::move(dirs.back()));
                   });
        }
    }
    if (req.close) {
        if (*req.close == 0) {
            clear_slot(0);
        } else {
            close_workspace(*req.close);
        }
    }
    if (req.close_all) {
        close_workspace(3);
        close_workspace(2);
        close_workspace(1);
        clear_slot(0);
    }
    // The windows (save image and generator through the dispatcher), then the export tree from
    // the workspaces as they are now, then the saves.
    dispatch::open_requested(*this, req);
    if (req.drr) drr_win::open_drr_dialog(*this);
    if (req.testdata) open.show_testdata = true;
    if (req.pacs) open_pacs_window();
    if (req.models) {
        // Chosen again while open: the last download's message goes and the folder is read afresh.
        open.show_models = true;
        features.auto_tools.models.note.reset();
        features.auto_tools.models.rows.clear();
    }
    if (req.export_dicom && model.any_study()) export_win::open_export(*this);
    if (req.theme) {
        prefs.theme = *req.theme;
        shell->set_theme(prefs.theme);
        persist_settings();
    }
    if (req.settings_changed) persist_settings();
    if (req.modules_changed) persist_settings();
}

void ViewerApp::ui(Shell& sh) {
    shell = &sh;
    frame.drawn_panels.clear();
    frame.item_rects.clear();
    features.auto_tools.medsam2.shown = false;  // set again by the form when it is drawn this frame
    jobs::poll(*this, jobs::Stage::Start);  // every job from "Loading" to "Reading the phases"
    reg::poll_pending_group_phase(*this);   // a group phase whose series was switched to
    play::playback_tick(play::playing(*this));
    record::recording_capture_step(recording_context(*this));
    snapshot::snapshot_capture_step(snapshot_context(*this));
    jobs::poll(*this, jobs::Stage::AfterSnapshots);  // the vector field
    // Escape closes an open menu or popup first.
    keys::keyboard_step(*this, chrome::escape_to_popup(sh.key_presses()), ImGui::GetIO().KeyCtrl,
                        ImGui::GetIO().WantTextInput);

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    panels::Layout layout(vp->WorkPos, vp->WorkSize, frame.drawn_panels, frame.panel_heights, features.panel_sides,
                          [&sh] { sh.repaint_after(0.0); });

    MenuRequests req;
    layout.menu("menu_bar", [&] { chrome::menu_bar(menus_context(*this), req); });
    if (frame.scripted_menu) {
        req.merge(*frame.scripted_menu);
        frame.scripted_menu.reset();
    }
    handle_menu_requests(req);

    features.struct_tools.shown = false;  // set again by the structure editor when it draws this frame
    if (model.any_study()) {
        layout.band("top_bar", panels::Edge::Top, 20.0f, [&] { chrome::top_bar(bars_context(*this)); });
        if (model.any_study()) {
            panels::edge_panel(layout, "data tree", "F9", "side", panels::Edge::Left, 280.0f, open.tree_panel_open,
                               [&] { tree::side_panel(*this); });
            const bool any_module =
                std::any_of(prefs.module_switches.begin(), prefs.module_switches.end(), [](bool b) { return b; });
            if (model.any_study() && any_module)
                panels::edge_panel(layout, "modules", "F10", "modules", panels::Edge::Right, 320.0f,
                                   open.modules_panel_open, [&] { modules::modules_panel(panel_context(*this)); });
        }
    }
    // The interpolation preview lives only while the structure editor shows it.
    if (!features.struct_tools.shown) features.struct_tools.interp.reset();
    layout.band("status", panels::Edge::Bottom, 20.0f, [&] { chrome::status_bar(bars_context(*this)); });
    const bool light = prefs.theme == settings::Theme::Light;
    const ImVec4 fill = light ? ImVec4(190.0f / 255.0f, 190.0f / 255.0f, 190.0f / 255.0f, 1.0f)
                              : ImVec4(10.0f / 255.0f, 10.0f / 255.0f, 10.0f / 255.0f, 1.0f);
    layout.central("central", fill, [&] { central_views(*this); });
    views::release_idle_sagittal_copies(sh);

    planar::planar_windows_ui(features.planar_windows, model.slots, sh);
    {  // 3D views: their mesh jobs and floating windows
        std::array<bool, kWorkspaces> rows{};
        for (int i = 0; i < kWorkspaces; ++i)
            rows[static_cast<std::size_t>(i)] = views::row_shows_scene(model.open, display.view_rows, i);
        d3::d3_windows_ui(*this, rows);
    }

    deferred::apply_end_of_frame(*this);
    windows::window_pass(*this);
    jobs::apply_cancels(*this);  // the Cancel buttons clicked in this frame
    // A running job keeps frames coming at its poll interval, also one that started in this frame
    // after the polls or waits unpolled for its stale result: its progress and Cancel show, and
    // its end is seen, with no input.
    if (model.jobs.any()) sh.repaint_after(kJobPollSeconds);
}

}  // namespace qrv::app
