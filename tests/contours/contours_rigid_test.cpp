#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <utility>
#include <vector>

#include "base/par.hpp"
#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::contours {
namespace {

using qrv::testing::FailsWith;

using geometry::Vec3;
using namespace testkit;

// ---- rigid moves --------------------------------------------------------------------------------

Vec3 turned(const Rigid& r, Vec3 p) { return r.apply(p); }

void expect_near(Vec3 a, Vec3 b, double tol) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

TEST(RigidMoves, Rotations) {
    const double h = std::numbers::pi / 2;
    EXPECT_EQ(Rigid::euler_about({}, {0, 0, 0}).rotation, Rigid{}.rotation);
    expect_near(turned(Rigid::euler_about({}, {h, 0, 0}), {0, 1, 0}), {0, 0, 1}, 1e-15);
    expect_near(turned(Rigid::euler_about({}, {h, h, 0}), {0, 1, 0}), {1, 0, 0}, 1e-15);
    expect_near(turned(Rigid::euler_about({}, {INFINITY, h, 0}), {1, 0, 0}),
                turned(Rigid::euler_about({}, {0, h, 0}), {1, 0, 0}), 0);
    expect_near(turned(Rigid::euler_about({}, {NAN, 0, h}), {1, 0, 0}), {0, 1, 0}, 1e-15);

    const Rigid z = Rigid::rotation_about({0, 0, 2}, {1, 2, 3}, h);
    const Rigid e = Rigid::euler_about({1, 2, 3}, {0, 0, h});
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(z.rotation[i], e.rotation[i], 1e-15);
    EXPECT_EQ(z.centre, (Vec3{1, 2, 3}));
    EXPECT_EQ(Rigid::rotation_about({0, 0, 0}, {1, 2, 3}, h), Rigid{});
    EXPECT_EQ(Rigid::rotation_about({1, 0, 0}, {1, 2, 3}, NAN), Rigid{});
    // A turn about an oblique axis keeps points on the axis and is undone by the inverse.
    Rigid r = Rigid::rotation_about({1, 2, 2}, {5, -1, 4}, 0.7);
    expect_near(r.apply(Vec3{5, -1, 4} + Vec3{1, 2, 2} * 3.0), Vec3{5, -1, 4} + Vec3{1, 2, 2} * 3.0, 1e-12);
    r.translation = {1, -2, 0.5};
    expect_near(r.apply(r.centre), r.centre + r.translation, 1e-12);
    expect_near(r.inverse(r.apply({3, 7, -2})), {3, 7, -2}, 1e-12);
}

TEST(RigidMoves, SupersamplingFactorAndKernel) {
    EXPECT_EQ(rigid_supersampling(103.0 * 103 * 103), 4u);
    EXPECT_EQ(rigid_supersampling(1e7), 2u);
    EXPECT_EQ(rigid_supersampling(7e7), 1u);
    EXPECT_EQ(rigid_supersampling(0), 4u);
    EXPECT_EQ(rigid_supersampling(NAN), 1u);

    // With the identity, equal boxes, factors and spacings, destination sample k reads source
    // sample k + f in-plane and k + 1 along the stack axis (the source's margin of one voxel).
    MoveRaster src{{12, 12, 4}, 2, 2, {3, 4, 5}, {0.5, 0.5, 2}};
    MoveRaster dst{{8, 8, 2}, 2, 2, {3, 4, 5}, {0.5, 0.5, 2}};
    std::vector<std::uint8_t> source(12 * 12 * 4, 0);
    source[(3 + 2) + 12 * ((5 + 2) + 12 * (1 + 1))] = 1;
    std::vector<std::uint8_t> row(8, 0);
    resample_row(source, src, dst, Rigid{}, 5 + 8 * 1, row);  // y = 5, z = 1
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0, 0, 0, 1, 0, 0, 0, 0}));
    // Midway between a set and a clear sample along x: exactly 0.5 sets the sample.
    Rigid half;
    half.translation = {-0.125, 0, 0};  // half a source sample at f = 2 and 0.5 mm spacing
    std::fill(row.begin(), row.end(), 0);
    resample_row(source, src, dst, half, 5 + 8 * 1, row);
    EXPECT_EQ(row, (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0, 0, 0}));
    // Far outside the source raster: nothing is set.
    Rigid away;
    away.translation = {100, 0, 0};
    source.assign(source.size(), 1);
    std::fill(row.begin(), row.end(), 0);
    resample_row(source, src, dst, away, 0, row);
    EXPECT_EQ(row, std::vector<std::uint8_t>(8, 0));
}

