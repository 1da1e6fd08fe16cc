// The keyboard shortcuts, delivered through the shell's key queue as the window would deliver them.
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/edits/rename.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

class EditKeysTest : public ViewerTest {
protected:
    void press(std::vector<int> keys, bool ctrl = false) {
        ImGui::GetIO().KeyCtrl = ctrl;
        h.shell.keys = std::move(keys);
        h.frame();
        ImGui::GetIO().KeyCtrl = false;
    }
};

TEST_F(EditKeysTest, BracketsStepTheBrushAndStopAtTheLimits) {
    h.start();
    ViewerApp& a = h.app();
    a.features.struct_tools.brush_radius = 5.0f;
    press({GLFW_KEY_RIGHT_BRACKET});  // no drawing tool: nothing
    EXPECT_FLOAT_EQ(a.features.struct_tools.brush_radius, 5.0f);
    a.features.struct_tools.seg_tool = 1;
    press({GLFW_KEY_RIGHT_BRACKET});
    EXPECT_FLOAT_EQ(a.features.struct_tools.brush_radius, 6.0f);
    for (int i = 0; i < 40; ++i) press({GLFW_KEY_RIGHT_BRACKET, GLFW_KEY_RIGHT_BRACKET});
    EXPECT_FLOAT_EQ(a.features.struct_tools.brush_radius, 80.0f);
    for (int i = 0; i < 60; ++i) press({GLFW_KEY_LEFT_BRACKET});
    EXPECT_FLOAT_EQ(a.features.struct_tools.brush_radius, 0.5f);
}

TEST_F(EditKeysTest, KeysTypedIntoATextFieldDoNothing) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    a.model.slots[0].study->structure_sets.push_back(structure_set("S", "1.1", "7.1"));
    a.features.struct_tools.seg_tool = 1;
    a.features.struct_tools.brush_radius = 5.0f;
    // F2 opens the rename window, whose text field takes the keyboard.
    a.tree_ui.tree_focus = rename::Set{0, 0, false};
    press({GLFW_KEY_F2});
    ASSERT_TRUE(a.tree_ui.rename);
    for (int i = 0; i < 3 && !ImGui::GetIO().WantTextInput; ++i) h.frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    press({GLFW_KEY_LEFT_BRACKET, GLFW_KEY_DELETE, GLFW_KEY_F9});
    EXPECT_FLOAT_EQ(a.features.struct_tools.brush_radius, 5.0f);
    EXPECT_TRUE(a.tree_ui.tree_focus);
    EXPECT_TRUE(a.open.tree_panel_open);
    EXPECT_EQ(a.model.slots[0].study->structure_sets.size(), 1u);
}

TEST_F(EditKeysTest, PanelsFlipWithF9AndF10) {
    h.start();
    ViewerApp& a = h.app();
    press({GLFW_KEY_F9});  // no study: the flag flips all the same
    EXPECT_FALSE(a.open.tree_panel_open);
    press({GLFW_KEY_F9, GLFW_KEY_F10});
    EXPECT_TRUE(a.open.tree_panel_open);
    EXPECT_FALSE(a.open.modules_panel_open);
}

TEST_F(EditKeysTest, UndoFollowsTheDrawingTool) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1", {square_roi("GTV", 0, 0, 4, 4, {0})}));
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    st.seg_series[0].segments.push_back(box_segment("g", {16, 16, 8}, {0, 0, 0}, {1, 1, 1}));
    auto& seg = st.seg_series[0].segments[0];
    seg.add_voxels(std::vector<std::uint32_t>{100, 101});
    seg.end_stroke();
    ASSERT_EQ(seg.voxel_count(), 3u);

    // A contour edit recorded in the undo list, then changed.
    a.features.struct_tools.roi_undo.push_back(RoiSnapshot{0, 0, 0, st.structure_sets[0].rois[0], "7.1", 1});
    st.structure_sets[0].rois[0].contours.clear();

    a.features.struct_tools.seg_tool = 4;  // Polygon
    press({GLFW_KEY_Z});  // Z alone: nothing
    EXPECT_TRUE(st.structure_sets[0].rois[0].contours.empty());
    press({GLFW_KEY_Z}, true);
    EXPECT_EQ(st.structure_sets[0].rois[0].contours.size(), 1u);
    EXPECT_TRUE(a.features.struct_tools.roi_undo.empty());
    EXPECT_EQ(seg.voxel_count(), 3u);  // the mask is left alone

    a.features.struct_tools.seg_tool = 1;  // Paint
    press({GLFW_KEY_Z}, true);
    EXPECT_EQ(seg.voxel_count(), 1u);
}

