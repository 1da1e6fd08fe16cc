// The folders' contexts name the viewer's own parts: every reference of the data tree's, the
// registration modules' and the dispatcher's context is the viewer's field of that name (two of
// a type, such as the dose wash's opacity and threshold, cannot be crossed unseen), and the
// handle of the viewer's own steps reaches that viewer.
#include <gtest/gtest.h>

#include "app/dispatch/dispatch_internal.hpp"
#include "app/reg/context.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/tree/context.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app::testing {
namespace {

// One row of a comparison: a field's name, the address reached through the context and the address
// of the viewer's own field. Untyped pointers let fields of different types share one list, and
// the tests below fill such lists for the tree, registration and dispatcher contexts. Only
// identity is compared, never the values.
struct Named {
    const char* name;
    const void* got;
    const void* want;
};

// EXPECT rather than ASSERT lets one run report every crossed field, each by its name.
void expect_same(const std::vector<Named>& cases) {
    for (const Named& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Taking the address of a reference member gives the object it refers to. A member that held a
// copy, or was bound to a neighbouring field of the same type, would therefore give another
// address and fail its row.
TEST_F(ViewerTest, TheTreeContextNamesTheViewersParts) {
    h.start();
    ViewerApp& a = h.app();
    const tree::TreeCtx t(a);
    // The handle is not a field of the viewer, so it has no address to compare. It is checked
    // against a second handle made from the same viewer.
    EXPECT_TRUE(t.calls.same_viewer(ViewerCalls(a)));
    // The names on the two sides need not sit at the same depth: the tree context has theme
    // directly, while the viewer keeps it under prefs. reg_ctx is a context nested in this one,
    // and its model must be the same object too.
    expect_same({
        {"sync_workspaces", &t.sync_workspaces, &a.display.sync_workspaces},
        {"motion_workspace", &t.motion_workspace, &a.features.windows.motion.workspace},
        {"reg_ctx.model", &t.reg_ctx.model, &a.model},
        {"slots", &t.model.slots, &a.model.slots},
        {"open", &t.model.open, &a.model.open},
        {"theme", &t.theme, &a.prefs.theme},
        {"item_rects", &t.item_rects, &a.frame.item_rects},
        {"model_revision", &t.model.model_revision, &a.model.model_revision},
        {"status", &t.model.status, &a.model.status},
        {"notice", &t.model.notice, &a.model.notice},
        {"tree_focus", &t.tree_focus, &a.tree_ui.tree_focus},
        {"rename_request", &t.rename_request, &a.tree_ui.rename_request},
        {"object_removal", &t.model.object_removal, &a.model.object_removal},
        {"set_action", &t.model.set_action, &a.model.set_action},
        {"item_action", &t.model.item_action, &a.model.item_action},
        {"last_tick", &t.last_tick, &a.tree_ui.last_tick},
        {"dose_display", &t.dose_display, &a.display.dose_display},
        {"dose_display_chosen", &t.dose_display_chosen, &a.display.dose_display_chosen},
        {"dose_opacity", &t.dose_opacity, &a.display.dose_opacity},
        {"dose_threshold", &t.dose_threshold, &a.display.dose_threshold},
        {"isodose_levels", &t.isodose_levels, &a.display.isodose_levels},
        {"planar_windows", &t.planar_windows, &a.features.planar_windows},
        {"reg_object_invert", &t.reg_object_invert, &a.display.reg_object_invert},
        {"struct_tools", &t.struct_tools, &a.features.struct_tools},
        {"module_switches", &t.module_switches, &a.prefs.module_switches},
        {"modules_panel_open", &t.modules_panel_open, &a.open.modules_panel_open},
    });
}

// Beyond the addresses, this test covers loading(), which is a function and so needs its answer
// checked in both states.
TEST_F(ViewerTest, TheRegistrationContextNamesTheViewersParts) {
    h.start();
    ViewerApp& a = h.app();
    const reg::RegCtx r(a);
    EXPECT_TRUE(r.calls.same_viewer(ViewerCalls(a)));
    // The revision counters and the field display settings are where a mix-up is easiest to miss,
    // as several of them can share a type and would still compile when swapped. A field added to
    // the context is checked only once it has a row here.
    expect_same({
        {"sync_workspaces", &r.sync_workspaces, &a.display.sync_workspaces},
        {"shell", &r.shell, &a.shell},
        {"slots", &r.model.slots, &a.model.slots},
        {"open", &r.model.open, &a.model.open},
        {"registration", &r.model.registration, &a.model.registration},
        {"reg", &r.reg, &a.features.reg},
        {"prop", &r.prop, &a.features.prop},
        {"status", &r.model.status, &a.model.status},
        {"notice", &r.model.notice, &a.model.notice},
        {"reg_revision", &r.model.reg_revision, &a.model.reg_revision},
        {"model_revision", &r.model.model_revision, &a.model.model_revision},
        {"edit_generation", &r.model.edit_generation, &a.model.edit_generation},
        {"study_revisions", &r.model.study_revisions, &a.model.study_revisions},
        {"job_cancels", &r.job_cancels, &a.frame.job_cancels},
        {"item_rects", &r.item_rects, &a.frame.item_rects},
        {"theme", &r.theme, &a.prefs.theme},
        {"module_switches", &r.module_switches, &a.prefs.module_switches},
        {"modules_panel_open", &r.modules_panel_open, &a.open.modules_panel_open},
        {"reg_view_mode", &r.reg_view_mode, &a.display.reg_view_mode},
        {"fusion_side", &r.fusion_side, &a.display.fusion_side},
        {"fusion_blend", &r.fusion_blend, &a.display.fusion_blend},
        {"field_show", &r.field_show, &a.display.field_show},
        {"field_style", &r.field_style, &a.display.field_style},
        {"field_arrow_scale", &r.field_arrow_scale, &a.display.field_arrow_scale},
        {"field_colour", &r.field_colour, &a.display.field_colour},
        {"field_spacing_mm", &r.field_spacing_mm, &a.display.field_spacing_mm},
    });
    // This must be false first, or the true answer below would prove nothing.
    EXPECT_FALSE(r.loading()) << "nothing is loading in a fresh viewer";
    // The context was built before the series was parked, so a true answer shows that loading()
    // reads the viewer's present state and not one noted at construction.
    a.loading.pending_series = std::pair<int, std::string>{0, "1.2.3"};
    EXPECT_TRUE(r.loading()) << "a parked series switch counts";
    // No frame runs while the made-up series is parked, so the viewer never tries to load it. It
    // is taken back before the test ends.
    a.loading.pending_series.reset();
}

// The dispatcher reaches some parts through its model and holds others, such as the dialogs and
// the rectangles, directly. Both kinds are compared with the viewer's own.
TEST_F(ViewerTest, TheDispatcherContextNamesTheViewersParts) {
    h.start();
    ViewerApp& a = h.app();
    const dispatch::DispatchCtx d(a);
    EXPECT_TRUE(d.calls.same_viewer(ViewerCalls(a)));
    // The shell row compares the address of the shell field itself, so this context must refer to
    // the viewer's field and not carry its own copy of the handle.
    expect_same({
        {"shell", &d.shell, &a.shell},
        {"dialogs", &d.dialogs, &a.features.dialogs},
        {"open", &d.model.open, &a.model.open},
        {"row_rects", &d.row_rects, &a.frame.row_rects},
        {"item_rects", &d.item_rects, &a.frame.item_rects},
        {"status", &d.model.status, &a.model.status},
        {"show_generator", &d.show_generator, &a.open.show_generator},
        {"show_anonymize", &d.show_anonymize, &a.open.show_anonymize},
        {"gen_folder", &d.gen_folder, &a.prefs.gen_folder},
        {"gen_patient", &d.gen_patient, &a.prefs.gen_patient},
    });
}

}  // namespace
}  // namespace qrv::app::testing
