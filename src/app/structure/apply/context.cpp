/*
 * Gathers the viewer's fields into the one object that the code applying edits works with, in a
 * mutable and a read-only form. Both overloads go through the same template, so their lists of
 * fields cannot drift apart.
 */
#include "app/structure/apply/context.hpp"

#include "app/viewer_app.hpp"

namespace qrv::app::edits {

namespace {

// A const viewer makes `App` const, which picks the read-only form. The initialisers must stay in
// the order in which `ApplyingOf` declares its members, or this does not compile.
template <class App>
auto make(App& app) {
    return ApplyingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .slots = app.slots,
        .open = app.open,
        .struct_tools = app.struct_tools,
        .model_revision = app.model_revision,
        .notice = app.notice,
        .tree_action = app.tree_action,
        .set_action = app.set_action,
        .object_removal = app.object_removal,
        .item_action = app.item_action,
        .fourd_action = app.fourd_action,
        .rename = app.rename,
        .rename_request = app.rename_request,
        .tree_focus = app.tree_focus,
        .picked_rows = app.picked_rows,
        .planar_windows = app.planar_windows,
        .item_rects = app.item_rects,
        .tree_panel_open = app.tree_panel_open,
        .modules_panel_open = app.modules_panel_open,
        .dose_display = app.dose_display,
        .active_slot = app.active_slot,
        .load_job = app.load_job,
    };
}

}  // namespace

Applying applying(ViewerApp& app) { return make(app); }
ApplyingView applying(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::edits
