/*
 * Checks when a ROI counts as a single point marker that can be read and moved: one POINT contour
 * qualifies, and setting a point on a ROI without contours creates one.
 */
#include "rtstruct.hpp"

#include <gtest/gtest.h>

namespace qrv::rtstruct {
namespace {

TEST(RtStruct, PointRois) {
    Roi marker;
    marker.contours = {Contour{{{1, 2, 3}}, "POINT"}};
    EXPECT_EQ(marker.point(), (geometry::Vec3{1, 2, 3}));
    EXPECT_TRUE(marker.set_point({4, 5, 6}));
    EXPECT_EQ(marker.point(), (geometry::Vec3{4, 5, 6}));

    Roi none;
    EXPECT_FALSE(none.point());
    EXPECT_TRUE(none.set_point({7, 8, 9}));  // a ROI without contours becomes a marker
    ASSERT_EQ(none.contours.size(), 1u);
    EXPECT_EQ(none.contours[0].geometric_type, "POINT");

    Roi mixed;
    mixed.contours = {Contour{{{0, 0, 0}}, "POINT"}, Contour{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, "CLOSED_PLANAR"}};
    EXPECT_FALSE(mixed.point());
    // The refused call must not append a contour either, so the count is compared.
    const auto before = mixed.contours.size();
    EXPECT_FALSE(mixed.set_point({1, 1, 1}));
    EXPECT_EQ(mixed.contours.size(), before);

    Roi empty_point;
    // The type alone is not enough: without coordinates there is no point to return.
    empty_point.contours = {Contour{{}, "POINT"}};
    EXPECT_FALSE(empty_point.point());
}

}  // namespace
}  // namespace qrv::rtstruct
