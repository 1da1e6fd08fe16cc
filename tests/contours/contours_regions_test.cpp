#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::contours {
namespace {

using qrv::testing::FailsWith;
using qrv::testing::Succeeds;

using geometry::Vec3;
using namespace testkit;

// ---- regions ----------------------------------------------------------------------------------

TEST(Regions, TwoSquaresAndAHole) {
    const Region r{{rect(0, 0, 4, 4), reversed(rect(1, 1, 2, 2)), rect(10, 0, 12, 2)}};
    EXPECT_DOUBLE_EQ(r.area(), 19);
    EXPECT_TRUE(r.contains({3, 3}));
    EXPECT_FALSE(r.contains({1.5, 1.5}));
    EXPECT_TRUE(r.contains({11, 1}));
    EXPECT_FALSE(r.contains({7, 1}));
    EXPECT_EQ(r.ring_at({1.5, 1.5}), std::optional<std::size_t>(1));
    EXPECT_EQ(r.ring_at({3, 3}), std::optional<std::size_t>(0));
    EXPECT_EQ(r.ring_at({7, 1}), std::nullopt);
    EXPECT_EQ(r.depths(), (std::vector<std::size_t>{0, 1, 0}));
    // The area does not depend on orientation.
    const Region flipped{{reversed(rect(0, 0, 4, 4)), rect(1, 1, 2, 2), rect(10, 0, 12, 2)}};
    EXPECT_DOUBLE_EQ(flipped.area(), 19);
}

TEST(Regions, NormalizeOrientsByDepthAndDropsDegenerateRings) {
    // All clockwise: an outer ring, a hole, an island in the hole, plus a two-point ring and a ring of
    // area 1e-7.
    Region r{{reversed(rect(0, 0, 10, 10)), reversed(rect(2, 2, 8, 8)), reversed(rect(4, 4, 5, 5)),
              Poly{{{1, 1}, {2, 2}}}, reversed(rect(20, 20, 20.0001, 20.001))}};
    r.normalize();
    ASSERT_EQ(r.rings.size(), 3u);
    EXPECT_GT(r.rings[0].signed_area(), 0);
    EXPECT_LT(r.rings[1].signed_area(), 0);
    EXPECT_GT(r.rings[2].signed_area(), 0);
    EXPECT_EQ(r.rings[0], rect(0, 0, 10, 10));
    EXPECT_EQ(r.rings[1], reversed(rect(2, 2, 8, 8)));
    EXPECT_DOUBLE_EQ(r.area(), 100 - 36 + 1);
    const Region again = [&] {
        Region c = r;
        c.normalize();
        return c;
    }();
    EXPECT_EQ(again, r);
}

TEST(Regions, CleanUp) {
    // keep_largest: equal areas keep the later piece with its hole.
    Region eq{{rect(0, 0, 2, 2), rect(5, 0, 7, 2), reversed(rect(5.5, 0.5, 6, 1))}};
    eq.keep_largest();
    EXPECT_EQ(eq.rings, (std::vector<Poly>{rect(5, 0, 7, 2), reversed(rect(5.5, 0.5, 6, 1))}));
    Region only_degenerate{{Poly{{{0, 0}, {1, 1}}}}};
    only_degenerate.keep_largest();
    EXPECT_EQ(only_degenerate.rings.size(), 1u);  // a degenerate ring still has depth 0
    Region none;
    none.keep_largest();
    EXPECT_TRUE(none.rings.empty());

    // remove_holes keeps outer rings and islands.
    Region nested{{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8)), rect(4, 4, 5, 5)}};
    Region no_holes = nested;
    no_holes.remove_holes();
    EXPECT_EQ(no_holes.rings, (std::vector<Poly>{rect(0, 0, 10, 10), rect(4, 4, 5, 5)}));

    // drop_smaller_than: a small island inside a hole goes; a small piece goes with its own hole.
    Region mixed{{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8)), rect(4, 4, 5, 5), rect(20, 0, 22, 2),
                  reversed(rect(20.5, 0.5, 21, 1)), Poly{{{50, 50}, {51, 51}}}}};
    mixed.drop_smaller_than(4.5);
    EXPECT_EQ(mixed.rings, (std::vector<Poly>{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8))}));
}

