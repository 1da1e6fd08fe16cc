/*
 * Builds the slice views' context out of the viewer and sends the context's calls back to it. Both
 * overloads of `viewing` run the same `make`, so the writable and the read-only context are filled
 * from one list of fields. The member specialisations then forward to the viewer held in `app`,
 * and those that change something are given for `Viewing` alone.
 */
#include "app/views/context.hpp"

#include "app/viewer_app.hpp"

namespace qrv::app::views {

namespace {

// `App` is deduced with its constness, and `std::is_const_v` turns that into the `Const` argument
// of the result.
template <class App>
auto make(App& app) {
    return ViewingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .slots = app.slots,
        .open = app.open,
        .active_slot = app.active_slot,
        .status = app.status,
        .window = app.window,
        .theme = app.theme,
        .load_job = app.load_job,
        .model_revision = app.model_revision,
        .reg_revision = app.reg_revision,
        .registration = app.registration,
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
        .maximised = app.maximised,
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

// Overload resolution picks the context: a viewer that may be changed gives `Viewing`, a const one
// gives `ViewingView`.
Viewing viewing(ViewerApp& app) { return make(app); }
ViewingView viewing(const ViewerApp& app) { return make(app); }

template <>
bool Viewing::both_volumes() const {
    return app.both_volumes();
}
template <>
bool ViewingView::both_volumes() const {
    return app.both_volumes();
}
// The arguments arrive by value and are moved on, so the title and the callback are not copied
// again here.
template <>
void Viewing::choose(std::string title, pick::Ask ask, pick::Then then) const {
    app.choose(std::move(title), std::move(ask), std::move(then));
}
template <>
void Viewing::start_load(int ws, std::filesystem::path folder) const {
    app.start_load(ws, std::move(folder));
}
template <>
void Viewing::persist_settings() const {
    app.persist_settings();
}

}  // namespace qrv::app::views
