// Scoring a registration by same-named structures, and the analysis rows' figures.
#include <gtest/gtest.h>

#include "app/reg/reg_fixture.hpp"
#include "app/reg/scoring.hpp"

namespace qrv::app::testing {
namespace {

// Builds a structure whose n points run over two contours, the first holding n / 2 rounded down.
// Each x is the point's index over the whole structure, so a test can read from x which points
// were kept.
rtstruct::Roi roi_with_points(std::size_t n) {
    rtstruct::Roi r;
    r.name = "R";
    r.contours.resize(2);
    for (std::size_t i = 0; i < n; ++i)
        r.contours[i < n / 2 ? 0 : 1].points.push_back({static_cast<double>(i), 0.0, 0.0});
    return r;
}

TEST(RegScoringRows, ThinningColoursAndResidual) {
    // 21 points split 10 and 11. Every seventh is kept, giving x = 0, 7 and 14; a count restarted
    // at the second contour would give 10 and 17 there instead.
    const auto p21 = reg::thinned_points(roi_with_points(21));
    ASSERT_EQ(p21.size(), 3u);
    EXPECT_EQ(p21[1].x, 7.0);  // points 1, 8 and 15, across the contours
    EXPECT_EQ(p21[2].x, 14.0);
    rtstruct::StructureSet set;
    set.rois = {roi_with_points(21), roi_with_points(22)};
    set.rois[1].name = "S";
    const auto shift = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 3, 4, 0}, {}));
    const auto rows = reg::displacement_rows(shift, set);
    // R thins to 3 points and gets no row; S has one point more, thins to 4 (x = 0, 7, 14, 21) and
    // is listed.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "S");
    EXPECT_EQ(rows[0].points, 4u);
    // A pure translation moves each point alike, by sqrt(3² + 4²) = 5 mm, so mean, p95 and max
    // agree.
    EXPECT_NEAR(rows[0].stats.mean, 5.0, 1e-9);
    EXPECT_EQ(rows[0].hover(), "mean 5.00 · p95 5.00 · max 5.00 mm\nmean (3.00, 4.00, 0.00) mm over 4 contour points");

    // Both limits belong to the upper band: 0.8 is still green and 0.7999 is not, likewise 0.6 and
    // 0.5999. The flag picks the shade for a dark background.
    const std::tuple<double, bool, reg::Rgb> colours[] = {
        {0.8, false, {20, 118, 40}}, {0.8, true, {110, 205, 120}},  {0.7999, true, {240, 190, 60}},
        {0.6, false, {146, 98, 0}},  {0.5999, false, {176, 56, 8}}, {0.1, true, {240, 120, 60}},
    };
    for (const auto& [d, dark, rgb] : colours) EXPECT_EQ(reg::dice_colour(d, dark), rgb) << d << dark;
    EXPECT_EQ(reg::residual_text(0.0), "residual 0.00 mm - the result is a rigid body");
    EXPECT_EQ(reg::residual_text(1.234), "residual 1.23 mm - what the six numbers do not explain");
}

TEST_F(RegTest, ScoringPairsSameNamedStructures) {
    load_pair();
    auto& a = h.app();
    // Case is ignored; a fixed structure without a namesake gets no row.
    auto& moving = a.model.slots[1].study->structure_sets[0].rois;
    moving[1].name = "target";
    // No fixed structure is called SPINE, so this one drops out of the pairing.
    moving[2].name = "SPINE";
    install(truth());
    reg::score_registration_structures(a);
    ASSERT_TRUE(a.model.registration->dice);
    // A reference into the stored list: read it before the next scoring call replaces that list.
    const auto& s = *a.model.registration->dice;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].name, "BODY");
    EXPECT_EQ(s[1].name, "TARGET");
    EXPECT_GE(s[1].dice, 0.95);
    EXPECT_GT(s[1].dice, s[1].before);
    EXPECT_NEAR(s[1].moving_cm3, s[1].fixed_cm3, 0.05 * s[1].fixed_cm3);
    EXPECT_EQ(s[1].colour, a.model.slots[0].study->structure_sets[0].rois[1].color);

    // Two moving structures of that name: the first in candidate order is used.
    moving[0].name = "TARGET";  // BODY, now first
    reg::score_registration_structures(a);
    // BODY has lost its namesake, and TARGET is now compared with the body outline, hence the low
    // Dice.
    ASSERT_EQ(a.model.registration->dice->size(), 1u);
    EXPECT_LT(a.model.registration->dice->front().dice, 0.5);

    // Through a given matrix as well; no pair at all gives an empty list.
    moving[0].name = "BODY";
    auto m = registration::Mat4::identity();
    // Row-major: elements 3 and 7 are the x and y translation, the same 5 and -3 mm as the known
    // motion.
    m.m[3] = 5.0;
    m.m[7] = -3.0;
    install(std::make_shared<const registration::Transform3>(registration::Transform3::of_matrix(m)));
    reg::score_registration_structures(a);
    ASSERT_EQ(a.model.registration->dice->size(), 2u);
    EXPECT_GE((*a.model.registration->dice)[1].dice, 0.95);
    for (auto& r : moving) r.name += "_x";
    reg::score_registration_structures(a);
    // Scored without pairs is an empty list, distinct from the unset value of a registration not
    // yet scored.
    ASSERT_TRUE(a.model.registration->dice);
    EXPECT_TRUE(a.model.registration->dice->empty());
}

}  // namespace
}  // namespace qrv::app::testing