TEST(RigidMoves, MovedStacks) {
    const std::array<std::size_t, 3> dims{60, 60, 40};
    const Vec3 spacing{0.8, 0.8, 2.0};
    // A rectangle of 10 × 20 voxels on slices 10 to 14.
    Stack s;
    for (std::uint64_t l = 10; l < 15; ++l) s.region_mut(l).rings.push_back(rect(19.5, 14.5, 29.5, 34.5));

    const auto same = s.rigid_moved(dims, spacing, Rigid{});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->axis, 2u);
    ASSERT_EQ(same->slices.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(same->slices[i].level, 10 + i);
        ASSERT_EQ(same->slices[i].region.rings.size(), 1u);
        EXPECT_NEAR(same->slices[i].region.area(), 200, 0.04);  // corners cut by a quarter sample
    }
    EXPECT_EQ(same->rasterize(dims), s.rasterize(dims));

    // A quarter turn about the stack axis through the structure's centre: 20 × 10 voxels.
    const Vec3 c = s.centroid3();
    const Vec3 centre{c.x * spacing.x, c.y * spacing.y, c.z * spacing.z};
    const auto flat = s.rigid_moved(dims, spacing, Rigid::euler_about(centre, {0, 0, std::numbers::pi / 2}));
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->slices.size(), 5u);
    EXPECT_EQ(voxels_of(*flat, dims), (std::pair{std::size_t{1000}, std::array<std::size_t, 3>{20, 10, 5}}));

    // A quarter turn about the first grid axis: 5 slices of 20 × 20 become 20 slices of 20 × 5.
    // Square voxels in the turned plane (j and k) keep the shape.
    const Vec3 iso{1, 1, 1};
    Stack cube;
    for (std::uint64_t l = 10; l < 15; ++l) cube.region_mut(l).rings.push_back(rect(19.5, 19.5, 39.5, 39.5));
    // Through (29.5, 29, 12), next to the centre (29.5, 29.5, 12), so voxel centres land on voxel centres.
    const auto tilted = cube.rigid_moved(dims, iso, Rigid::euler_about({29.5, 29, 12}, {std::numbers::pi / 2, 0, 0}));
    ASSERT_TRUE(tilted);
    ASSERT_EQ(tilted->slices.size(), 20u);
    for (const SlicePolys& sl : tilted->slices) EXPECT_NEAR(sl.region.area(), 100, 0.04);
    EXPECT_EQ(voxels_of(*tilted, dims), (std::pair{std::size_t{2000}, std::array<std::size_t, 3>{20, 5, 20}}));

    // Failures are errors, not empty structures.
    Rigid far;
    far.translation = {0, 0, 200};
    EXPECT_THAT(s.rigid_moved(dims, spacing, far),
                FailsWith(ErrorKind::Failed, "the move carries the structure wholly out of the image grid"));
    Rigid nan;
    nan.translation = {NAN, 0, 0};
    EXPECT_FALSE(s.rigid_moved(dims, spacing, nan));
    Stack off;
    off.off_grid.push_back({-4, Region{{rect(0, 0, 5, 5)}}});
    EXPECT_THAT(off.rigid_moved(dims, spacing, Rigid{}),
                FailsWith(ErrorKind::Failed, "the structure has no contour on the image grid to move"));
    EXPECT_FALSE(s.rigid_moved({60, 0, 40}, spacing, Rigid{}));
    // A ring too small to cover a single raster sample leaves nothing to trace.
    Stack speck;
    speck.region_mut(3).rings.push_back(rect(5.01, 5.01, 5.1, 5.1));
    EXPECT_THAT(speck.rigid_moved(dims, spacing, Rigid{}),
                FailsWith(ErrorKind::Failed, "nothing of the structure is left on the image grid after the move"));
    // Half in, half out: clipped to the grid.
    Rigid half;
    half.translation = {0, 0, 2.0 * 27};
    const auto clipped = s.rigid_moved(dims, spacing, half);
    ASSERT_TRUE(clipped);
    EXPECT_EQ(clipped->slices.size(), 3u);
    EXPECT_EQ(clipped->slices.back().level, 39u);
}

TEST(RigidMovesSlow, PeakMemoryWithinTheSampleBudget) {
    // A cylinder of about 150³ voxels moved by whole voxels: boxes of 153 × 153 × 151 and
    // 155 × 155 × 153 voxels with their margins give f = 4, and each raster comes within 6 % of the
    // budget of 60 million samples.
    const std::array<std::size_t, 3> dims{200, 200, 200};
    Stack s;
    for (std::uint64_t l = 26; l < 175; ++l) s.region_mut(l).rings.push_back(circle_ring({100, 100}, 74.5, 360));
    EXPECT_EQ(rigid_supersampling(155.0 * 155 * 153), 4u);
    const auto [ok, peak] = run_in_child([&] {
        Rigid move;
        move.translation = {3, 2, 4};
        const auto moved = s.rigid_moved(dims, {1, 1, 1}, move);
        return moved && moved->slices.size() == 149 && moved->slices[0].level == 30;
    });
    EXPECT_TRUE(ok);
    // Two rasters of at most 60 million bytes each, plus the traced outlines and the process itself.
    if (peak_size_meaningful) {
        EXPECT_LT(peak, 200L * 1024) << "peak resident size in KiB";
    }
    std::printf("rigid move near the sample budget: peak resident size %.1f MiB\n", double(peak) / 1024);
}

// ---- thread independence ----------------------------------------------------------------------------

TEST(ContoursThreads, StackKernelsIndependentOfThreads) {
    const std::array<std::size_t, 3> dims{80, 70, 30};
    Stack s;
    for (std::uint64_t l = 5; l < 20; l += 4) {
        s.region_mut(l).rings.push_back(circle_ring({40 + double(l), 35}, 10 + double(l) / 2, 50));
        s.region_mut(l).rings.push_back(reversed(circle_ring({40 + double(l), 35}, 3, 20)));
    }
    const Rigid r = Rigid::euler_about({30, 28, 20}, {0.4, -0.3, 0.9});
    const auto run = [&] { return std::pair{s.interpolated(dims), s.rigid_moved(dims, {1, 0.9, 2}, r)}; };
    const auto one = par::with_threads(1, run);
    const auto many = par::with_threads(32, run);
    EXPECT_EQ(one.first, many.first);
    ASSERT_TRUE(one.second && many.second);
    EXPECT_EQ(*one.second, *many.second);
    EXPECT_FALSE(one.first.slices.empty());
    EXPECT_FALSE(one.second->slices.empty());
}

}  // namespace
}  // namespace qrv::contours
