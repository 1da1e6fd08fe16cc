/*
 * Bundles parts of the viewer into the context structs that the module panel, its sections, the
 * recordings and the snapshot work with. The contexts nest: the panel's holds the playback
 * section's, which in turn holds the recording's, and the panel's also holds the simulation's. The
 * functions keep nothing between calls, so what they hand over comes from the viewer as it stands
 * at the call.
 */
#include "app/frame/module_contexts.hpp"

#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/modules/state.hpp"
#include "app/playback/context.hpp"
#include "app/reg/context.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app {

// Designated initializers must follow the declaration order of the struct, so a new field goes at
// its matching place here too.
modules::PanelCtx panel_context(ViewerApp& app) {
    return modules::PanelCtx{
        .calls = ViewerCalls(app),
        .item_rects = app.frame.item_rects,
        .restore_modules = app.prefs.restore_modules,
        .modules_open = app.prefs.modules_open,
        .module_switches = app.prefs.module_switches,
        .sections_tracked = app.features.modules_ui.sections_tracked,
        .info = app.features.playback.info,
        .model = app.model,
        .shell = app.shell,
        .playback = playback_section_context(app),
        .simulation = simulation_context(app),
        .editing = editor::editing(app),
        .tooling = auto_tools::tooling(app),
        .windows = windows::Context(app),
        .reg = reg::RegCtx(app),
    };
}

modules::SimCtx simulation_context(ViewerApp& app) {
    return modules::SimCtx{
        .model = app.model,
        .sim = app.features.modules_ui.sim,
        .item_rects = app.frame.item_rects,
    };
}

// The recording context is made inside this one, so whatever recording_context needs from the
// viewer must be ready before the playback section is drawn.
play::SectionCtx playback_section_context(ViewerApp& app) {
    return play::SectionCtx{
        .playing = play::playing(app),
        .item_rects = app.frame.item_rects,
        .job_cancels = app.frame.job_cancels,
        .record = recording_context(app),
    };
}

record::RecordCtx recording_context(ViewerApp& app) {
    return record::RecordCtx{
        .calls = ViewerCalls(app),
        .shell = app.shell,
        .model = app.model,
        .rec = app.features.playback.rec,
        .play = app.features.playback.play,
        .pane_rects = app.frame.pane_rects,
        .item_rects = app.frame.item_rects,
    };
}

snapshot::SnapCtx snapshot_context(ViewerApp& app) {
    return snapshot::SnapCtx{
        .shell = app.shell,
        .model = app.model,
        .dialogs = app.features.dialogs,
    };
}

}  // namespace qrv::app