TEST(Regions, TouchesAndExactToggle) {
    const Region r{{rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))}};
    EXPECT_FALSE(r.touches(std::vector<Point>{}));
    EXPECT_TRUE(r.touches(rect(3.5, 3.5, 6, 6).points));
    EXPECT_FALSE(r.touches(rect(1.5, 1.5, 2.5, 2.5).points));
    EXPECT_FALSE(r.touches(rect(10, 10, 11, 11).points));
    // Inside the hole: outside the covered area. In the solid band: inside. Round the hole: undecided.
    EXPECT_EQ(r.exact_toggle(rect(1.5, 1.5, 2.5, 2.5)), std::optional<bool>(false));
    EXPECT_EQ(r.exact_toggle(rect(0.2, 0.2, 0.8, 0.8)), std::optional<bool>(true));
    EXPECT_EQ(r.exact_toggle(rect(0.5, 0.5, 3.5, 3.5)), std::nullopt);
    EXPECT_EQ(r.exact_toggle(rect(5, 5, 6, 6)), std::optional<bool>(false));
    // A figure eight is undecided even on an empty region.
    EXPECT_EQ(Region{}.exact_toggle(Poly{{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}), std::nullopt);
    // interior_point of a C shape whose centroid lies in the gap is still inside.
    const Poly c{{{0, 0}, {6, 0}, {6, 1}, {1, 1}, {1, 5}, {6, 5}, {6, 6}, {0, 6}}};
    EXPECT_FALSE(c.contains(c.centroid()));
    EXPECT_TRUE(c.contains(interior_point(c)));
}

TEST(Regions, AddAndSubtractRings) {
    Region r{{rect(0, 0, 4, 4)}};
    ASSERT_TRUE(r.add_ring(rect(1, 1, 2, 2)));
    EXPECT_EQ(r.rings, (std::vector<Poly>{rect(0, 0, 4, 4)}));
    ASSERT_TRUE(r.add_ring(reversed(rect(10, 10, 11, 11))));  // empty space: appended counter-clockwise
    EXPECT_EQ(r.rings.back(), rect(10, 10, 11, 11));
    ASSERT_TRUE(r.add_ring(Poly{{{0, 0}, {9, 9}}}));
    EXPECT_EQ(r.rings.size(), 2u);
    // Overlapping the piece's edge: merged through the union.
    ASSERT_TRUE(r.add_ring(rect(3, 1, 6, 2)));
    EXPECT_NEAR(r.area(), 16 + 2 + 1, lattice_tolerance(22));
    EXPECT_EQ(r.rings.size(), 2u);

    Region s{{rect(0, 0, 4, 4)}};
    ASSERT_TRUE(s.subtract_ring(rect(1, 1, 2, 2)));  // inside: a clockwise hole
    ASSERT_EQ(s.rings.size(), 2u);
    EXPECT_LT(s.rings[1].signed_area(), 0);
    EXPECT_DOUBLE_EQ(s.area(), 15);
    ASSERT_TRUE(s.subtract_ring(rect(6, 6, 7, 7)));  // outside: nothing
    EXPECT_EQ(s.rings.size(), 2u);
    ASSERT_TRUE(s.subtract_ring(rect(3, -1, 5, 5)));  // across the edge: the difference
    EXPECT_NEAR(s.area(), 15 - 4, lattice_tolerance(20));
    Region empty;
    ASSERT_TRUE(empty.subtract_ring(rect(0, 0, 1, 1)));
    EXPECT_TRUE(empty.rings.empty());
}

