/*
 * Exercises the edits of a Stack, which keeps on-grid regions in slices by level and the rest in
 * off_grid under signed levels. The tests build small stacks from rectangles and circles, apply an
 * edit to a copy and compare it with the untouched start or with coordinates worked out by hand.
 * Comparing whole stacks with == also catches changes outside the part being edited. Edits treat
 * off_grid differently: moves, scaling and rotation carry it along, while smoothing and point
 * limiting leave it alone.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::contours {
namespace {

using qrv::testing::FailsWith;
using ::testing::HasSubstr;

using geometry::Vec3;
using namespace testkit;

// ---- edits --------------------------------------------------------------------------------------

Stack levels_0_to_9() {
    Stack s;
    // Each level gets a different width, 1 at level 0 up to 10 at level 9, so a region can be
    // recognised after its level has changed.
    for (std::uint64_t l = 0; l < 10; ++l) s.region_mut(l).rings.push_back(rect(0, 0, 1.0 + double(l), 2));
    s.off_grid.push_back({-5, Region{{rect(3, 3, 4, 4)}}});
    return s;
}

TEST(StackEdits, ShiftLevelsAndTranslate) {
    const std::array<std::size_t, 3> dims{20, 20, 10};
    const Stack start = levels_0_to_9();
    Stack s = start;
    s.shift_levels(0, dims);
    EXPECT_EQ(s, start);
    // Levels 0 to 6 land on 3 to 9 and stay on the grid. Levels 7, 8 and 9 become 10, 11 and 12,
    // past the last level 9, and join the entry that went from -5 to -2, in ascending order.
    s.shift_levels(3, dims);
    ASSERT_EQ(s.slices.size(), 7u);
    EXPECT_EQ(s.slices.front().level, 3u);
    ASSERT_EQ(s.off_grid.size(), 4u);
    EXPECT_EQ(s.off_grid[0].first, -2);
    EXPECT_EQ(s.off_grid[1].first, 10);
    EXPECT_EQ(s.off_grid[3].first, 12);
    EXPECT_EQ(s.off_grid[3].second, start.slices[9].region);
    // Nothing is lost by leaving the grid: 10, 11 and 12 come back as slices 7, 8 and 9.
    s.shift_levels(-3, dims);
    EXPECT_EQ(s, start);
    s.shift_levels(-1, dims);
    // Entry 0 is now the old -5 at -6, so the former level 0 comes second.
    EXPECT_EQ(s.off_grid[1].first, -1);
    EXPECT_EQ(s.off_grid[1].second, start.slices[0].region);

    Stack two;
    two.region_mut(2).rings.push_back(rect(0, 0, 1, 1));
    two.region_mut(7).rings.push_back(rect(0, 0, 2, 2));
    // Level 2 goes to -3 and leaves the grid, while level 7 takes over level 2.
    two.shift_levels(-5, dims);
    ASSERT_EQ(two.slices.size(), 1u);
    EXPECT_EQ(two.slices[0].level, 2u);
    ASSERT_EQ(two.off_grid.size(), 1u);
    EXPECT_EQ(two.off_grid[0].first, -3);
    two.shift_levels(5, dims);
    EXPECT_EQ(two.slices.size(), 2u);
    EXPECT_EQ(two.slices[0].level, 2u);

    // Millimetres along the grid axes: levels by whole slices, half away from zero.
    struct Case {
        Vec3 shift, spacing;
        // Expected in-plane move in grid units, that is, shift divided by spacing.
        Point moved;
        std::int64_t levels;
    };
    // With a spacing of 2, a shift of 2.5 is 1.25 slices and gives 1, 3 is 1.5 and gives 2, and -3
    // gives -2. In-plane moves are not rounded: 1 mm at spacing 2 is 0.5. An infinite shift moves
    // nothing.
    const Case cases[] = {
        {{0, 0, 2.5}, {1, 1, 2}, {0, 0}, 1},       {{0, 0, 3}, {1, 1, 2}, {0, 0}, 2},
        {{0, 0, -3}, {1, 1, 2}, {0, 0}, -2},       {{0.5, 0, 0}, {0.25, 1, 2}, {2, 0}, 0},
        {{1, -1.5, 0}, {2, 0.5, 2}, {0.5, -3}, 0}, {{0, 0, INFINITY}, {1, 1, 2}, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        Stack m;
        m.region_mut(4).rings.push_back(rect(1, 1, 2, 2));
        m.translate_mm(c.shift, c.spacing, dims);
        Stack want;
        want.region_mut(4).rings.push_back(rect(1, 1, 2, 2));
        want.translate(c.moved);
        want.shift_levels(c.levels, dims);
        EXPECT_EQ(m, want) << c.shift.x << " " << c.shift.y << " " << c.shift.z;
    }
    // Off-grid slices move in-plane too.
    Stack off = start;
    off.translate({1, -1});
    EXPECT_EQ(off.off_grid[0].second.rings[0].points[0], (Point{4, 2}));
}

TEST(StackEdits, ScaleAndRotateAboutTheCentroid) {
    Stack s;
    s.region_mut(1).rings.push_back(rect(2, 2, 6, 4));
    s.off_grid.push_back({-1, Region{{rect(5, 3, 6, 4)}}});
    // Centroid of the on-grid rectangle alone; the off-grid one does not pull it, yet is
    // transformed about it.
    const Point c{4, 3};
    Stack scaled = s;
    scaled.scale(2);
    // The corner (2, 2) is (-2, -1) from the centre, doubled to (-4, -2), which gives (0, 1).
    EXPECT_EQ(scaled.slices[0].region.rings[0].points[0], (Point{0, 1}));
    EXPECT_EQ(scaled.off_grid[0].second.rings[0].points[0], (Point{6, 3}));
    Stack rotated = s;
    rotated.rotate(std::numbers::pi / 2);
    const Point p = rotated.off_grid[0].second.rings[0].points[0];  // c + (1, 0)
    EXPECT_NEAR(p.x, c.x, 1e-12);
    EXPECT_NEAR(p.y, c.y + 1, 1e-12);
    Stack same = s;
    same.scale(1);
    EXPECT_EQ(same, s);
    // Only off-grid entries: the centre is (0, 0).
    Stack only;
    only.off_grid.push_back({-1, Region{{rect(1, 1, 2, 2)}}});
    only.scale(3);
    EXPECT_EQ(only.off_grid[0].second.rings[0].points[0], (Point{3, 3}));
}

TEST(StackEdits, SmoothAndLimitPoints) {
    Stack s;
    s.region_mut(0).rings.push_back(circle_ring({50, 50}, 30, 400));
    s.region_mut(1).rings.push_back(circle_ring({50, 50}, 30, 12));
    s.off_grid.push_back({-1, Region{{circle_ring({0, 0}, 5, 100)}}});
    const Stack start = s;
    // A cap of 2, too few points for a ring, leaves the stack as it was.
    s.limit_points(2);
    EXPECT_EQ(s, start);
    s.limit_points(20);
    EXPECT_LE(s.slices[0].region.rings[0].size(), 20u);
    EXPECT_GE(s.slices[0].region.rings[0].size(), 15u);
    EXPECT_NEAR(s.slices[0].region.area(), start.slices[0].region.area(), 0.05 * start.slices[0].region.area());
    // Twelve points are already under the cap, so this ring must stay identical. The off-grid ring
    // stays too, although its 100 points exceed the cap.
    EXPECT_EQ(s.slices[1], start.slices[1]);
    EXPECT_EQ(s.off_grid, start.off_grid);
    // A ring that simplification cannot bring under the cap is resampled: a zigzag of teeth deeper
    // than the largest tolerance.
    Stack zig;
    Poly teeth;
    for (int k = 0; k < 60; ++k) teeth.points.push_back({double(k) * 2, k % 2 ? 20.0 : 0.0});
    teeth.points.push_back({118, -30});
    teeth.points.push_back({0, -30});
    zig.region_mut(0).rings.push_back(teeth);
    zig.limit_points(10);
    // Resampling may miss the cap of 10 by one point either way.
    EXPECT_LE(zig.slices[0].region.rings[0].size(), 11u);
    EXPECT_GE(zig.slices[0].region.rings[0].size(), 9u);

    Stack sm = start;
    sm.smooth(3);
    EXPECT_EQ(sm.slices[0].region.rings[0], start.slices[0].region.rings[0].smooth(3));
    EXPECT_EQ(sm.off_grid, start.off_grid);
}

TEST(StackEdits, OverlapsSmallPiecesAndComponents) {
    Stack s;
    s.region_mut(0).rings = {rect(0, 0, 10, 10), reversed(rect(2, 2, 4, 4))};    // nested: unchanged
    s.region_mut(1).rings = {rect(0, 0, 4, 4), rect(2, 2, 6, 6)};                // crossing: rebuilt
    s.region_mut(2).rings = {Poly{{{0, 0}, {4, 4}, {4, 0}, {0, 4}}}};            // one self-crossing ring
    s.region_mut(3).rings = {rect(0, 0, 2, 2), rect(2, 0, 4, 2)};               // touching only
    const Stack start = s;
    ASSERT_TRUE(s.resolve_overlaps());
    EXPECT_EQ(s.slices[0], start.slices[0]);
    // A ring crossing only itself does not trigger a rebuild.
    EXPECT_EQ(s.slices[2], start.slices[2]);
    EXPECT_EQ(s.slices[3], start.slices[3]);
    // The rings are rebuilt without crossings; the even-odd reading (the overlap lies outside) stays.
    const Region& rebuilt = s.slices[1].region;
    EXPECT_NE(rebuilt, start.slices[1].region);
    // Two squares of 16 less their shared 2 by 2 part counted twice: 16 + 16 - 2 * 4 = 24.
    EXPECT_NEAR(rebuilt.area(), 24, lattice_tolerance(32));
    EXPECT_TRUE(rebuilt.contains({1, 1}));
    EXPECT_TRUE(rebuilt.contains({5, 5}));
    EXPECT_FALSE(rebuilt.contains({3, 3}));
    // Too large for the boolean raster: an error, and nothing changes.
    Stack huge;
    huge.region_mut(0).rings = {rect(0, 0, 4, 4), rect(2, 2, 6, 6), rect(0, 0, 1e7, 1)};
    // Slice 1 could be rebuilt on its own, so it shows that a failure in slice 0 leaves the other
    // slices unchanged as well.
    huge.region_mut(1).rings = {rect(0, 0, 4, 4), rect(2, 2, 6, 6)};
    const Stack huge_start = huge;
    EXPECT_THAT(huge.resolve_overlaps(), FailsWith(ErrorKind::Failed, HasSubstr("slice 0")));
    EXPECT_EQ(huge, huge_start);

    Stack small;
    small.region_mut(0).rings = {rect(0, 0, 1, 1), rect(5, 5, 6, 6)};
    small.region_mut(1).rings = {rect(0, 0, 1, 1), rect(5, 5, 9, 9)};
    // Pieces are judged one by one: both unit squares on level 0 go and the emptied slice goes
    // with them, while level 1 keeps its piece of area 16.
    small.drop_smaller_than(2);
    ASSERT_EQ(small.slices.size(), 1u);
    EXPECT_EQ(small.slices[0].region.rings, (std::vector<Poly>{rect(5, 5, 9, 9)}));

    // Two blobs: one on levels 1–2, one on level 2 far away.
    const std::array<std::size_t, 3> dims{12, 12, 4};
    Stack blobs;
    // Edges at half units keep voxel centres off the outline; 0.5 to 3.5 covers indices 1, 2 and
    // 3.
    blobs.region_mut(1).rings = {rect(0.5, 0.5, 3.5, 3.5)};
    blobs.region_mut(2).rings = {rect(0.5, 0.5, 3.5, 3.5), rect(6.5, 6.5, 9.5, 9.5)};
    blobs.off_grid.push_back({7, Region{{rect(0, 0, 1, 1)}}});
    // A seed in the gap between the blobs, or outside the grid as below, selects nothing, and the
    // stack comes back whole, off-grid entry included.
    EXPECT_EQ(blobs.component_at(dims, {5, 5, 2}, true), blobs);
    EXPECT_EQ(blobs.component_at(dims, {500, 5, 2}, true), blobs);
    const Stack kept = blobs.component_at(dims, {2, 2, 2}, true);
    EXPECT_TRUE(kept.off_grid.empty());
    ASSERT_EQ(kept.slices.size(), 2u);
    EXPECT_EQ(voxels_of(kept, dims), (std::pair{std::size_t{18}, std::array<std::size_t, 3>{3, 3, 2}}));
    // With false the picked blob is removed instead. Level 1 held nothing else, so its slice
    // disappears and the 9 voxels of the far blob remain.
    const Stack other = blobs.component_at(dims, {2, 2, 2}, false);
    ASSERT_EQ(other.slices.size(), 1u);
    EXPECT_EQ(voxels_of(other, dims).first, 9u);
    EXPECT_EQ(other.slices[0].level, 2u);
    EXPECT_TRUE(other.slices[0].region.contains({8, 8}));
    EXPECT_FALSE(other.slices[0].region.contains({2, 2}));
}

}  // namespace
}  // namespace qrv::contours
