// The drawing tool in hand is put down when the structure it draws on is deselected, and when a
// text field takes the keyboard; other changes keep it in hand.
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/support/structedit_fixture.hpp"
#include "app/support/tree_objects_fixture.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

class ToolInHandTest : public StructEditTest {
protected:
    void hold(int tool) {
        a().features.struct_tools.tools_open = true;
        editor::set_seg_tool(editor::editing(a()), tool);
        h.frame();
        ASSERT_EQ(a().features.struct_tools.seg_tool, tool);
    }
};

TEST_F(ToolInHandTest, DeselectingTheStructurePutsAContourToolDown) {
    with_set({square_roi("PTV", 10, 10, 20, 20, {5, 6, 7}), square_roi("CTV", 12, 12, 18, 18, {5, 6}, 2)});
    struct Case {
        int tool;
        std::size_t next_roi;
        bool kept;
    };
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (const Case c : {Case{editor::kPolygon, kNone, false}, Case{editor::kBrush, kNone, false},
                         Case{editor::kPolygon, 1, true},  // another structure: the tool goes on with it
                         Case{editor::kPaint, kNone, true}}) {  // a segment tool does not draw on the structure
        SCOPED_TRACE(c.tool);
        slot().edit_roi = 0;
        h.frame();
        hold(c.tool);
        slot().edit_roi = c.next_roi;
        h.frame();
        EXPECT_EQ(a().features.struct_tools.seg_tool, c.kept ? c.tool : editor::kNone);
        editor::set_seg_tool(editor::editing(a()), editor::kNone);
    }
}

TEST_F(ToolInHandTest, AClickIntoATextFieldPutsTheToolDown) {
    with_set({square_roi("PTV", 10, 10, 20, 20, {5, 6, 7})});
    std::string typed;
    h.sections = [&typed](ViewerApp& app) {
        widgets::text_field("##probe_field", "type here", typed);
        widgets::note(app.frame.item_rects, "probe field");
    };
    h.frame();
    hold(editor::kGrow);
    click(h, "probe field");
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    h.frame();
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kNone);
    // Taking it up again while the field still has the keyboard keeps it.
    hold(editor::kGrow);
    h.frame();
    EXPECT_EQ(a().features.struct_tools.seg_tool, editor::kGrow);
}

}  // namespace
}  // namespace qrv::app::testing
