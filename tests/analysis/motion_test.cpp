/*
 * Checks the motion measurements against synthetic inputs whose results can be worked out by hand:
 * short tracks of positions, binary masks on small lattices and paired number series. Masks are
 * flat byte arrays with x running fastest, built on a shared lattice helper so that indices,
 * millimetres and volumes can be traced. Many of the measurements return an optional, so the tests
 * first assert that a value is there and only then read it. Where work runs on the thread pool,
 * results are compared exactly, not within a tolerance, because the thread count must not change a
 * single bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "analysis/motion.hpp"
#include "base/par.hpp"

namespace qrv::motion {
namespace {

// The origin is off zero and different on each axis, so a position that drops the origin or swaps
// two axes misses the expected value.
volume::Grid grid_of(std::size_t nx, std::size_t ny, std::size_t nz, Vec3 spacing = {1, 1, 1}) {
    volume::Grid g;
    g.dims = {nx, ny, nz};
    g.spacing = spacing;
    g.origin = {-10, 20, 5};
    return g;
}

// The ranges are half-open: lo {0, 2, 1} with hi {4, 4, 3} sets 4·2·2 = 16 voxels. hi must stay
// within the dims, as the index is not checked.
std::vector<std::uint8_t> box(const volume::Grid& g, std::array<std::size_t, 3> lo, std::array<std::size_t, 3> hi) {
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    for (std::size_t k = lo[2]; k < hi[2]; ++k)
        for (std::size_t j = lo[1]; j < hi[1]; ++j)
            for (std::size_t i = lo[0]; i < hi[0]; ++i) m[(k * g.dims[1] + j) * g.dims[0] + i] = 1;
    return m;
}

PhaseSample at(double x, double y, double z) { return PhaseSample{std::nullopt, "p", {x, y, z}, 1.0}; }

TEST(MotionTrack, DisplacementsPeakAndDrift) {
    Track one{"GTV", {at(1, 2, 3)}, 0, MotionModel::Rigid};
    EXPECT_EQ(one.displacements(), std::vector<Vec3>{Vec3{}});
    EXPECT_EQ(one.magnitudes(), std::vector<double>{0.0});
    EXPECT_EQ(one.peak_to_peak(), 0.0);

    // The 1 is the index of the reference sample, here (0, 3, 4). It is subtracted from each
    // position, so the third displacement is (0, 0, 10) − (0, 3, 4) = (0, −3, 6).
    Track t{"GTV", {at(0, 0, 0), at(0, 3, 4), at(0, 0, 10)}, 1, MotionModel::Deformable};
    const std::vector<Vec3> want{{0, -3, -4}, {0, 0, 0}, {0, -3, 6}};
    EXPECT_EQ(t.displacements(), want);
    EXPECT_DOUBLE_EQ(t.magnitudes()[0], 5.0);
    EXPECT_DOUBLE_EQ(t.peak_to_peak(), 10.0);  // one 3-D distance, not per axis
    // Drift pairs the samples one to one, so a track of four against one of three gives no result.
    Track four{"x", {at(0, 0, 0), at(0, 0, 0), at(0, 0, 0), at(0, 0, 0)}, 0, MotionModel::Rigid};
    EXPECT_FALSE(t.drift_against(four));
    Track other{"ref", {at(1, 1, 1), at(1, 1, 1), at(1, 1, 1)}, 0, MotionModel::Rigid};
    // Drift compares positions, not displacements: (0, 3, 4) − (1, 1, 1) = (−1, 2, 3), although
    // both tracks have zero displacement at this sample.
    EXPECT_EQ((*t.drift_against(other))[1], (Vec3{-1, 2, 3}));
    EXPECT_STREQ(label(MotionModel::AsContoured), "as contoured");
}

TEST(MotionMasks, EmptyAndDegenerate) {
    const auto g = grid_of(6, 5, 4);
    // With nothing set there is no count to divide by: centroid, Dice and fit come back empty,
    // while the volume is a plain 0.
    const std::vector<std::uint8_t> none(g.voxel_count(), 0);
    EXPECT_FALSE(centroid_mm(none, g));
    EXPECT_EQ(volume_cm3(none, g), 0.0);
    EXPECT_TRUE(surface_points(none, g, 0).empty());
    EXPECT_FALSE(overlap(none, none, g));
    EXPECT_FALSE(dice(none, none));
    EXPECT_FALSE(surface_fit(none, none, g));
    // The lattice has no voxels while the mask still has 120 bytes; the next check likewise pairs
    // masks of different lengths.
    EXPECT_FALSE(centroid_mm(none, grid_of(6, 0, 4)));
    EXPECT_FALSE(dice(none, std::vector<std::uint8_t>(3, 1)));
}

TEST(MotionMasks, CentroidVolumeAndSurface) {
    const auto g = grid_of(10, 8, 6, {0.5, 2, 3});
    const auto m = box(g, {0, 2, 1}, {4, 4, 3});  // touches the grid's x = 0 face
    const auto c = centroid_mm(m, g);
    ASSERT_TRUE(c);
    // Set columns 0 to 3 average 1.5, rows 2 and 3 average 2.5, slices 1 and 2 average 1.5; each
    // is scaled by its own spacing.
    EXPECT_DOUBLE_EQ(c->x, -10 + 1.5 * 0.5);
    EXPECT_DOUBLE_EQ(c->y, 20 + 2.5 * 2);
    EXPECT_DOUBLE_EQ(c->z, 5 + 1.5 * 3);
    EXPECT_DOUBLE_EQ(volume_cm3(m, g), 16 * 0.5 * 2 * 3 / 1000.0);
    const auto pts = surface_points(m, g, 0);
    EXPECT_EQ(pts.size(), 16u);  // a 4×2×2 box is all surface
    EXPECT_DOUBLE_EQ(pts.front().x, -10.0);  // the voxels on the grid face count

    // Thinning: 7000 surface voxels with at most 3000 keep every third, 2334 of them; exactly
    // 3000 are used whole.
    const auto line_grid = grid_of(7000, 1, 1);
    const std::vector<std::uint8_t> line(7000, 1);
    const auto thin = surface_points(line, line_grid, 3000);
    ASSERT_EQ(thin.size(), 2334u);
    EXPECT_DOUBLE_EQ(thin[1].x - thin[0].x, 3.0);
    EXPECT_EQ(surface_points(std::vector<std::uint8_t>(3000, 1), grid_of(3000, 1, 1), 3000).size(), 3000u);
}

// The centroid as one pass in index order, in doubles: the pool's integer sums per plane must
// give the same bits on any lattice and at any thread count.
TEST(MotionMasks, CentroidOnThePoolEqualsOneSerialPass) {
    struct Case {
        std::size_t nx, ny, nz;
        Vec3 spacing;
        double fill;  // share of voxels set
    };
    // The shapes range from one voxel to very long rows. In the last, some 84 000 set voxels at a
    // mean column near 35 000 sum to about 2.9e9, beyond a signed 32-bit integer.
    const Case cases[] = {{1, 1, 1, {1, 1, 1}, 1.0},          {37, 23, 41, {0.7, 1.3, 2.5}, 0.3},
                          {512, 3, 5, {0.98, 0.98, 3}, 0.02}, {3, 5, 300, {2, 2, 1}, 0.9},
                          {200, 180, 60, {0.9, 0.9, 2}, 0.5}, {70000, 1, 3, {0.1, 1, 1}, 0.4}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << "x" << c.nz);
        const auto g = grid_of(c.nx, c.ny, c.nz, c.spacing);
        std::bernoulli_distribution set(c.fill);
        std::vector<std::uint8_t> m(g.voxel_count());
        // Set voxels get values from 1 to 255, so a centroid that weighted by value instead of
        // counting non-zero voxels would fail.
        for (auto& v : m) v = set(rng) ? static_cast<std::uint8_t>(1 + rng() % 255) : 0;
        // One voxel is certain to be set, so n cannot be 0 below, even for a sparse draw.
        m.back() = 1;
        double si = 0, sj = 0, sk = 0, n = 0;
        // Whole numbers of this size add exactly in doubles, so the order of summing cannot matter
        // and the comparisons below can demand equality.
        for (std::size_t idx = 0; idx < m.size(); ++idx)
            if (m[idx]) {
                si += static_cast<double>(idx % c.nx);
                sj += static_cast<double>((idx / c.nx) % c.ny);
                sk += static_cast<double>(idx / (c.nx * c.ny));
                n += 1;
            }
        const Vec3 want = g.position(si / n, sj / n, sk / n);
        for (const int threads : {1, 3, 16}) {
            const auto got = par::with_threads(threads, [&] { return centroid_mm(m, g); });
            ASSERT_TRUE(got);
            EXPECT_EQ(got->x, want.x);
            EXPECT_EQ(got->y, want.y);
            EXPECT_EQ(got->z, want.z);
        }
    }
}

TEST(MotionMasks, OverlapAndDice) {
    const auto g = grid_of(12, 12, 12);
    const auto a = box(g, {2, 2, 2}, {8, 8, 8});
    const auto same = overlap(a, a, g);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->dice, 1.0);
    EXPECT_EQ(same->p95, 0.0);
    EXPECT_EQ(same->mean, 0.0);
    EXPECT_EQ(same->sd, 0.0);
    EXPECT_EQ(same->max, 0.0);

    // Two single voxels 3 mm apart: two pooled distances of 3.
    const auto p = box(g, {1, 1, 1}, {2, 2, 2}), q = box(g, {4, 1, 1}, {5, 2, 2});
    const auto pq = overlap(p, q, g);
    ASSERT_TRUE(pq);
    EXPECT_FLOAT_EQ(static_cast<float>(pq->mean), 3.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(pq->p95), 3.0f);
    EXPECT_EQ(pq->dice, 0.0);

    const auto b = box(g, {3, 2, 2}, {9, 8, 8});  // shifted by one voxel
    const auto ab = overlap(a, b, g);
    ASSERT_TRUE(ab);
    // Each box has 216 voxels and they share columns 3 to 7, 5·6·6 = 180, so Dice is 360/432.
    EXPECT_DOUBLE_EQ(ab->dice, 2.0 * 180 / 432);
    EXPECT_DOUBLE_EQ(*dice(a, b), ab->dice);
    EXPECT_DOUBLE_EQ(ab->volume_a, 0.216);
    EXPECT_FLOAT_EQ(static_cast<float>(ab->max), 1.0f);
    EXPECT_EQ(ab->centroid_b->x - ab->centroid_a->x, 1.0);
    // The same with one thread and many.
    const auto one = par::with_threads(1, [&] { return *overlap(a, b, g); });
    EXPECT_EQ(one.mean, ab->mean);
    EXPECT_EQ(one.p95, ab->p95);
}

TEST(MotionMasks, SurfaceFitFindsTheShift) {
    const auto g = grid_of(24, 24, 24, {1, 1, 2});
    // A ball and the same ball 2 voxels further along x.
    auto ball = [&](double cx) {
        std::vector<std::uint8_t> m(g.voxel_count(), 0);
        for (std::size_t k = 0; k < 24; ++k)
            for (std::size_t j = 0; j < 24; ++j)
                for (std::size_t i = 0; i < 24; ++i) {
                    // Spacing on z is 2 mm, so the 6 mm radius reaches only 3 slices each way. The
                    // unsigned indices turn into doubles before subtracting and may go negative.
                    const double dx = i - cx, dy = j - 12.0, dz = (k - 12.0) * 2;
                    m[(k * 24 + j) * 24 + i] = dx * dx + dy * dy + dz * dz <= 36 ? 1 : 0;
                }
        return m;
    };
    const auto a = ball(10), b = ball(12);
    const auto same = surface_fit(a, a, g);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->before_mean, 0.0);
    EXPECT_EQ(same->before_max, 0.0);
    EXPECT_NEAR(same->translation.length(), 0.0, 1e-9);
    EXPECT_NEAR(same->after_mean, 0.0, 1e-9);
    const auto moved = surface_fit(a, b, g);
    ASSERT_TRUE(moved);
    // Closest points pull a sphere only part of the way per step (the sides pair with their
    // neighbours): the fit moves towards the shift and brings the surfaces closer.
    EXPECT_GT(moved->before_mean, 0.5);
    EXPECT_GT(moved->translation.x, 1.0);
    EXPECT_LE(moved->translation.x, 2.05);
    EXPECT_NEAR(moved->translation.y, 0.0, 0.05);
    EXPECT_LT(moved->after_mean, moved->before_mean);
    // Both balls lie wholly inside the lattice, columns 4 to 16 and 6 to 18, so their voxel
    // patterns and surface counts match.
    EXPECT_EQ(moved->points_a, moved->points_b);
}

TEST(MotionStats, PearsonAndItsPValue) {
    // Two points are too few, a constant series has no spread to divide by, and series of unequal
    // length cannot be paired.
    EXPECT_FALSE(pearson(std::vector<double>{1, 2}, std::vector<double>{1, 2}));
    EXPECT_FALSE(pearson(std::vector<double>{1, 1, 1}, std::vector<double>{1, 2, 3}));
    EXPECT_FALSE(pearson(std::vector<double>{1, 2, 3}, std::vector<double>{1, 2}));
    const auto perfect = pearson(std::vector<double>{1, 2, 3}, std::vector<double>{2, 4, 6});
    ASSERT_TRUE(perfect);
    EXPECT_DOUBLE_EQ(perfect->first, 1.0);
    // At r = 1 the t statistic would divide by 1 − r² = 0, yet p must come out as exactly 0.
    EXPECT_EQ(perfect->second, 0.0);
    const auto none = pearson(std::vector<double>{1, 2, 3, 4}, std::vector<double>{1, -1, -1, 1});
    ASSERT_TRUE(none);
    EXPECT_NEAR(none->first, 0.0, 1e-15);
    EXPECT_NEAR(none->second, 1.0, 1e-12);
    // Against the exact two-sided t test: n = 10, r = 0.6 gives p = 0.066688.
    std::vector<double> x, y;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise;
    for (int i = 0; i < 200; ++i) {
        x.push_back(i);
        // The line climbs about 10 over the series against noise of spread 1, which puts r well
        // above 0.8.
        y.push_back(0.05 * i + noise(rng));
    }
    const auto big = pearson(x, y);
    ASSERT_TRUE(big);
    EXPECT_GT(big->first, 0.8);
    EXPECT_LT(big->second, 1e-10);
    // r = 0.6 over 10 points: t = 2.1213 on 8 degrees of freedom, p = 0.06669.
    const std::vector<double> xs{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<double> ys(10);
    // y = 0.6·z(x) + 0.8·w with w orthogonal to x and of the same spread gives r = 0.6 exactly.
    const std::vector<double> w{1, -1, -1, 1, 0, 0, 1, -1, -1, 1};
    double sw = 0;
    for (double v : w) sw += v * v;
    double sx = 0;
    for (double v : xs) sx += (v - 5.5) * (v - 5.5);
    // Both parts are scaled to unit length, and 0.6² + 0.8² = 1 keeps ys at unit length too, so
    // its correlation with xs is the 0.6 factor.
    for (int i = 0; i < 10; ++i) ys[i] = 0.6 * (xs[i] - 5.5) / std::sqrt(sx) + 0.8 * w[i] / std::sqrt(sw);
    const auto mid = pearson(xs, ys);
    ASSERT_TRUE(mid);
    EXPECT_NEAR(mid->first, 0.6, 1e-12);
    EXPECT_NEAR(mid->second, 0.066688, 2e-5);
}

TEST(MotionStats, CorrelationLine) {
    // A p of 0.0004 would print as 0.000, so it is shown as a bound. The star limits are strict:
    // 0.001 earns two stars, not three, and 0.05 none. The word in brackets follows the size of r,
    // not its sign.
    EXPECT_EQ((AxisCorrelation{"SI", 0.8, 0.0004}.line()), "SI  r = 0.800  p < 0.001 ***  (high)");
    EXPECT_EQ((AxisCorrelation{"RL", 0.1, 0.001}.line()), "RL  r = 0.100  p = 0.001 **  (negligible)");
    EXPECT_EQ((AxisCorrelation{"AP", -0.95, 0.05}.line()), "AP  r = -0.950  p = 0.050   (very high)");
    EXPECT_EQ((AxisCorrelation{"AP", 0.3, 0.02}.line()), "AP  r = 0.300  p = 0.020 *  (low)");
    EXPECT_EQ((AxisCorrelation{"AP", 0.55, 0.2}.line()), "AP  r = 0.550  p = 0.200   (moderate)");
}

}  // namespace
}  // namespace qrv::motion
