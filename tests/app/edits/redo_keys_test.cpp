// The editor keeps an undo list and no redo: the usual redo keys, delivered through the shell's
// key queue as the window delivers them, change nothing.
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/views/draw_tools.hpp"

namespace qrv::app::testing {
namespace {

namespace ed = editor;
using Kind = views::ToolEvent::Kind;

// The fixture starts the shell and gives slot 0 a study with a 32 by 32 by 12 volume. The tests
// then make an edit, send key presses through whole frames and compare the contours or voxels with
// what was there before. Polygons are drawn through the views' tool events, while painted voxels
// are put straight into the segment.
class RedoKeysTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        a().model.slots[0].study = one_series_study();
        a().model.slots[0].study->volume = volume_of({32, 32, 12}, {}, {1.0, 1.0, 1.0});
    }
    ViewerApp& a() { return h.app(); }
    // One frame with `key` pressed and the modifiers held.
    void press(int key, bool ctrl, bool shift) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        // The frame takes the key from this queue and the modifiers from ImGui's state. All are
        // put back afterwards, or the next frame would see the same key or a held Ctrl again.
        h.shell.keys = {key};
        h.frame();
        h.shell.keys.clear();
        io.KeyCtrl = false;
        io.KeyShift = false;
    }
    // A square polygon on axial slice z, closed with the right button.
    void square(double x0, double x1, double z) {
        // The corners go round in order: square(4, 12, 3) presses at (4,4), (12,4), (12,12) and
        // (4,12) on slice 3. z is used twice, as the slice index and as the point's third
        // coordinate.
        for (auto [x, y] : std::vector<std::array<double, 2>>{{x0, x0}, {x1, x0}, {x1, x1}, {x0, x1}})
            views::tool_event(a(), 0, 0, static_cast<std::size_t>(z), {Kind::Press, {x, y, z}, 0.0f, false, false});
        views::tool_event(a(), 0, 0, static_cast<std::size_t>(z), {Kind::RightClick, {x0, x0, z}, 0.0f, false, false});
    }
    // Valid only once a square has created a structure set with an ROI. The reference is to the
    // live list, so it follows every edit and undo.
    const std::vector<rtstruct::Contour>& contours() {
        return a().model.slots[0].study->structure_sets[0].rois[0].contours;
    }
};

TEST_F(RedoKeysTest, RedoKeysAfterAnUndoLeaveTheStructureAlone) {
    struct Case {
        const char* name;
        int key;
        bool shift;
    };
    for (const Case& c : {Case{"Ctrl+Shift+Z", GLFW_KEY_Z, true}, Case{"Ctrl+Y", GLFW_KEY_Y, false},
                          Case{"Ctrl+Shift+Y", GLFW_KEY_Y, true}}) {
        SCOPED_TRACE(c.name);
        // Each case starts without structure sets or undo steps, so the counts below come from its
        // own two squares.
        a().model.slots[0].study->structure_sets.clear();
        a().features.struct_tools.roi_undo.clear();
        ed::set_seg_tool(editor::editing(a()), ed::kPolygon);
        square(4, 12, 3);   // the polygon the user must not lose
        square(14, 24, 7);  // the step undone next
        ASSERT_EQ(contours().size(), 2u);
        ASSERT_EQ(a().features.struct_tools.roi_undo.size(), 2u);
        press(GLFW_KEY_Z, true, false);
        ASSERT_EQ(contours().size(), 1u);
        // This is a copy, not a reference: the points must outlive whatever the redo keys do to
        // the live list.
        const auto kept = contours();
        // A redo would bring the second square back and give 2 contours. Ctrl+Shift+Z taken for a
        // plain undo would remove the first one and give 0.
        for (int i = 0; i < 3; ++i) press(c.key, true, c.shift);
        ASSERT_EQ(contours().size(), 1u);
        ASSERT_EQ(contours()[0].points.size(), kept[0].points.size());
        for (std::size_t k = 0; k < kept[0].points.size(); ++k) {
            EXPECT_EQ(contours()[0].points[k].x, kept[0].points[k].x);
            EXPECT_EQ(contours()[0].points[k].y, kept[0].points[k].y);
            EXPECT_EQ(contours()[0].points[k].z, kept[0].points[k].z);
        }
        // Two squares made two steps and the undo used one. The one left shows that the redo keys
        // neither used a step nor added one.
        EXPECT_EQ(a().features.struct_tools.roi_undo.size(), 1u);
    }
}

TEST_F(RedoKeysTest, RedoKeysLeaveAPaintStrokeAlone) {
    auto& st = *a().model.slots[0].study;
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    st.seg_series[0].segments.push_back(box_segment("g", {32, 32, 12}, {0, 0, 0}, {1, 1, 1}));
    // The reference is taken after both push_back calls, since growing either vector later could
    // move the segment.
    auto& seg = st.seg_series[0].segments[0];
    seg.add_voxels(std::vector<std::uint32_t>{100, 101});
    // Ending the stroke makes the two added voxels one undo step, on top of the single voxel of
    // the box: 1 + 2 = 3.
    seg.end_stroke();
    ASSERT_EQ(seg.voxel_count(), 3u);
    a().features.struct_tools.seg_tool = 1;  // Paint
    press(GLFW_KEY_Z, true, true);
    press(GLFW_KEY_Y, true, false);
    EXPECT_EQ(seg.voxel_count(), 3u);
    // The plain undo takes the count from 3 to 1. It also proves that keys do reach this segment,
    // so the unchanged count above is not just a key that was never delivered.
    press(GLFW_KEY_Z, true, false);
    EXPECT_EQ(seg.voxel_count(), 1u);
}

}  // namespace
}  // namespace qrv::app::testing
