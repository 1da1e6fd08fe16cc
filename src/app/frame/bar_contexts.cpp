// The bars' and the central rows' contexts: the viewer's fields each of them names.
#include "app/frame/bar_contexts.hpp"

#include "app/frame/contexts.hpp"
#include "app/state/windows/context.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app {

// The viewer is not const here, so editor::editing picks the overload whose context can call back
// into it. The initialisers must follow the order in which chrome::Bars declares its members, as
// C++ requires for named ones.
chrome::Bars bars_context(ViewerApp& app) {
    return chrome::Bars{
        .edit = editor::editing(app),
        .d3 = d3::D3Ctx(app),
        .window = app.display.window,
        .ct_preset = app.display.ct_preset,
        .show_crosshair = app.display.show_crosshair,
        .sync_workspaces = app.display.sync_workspaces,
        .view_rows = app.display.view_rows,
        .item_rects = app.frame.item_rects,
        .pane_pointer = app.frame.pane_pointer,
    };
}

// Gathers switches from several parts of the viewer: what is shown from `display`, which panels
// are open from `open`, and the saved choices from `prefs`. The viewing and window contexts are
// built whole from the same viewer.
chrome::Menus menus_context(ViewerApp& app) {
    return chrome::Menus{
        .shell = app.shell,
        .model = app.model,
        .show_contours = app.display.show_contours,
        .show_crosshair = app.display.show_crosshair,
        .sync_workspaces = app.display.sync_workspaces,
        .show_orientation_labels = app.display.show_orientation_labels,
        .show_isocenters = app.display.show_isocenters,
        .tree_panel_open = app.open.tree_panel_open,
        .modules_panel_open = app.open.modules_panel_open,
        .module_switches = app.prefs.module_switches,
        .theme = app.prefs.theme,
        .graphics_backend = app.prefs.graphics_backend,
        .active_backend = app.prefs.active_backend,
        .settings_error = app.prefs.settings_error,
        .item_rects = app.frame.item_rects,
        .viewing = views::viewing(app),
        .windows = windows::Context(app),
    };
}

// Names no field itself: Site brings the viewing and editing contexts, D3Ctx the one for 3D.
views::Rows rows_context(ViewerApp& app) { return views::Rows{.site = views::Site(app), .d3 = d3::D3Ctx(app)}; }

}  // namespace qrv::app
