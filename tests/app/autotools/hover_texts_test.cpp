// The hover texts of the tool forms and the structure editor, word for word: the output choice of
// the segmentation tools, the body contour tool's options and the axis hand of the rigid moves.
// Each item is found by the rectangle it noted, rested on, and its shown hover text compared.
#include <string>
#include <vector>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/section/edit.hpp"
#include "app/structure/tools/context.hpp"
#include "app/support/structedit_fixture.hpp"
#include "app/support/tree_objects_fixture.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::testing {
namespace {

struct Given {
    const char* item;
    const char* text;
};

// The texts as the tool forms give them.
const std::vector<Given> kOutputTexts = {
    {"rows/segments##out",
     "Editable voxel masks in a segmentation series bound to the image series - what the brush and the segment tools "
     "work on. Exports as DICOM SEG."},
    {"rows/RT structures##out",
     "Contours in an RT structure set, and no segments. What a planning system reads; rides the RTSTRUCT export."},
    {"rows/both##out", "The segments, and contours made from them."},
};

const std::vector<Given> kBodyTexts = {
    {"auto_tools/body/body_detail",
     "The opening that decides what is solid enough to be a body. Anything thicker than twice this keeps its exact "
     "surface; anything thinner is left to the thin-anatomy step below."},
    {"auto_tools/body/body_equipment",
     "A couch, a backrest, a seat pan and an arm rest are surfaces swept along one axis, so their footprint repeats. "
     "An ear or a finger never does."},
    {"auto_tools/body/body_shell",
     "Half the thickness a shell may have to count as equipment. A couch skin is one or two millimetres of carbon, a "
     "mask two or three; the thinnest tissue you would miss is a good deal thicker. Raising this is how you start "
     "deleting patients."},
    {"auto_tools/body/body_part",
     "Kept as a volume, not as 'the largest object', so a leg scan comes out as two bodies rather than one."},
    {"auto_tools/body/body_thin",
     "What the opening shaved off the body's own surface is always given back. What stands clear of it - an ear, a "
     "nose, a fingertip - is given back if it is small enough; a pad, a blanket or a bolus is not."},
    {"auto_tools/body/body_solid",
     "Lungs and bowel gas belong inside the body. Unticked gives the tissue shell the threshold sees instead, "
     "cavities open."},
    {"auto_tools/body/body_smooth", "A closing applied last, to take the staircase off the contour."},
    {"auto_tools/body/body_margin",
     "How far the network's answer is grown before it is used as a mask. It is planned at 6 mm or 1.5 mm, so it "
     "needs room not to clip the skin the threshold found."},
};

class HoverTextsTest : public StructEditTest {
protected:
    // Draws `section` with its rectangles noted, in the harness's section window.
    template <class F>
    void draw(F section) {
        h.sections = [section](ViewerApp& app) {
            widgets::RectScope rects(app.frame.item_rects);
            section(app);
        };
        h.frame();
    }
    void expect_texts(const std::vector<Given>& table) {
        for (const auto& g : table) {
            SCOPED_TRACE(g.item);
            EXPECT_EQ(tip_of(h, g.item), g.text);
        }
    }
};

TEST_F(HoverTextsTest, BodyToolOptionsAndOutputChoice) {
    a().features.auto_tools.seg_workspace = 0;
    draw([](ViewerApp& app) { auto_tools::body_section(auto_tools::tooling(app)); });
    ASSERT_TRUE(a().features.auto_tools.body);
    a().features.auto_tools.body->options.method = bodymask::Method::ModelAssisted;  // the network margin shows
    a().features.auto_tools.body->tool_output.output = seg_engines::kBoth;
    h.frame();
    click(h, "auto_tools/body/options");
    expect_texts(kOutputTexts);
    expect_texts(kBodyTexts);
}

TEST_F(HoverTextsTest, SmallestBodyDetailIsASlider) {
    a().features.auto_tools.seg_workspace = 0;
    draw([](ViewerApp& app) { auto_tools::body_section(auto_tools::tooling(app)); });
    click(h, "auto_tools/body/options");
    auto& d = *a().features.auto_tools.body;
    d.options.detail_mm = 8.0;
    // A press at the slider's right end sets the top of its range at once; a drag value would
    // move only with the pointer.
    const auto r = rect(h, "auto_tools/body/body_detail");
    click_on(h, {r[2] - 1.0f, r[1], r[2] - 1.0f, r[3]});
    h.frame();
    EXPECT_NEAR(d.options.detail_mm, 20.0, 0.2);
}

TEST_F(HoverTextsTest, AxisHandSaysWhatItDoes) {
    with_set({square_roi("PTV", 10, 10, 20, 20, {5, 6, 7})});
    draw([](ViewerApp& app) { structedit::edit_section(editor::editing(app)); });
    // The hand is shown greyed out until an axis is drawn, and its hover text still tells why.
    EXPECT_EQ(tip_of(h, "structure/axis_hand"),
              "Move the axis by hand: drag near an end to move that end, anywhere else on it to move the whole line");
}

}  // namespace
}  // namespace qrv::app::testing
