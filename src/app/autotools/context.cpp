/*
 * Binds the viewer's members into the context the auto tools work on, once for writing and once
 * read-only, and forwards the writing context's file choice and settings save to the viewer.
 */
#include "app/autotools/context.hpp"

#include "app/viewer_app.hpp"

namespace qrv::app::auto_tools {

namespace {

// A const viewer deduces a const App, which selects the read-only context, so one body serves both
// overloads below.
template <class App>
auto make(App& app) {
    return ToolingOf<std::is_const_v<App>>{
        .app = app,
        .shell = app.shell,
        .slots = app.slots,
        .open = app.open,
        .auto_tools = app.auto_tools,
        .models_dir_text = app.models_dir_text,
        .status = app.status,
        .notice = app.notice,
        .window = app.window,
        .model_revision = app.model_revision,
        .study_revisions = app.study_revisions,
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

template <>
void Tooling::choose(std::string title, pick::Ask ask, pick::Then then) const {
    app.choose(std::move(title), std::move(ask), std::move(then));
}
template <>
void Tooling::persist_settings() const {
    app.persist_settings();
}

}  // namespace qrv::app::auto_tools
