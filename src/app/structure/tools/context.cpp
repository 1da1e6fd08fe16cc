/*
 * Builds the editor's context as a bundle of references into the viewer, so writes through it land
 * in the viewer itself and the context must not outlive it. File choices and settings saves are
 * passed on to the viewer.
 */
#include "app/structure/tools/context.hpp"

#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer_app.hpp"

namespace qrv::app::editor {

namespace {

// A const viewer deduces a const `App`, which picks the read-only context, so one body serves both
// overloads below.
template <class App>
auto make(App& app) {
    return EditingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .slots = app.slots,
        .open = app.open,
        .struct_tools = app.struct_tools,
        .model_revision = app.model_revision,
        .status = app.status,
        .notice = app.notice,
        .window = app.window,
        .theme = app.theme,
        .dose_display = app.dose_display,
        .study_revisions = app.study_revisions,
        .job_cancels = app.job_cancels,
        .phases_copy = app.phases_copy,
        .module_switches = app.module_switches,
        .modules_panel_open = app.modules_panel_open,
    };
}

}  // namespace

Editing editing(ViewerApp& app) { return make(app); }
EditingView editing(const ViewerApp& app) { return make(app); }

template <>
void Editing::choose(std::string title, pick::Ask ask, pick::Then then) const {
    app.choose(std::move(title), std::move(ask), std::move(then));
}
template <>
void Editing::persist_settings() const {
    app.persist_settings();
}

}  // namespace qrv::app::editor