TEST(Regions, Nudge) {
    Region r{{rect(0, 0, 10, 10)}};
    EXPECT_FALSE(r.nudge({0, 0}, {0, 0}, {1, 1}, 5));
    EXPECT_FALSE(r.nudge({0, 0}, {1, 0}, {1, 1}, 0));
    // The point at the press position moves by the whole drag; one at exactly the radius stays.
    Region n{{rect(0, 0, 10, 10)}};
    EXPECT_TRUE(n.nudge({0, 0}, {-1, -2}, {1, 1}, 10));
    EXPECT_EQ(n.rings[0].points[0], (Point{-1, -2}));
    EXPECT_EQ(n.rings[0].points[1], (Point{10, 0}));
    EXPECT_EQ(n.rings[0].points[3], (Point{0, 10}));
    // The scale makes the radius millimetres: 2 mm per unit puts (10, 0) at 20 mm.
    Region m{{rect(0, 0, 10, 10)}};
    EXPECT_TRUE(m.nudge({4, 0}, {4, 1}, {2, 2}, 12));
    EXPECT_EQ(m.rings[0].points[1], (Point{10, 0}));
    EXPECT_NEAR(m.rings[0].points[0].y, (std::cos(std::numbers::pi * 8 / 12) + 1) / 2, 1e-12);
    EXPECT_FALSE(Region{{rect(0, 0, 1, 1)}}.nudge({50, 50}, {51, 50}, {1, 1}, 2));
}

// ---- boolean operations -----------------------------------------------------------------------

Region boolean_ok(const Region& a, const Region& b, BoolOp op) {
    auto r = Region::boolean(a, b, op);
    EXPECT_THAT(r, Succeeds());
    return r ? *r : Region{};
}

TEST(RegionBoolean, Operators) {
    const Region a{{rect(0, 0, 2, 2)}}, b{{rect(1, 1, 3, 3)}};
    const Region u = boolean_ok(a, b, BoolOp::Union);
    ASSERT_EQ(u.rings.size(), 1u);
    EXPECT_NEAR(u.area(), 7, 0.25);
    EXPECT_GT(u.rings[0].signed_area(), 0);
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::Intersect).area(), 1, lattice_tolerance(4));
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::Subtract).area(), 3, lattice_tolerance(8));
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::Xor).area(), 6, lattice_tolerance(16));
    // Lattice-aligned input comes back exactly: the traced corners are cut by less than a step,
    // and simplification keeps the area within the step.
    for (const Point p : {Point{0.5, 0.5}, Point{1.99, 1.99}, Point{2.9, 2.9}}) EXPECT_TRUE(u.contains(p));
    EXPECT_FALSE(u.contains({2.5, 0.5}));
    EXPECT_TRUE(boolean_ok(a, a, BoolOp::Xor).rings.empty());
    EXPECT_TRUE(boolean_ok(a, Region{{rect(5, 5, 6, 6)}}, BoolOp::Intersect).rings.empty());
    const Region far = boolean_ok(a, Region{{rect(50, 0, 52, 2)}}, BoolOp::Union);
    EXPECT_EQ(far.rings.size(), 2u);
    EXPECT_NEAR(far.area(), 8, lattice_tolerance(16));
}

TEST(RegionBoolean, HolesAndRetracing) {
    const Region outer{{rect(0, 0, 10, 10)}};
    const Region d = boolean_ok(outer, Region{{rect(3, 3, 6, 6)}}, BoolOp::Subtract);
    ASSERT_EQ(d.rings.size(), 2u);
    EXPECT_LT(d.rings[0].signed_area() * d.rings[1].signed_area(), 0);
    EXPECT_NEAR(d.area(), 91, lattice_tolerance(52));
    EXPECT_FALSE(d.contains({4.5, 4.5}));
    // Union with an empty region re-traces a: crossing rings come back as rings that do not cross,
    // covering the same area by the even-odd rule (the doubly covered square drops out).
    const Region overlapping{{rect(0, 0, 4, 4), rect(2, 2, 6, 6)}};
    const Region merged = boolean_ok(overlapping, Region{}, BoolOp::Union);
    EXPECT_NEAR(merged.area(), 24, lattice_tolerance(32));
    EXPECT_FALSE(merged.contains({3, 3}));
    EXPECT_TRUE(merged.contains({1, 1}));
    EXPECT_TRUE(merged.contains({5, 5}));
    for (std::size_t i = 0; i < merged.rings.size(); ++i)
        for (std::size_t k = 0; k < merged.rings.size(); ++k)
            if (i != k) {
                EXPECT_FALSE(Region{{merged.rings[i]}}.touches(merged.rings[k].points));
            }
    const Region retraced = boolean_ok(outer, Region{}, BoolOp::Subtract);
    EXPECT_NEAR(retraced.area(), 100, lattice_tolerance(40));
}

