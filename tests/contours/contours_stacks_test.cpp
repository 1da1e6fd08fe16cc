/*
 * Checks stacks of per-level contour regions: editing their slices, converting them to and from
 * voxel masks, measuring them, and filling the gaps between drawn levels. Each test builds its own
 * small stack, usually through region_mut, so no state is shared and the tests can run in any
 * order. Masks are flat byte arrays with x running fastest, and comparing rasterized masks is how
 * two stacks with different rings are shown to cover the same voxels. Slices on the grid and
 * off_grid entries are kept apart, and several tests pin down which operations ignore or drop the
 * latter. ASSERT macros precede indexing, so a wrong count ends the test before an out-of-range
 * access.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;
using namespace testkit;

// ---- stacks -----------------------------------------------------------------------------------

TEST(Stacks, RegionMutPruneAndRemove) {
    Stack s;
    // Levels are added as 7, 3, 5 to show that region_mut inserts in ascending order whatever the
    // order of calls.
    s.region_mut(7).rings.push_back(rect(0, 0, 1, 1));
    s.region_mut(3).rings.push_back(rect(0, 0, 1, 1));
    s.region_mut(5).rings.push_back(Poly{{{0, 0}, {1, 1}}});
    ASSERT_EQ(s.slices.size(), 3u);
    EXPECT_EQ(s.slices[0].level, 3u);
    EXPECT_EQ(s.slices[1].level, 5u);
    EXPECT_EQ(s.slices[2].level, 7u);
    // Asking for a level that already exists must return its region with the ring still in it, not
    // add a second slice.
    Region& again = s.region_mut(3);
    EXPECT_EQ(again.rings.size(), 1u);
    EXPECT_EQ(s.slices.size(), 3u);
    s.region_mut(7).rings.push_back(Poly{{{5, 5}, {6, 6}}});
    // This entry holds a one-point ring only, so prune must drop it, while the entry at level 40
    // has a real ring and stays.
    s.off_grid.push_back({-2, Region{{Poly{{{0, 0}}}}}});
    s.off_grid.push_back({40, Region{{rect(0, 0, 1, 1)}}});
    s.prune();
    ASSERT_EQ(s.slices.size(), 2u);
    EXPECT_EQ(s.slices[1].region.rings.size(), 2u);  // a two-point ring next to a real one stays
    ASSERT_EQ(s.off_grid.size(), 1u);
    EXPECT_EQ(s.off_grid[0].first, 40);
    const Stack before = s;
    // Removing a level that has no slice changes nothing.
    s.remove_level(4);
    EXPECT_EQ(s, before);
    s.remove_level(3);
    ASSERT_EQ(s.slices.size(), 1u);
    EXPECT_EQ(s.off_grid.size(), 1u);
}

TEST(Stacks, FromMaskAndRasterize) {
    const std::array<std::size_t, 3> dims{4, 5, 6};
    std::vector<std::uint8_t> one(4 * 5 * 6, 0);
    // The index is x + 4 * (y + 5 * z), here 1 + 4 * 17 = 69.
    one[1 + 4 * (2 + 5 * 3)] = 1;  // voxel (1, 2, 3)
    for (unsigned axis : {0u, 1u, 2u}) {
        const Stack s = Stack::from_mask(one, dims, axis);
        EXPECT_EQ(s.axis, axis);
        ASSERT_EQ(s.slices.size(), 1u);
        const std::array<std::size_t, 3> idx{1, 2, 3};
        EXPECT_EQ(s.slices[0].level, idx[axis]);
        ASSERT_EQ(s.slices[0].region.rings.size(), 1u);
        // A lone voxel does not give a unit square: 0.5 is the area of a diamond reaching half a
        // unit from the centre each way, with both diagonals 1 long.
        EXPECT_DOUBLE_EQ(s.slices[0].region.area(), 0.5);
        const auto uv = Stack::in_plane(axis);
        // in_plane names the two grid axes that a ring's x and y stand for, so the same voxel can
        // be looked up whichever axis is stacked.
        EXPECT_TRUE(s.slices[0].region.contains({double(idx[uv[0]]), double(idx[uv[1]])}));
        EXPECT_EQ(s.rasterize(dims), one);
    }
    std::vector<std::uint8_t> two_levels(4 * 5 * 6, 0);
    two_levels[0 + 4 * (0 + 5 * 2)] = 1;
    // Voxel (3, 4, 5) is the last element, index 119, so tracing must also close outlines at the
    // far edge of the grid.
    two_levels[3 + 4 * (4 + 5 * 5)] = 1;
    const Stack s2 = Stack::from_mask(two_levels, dims, 2);
    ASSERT_EQ(s2.slices.size(), 2u);
    EXPECT_EQ(s2.slices[0].level, 2u);
    EXPECT_EQ(s2.slices[1].level, 5u);
    EXPECT_TRUE(Stack::from_mask(std::vector<std::uint8_t>(120, 0), dims, 1).slices.empty());
    // An extent of zero is valid as long as the mask is empty too, and the requested axis is still
    // recorded.
    const Stack zero = Stack::from_mask(std::vector<std::uint8_t>{}, {0, 5, 6}, 1);
    EXPECT_TRUE(zero.slices.empty());
    EXPECT_EQ(zero.axis, 1u);
    // The mask must hold exactly 4 * 5 * 6 = 120 bytes; one short is refused. An axis above 2 is
    // refused as well, by rasterize even when the stack has no slices.
    EXPECT_THROW(Stack::from_mask(std::vector<std::uint8_t>(119, 0), dims, 2), std::invalid_argument);
    EXPECT_THROW(Stack::from_mask(one, dims, 3), std::invalid_argument);
    EXPECT_THROW((Stack{{}, {}, 5}.rasterize(dims)), std::invalid_argument);

    // A square ring with corners (0.5, 0.5) and (2.5, 2.5) on level 4 sets in-plane indices 1 and 2.
    Stack sq;
    sq.region_mut(4).rings.push_back(rect(0.5, 0.5, 2.5, 2.5));
    sq.region_mut(6).rings.push_back(rect(0, 0, 3, 3));  // level 6 is beyond dims[2]: nothing
    const auto m = sq.rasterize(dims);
    std::vector<std::uint8_t> want(120, 0);
    for (std::size_t y : {1u, 2u})
        for (std::size_t x : {1u, 2u}) want[x + 4 * (y + 5 * 4)] = 1;
    EXPECT_EQ(m, want);
}

// Tracing a mask and filling the outlines again must give the mask back exactly, directly and
// after a change of axis. The extents vary with the trial and include 1, where a voxel has no
// neighbour along that axis. The fixed seed keeps the generator's sequence the same from run to
// run.
TEST(Stacks, RandomMasksRoundTripOnEveryAxis) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 30; ++trial) {
        const std::array<std::size_t, 3> dims{1 + std::size_t(trial % 7), 2 + std::size_t(trial % 5),
                                              1 + std::size_t(trial % 4)};
        std::bernoulli_distribution on(0.45);
        std::vector<std::uint8_t> m(dims[0] * dims[1] * dims[2]);
        for (auto& b : m) b = on(rng) ? 1 : 0;
        for (unsigned axis : {0u, 1u, 2u}) {
            const Stack s = Stack::from_mask(m, dims, axis);
            // Starting at 1 avoids computing size() - 1, which would wrap around for a mask with
            // no voxel set.
            for (std::size_t i = 1; i < s.slices.size(); ++i) ASSERT_LT(s.slices[i - 1].level, s.slices[i].level);
            EXPECT_EQ(s.rasterize(dims), m) << "trial " << trial << " axis " << axis;
            const Stack moved = s.to_axis(dims, (axis + 1) % 3);
            EXPECT_EQ(moved.axis, (axis + 1) % 3);
            EXPECT_EQ(moved.rasterize(dims), m) << "trial " << trial << " axis " << axis;
        }
    }
}

TEST(Stacks, ToAxis) {
    Stack s;
    s.region_mut(1).rings.push_back(rect(0.5, 0.5, 2.5, 2.5));
    s.off_grid.push_back({-1, Region{{rect(0, 0, 1, 1)}}});
    const std::array<std::size_t, 3> dims{4, 4, 3};
    // Asking for the axis the stack already has returns an equal stack, off-grid entry included; a
    // real change of axis drops that entry.
    EXPECT_EQ(s.to_axis(dims, 2), s);
    const Stack across = s.to_axis(dims, 0);
    EXPECT_EQ(across.axis, 0u);
    EXPECT_TRUE(across.off_grid.empty());
    ASSERT_EQ(across.slices.size(), 2u);  // columns 1 and 2
    EXPECT_EQ(across.slices[0].level, 1u);
    // The rings differ between the two axes, so only the covered voxels can be compared.
    EXPECT_EQ(across.rasterize(dims), s.rasterize(dims));
}

// ---- measures -----------------------------------------------------------------------------------

TEST(StackMeasures, CentroidsAndTheirHoles) {
    Stack empty;
    EXPECT_EQ(empty.centroid(), (Point{0, 0}));
    EXPECT_EQ(empty.centroid3(), (Vec3{0, 0, 0}));
    EXPECT_FALSE(empty.bbox({10, 10, 10}));

    Stack s;
    s.region_mut(3).rings.push_back(rect(4, 6, 6, 8));
    EXPECT_EQ(s.centroid(), (Point{5, 7}));
    EXPECT_EQ(s.centroid3(), (Vec3{5, 7, 3}));
    // Changing the axis reinterprets the same ring: level 3 becomes the x coordinate, and the
    // in-plane centre (5, 7) becomes y and z.
    s.axis = 0;
    EXPECT_EQ(s.centroid3(), (Vec3{3, 5, 7}));

    // Holes take their area away: a concentric hole keeps the centre, an off-centre one pushes it away.
    Stack holed;
    holed.region_mut(0).rings = {rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))};
    EXPECT_EQ(holed.centroid(), (Point{2, 2}));
    holed.region_mut(0).rings = {rect(0, 0, 4, 4), rect(0.5, 0.5, 1.5, 1.5)};  // orientation does not matter
    const Point c = holed.centroid();
    // The outer square has area 16 and centre 2, the hole area 1 and centre 1, so the result is
    // (16 * 2 - 1 * 1) / 15 = 31 / 15.
    EXPECT_NEAR(c.x, 31.0 / 15, 1e-12);
    EXPECT_NEAR(c.y, 31.0 / 15, 1e-12);
    // An island inside the hole counts again.
    holed.region_mut(0).rings = {rect(0, 0, 10, 10), rect(1, 1, 5, 5), rect(2, 2, 3, 3)};
    const double area = 100 - 16 + 1;
    EXPECT_NEAR(holed.centroid().x, (100 * 5 - 16 * 3 + 1 * 2.5) / area, 1e-12);

    Stack two;
    two.region_mut(2).rings.push_back(rect(0, 0, 2, 2));
    two.region_mut(6).rings.push_back(rect(0, 0, 2, 2));
    two.off_grid.push_back({40, Region{{rect(10, 10, 20, 20)}}});  // does not count
    EXPECT_EQ(two.centroid3(), (Vec3{1, 1, 4}));

    Stack flat;
    // Three points on a line enclose no area, so there is nothing to weight by; both centroids are
    // then zero, neither the mean of the points nor the slice's level.
    flat.region_mut(1).rings.push_back(Poly{{{0, 0}, {1, 1}, {2, 2}}});
    EXPECT_EQ(flat.centroid(), (Point{0, 0}));
    EXPECT_EQ(flat.centroid3(), (Vec3{0, 0, 0}));
}

TEST(StackMeasures, BoundingBox) {
    Stack s;
    s.region_mut(5).rings.push_back(Poly{{{-0.3, 1.2}, {2.5, 1.2}, {2.5, 4.0}, {-0.3, 4.0}}});
    s.region_mut(5).rings.push_back(Poly{{{7.2, 0.5}}});  // a small ring on a used slice counts
    s.region_mut(12).rings.push_back(rect(0, 0, 9, 9));  // beyond the grid: does not widen
    auto box = s.bbox({10, 10, 10});
    ASSERT_TRUE(box);
    // Lower bounds round down and upper bounds round up, then both are clamped to the grid: -0.3
    // gives 0, 0.5 gives 0, 7.2 gives 8 and 4.0 stays 4.
    EXPECT_EQ(box->first, (std::array<std::size_t, 3>{0, 0, 5}));
    EXPECT_EQ(box->second, (std::array<std::size_t, 3>{8, 4, 5}));
    s.region_mut(5).rings.pop_back();
    // With only two columns the upper x bound, 2.5 rounded up to 3, is clamped to the last index,
    // 1.
    box = s.bbox({2, 10, 10});
    ASSERT_TRUE(box);
    EXPECT_EQ(box->first, (std::array<std::size_t, 3>{0, 1, 5}));
    EXPECT_EQ(box->second, (std::array<std::size_t, 3>{1, 4, 5}));
    s.region_mut(7).rings.push_back(Poly{{{1, 1}, {2, 2}}});  // no usable ring: not counted
    EXPECT_EQ(s.bbox({10, 10, 10})->second, (std::array<std::size_t, 3>{3, 4, 5}));
}

// ---- interpolation ------------------------------------------------------------------------------

TEST(StackInterpolation, GapsBetweenDrawnSlices) {
    const std::array<std::size_t, 3> dims{40, 40, 12};
    Stack s;
    s.region_mut(2).rings.push_back(rect(10.5, 10.5, 20.5, 20.5));
    s.region_mut(6).rings.push_back(rect(10.5, 10.5, 20.5, 20.5));
    s.off_grid.push_back({-3, Region{{rect(0, 0, 30, 30)}}});  // starts no gap
    const Stack in = s.interpolated(dims);
    EXPECT_EQ(in.axis, 2u);
    EXPECT_TRUE(in.off_grid.empty());
    // Only the missing levels 3, 4 and 5 are returned, not the drawn ones at 2 and 6.
    ASSERT_EQ(in.slices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(in.slices[i].level, 3 + i);
        ASSERT_EQ(in.slices[i].region.rings.size(), 1u);
        EXPECT_NEAR(in.slices[i].region.area(), 100, 1);  // the traced outline cuts the corners
        // Equal squares at both ends must give the same square between them: each point stays
        // within its bounds and lies near one of its sides.
        for (const Point& p : in.slices[i].region.rings[0].points) {
            EXPECT_NEAR(std::clamp(p.x, 10.5, 20.5), p.x, 1e-6);
            EXPECT_NEAR(std::clamp(p.y, 10.5, 20.5), p.y, 1e-6);
            EXPECT_TRUE(std::fabs(p.x - 10.5) < 0.6 || std::fabs(p.x - 20.5) < 0.6 || std::fabs(p.y - 10.5) < 0.6 ||
                        std::fabs(p.y - 20.5) < 0.6);
        }
    }
    // A square turning into a larger one passes through sizes between them.
    Stack grow;
    grow.region_mut(2).rings.push_back(rect(14, 14, 18, 18));
    grow.region_mut(6).rings.push_back(rect(8, 8, 24, 24));
    const Stack g = grow.interpolated(dims);
    ASSERT_EQ(g.slices.size(), 3u);
    EXPECT_LT(g.slices[0].region.area(), g.slices[1].region.area());
    EXPECT_LT(g.slices[1].region.area(), g.slices[2].region.area());
    // The drawn squares have areas 16 and 256, and the levels between them must stay strictly
    // inside that range.
    EXPECT_GT(g.slices[0].region.area(), 16);
    EXPECT_LT(g.slices[2].region.area(), 256);

    Stack adjacent;
    adjacent.region_mut(2).rings.push_back(rect(10, 10, 20, 20));
    adjacent.region_mut(3).rings.push_back(rect(10, 10, 20, 20));
    EXPECT_TRUE(adjacent.interpolated(dims).slices.empty());
    // A single remaining slice has no partner, so there is no gap to fill.
    adjacent.remove_level(3);
    EXPECT_TRUE(adjacent.interpolated(dims).slices.empty());

    Stack three;
    for (std::uint64_t l : {0u, 4u, 5u}) three.region_mut(l).rings.push_back(rect(10, 10, 20, 20));
    three.region_mut(2).rings.push_back(Poly{{{1, 1}, {3, 3}}});  // not drawn: interpolated across
    const Stack t = three.interpolated(dims);
    // Levels 0 and 4 enclose 1, 2 and 3, while 4 and 5 enclose none. Level 2 is filled although a
    // slice exists there, because its two-point ring does not count as drawn.
    ASSERT_EQ(t.slices.size(), 3u);
    EXPECT_EQ(t.slices[0].level, 1u);
    EXPECT_EQ(t.slices[2].level, 3u);
}

TEST(StackInterpolation, CirclesAndGridEdges) {
    const std::array<std::size_t, 3> dims{64, 64, 12};
    Stack s;
    s.region_mut(0).rings.push_back(circle_ring({30, 30}, 4, 64));
    s.region_mut(4).rings.push_back(circle_ring({30, 30}, 12, 64));
    const Stack in = s.interpolated(dims);
    ASSERT_EQ(in.slices.size(), 3u);
    // Solves area = pi * r * r for the radius; halfway between radii 4 and 12 it should be close
    // to 8.
    const double r = std::sqrt(in.slices[1].region.area() / std::numbers::pi);
    EXPECT_NEAR(r, 8, 0.75);

    // Centres 20 apart: the blend is positive everywhere on the middle level.
    Stack apart;
    apart.region_mut(0).rings.push_back(circle_ring({20, 30}, 3, 32));
    apart.region_mut(10).rings.push_back(circle_ring({40, 30}, 3, 32));
    const Stack a = apart.interpolated(dims);
    // Signed distances are negative inside a shape. Halfway, at the centre of one circle, they are
    // about -3 and 17, averaging 7, so no outline appears at level 5. Nearer the ends the closer
    // circle outweighs the other, so some levels must remain.
    for (const SlicePolys& sl : a.slices) EXPECT_NE(sl.level, 5u);
    EXPECT_FALSE(a.slices.empty());

    // Shapes over the grid's edge are sampled inside it only.
    Stack edge;
    edge.region_mut(1).rings.push_back(rect(-5, -5, 10, 10));
    edge.region_mut(3).rings.push_back(rect(-5, -5, 12, 12));
    const Stack e = edge.interpolated(dims);
    ASSERT_EQ(e.slices.size(), 1u);
    // The drawn squares reach out to -5, but the outline between them may pass the first sample,
    // at 0, by no more than one unit.
    for (const Point& p : e.slices[0].region.rings[0].points) {
        EXPECT_GE(p.x, -1.0);
        EXPECT_GE(p.y, -1.0);
    }
}

}  // namespace
}  // namespace qrv::contours
