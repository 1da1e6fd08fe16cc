// The frame's adapters from the viewer to the parts of it that its features read: each feature's
// context is made here, and the few calls a context hands back to the viewer. Only the frame
// calls them; a feature is handed its context and never sees the viewer.
#include <type_traits>

#include "app/autotools/context.hpp"
#include "app/d3/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/context.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/tree/context.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/context.hpp"
#include "app/views/cursor.hpp"
#include "app/windows/tool_rows.hpp"

namespace qrv::app {
namespace {

// The constness of the viewer picks between these two. A changeable viewer yields calls that reach
// back into it, a const one yields an empty object, so a read-only context has no way to call the
// viewer.
ViewerCalls calls_of(ViewerApp& app) { return ViewerCalls(app); }
NoCalls calls_of(const ViewerApp& /*app*/) { return {}; }

}  // namespace
}  // namespace qrv::app

namespace qrv::app::editor {

namespace {

// One list of fields serves both forms of the context. Called with a const viewer, App is deduced
// as `const ViewerApp`, is_const_v is true, and the result is EditingOf<true> holding NoCalls;
// with a changeable viewer it is EditingOf<false> holding ViewerCalls. The other `make` templates
// below work the same way, each in the unnamed namespace of its feature, so their equal names do
// not clash.
template <class App>
auto make(App& app) {
    // Named initialisers must keep the order of the members in EditingOf, so a new field goes at
    // the matching place here.
    return EditingOf<std::is_const_v<App>>{
        .calls = calls_of(app),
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

// Callers choose the form by what they hold: a const viewer can only give the view.
Editing editing(ViewerApp& app) { return make(app); }
EditingView editing(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::editor

namespace qrv::app::play {

namespace {

template <class App>
auto make(App& app) {
    // Takes only the `play` part of the playback state, while the viewing and window contexts
    // below take all of `features.playback`.
    return PlayingOf<std::is_const_v<App>>{
        .calls = calls_of(app),
        .shell = app.shell,
        .model = app.model,
        .play = app.features.playback.play,
        .sync_workspaces = app.display.sync_workspaces,
        .window = app.display.window,
    };
}

}  // namespace

Playing playing(ViewerApp& app) { return make(app); }
PlayingView playing(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::play

namespace qrv::app::d3 {

// Built from a changeable viewer only, so this context has no read-only form here. C++ initialises
// members in the order the class declares them, not the order of this list, so an initialiser must
// not rely on its place here.
D3Ctx::D3Ctx(ViewerApp& app)
    : calls(app),
      shell(app.shell),
      model(app.model),
      windows(app.features.d3_windows),
      edit_watch(app.features.d3_edit_watch),
      play(app.features.playback.play),
      item_rects(app.frame.item_rects),
      pane_buttons(app.display.pane_buttons),
      maximised(app.display.maximised),
      show_orientation_labels(app.display.show_orientation_labels),
      isodose_levels(app.display.isodose_levels) {}

}  // namespace qrv::app::d3

namespace qrv::app::tree {

// Besides its own fields, the tree carries a complete registration context in `reg_ctx`, built
// from the same viewer. Applying a propagate action uses it to aim the propagation section without
// needing the viewer. Of the tool windows' state it gets just the motion workspace.
TreeCtx::TreeCtx(ViewerApp& app)
    : calls(app),
      model(app.model),
      theme(app.prefs.theme),
      item_rects(app.frame.item_rects),
      tree_focus(app.tree_ui.tree_focus),
      rename_request(app.tree_ui.rename_request),
      last_tick(app.tree_ui.last_tick),
      picked_rows(app.tree_ui.picked_rows),
      job_cancels(app.frame.job_cancels),
      dose_display(app.display.dose_display),
      dose_display_chosen(app.display.dose_display_chosen),
      dose_opacity(app.display.dose_opacity),
      dose_threshold(app.display.dose_threshold),
      isodose_levels(app.display.isodose_levels),
      planar_windows(app.features.planar_windows),
      reg_object_invert(app.display.reg_object_invert),
      struct_tools(app.features.struct_tools),
      module_switches(app.prefs.module_switches),
      modules_panel_open(app.open.modules_panel_open),
      sync_workspaces(app.display.sync_workspaces),
      motion_workspace(app.features.windows.motion.workspace),
      reg_ctx(app) {}

}  // namespace qrv::app::tree

namespace qrv::app::views {

namespace {

template <class App>
auto make(App& app) {
    // The widest of these lists, since the views draw on display settings, pointer state,
    // rectangles and the state of several tools. A new display setting that the views must read
    // has to be added both to ViewingOf and here.
    return ViewingOf<std::is_const_v<App>>{
        .calls = calls_of(app),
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
// Joins viewing and editing for code that needs both. `make` is the template of this namespace,
// while the editing half goes through editor::editing because the editor's own `make` cannot be
// seen from here.
Site::Site(ViewerApp& app) : view(make(app)), edit(editor::editing(app)) {}
ViewingView viewing(const ViewerApp& app) { return make(app); }

// Needs just the model and the switch that links the workspaces, so cursor code can be used
// without a full viewing context.
Cursors::Cursors(ViewerApp& app) : model(app.model), sync_workspaces(app.display.sync_workspaces) {}

}  // namespace qrv::app::views

namespace qrv::app::reg {

// The reading side of registration: it accepts a const viewer, so code that holds only a view can
// still make one.
RegSource::RegSource(const ViewerApp& app) : model(app.model), module(app.features.reg) {}

// The working side, which needs a changeable viewer. `reg` names the same state as `module` in
// RegSource, and the fusion and field settings are the ones the viewing context also names, so
// their choices here and the drawing there go by the same viewer fields.
RegCtx::RegCtx(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      reg(app.features.reg),
      prop(app.features.prop),
      job_cancels(app.frame.job_cancels),
      item_rects(app.frame.item_rects),
      theme(app.prefs.theme),
      module_switches(app.prefs.module_switches),
      modules_panel_open(app.open.modules_panel_open),
      sync_workspaces(app.display.sync_workspaces),
      reg_view_mode(app.display.reg_view_mode),
      fusion_side(app.display.fusion_side),
      fusion_blend(app.display.fusion_blend),
      field_show(app.display.field_show),
      field_style(app.display.field_style),
      field_arrow_scale(app.display.field_arrow_scale),
      field_colour(app.display.field_colour),
      field_spacing_mm(app.display.field_spacing_mm) {}

}  // namespace qrv::app::reg

namespace qrv::app::auto_tools {

namespace {

template <class App>
auto make(App& app) {
    // The nested editing context follows the constness of `app` through overloading: a read-only
    // tooling context gets a read-only editing context inside it, so it offers no way round
    // through the editor.
    return ToolingOf<std::is_const_v<App>>{
        .calls = calls_of(app),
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
        .editing = editor::editing(app),
    };
}

}  // namespace

Tooling tooling(ViewerApp& app) { return make(app); }
ToolingView tooling(const ViewerApp& app) { return make(app); }

}  // namespace qrv::app::auto_tools

namespace qrv::app {

// The host's contexts for the answers of file choices (`editor::choose`, `auto_tools::choose`) and
// for the steps of the editor and of playback that other features take.
editor::Editing ViewerApp::editing() { return editor::editing(*this); }
// The namespace must be written out in these members. Inside the class a plain `playing` finds the
// member itself, which takes no argument, and the call would not compile.
play::Playing ViewerApp::playing() { return play::playing(*this); }
auto_tools::Tooling ViewerApp::tooling() { return auto_tools::tooling(*this); }
windows::Context ViewerApp::tool_windows() { return windows::Context(*this); }
reg::RegCtx ViewerApp::registering() { return reg::RegCtx(*this); }

}  // namespace qrv::app

namespace qrv::app {

// Loading counts as running while the load job's slot is filled or a pending series is held, so it
// stays true when the job is gone but a series still waits.
bool ViewerApp::loading_runs() const { return model.jobs[kLoadJob] || loading.pending_series; }

}  // namespace qrv::app

namespace qrv::app::tool_rows {

// Lets code that holds the whole viewer use the button that needs only the rectangles. The first
// argument selects the other overload, so this does not call itself.
bool button(ViewerApp& app, std::string_view window, std::string_view text, bool enabled) {
    return button(app.frame.item_rects, window, text, enabled);
}

}  // namespace qrv::app::tool_rows

namespace qrv::app::windows {

// Shared by the tool windows: their open flags come from `open`, the folder texts from `prefs` and
// their working state from `features`. Playback, structure tools and registration are taken from
// the same viewer parts that those features' own contexts use.
Context::Context(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      theme(app.prefs.theme),
      item_rects(app.frame.item_rects),
      job_cancels(app.frame.job_cancels),
      testdata_folder(app.prefs.testdata_folder),
      archive_dir_text(app.prefs.archive_dir_text),
      show_testdata(app.open.show_testdata),
      show_pacs(app.open.show_pacs),
      show_generator(app.open.show_generator),
      show_anonymize(app.open.show_anonymize),
      dialogs(app.features.dialogs),
      windows(app.features.windows),
      playback(app.features.playback),
      struct_tools(app.features.struct_tools),
      reg(app.features.reg),
      dvh_open(app.open.dvh_open) {}

}  // namespace qrv::app::windows
