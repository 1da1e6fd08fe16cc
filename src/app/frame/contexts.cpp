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
        .struct_tools = app.struct_tools,
        .window = app.window,
        .theme = app.theme,
        .dose_display = app.dose_display,
        .job_cancels = app.job_cancels,
        .module_switches = app.module_switches,
        .modules_panel_open = app.modules_panel_open,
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
        .struct_tools = app.struct_tools,
        .rename = app.rename,
        .rename_request = app.rename_request,
        .tree_focus = app.tree_focus,
        .picked_rows = app.picked_rows,
        .planar_windows = app.planar_windows,
        .item_rects = app.item_rects,
        .tree_panel_open = app.tree_panel_open,
        .modules_panel_open = app.modules_panel_open,
        .dose_display = app.dose_display,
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
        .window = app.window,
        .theme = app.theme,
        .reg_view_mode = app.reg_view_mode,
        .isodose_levels = app.isodose_levels,
        .dose_display = app.dose_display,
        .dose_opacity = app.dose_opacity,
        .dose_threshold = app.dose_threshold,
        .show_contours = app.show_contours,
        .show_orientation_labels = app.show_orientation_labels,
        .show_isocenters = app.show_isocenters,
        .show_crosshair = app.show_crosshair,
        .sync_workspaces = app.sync_workspaces,
        .hand_mode = app.hand_mode,
        .pane_buttons = app.pane_buttons,
        .pointer_workspace = app.pointer_workspace,
        .pane_pointer = app.pane_pointer,
        .maximised = app.maximised,
        .view_rows = app.view_rows,
        .pane_rects = app.pane_rects,
        .row_rects = app.row_rects,
        .fusion_side = app.fusion_side,
        .fusion_blend = app.fusion_blend,
        .field_show = app.field_show,
        .field_style = app.field_style,
        .field_arrow_scale = app.field_arrow_scale,
        .field_colour = app.field_colour,
        .field_spacing_mm = app.field_spacing_mm,
        .item_rects = app.item_rects,
        .struct_tools = app.struct_tools,
        .auto_tools = app.auto_tools,
        .playback = app.playback,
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
        .auto_tools = app.auto_tools,
        .models_dir_text = app.models_dir_text,
        .window = app.window,
        .job_cancels = app.job_cancels,
        .show_models = app.show_models,
        .item_rects = app.item_rects,
        .dialogs = app.dialogs,
        .windows = app.windows,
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
    return button(app.item_rects, window, text, enabled);
}

}  // namespace qrv::app::tool_rows