TEST_F(EditKeysTest, ArrowsStepTheFocusUnlessALoadRuns) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    for (int i = 0; i < 3; ++i)
        st.structure_sets.push_back(structure_set(fmt::format("S{}", i), "1.1", fmt::format("7.{}", i)));
    a.tree_ui.tree_focus = rename::Set{0, 0, false};
    press({GLFW_KEY_DOWN});
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Set{0, 1, false}));
    EXPECT_EQ(a.model.slots[0].set, 1u);
    press({GLFW_KEY_UP, GLFW_KEY_DOWN});  // both: nothing
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Set{0, 1, false}));
    press({GLFW_KEY_DOWN});
    press({GLFW_KEY_DOWN});  // the end of the level: it stays
    EXPECT_EQ(a.tree_ui.tree_focus, rename::RenameTarget(rename::Set{0, 2, false}));

    // While a load runs the arrows are ignored; F2 and Delete still act.
    a.start_load(1, phantom_dir());
    ASSERT_TRUE(a.model.jobs[kLoadJob]);
    press({GLFW_KEY_UP, GLFW_KEY_F2, GLFW_KEY_DELETE});
    EXPECT_FALSE(a.tree_ui.tree_focus);
    EXPECT_EQ(st.structure_sets.size(), 2u);  // S2 removed
    // The rename asked for in the same frame applies after the removal: it finds no set 2.
    EXPECT_FALSE(a.tree_ui.rename);
    ASSERT_TRUE(h.settle());
}

TEST_F(EditKeysTest, DeleteAndF2InOneFrameRemoveThenRename) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(structure_set("First", "1.1", "7.1"));
    st.structure_sets.push_back(structure_set("Second", "1.1", "7.2"));
    a.tree_ui.tree_focus = rename::Set{0, 0, false};
    press({GLFW_KEY_DELETE, GLFW_KEY_F2});
    ASSERT_EQ(st.structure_sets.size(), 1u);
    EXPECT_EQ(st.structure_sets[0].label, "Second");
    // The rename window opened after the removal, on what is now set 0.
    ASSERT_TRUE(a.tree_ui.rename);
    EXPECT_EQ(a.tree_ui.rename->text, "Second");
}

TEST_F(EditKeysTest, EscapeCancelsTheDrawingInProgress) {
    h.start();
    ViewerApp& a = h.app();
    a.features.struct_tools.stroke_mask.assign(10, false);
    a.features.struct_tools.stroke_mask[3] = true;
    a.features.struct_tools.stroke_voxels = {3};
    a.features.struct_tools.draw_stroke = std::vector<std::array<double, 3>>{{0, 0, 0}};
    a.features.struct_tools.grow_drag = true;
    const auto rev = a.features.struct_tools.stroke_revision;
    press({GLFW_KEY_ESCAPE});
    EXPECT_FALSE(a.features.struct_tools.stroke_mask[3]);
    EXPECT_TRUE(a.features.struct_tools.stroke_voxels.empty());
    EXPECT_EQ(a.features.struct_tools.stroke_revision, rev + 1);
    EXPECT_FALSE(a.features.struct_tools.draw_stroke);
    EXPECT_FALSE(a.features.struct_tools.grow_drag);
}

TEST_F(EditKeysTest, EnterCommitsTheStrokeUnlessEscapeCameFirst) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study();
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1", {square_roi("GTV", 0, 0, 4, 4, {0})}));
    a.model.slots[0].set = 0;
    a.model.slots[0].edit_roi = 0;
    a.features.struct_tools.seg_tool = 4;  // Polygon
    const auto stroke = [&] {
        a.features.struct_tools.draw_stroke = std::vector<std::array<double, 3>>{{6, 6, 0}, {10, 6, 0}, {10, 10, 0}};
        a.features.struct_tools.stroke = editor::StrokeKey{0, 0, 0};
    };
    // Enter alone with no stroke, then Escape and Enter in one frame: nothing is committed.
    press({GLFW_KEY_ENTER});
    stroke();
    press({GLFW_KEY_ESCAPE, GLFW_KEY_ENTER});
    EXPECT_FALSE(a.features.struct_tools.draw_stroke);
    EXPECT_TRUE(a.features.struct_tools.roi_undo.empty());
    // Enter alone closes the stroke into the structure, undoable.
    stroke();
    press({GLFW_KEY_ENTER});
    EXPECT_FALSE(a.features.struct_tools.draw_stroke);
    EXPECT_EQ(a.features.struct_tools.roi_undo.size(), 1u);
}

}  // namespace
}  // namespace qrv::app::testing

namespace qrv::app::testing {
namespace {

// The same shortcuts and actions driven through a qrv-ui script, as a person at the window would.
using EditScriptTest = ViewerTest;

TEST_F(EditScriptTest, QrvUiScriptDrivesTheEdits) {
    const fs::path script = tmp / "edit.txt";
    ASSERT_TRUE(fsio::write_atomic(script, fmt::format(R"(start {}
settle
tool 1
key ]
key F9
focus rs A 0
key Delete F2
new-set A seg
frame
export-seg A 0
frame
tree copy A B series 0
frame
print
)",
                                                       phantom_dir().string())));
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_FLOAT_EQ(j["brush_radius"].get<float>(), 6.0f);
    EXPECT_EQ(j["tree_panel_open"], false);
    EXPECT_TRUE(j["tree_focus"].is_null());
    EXPECT_TRUE(j["rename"].is_null());  // the rename came after the removal and found no set
    EXPECT_EQ(j["workspaces"][0]["structure_sets"], 0);
    EXPECT_EQ(j["workspaces"][0]["seg_series"], nlohmann::json::parse(R"([["Segmentations 1", 0]])"));
    EXPECT_EQ(j["status"], "nothing to write - the chosen segmentation(s) have no voxels");
    EXPECT_EQ(j["workspaces"][1]["series"], 1);
    EXPECT_EQ(j["open_slots"], nlohmann::json::array({0, 1}));
}

}  // namespace
}  // namespace qrv::app::testing
