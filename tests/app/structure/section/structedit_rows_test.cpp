// The structure editor's rows in real viewer frames: "Move the structure" wraps inside the module
// panel at its default width, rows of buttons wrap at the edge a narrow panel shows, the Paint and Brush rows offer
// their erase without Alt, and a brush drag that changed nothing says why in the tool's row until the mode changes.
#include <imgui.h>
#include <imgui_internal.h>

#include "app/frame/contexts.hpp"
#include "app/structure/section/edit.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/structedit_fixture.hpp"
#include "app/views/draw_tools.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

namespace ed = editor;
using views::ToolEvent;
using Kind = ToolEvent::Kind;

class StructEditRowsTest : public StructEditTest {
protected:
    bool drawn(const std::string& name) { return a().frame.item_rects.count(name) > 0; }
    std::array<float, 4> rect(const std::string& name) {
        const auto it = a().frame.item_rects.find(name);
        if (it == a().frame.item_rects.end()) throw std::runtime_error("no item " + name);
        return it->second;
    }
    void click(const std::string& name) {
        click_item(h, name);
        h.frame();
    }
    void event(Kind k, std::array<double, 3> p) {
        views::tool_event(a(), 0, 0, static_cast<std::size_t>(p[2]), ToolEvent{k, p, 0.0f, false, false});
    }
    // A set with one box, and the module panel with the structure editor's Edit part open.
    void open_edit_part() {
        with_set({square_roi("Box", 20, 20, 30, 30, {24.0})});
        a().prefs.module_switches.fill(true);
        a().prefs.modules_open = {"editor"};
        a().prefs.restore_modules = true;
        a().features.struct_tools.open_part = 1;  // the Edit part
    }
    // The module panel's scroll area of the last frame.
    const ImGuiWindow* modules_area() {
        for (const ImGuiWindow* win : ImGui::GetCurrentContext()->Windows)
            if (win->Active && std::string_view(win->Name).find("/modules_scroll") != std::string_view::npos)
                return win;
        return nullptr;
    }
};

TEST_F(StructEditRowsTest, MoveRowsWrapInsideTheDefaultPanel) {
    open_edit_part();
    for (int i = 0; i < 10; ++i) h.frame();
    const ImGuiWindow* area = modules_area();
    ASSERT_NE(area, nullptr);
    const float right = area->Pos.x + area->Size.x;
    EXPECT_LE(area->Size.x, 340.0f);  // the default width, not a wide panel that fits anything
    for (const char* button :
         {"structure/act/Move", "structure/act/Rotate", "structure/act/Scale", "structure/act/Move to crosshair"}) {
        ASSERT_TRUE(drawn(button)) << button;
        EXPECT_LE(rect(button)[2], right) << button << " ends beyond the panel's edge";
    }
    // Each button stands below the fields it applies, never on a line of its own above them.
    EXPECT_GT(rect("structure/act/Rotate")[1], rect("structure/act/Move")[1]);
    EXPECT_STREQ(structedit::kShiftLabel, "x y z mm");
    EXPECT_STREQ(structedit::kTurnLabel, "about x y z °");
}

// In a module panel narrower than its content, which then scrolls sideways, the Edit part's rows of
// buttons wrap at the edge the panel shows, not at the far edge of its content: every button ends
// inside the panel while it is not scrolled.
TEST_F(StructEditRowsTest, ButtonRowsWrapAtThePanelsVisibleEdge) {
    open_edit_part();
    a().features.panel_sides["modules"].width = 170.0f;
    for (int i = 0; i < 10; ++i) h.frame();
    const ImGuiWindow* area = modules_area();
    ASSERT_NE(area, nullptr);
    ASSERT_GT(area->ScrollMax.x, 0.0f) << "the panel's content is wider than the panel";
    ASSERT_EQ(area->Scroll.x, 0.0f);
    const float right = area->InnerRect.Max.x;
    int seen = 0;
    for (const auto& [name, r] : a().frame.item_rects) {
        if (!name.starts_with("structure/act/")) continue;
        ++seen;
        EXPECT_LE(r[2], right + 0.5f) << name << " ends beyond the panel's edge";
    }
    EXPECT_GE(seen, 8);
}

