/*
 * Runs one frame's window turns. The pass walks the registered rows in order and visits each row's
 * function pointer, whose parameter type selects the context; that context is built from the
 * viewer just for the call. The message windows get a context of their own after the last turn.
 */
#include "app/frame/window_pass.hpp"

#include <variant>

#include "app/autotools/context.hpp"
#include "app/dispatch/context.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/edits/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/context.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/viewer/window_turns.hpp"

namespace qrv::app::dispatch {

DispatchCtx::DispatchCtx(ViewerApp& app)
    : calls(app),
      model(app.model),
      shell(app.shell),
      dialogs(app.features.dialogs),
      row_rects(app.frame.row_rects),
      item_rects(app.frame.item_rects),
      show_generator(app.open.show_generator),
      show_anonymize(app.open.show_anonymize),
      gen_folder(app.prefs.gen_folder),
      gen_patient(app.prefs.gen_patient),
      picker(app.features.picker) {}

}  // namespace qrv::app::dispatch

namespace qrv::app {

// The host's context for the answers of the dialogs' file choices.
dispatch::DispatchCtx ViewerApp::dispatching() { return dispatch::DispatchCtx(*this); }

}  // namespace qrv::app

namespace qrv::app::windows {

namespace {

// Calls a turn on the context it reads, made from the viewer for the call.
struct TurnOn {
    ViewerApp& app;
    // Overload resolution on the row's pointer type picks one of these four, so a turn type added
    // to the variant needs an overload here or std::visit does not compile.
    void operator()(void (*turn)(const Context&)) const { turn(Context(app)); }
    void operator()(void (*turn)(const auto_tools::Tooling&)) const { turn(auto_tools::tooling(app)); }
    void operator()(void (*turn)(const edits::Steps&)) const { turn(edits::Steps(app)); }
    void operator()(void (*turn)(const dispatch::DispatchCtx&)) const { turn(dispatch::DispatchCtx(app)); }
};

}  // namespace

void window_pass(ViewerApp& app) {
    // Emptied before the first turn, so nothing recorded in an earlier pass is left for this one.
    app.features.dialogs.drawn.clear();
    for (const TurnRow& row : dispatch::turns_in_order()) std::visit(TurnOn{app}, row.turn);
    dispatch::message_windows(dispatch::DispatchCtx(app));
}

}  // namespace qrv::app::windows
