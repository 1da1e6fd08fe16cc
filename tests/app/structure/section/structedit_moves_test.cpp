// The move log's summaries and the user axis: its patient coordinates and its file.
#include <fstream>

#include "app/frame/contexts.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/structedit_fixture.hpp"
#include "base/fsio.hpp"

namespace qrv::app::testing {
namespace {

namespace se = structedit;
using Step = se::MoveStep;

// One log entry with a fixed name and the other fields empty. What the vector holds depends on the
// kind: mm for a shift, degrees for a rotation, and a percentage or a distance along the axis in
// its first component.
se::MoveEvent ev(Step::Kind k, se::Vec3d v) { return se::MoveEvent{Step{k, v}, "T", {}, 0}; }

TEST(MoveSummaryTest, SumsWhatMovedRelativeToWhat) {
    struct Case {
        std::vector<se::MoveEvent> events;
        se::MoveSummary want;
    };
    // Expected texts are in the order relative to, shift, rotation, scale. Shifts of +1 and -1
    // cancel to an empty text but still name the image axes, whereas a hand move of zero is
    // printed. Scales multiply: 110 % of 110 % is 121.0. In the last case the references come in a
    // fixed order, not the order logged, and the crosshair step adds its name but no distance.
    const std::vector<Case> cases{
        {{}, {"", "", "", ""}},
        {{ev(Step::Shift, {1, 0, 0}), ev(Step::Shift, {-1, 0, 0})}, {"image axes", "", "", ""}},
        {{ev(Step::Scale, {110, 0, 0}), ev(Step::Scale, {110, 0, 0})}, {"image axes", "", "", "121.0"}},
        {{ev(Step::Hand, {0, 0, 0})}, {"hand", "hand x +0.0 y +0.0 z +0.0", "", ""}},
        {{ev(Step::AlongAxis, {5, 0, 0}), ev(Step::Rotation, {0, 0, 12.5}), ev(Step::ToCrosshair, {}),
          ev(Step::AboutAxis, {-3, 0, 0}), ev(Step::Shift, {1, 2, -3}), ev(Step::Hand, {0.3, 0, 0})},
         {"drawn axis + image axes + hand + crosshair", "axis +5.0; x +1.0 y +2.0 z -3.0; hand x +0.3 y +0.0 z +0.0",
          "axis -3.0; x +0.0 y +0.0 z +12.5", ""}},
    };
    for (const auto& c : cases) {
        const auto got = se::MoveSummary::of(c.events);
        EXPECT_EQ(got.relative_to, c.want.relative_to);
        EXPECT_EQ(got.shift_mm, c.want.shift_mm);
        EXPECT_EQ(got.rotation_deg, c.want.rotation_deg);
        EXPECT_EQ(got.scale_pct, c.want.scale_pct);
    }
}

TEST(AxisFileTest, ParsesFreelyAndFailsWithItsTexts) {
    // One input mixes a comment, a Windows line end, a blank line, and commas and semicolons as
    // separators, with and without spaces around them.
    const auto ok = se::parse_axis_file("# c\r\n\n 1, 2 ,3\n4 ; 5 ; 6\n");
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->first, (se::Vec3d{1, 2, 3}));
    EXPECT_EQ(ok->second, (se::Vec3d{4, 5, 6}));
    // A malformed line is reported before the number of points is judged. "two" is not a number at
    // all, while "inf" is refused with the text for a bad line, since a coordinate has to be
    // finite. Two equal points are refused because they give no direction.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"1 2 3\n4 5 6\n7 8 9\n", "expected two points, found 3"},
        {"# only\n\n", "expected two points, found 0"},
        {"1 2\n4 5 6\n", "a line must be three numbers: 1 2"},
        {"1 two 3\n4 5 6\n", "not a number: two"},
        {"1 2 inf\n4 5 6\n", "a line must be three numbers: 1 2 inf"},
        {"1 2 3\n1 2 3\n", "the two points are the same"},
    };
    for (const auto& [text, want] : bad) {
        const auto r = se::parse_axis_file(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(fmt::format("{:#}", r.error()), want);
        EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument) << text;
    }
}

// The file keeps four decimals, so 1.23456 is written as 1.2346 and 3.00004 as 3.0000. Reading
// back can therefore be off by half of the last decimal, 5e-5 mm, which is the tolerance used
// below.
TEST(AxisFileTest, WrittenExactlyAndReadBackToFourDecimals) {
    qrv::testing::TempDir dir;
    const se::AxisPoints pts{{1.23456, -2.0, 3.00004}, {10.5, 20.25, -30.125}};
    const auto path = dir / "axis.axis";
    ASSERT_TRUE(se::write_axis_file(path, pts));
    EXPECT_EQ(*fsio::read_all(path),
              "# Quorvia axis: two points, patient coordinates in mm (x y z)\n1.2346 -2.0000 3.0000\n10.5000 20.2500 "
              "-30.1250\n");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary left beside it
    const auto back = se::read_axis_file(path);
    ASSERT_TRUE(back) << back.error().chain();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back->first[i], pts.first[i], 5e-5);
        EXPECT_NEAR(back->second[i], pts.second[i], 5e-5);
    }
    EXPECT_FALSE(se::read_axis_file(dir.path()));  // a folder is not read
}

using AxisTest = StructEditTest;

TEST_F(AxisTest, PatientPointsRoundTripThroughTheVolumesGeometry) {
    // Changes a copy and swaps it in, so whoever else holds the fixture's volume keeps the old
    // geometry. The shifted origin and unequal spacing make a mix-up of mm and voxels show in the
    // numbers.
    auto v = std::make_shared<volume::Volume>(*st().volume);
    v->origin = {-100.0, 50.0, 20.0};
    v->spacing = {0.8, 0.8, 2.5};
    st().volume = v;
    const se::AxisPoints pts{{-90.0, 60.0, 30.0}, {-80.0, 70.0, 45.0}};
    se::set_axis_patient(editor::editing(a()), 0, pts);
    EXPECT_TRUE(a().features.struct_tools.keep_axis);
    EXPECT_TRUE(se::axis_usable(editor::editing(a()), 0));
    // The axis is kept in voxel coordinates: z = 30 mm lies (30 - 20) / 2.5 = 4 slices from the
    // origin.
    EXPECT_NEAR(a().features.struct_tools.axis->a[2], 4.0, 1e-9);
    const auto back = se::axis_patient(editor::editing(a()), 0);
    ASSERT_TRUE(back);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(back->first[i], pts.first[i], 1e-9);
        EXPECT_NEAR(back->second[i], pts.second[i], 1e-9);
    }
    // The axis was set for workspace 0, and asking for workspace 1 yields no points.
    EXPECT_FALSE(se::axis_patient(editor::editing(a()), 1));
    // The direction is a unit vector in mm. The points differ by (10, 10, 15) mm, a length of √425
    // ≈ 20.62, so z is 15 / 20.62 ≈ 0.728. Normalising the voxel difference (12.5, 12.5, 6)
    // instead would give about 0.321.
    const auto line = a().features.struct_tools.axis->line_mm({0.8, 0.8, 2.5});
    ASSERT_TRUE(line);
    EXPECT_NEAR(line->second[2], 15.0 / std::sqrt(100.0 + 100.0 + 225.0), 1e-9);
}

}  // namespace
}  // namespace qrv::app::testing