// A gap between two drawn slices is counted and can be accepted with "Show" unticked: the box
// drawn on axial slices 20 and 24 has slices 21 to 23 to fill, which the views draw only while
// "Show" is ticked, and "Accept all" stores them.
TEST_F(StructEditRowsTest, TheInterpolationsCountAndAcceptDoNotWaitForShow) {
    with_set({square_roi("Box", 20, 20, 30, 30, {20.0, 24.0})});
    a().prefs.module_switches.fill(true);
    a().prefs.modules_open = {"editor"};
    a().prefs.restore_modules = true;
    a().features.struct_tools.open_part = 1;
    ASSERT_FALSE(a().features.struct_tools.interp_show);
    for (int i = 0; i < 10; ++i) h.frame();
    const auto& count = widgets::drawn_texts().at("structure/interp count");
    EXPECT_EQ(count.whole, "3 slice(s)");
    EXPECT_TRUE(ed::interp_preview_at(ed::drawing(ed::editing(a())), 0, 0, 22).empty())
        << "nothing is drawn while Show is off";
    a().features.struct_tools.interp_show = true;
    h.frame();
    EXPECT_FALSE(ed::interp_preview_at(ed::drawing(ed::editing(a())), 0, 0, 22).empty());
    a().features.struct_tools.interp_show = false;
    h.frame();
    click("structure/act/Accept all");
    h.frame();
    EXPECT_EQ(levels_of(roi(0), st().volume->grid()), (std::vector<std::uint64_t>{20, 21, 22, 23, 24}));
    EXPECT_EQ(widgets::drawn_texts().at("structure/interp count").whole, "0 slice(s)");
}

TEST_F(StructEditRowsTest, PaintAndBrushEraseWithTheRowsSwitchAndANoOpDragSaysWhy) {
    with_set({rtstruct::Roi{}});
    roi(0).name = "Empty";
    roi(0).number = 1;
    a().features.struct_tools.tools_open = true;
    a().features.struct_tools.brush_radius = 3.0f;
    // The switch is on the Paint and Brush rows only.
    for (const auto& [tool, shown] : {std::pair{ed::kPaint, true}, std::pair{ed::kBrush, true},
                                      std::pair{ed::kPolygon, false}, std::pair{ed::kErase, false}}) {
        ed::set_seg_tool(editor::editing(a()), tool);
        h.frame();
        h.frame();
        EXPECT_EQ(drawn("tools erase"), shown) << tool;
    }
    // Paint, then the same stroke with the switch on instead of Alt takes it away again.
    ed::set_seg_tool(editor::editing(a()), ed::kPaint);
    h.frame();
    h.frame();
    event(Kind::Press, {32, 32, 24});
    event(Kind::Release, {32, 32, 24});
    const auto* seg = ed::selected_segment(editor::editing(a()), 0);
    ASSERT_NE(seg, nullptr);
    const std::size_t painted = seg->voxel_count();
    EXPECT_GT(painted, 20u);
    click("tools erase");
    EXPECT_TRUE(a().features.struct_tools.erase);
    event(Kind::Press, {32, 32, 24});
    event(Kind::Release, {32, 32, 24});
    EXPECT_EQ(ed::selected_segment(editor::editing(a()), 0)->voxel_count(), 0u);
    click("tools erase");
    EXPECT_FALSE(a().features.struct_tools.erase);

    // The Brush in Auto on a slice without contours cuts nothing: the row says so, and choosing
    // Extend both hides the note and makes the same drag add.
    ed::set_seg_tool(editor::editing(a()), ed::kBrush);
    h.frame();
    h.frame();
    EXPECT_FALSE(drawn("tools note"));
    event(Kind::Press, {30, 30, 24});
    event(Kind::Drag, {36, 30, 24});
    event(Kind::Release, {36, 30, 24});
    h.frame();
    EXPECT_TRUE(roi(0).contours.empty());
    EXPECT_EQ(ed::tool_note(a().features.struct_tools),
              "Auto starts outside the structure: it cuts; choose Extend to add");
    EXPECT_TRUE(drawn("tools note"));
    click("tools Extend");
    EXPECT_EQ(a().features.struct_tools.draw_mode, 1);
    EXPECT_FALSE(drawn("tools note"));
    event(Kind::Press, {30, 30, 24});
    event(Kind::Drag, {36, 30, 24});
    event(Kind::Release, {36, 30, 24});
    EXPECT_EQ(roi(0).contours.size(), 1u);
    // With the switch on, the Brush cuts what it added.
    click("tools erase");
    event(Kind::Press, {30, 30, 24});
    event(Kind::Drag, {36, 30, 24});
    event(Kind::Release, {36, 30, 24});
    EXPECT_TRUE(roi(0).contours.empty());
}

}  // namespace
}  // namespace qrv::app::testing
