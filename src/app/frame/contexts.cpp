// The adapters from the viewer to the parts of it that its features read: each feature's context is
// made here, and the few calls a context hands back to the viewer. The one unit that needs the
// whole viewer on their behalf.
#include <type_traits>

#include "app/autotools/context.hpp"
#include "app/state/structure/tools/struct_tools.hpp"
#include "app/structure/apply/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/context.hpp"
#include "app/windows/tool_rows.hpp"

namespace qrv::app::editor {

namespace {

template <class App>
auto make(App& app) {
    return EditingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .model = app.model,
        .struct_tools = app.features.struct_tools,
        .window = app.display.window,
        .theme = app.prefs.theme,
        .dose_display = app.display.dose_display,
        .job_cancels = app.frame.job_cancels,
        .module_switches = app.prefs.module_switches,
        .modules_panel_open = app.open.modules_panel_open,
    };
}

}  // namespace

Editing editing(ViewerApp& app) { return make(app); }
EditingView editing(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::editor

namespace qrv::app::edits {

namespace {

template <class App>
auto make(App& app) {
    return ApplyingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .model = app.model,
        .struct_tools = app.features.struct_tools,
        .rename = app.tree_ui.rename,
        .rename_request = app.tree_ui.rename_request,
        .tree_focus = app.tree_ui.tree_focus,
        .picked_rows = app.tree_ui.picked_rows,
        .planar_windows = app.features.planar_windows,
        .item_rects = app.frame.item_rects,
        .tree_panel_open = app.open.tree_panel_open,
        .modules_panel_open = app.open.modules_panel_open,
        .dose_display = app.display.dose_display,
    };
}

}  // namespace

Applying applying(ViewerApp& app) { return make(app); }
ApplyingView applying(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::edits

namespace qrv::app::views {

namespace {

template <class App>
auto make(App& app) {
    return ViewingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .model = app.model,
        .window = app.display.window,
        .theme = app.prefs.theme,
        .reg_view_mode = app.display.reg_view_mode,
        .isodose_levels = app.display.isodose_levels,
        .dose_display = app.display.dose_display,
        .dose_opacity = app.display.dose_opacity,
        .dose_threshold = app.display.dose_threshold,
        .show_contours = app.display.show_contours,
        .show_orientation_labels = app.display.show_orientation_labels,
        .show_isocenters = app.display.show_isocenters,
        .show_crosshair = app.display.show_crosshair,
        .sync_workspaces = app.display.sync_workspaces,
        .hand_mode = app.display.hand_mode,
        .pane_buttons = app.display.pane_buttons,
        .pointer_workspace = app.frame.pointer_workspace,
        .pane_pointer = app.frame.pane_pointer,
        .maximised = app.display.maximised,
        .view_rows = app.display.view_rows,
        .pane_rects = app.frame.pane_rects,
        .row_rects = app.frame.row_rects,
        .fusion_side = app.display.fusion_side,
        .fusion_blend = app.display.fusion_blend,
        .field_show = app.display.field_show,
        .field_style = app.display.field_style,
        .field_arrow_scale = app.display.field_arrow_scale,
        .field_colour = app.display.field_colour,
        .field_spacing_mm = app.display.field_spacing_mm,
        .item_rects = app.frame.item_rects,
        .struct_tools = app.features.struct_tools,
        .auto_tools = app.features.auto_tools,
        .playback = app.features.playback,
    };
}

}  // namespace

Viewing viewing(ViewerApp& app) { return make(app); }
ViewingView viewing(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::views

namespace qrv::app::auto_tools {

namespace {

template <class App>
auto make(App& app) {
    return ToolingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .model = app.model,
        .auto_tools = app.features.auto_tools,
        .models_dir_text = app.prefs.models_dir_text,
        .window = app.display.window,
        .job_cancels = app.frame.job_cancels,
        .show_models = app.open.show_models,
        .item_rects = app.frame.item_rects,
        .dialogs = app.features.dialogs,
        .windows = app.features.windows,
    };
}

}  // namespace

Tooling tooling(ViewerApp& app) { return make(app); }
ToolingView tooling(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::auto_tools

namespace qrv::app {

void viewer_choose(ViewerApp& app, std::string title, pick::Ask ask, pick::Then then) {
    app.choose(std::move(title), std::move(ask), std::move(then));
}
void viewer_persist_settings(ViewerApp& app) { app.persist_settings(); }
void viewer_start_load(ViewerApp& app, int ws, std::filesystem::path folder) { app.start_load(ws, std::move(folder)); }
void viewer_close_workspace(ViewerApp& app, int ws) { app.close_workspace(ws); }
bool viewer_both_volumes(const ViewerApp& app) { return app.model.both_volumes(); }

}  // namespace qrv::app

namespace qrv::app::tool_rows {

bool button(ViewerApp& app, std::string_view window, std::string_view text, bool enabled) {
    return button(app.frame.item_rects, window, text, enabled);
}

}  // namespace qrv::app::tool_rows
