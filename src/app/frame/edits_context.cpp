// The edits' contexts made from the viewer: the appliers of the recorded edits and the keys sit
// over the features whose steps they fold together, and the frame that holds the viewer makes
// their contexts for them.
#include <type_traits>

#include "app/edits/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app::edits {

namespace {

template <class App>
auto make(App& app) {
    return ApplyingOf<std::is_const_v<App>>{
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

Steps::Steps(ViewerApp& app) : calls(app), apply(make(app)), edit(editor::editing(app)), windows(app), tree(app) {}

}  // namespace qrv::app::edits
