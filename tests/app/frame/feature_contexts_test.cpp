// The structure editor's, the end-of-frame edits', the slice views' and the auto tools' contexts
// name the viewer's own parts: every reference is the viewer's field of that name (two of a type,
// such as the status and notice lines, cannot be crossed unseen), in the writable and the
// read-only form alike.
#include <gtest/gtest.h>

#include <tuple>

#include "app/autotools/context.hpp"
#include "app/dispatch/context.hpp"
#include "app/edits/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/views/context.hpp"

namespace qrv::app::testing {
namespace {

// (field, the context's object, the viewer's object).
using Same = std::tuple<const char*, const void*, const void*>;

// Compares each row's two addresses and names the field on a mismatch, going on to the rest. The
// four row builders below each list one context's fields beside the viewer's. Being templates,
// they take the writable and the read-only form of a context alike, so both forms are held to the
// same list. The tests pass their results here and check separately what has no address to
// compare: the shell handle, the viewer handle and constness.
void expect_same(const std::vector<Same>& rows) {
    for (const auto& [name, got, want] : rows) EXPECT_EQ(got, want) << name;
}

// Ctx is deduced from the argument, so the same list serves both forms of the editor's context.
// The viewer comes in as const because only addresses are taken, and a const view of an object has
// the same address as the object.
template <class Ctx>
std::vector<Same> editing_rows(const Ctx& e, const ViewerApp& a) {
    // The rows hold bare addresses into the context and the viewer, so both must be alive when
    // they are compared. A temporary context passed within the call lives until that full
    // expression ends.
    return {
        {"model", &e.model, &a.model},
        {"struct_tools", &e.struct_tools, &a.features.struct_tools},
        {"window", &e.window, &a.display.window},
        {"theme", &e.theme, &a.prefs.theme},
        {"dose_display", &e.dose_display, &a.display.dose_display},
        {"job_cancels", &e.job_cancels, &a.frame.job_cancels},
        {"module_switches", &e.module_switches, &a.prefs.module_switches},
        {"modules_panel_open", &e.modules_panel_open, &a.open.modules_panel_open},
    };
}

// The end-of-frame edits work on the tree's state as well as the model, so most rows here lead
// into tree_ui and open.
template <class Ctx>
std::vector<Same> applying_rows(const Ctx& e, const ViewerApp& a) {
    // rename and rename_request are separate fields, as are the two panel flags. Each pair has a
    // row of its own so that a swap shows up by name.
    return {
        {"model", &e.model, &a.model},
        {"struct_tools", &e.struct_tools, &a.features.struct_tools},
        {"rename", &e.rename, &a.tree_ui.rename},
        {"rename_request", &e.rename_request, &a.tree_ui.rename_request},
        {"tree_focus", &e.tree_focus, &a.tree_ui.tree_focus},
        {"picked_rows", &e.picked_rows, &a.tree_ui.picked_rows},
        {"planar_windows", &e.planar_windows, &a.features.planar_windows},
        {"item_rects", &e.item_rects, &a.frame.item_rects},
        {"tree_panel_open", &e.tree_panel_open, &a.open.tree_panel_open},
        {"modules_panel_open", &e.modules_panel_open, &a.open.modules_panel_open},
        {"dose_display", &e.dose_display, &a.display.dose_display},
    };
}

// This is the longest list, because the slice views read most of the display settings. The show_
// switches are the likeliest to be crossed: one bound to another's field would still compile and
// just toggle the wrong overlay.
template <class Ctx>
std::vector<Same> viewing_rows(const Ctx& v, const ViewerApp& a) {
    // The rectangles and pointer_workspace come from the viewer's frame part and the settings from
    // display. The context has them side by side, so the viewer's path in each row records where a
    // field really lives.
    return {
        {"model", &v.model, &a.model},
        {"window", &v.window, &a.display.window},
        {"theme", &v.theme, &a.prefs.theme},
        {"reg_view_mode", &v.reg_view_mode, &a.display.reg_view_mode},
        {"isodose_levels", &v.isodose_levels, &a.display.isodose_levels},
        {"dose_display", &v.dose_display, &a.display.dose_display},
        {"dose_opacity", &v.dose_opacity, &a.display.dose_opacity},
        {"dose_threshold", &v.dose_threshold, &a.display.dose_threshold},
        {"show_contours", &v.show_contours, &a.display.show_contours},
        {"show_orientation_labels", &v.show_orientation_labels, &a.display.show_orientation_labels},
        {"show_isocenters", &v.show_isocenters, &a.display.show_isocenters},
        {"show_crosshair", &v.show_crosshair, &a.display.show_crosshair},
        {"sync_workspaces", &v.sync_workspaces, &a.display.sync_workspaces},
        {"hand_mode", &v.hand_mode, &a.display.hand_mode},
        {"pane_buttons", &v.pane_buttons, &a.display.pane_buttons},
        {"pointer_workspace", &v.pointer_workspace, &a.frame.pointer_workspace},
        {"maximised", &v.maximised, &a.display.maximised},
        {"view_rows", &v.view_rows, &a.display.view_rows},
        {"pane_rects", &v.pane_rects, &a.frame.pane_rects},
        {"row_rects", &v.row_rects, &a.frame.row_rects},
        {"fusion_side", &v.fusion_side, &a.display.fusion_side},
        {"fusion_blend", &v.fusion_blend, &a.display.fusion_blend},
        {"field_show", &v.field_show, &a.display.field_show},
        {"field_style", &v.field_style, &a.display.field_style},
        {"field_arrow_scale", &v.field_arrow_scale, &a.display.field_arrow_scale},
        {"field_colour", &v.field_colour, &a.display.field_colour},
        {"field_spacing_mm", &v.field_spacing_mm, &a.display.field_spacing_mm},
        {"item_rects", &v.item_rects, &a.frame.item_rects},
        {"struct_tools", &v.struct_tools, &a.features.struct_tools},
        {"auto_tools", &v.auto_tools, &a.features.auto_tools},
        {"playback", &v.playback, &a.features.playback},
    };
}

// The auto tools' context takes its parts from six different groups of the viewer.
template <class Ctx>
std::vector<Same> tooling_rows(const Ctx& t, const ViewerApp& a) {
    // A new field in any of these contexts needs a row in its list; without one, nothing here
    // compares it.
    return {
        {"model", &t.model, &a.model},
        {"auto_tools", &t.auto_tools, &a.features.auto_tools},
        {"models_dir_text", &t.models_dir_text, &a.prefs.models_dir_text},
        {"window", &t.window, &a.display.window},
        {"job_cancels", &t.job_cancels, &a.frame.job_cancels},
        {"show_models", &t.show_models, &a.open.show_models},
        {"item_rects", &t.item_rects, &a.frame.item_rects},
        {"dialogs", &t.dialogs, &a.features.dialogs},
        {"windows", &t.windows, &a.features.windows},
    };
}

// Each context is made twice, from the viewer and from a const reference to it, and both are
// compared with the one viewer. The const form must refer to the same objects and not to copies of
// them.
TEST_F(ViewerTest, TheFeatureContextsNameTheViewersParts) {
    h.start();
    ViewerApp& a = h.app();
    // The const reference is what makes the factory functions return their read-only form; the
    // object behind it is unchanged.
    const ViewerApp& c = a;
    expect_same(editing_rows(editor::editing(a), a));
    expect_same(editing_rows(editor::editing(c), a));
    expect_same(applying_rows(edits::applying(a), a));
    expect_same(applying_rows(edits::applying(c), a));
    expect_same(viewing_rows(views::viewing(a), a));
    expect_same(viewing_rows(views::viewing(c), a));
    expect_same(tooling_rows(auto_tools::tooling(a), a));
    expect_same(tooling_rows(auto_tools::tooling(c), a));
    // The shell travels by value: the context holds the viewer's own.
    EXPECT_EQ(editor::editing(a).shell, a.shell);
    // The shell is compared by value here, not by address: the context has its own copy of the
    // handle, whose address would differ from the viewer's.
    EXPECT_EQ(edits::applying(a).shell, a.shell);
    EXPECT_EQ(views::viewing(a).shell, a.shell);
    EXPECT_EQ(auto_tools::tooling(a).shell, a.shell);
    // Without this, the four comparisons above would also hold if both sides were null.
    EXPECT_NE(a.shell, nullptr);
    // The handle of the viewer's own steps reaches this viewer.
    EXPECT_TRUE(editor::editing(a).calls.same_viewer(ViewerCalls(a)));
    // Only contexts made from the writable viewer are asked, since the read-only ones carry
    // NoCalls in place of a handle.
    EXPECT_TRUE(views::viewing(a).calls.same_viewer(ViewerCalls(a)));
    EXPECT_TRUE(auto_tools::tooling(a).calls.same_viewer(ViewerCalls(a)));
}

// The checks are made while compiling, so a context that lost its const stops the build instead of
// failing at run time. declval stands for a viewer inside decltype, and no context is ever built.
TEST_F(ViewerTest, AReadOnlyViewerGivesReadOnlyContexts) {
    using E = decltype(editor::editing(std::declval<const ViewerApp&>()));
    using V = decltype(views::viewing(std::declval<const ViewerApp&>()));
    // decltype of a named member gives its declared type, reference and const included. A plain
    // Model& or a copied Model would both be refused.
    static_assert(std::is_same_v<decltype(E::model), const Model&>);
    static_assert(std::is_same_v<decltype(V::model), const Model&>);
    static_assert(std::is_same_v<decltype(V::window), const std::pair<float, float>&>);
    // The counterpart: from a writable viewer the model must stay writable, or the edits made
    // through the context could not compile.
    static_assert(std::is_same_v<decltype(decltype(editor::editing(std::declval<ViewerApp&>()))::model), Model&>);
    // A read-only context cannot ask the viewer for a step.
    static_assert(std::is_same_v<decltype(E::calls), NoCalls>);
    static_assert(std::is_same_v<decltype(V::calls), NoCalls>);
    // Nothing is left to do at run time; this records the test as passed.
    SUCCEED();
}

// The contexts the frame makes for the edits' appliers and keys and for the dialogs: each part is
// the viewer's own, and their handles reach this viewer.
TEST_F(ViewerTest, TheEditsAndDialogsContextsNameTheViewersParts) {
    h.start();
    ViewerApp& a = h.app();
    // Steps bundles several contexts made from one viewer. Its apply and edit members go through
    // the same row lists as the separately made contexts above.
    const edits::Steps steps(a);
    expect_same(applying_rows(steps.apply, a));
    expect_same(editing_rows(steps.edit, a));
    // The window and tree contexts get a few rows each, enough to show that they belong to this
    // viewer. The last row goes through the registration context nested in the tree's.
    expect_same({
        {"windows.model", &steps.windows.model, &a.model},
        {"windows.dialogs", &steps.windows.dialogs, &a.features.dialogs},
        {"windows.windows", &steps.windows.windows, &a.features.windows},
        {"tree.model", &steps.tree.model, &a.model},
        {"tree.tree_focus", &steps.tree.tree_focus, &a.tree_ui.tree_focus},
        {"tree.reg_ctx.prop", &steps.tree.reg_ctx.prop, &a.features.prop},
    });
    // The bundle has a handle of its own besides the one in its edit context, so both are checked.
    EXPECT_TRUE(steps.calls.same_viewer(ViewerCalls(a)));
    EXPECT_TRUE(steps.edit.calls.same_viewer(ViewerCalls(a)));

    const dispatch::DispatchCtx d(a);
    // Here the model is compared as one object, which covers everything reached through it.
    expect_same({
        {"model", &d.model, &a.model},
        {"shell", &d.shell, &a.shell},
        {"dialogs", &d.dialogs, &a.features.dialogs},
        {"row_rects", &d.row_rects, &a.frame.row_rects},
        {"item_rects", &d.item_rects, &a.frame.item_rects},
        {"show_generator", &d.show_generator, &a.open.show_generator},
        {"show_anonymize", &d.show_anonymize, &a.open.show_anonymize},
        {"gen_folder", &d.gen_folder, &a.prefs.gen_folder},
        {"gen_patient", &d.gen_patient, &a.prefs.gen_patient},
        {"picker", &d.picker, &a.features.picker},
    });
    EXPECT_TRUE(d.calls.same_viewer(ViewerCalls(a)));
}

}  // namespace
}  // namespace qrv::app::testing