TEST(RegionBoolean, DegenerateInput) {
    const Region flat_a{{Poly{{{0, 1}, {2, 1}, {4, 1}}}}}, flat_b{{Poly{{{5, 1}, {6, 1}, {7, 1}}}}};
    const Region two_points{{Poly{{{5, 1}, {9, 1}}}}};
    for (BoolOp op : {BoolOp::Union, BoolOp::Intersect, BoolOp::Subtract, BoolOp::Xor}) {
        EXPECT_TRUE(boolean_ok(Region{}, Region{}, op).rings.empty());
        EXPECT_TRUE(boolean_ok(two_points, two_points, op).rings.empty());
    }
    // All points on one line: union gives back the region with a usable ring, or both normalized.
    EXPECT_EQ(boolean_ok(flat_a, two_points, BoolOp::Union), flat_a);
    EXPECT_EQ(boolean_ok(two_points, flat_b, BoolOp::Union), flat_b);
    EXPECT_TRUE(boolean_ok(flat_a, flat_b, BoolOp::Union).rings.empty());
    EXPECT_EQ(boolean_ok(flat_a, flat_b, BoolOp::Subtract), flat_a);
}

TEST(RegionBoolean, SampleBudgetIsAHardLimit) {
    // A 20,000-unit box would need 400 million samples even at one per unit: refused up front.
    const Region a{{rect(0, 0, 1, 1)}};
    const Region far{{rect(20000, 20000, 20001, 20001)}};
    EXPECT_THAT(Region::boolean(a, far, BoolOp::Union),
                FailsWith(ErrorKind::Failed,
                          "a region boolean over 20003 × 20003 units needs more than the 67108864 samples it may use"));
    // One stray far-away point of a ring is enough to trigger it, and editing keeps the region.
    Region edited{{rect(0, 0, 4, 4), Poly{{{1e9, 1e9}, {1e9 + 1, 1e9}}}}};
    const Region before = edited;
    EXPECT_FALSE(edited.add_ring(rect(3, 1, 6, 2)));
    EXPECT_EQ(edited, before);
    EXPECT_FALSE(edited.subtract_ring(rect(3, 1, 6, 2)));
    EXPECT_EQ(edited, before);
    // Infinite coordinates are refused too.
    EXPECT_FALSE(Region::boolean(Region{{rect(0, 0, 1, 1), Poly{{{INFINITY, 0}}}}}, Region{}, BoolOp::Union));
    // A box that fits only at one sample per unit is still processed.
    const auto coarse =
        Region::boolean(Region{{rect(0, 0, 1, 1)}}, Region{{rect(6000, 6000, 6001, 6001)}}, BoolOp::Union);
    ASSERT_TRUE(coarse.has_value());
    EXPECT_EQ(coarse->rings.size(), 2u);
}

TEST(RegionBooleanSlow, LargeBoxStaysWithinMemory) {
    // Two squares 3000 units apart: density 2 (8 and 4 exceed the budget), about 36 million samples.
    const Region a{{rect(0, 0, 10, 10)}}, b{{rect(2990, 2990, 3000, 3000)}};
    const auto [ok, peak] = run_in_child([&] {
        const auto r = Region::boolean(a, b, BoolOp::Union);
        return r && r->rings.size() == 2 &&
               std::fabs(r->area() - 200) <= 80.0 * 0.5 / 4 + 1e-9;  // perimeter · step / 4
    });
    EXPECT_TRUE(ok);
    if (peak_size_meaningful) {
        EXPECT_LT(peak, 512L * 1024) << "peak resident size in KiB";
    }
}

}  // namespace
}  // namespace qrv::contours
