// The Insert part: empty structures, points of interest and generated structures, their messages
// and where they are filed.
#include <cmath>
#include <numbers>

#include "app/frame/contexts.hpp"
#include "app/structure/section/insert.hpp"
#include "app/structure/section/section.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/structedit_fixture.hpp"

namespace qrv::app::testing {
namespace {

namespace se = structedit;

using InsertTest = StructEditTest;

// The form is used as the fixture leaves it: the bone slab fills slices 5 to 9, and its 500 voxels
// of 1 mm³ make the 0.50 cm³ in the message. Filing into a structure leaves edit_segment off; the
// segmentation test below expects the opposite.
TEST_F(InsertTest, DefaultCreateThresholdsBoneIntoAnOrganStructure) {
    se::create_from_form(editor::editing(a()), 0);
    EXPECT_FALSE(a().model.status) << *a().model.status;
    ASSERT_EQ(st().structure_sets.size(), 1u);
    const auto& r = roi(0);
    EXPECT_EQ(r.name, "New ROI");
    EXPECT_EQ(r.interpreted_type, "ORGAN");
    EXPECT_EQ(levels_of(r, st().volume->grid()), (std::vector<std::uint64_t>{5, 6, 7, 8, 9}));
    EXPECT_EQ(a().features.struct_tools.new_roi.message,
              "✔ New ROI created: 0.50 cm³ on 5 slice(s). It is now the structure the editor works on.");
    EXPECT_FALSE(a().features.struct_tools.edit_segment);
}

// Runs the same form twice, so the first failure must leave nothing behind: no structure set and
// no half-made structure that the second call would add to.
TEST_F(InsertTest, ShapesOutsideAndInsideTheVolume) {
    auto& f = a().features.struct_tools.new_roi;
    f.kind = 1;
    f.shape = 2;
    f.centre_mm = {500.0f, 500.0f, 500.0f};
    se::create_from_form(editor::editing(a()), 0);
    EXPECT_EQ(a().model.status,
              "Nothing was created: no voxel of the displayed series matches. Widen the window, or check the limiting "
              "structure.");
    EXPECT_TRUE(st().structure_sets.empty());

    // Clears the first call's refusal so that it cannot be taken for a result of the second.
    a().model.status.reset();
    f.centre_mm = {32.0f, 32.0f, 24.0f};
    f.half_mm = {20.0f, 20.0f, 20.0f};
    se::create_from_form(editor::editing(a()), 0);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    // 4/3 · π · 20³ = 33510 mm³, which is 33.51 cm³. The 3 % margin, about 1 cm³, allows for a
    // ball built of whole voxels.
    const double expected = 33.51;  // a 20 mm ball
    const std::string& msg = *f.message;
    // Skips the nine characters of "created: "; stod then stops at the space before the unit.
    const double cm3 = std::stod(msg.substr(msg.find("created: ") + 9));
    EXPECT_NEAR(cm3, expected, expected * 0.03) << msg;
}

TEST_F(InsertTest, SuvBoundsFollowTheSeriesFactorBothWays) {
    st().series[0].suv_factor = 0.0025;
    auto& f = a().features.struct_tools.new_roi;
    se::set_suv(editor::editing(a()), 0, true);
    EXPECT_NEAR(f.low, 0.5, 1e-6);
    EXPECT_NEAR(f.high, 10.0, 1e-5);
    se::set_suv(editor::editing(a()), 0, false);
    EXPECT_NEAR(f.low, 200.0, 1e-3);
    EXPECT_NEAR(f.high, 4000.0, 1e-2);
    EXPECT_FALSE(f.suv);
}

// The marker is one contour of a single point. The x of 12.5 must survive as it is, which shows
// that the position is not rounded to a voxel centre.
TEST_F(InsertTest, PointOfInterestAtTheCrosshair) {
    slot().cursor = {12.5, 7.0, 3.0};
    se::add_point_of_interest(editor::editing(a()), 0);
    ASSERT_EQ(st().structure_sets.size(), 1u);
    const auto& r = roi(0);
    EXPECT_EQ(r.name, "POI 1");
    EXPECT_EQ(r.interpreted_type, "MARKER");
    ASSERT_EQ(r.contours.size(), 1u);
    ASSERT_EQ(r.contours[0].points.size(), 1u);
    EXPECT_DOUBLE_EQ(r.contours[0].points[0].x, 12.5);
    EXPECT_DOUBLE_EQ(r.contours[0].points[0].y, 7.0);
    EXPECT_DOUBLE_EQ(r.contours[0].points[0].z, 3.0);
}

TEST_F(InsertTest, DoseWithoutADisplayedDoseAndLockedSetsCreateNothing) {
    auto& f = a().features.struct_tools.new_roi;
    f.kind = 2;
    se::create_from_form(editor::editing(a()), 0);
    EXPECT_EQ(a().model.status, "Nothing was created: this workspace has no dose.");
    EXPECT_TRUE(st().structure_sets.empty());

    // Back to the kind that succeeds in the first test, so the lock alone can stop it here. This
    // refusal arrives in the notice, while the missing dose was reported in the status.
    f.kind = 0;
    with_set({square_roi("Body", 0, 0, 5, 5, {1.0})});
    st().structure_sets[0].approved = true;
    se::create_from_form(editor::editing(a()), 0);
    EXPECT_EQ(a().model.notice, "'Plan' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_EQ(st().structure_sets[0].rois.size(), 1u);
}

// The same threshold as the default case, filed as a segment: a series is made to hold it, the
// workspace selects it and the editor switches to segments.
TEST_F(InsertTest, AGeneratedSegmentMakesItsSeriesAndIsSelected) {
    auto& f = a().features.struct_tools.new_roi;
    f.as_segmentation = true;
    f.name = "Bone";
    se::create_from_form(editor::editing(a()), 0);
    ASSERT_EQ(st().seg_series.size(), 1u);
    ASSERT_EQ(st().seg_series[0].segments.size(), 1u);
    EXPECT_EQ(st().seg_series[0].segments[0].name, "Bone");
    EXPECT_EQ(slot().segment, 0u);
    EXPECT_TRUE(a().features.struct_tools.edit_segment);
    // Counts the mask itself, so the 0.50 cm³ in the message is checked against the stored voxels:
    // 500 · 1 mm³.
    std::size_t n = 0;
    for (auto b : st().seg_series[0].segments[0].mask()) n += b != 0;
    EXPECT_EQ(n, 500u);
    EXPECT_EQ(*f.message, "✔ Bone created: 0.50 cm³ on 5 slice(s). It is now the segmentation the editor works on.");
}

TEST_F(InsertTest, TheSectionDrawsAndFollowsTheFirstWorkspaceWithAVolume) {
    // Starts from a workspace without a volume; drawing one frame has to move the section to
    // workspace 0.
    a().features.struct_tools.ws = 2;
    a().features.struct_tools.open_part = 0;
    h.sections = [](ViewerApp& app) { se::structures_editor_section(editor::editing(app)); };
    h.frame();
    EXPECT_TRUE(a().features.struct_tools.shown);
    EXPECT_EQ(a().features.struct_tools.ws, 0);
    // Drawing also fills in the centre for a new shape, which must not stay at zero.
    EXPECT_NE(a().features.struct_tools.new_roi.centre_mm, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace qrv::app::testing
