#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "masks/segmentation.hpp"
#include "support/result_matchers.hpp"

namespace qrv::segmentation {
namespace {

volume::Volume uniform(std::size_t nx, std::size_t ny, std::size_t nz, std::int16_t value, double spacing = 1.0) {
    volume::Volume v;
    v.dims = {nx, ny, nz};
    v.spacing = {spacing, spacing, spacing};
    v.voxels.assign(nx * ny * nz, value);
    v.update_range();
    return v;
}

std::size_t index_of(const volume::Volume& v, std::size_t x, std::size_t y, std::size_t z) {
    return x + v.dims[0] * (y + v.dims[1] * z);
}

TEST(RegionGrow, StaysInsideAnIsodenseSphere) {
    // A 60 HU sphere of radius 9 mm inside air.
    volume::Volume v = uniform(40, 40, 40, -1000);
    for (std::size_t z = 0; z < 40; ++z)
        for (std::size_t y = 0; y < 40; ++y)
            for (std::size_t x = 0; x < 40; ++x) {
                const double dx = x - 20.0, dy = y - 20.0, dz = z - 20.0;
                if (dx * dx + dy * dy + dz * dz <= 81.0) v.voxels[index_of(v, x, y, z)] = 60;
            }
    GrowState g;
    ASSERT_TRUE(g.seed(v, {20, 20, 20}));
    EXPECT_FLOAT_EQ(g.median(), 60.0f);
    EXPECT_FLOAT_EQ(g.inv_scale(), 1.0f / 30.0f);
    for (float level : {1.0f, 3.0f, 20.0f, 1.0f}) {
        ASSERT_TRUE(g.set_level(v, level));
        ASSERT_FALSE(g.selected().empty());
        for (std::uint32_t i : g.selected()) ASSERT_EQ(v.voxels[i], 60) << "level " << level;
    }
    // Level 1 (cost 15 mm) reaches the whole sphere: its L1 radius from the centre is at most 15.
    ASSERT_TRUE(g.set_level(v, 1.0f));
    std::size_t sphere = std::count(v.voxels.begin(), v.voxels.end(), std::int16_t{60});
    EXPECT_EQ(g.selected().size(), sphere);
    EXPECT_FALSE(g.capped());
}

TEST(RegionGrow, ArrivalsCostsAndTieOrder) {
    volume::Volume v = uniform(9, 9, 9, 40, 1.0);
    GrowState g;
    ASSERT_TRUE(g.seed(v, {4, 4, 4}));
    const auto& a = g.arrivals();
    ASSERT_GE(a.size(), 7u);
    EXPECT_EQ(a[0].first, 0.0f);
    EXPECT_EQ(a[0].second, index_of(v, 4, 4, 4));
    // In uniform tissue a step costs its length: the six face neighbours cost 1 and come out in
    // ascending box index order.
    const std::vector<std::size_t> want{index_of(v, 4, 4, 3), index_of(v, 4, 3, 4), index_of(v, 3, 4, 4),
                                        index_of(v, 5, 4, 4), index_of(v, 4, 5, 4), index_of(v, 4, 4, 5)};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(a[1 + i].first, 1.0f);
        EXPECT_EQ(a[1 + i].second, want[i]);
    }
    EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), [](auto& p, auto& q) { return p.first < q.first; }));
    // Every voxel within L1 distance 15 of the seed fits in the 9³ lattice: all of it is selected.
    EXPECT_EQ(g.selected().size(), 729u);
    // Level 0 or below: target 0.015, only the seed.
    for (float level : {0.0f, -2.0f}) {
        ASSERT_TRUE(g.set_level(v, level));
        EXPECT_EQ(g.selected(), (std::vector<std::uint32_t>{static_cast<std::uint32_t>(index_of(v, 4, 4, 4))}));
    }
    // Level 0.1: cost 1.5 takes the seed and its six neighbours.
    ASSERT_TRUE(g.set_level(v, 0.1f));
    EXPECT_EQ(g.selected().size(), 7u);
}

TEST(RegionGrow, SeedStatisticsAtACorner) {
    volume::Volume v = uniform(6, 5, 4, 0);
    for (std::size_t z = 0; z < 4; ++z)
        for (std::size_t y = 0; y < 5; ++y)
            for (std::size_t x = 0; x < 6; ++x)
                v.voxels[index_of(v, x, y, z)] = static_cast<std::int16_t>(7 * x + 31 * y + 90 * z);
    // At the corner only the 3×3×2 voxels inside the lattice are sampled.
    std::vector<float> s;
    for (std::size_t z = 0; z < 2; ++z)
        for (std::size_t y = 0; y < 3; ++y)
            for (std::size_t x = 0; x < 3; ++x) s.push_back(static_cast<float>(7 * x + 31 * y + 90 * z));
    ASSERT_EQ(s.size(), 18u);
    std::sort(s.begin(), s.end());
    const float median = s[9];
    for (float& x : s) x = std::abs(x - median);
    std::sort(s.begin(), s.end());
    const float sigma = std::min(std::max(1.4826f * s[9], 12.0f), 150.0f);
    GrowState g;
    ASSERT_TRUE(g.seed(v, {0, 0, 0}));
    EXPECT_EQ(g.median(), median);
    EXPECT_EQ(g.inv_scale(), 1.0f / (2.5f * sigma));
    EXPECT_EQ(g.selected().front(), 0u);
}

TEST(RegionGrow, SearchBoxAroundTheSeed) {
    struct Case {
        double spacing;
        std::size_t n, seed, origin, size;
    };
    for (const Case& c : {Case{0.5, 600, 300, 40, 521}, Case{3.0, 100, 50, 6, 89}, Case{3.0, 100, 10, 0, 55},
                          Case{1.0, 50, 25, 0, 50}}) {
        volume::Volume v = uniform(c.n, 1, 1, 0, c.spacing);
        GrowState g;
        ASSERT_TRUE(g.seed(v, {c.seed, 0, 0}));
        EXPECT_EQ(g.box_origin()[0], c.origin) << c.spacing;
        EXPECT_EQ(g.box_size()[0], c.size) << c.spacing;
        EXPECT_EQ(g.box_size()[1], 1u);
    }
}

TEST(RegionGrow, LimitMask) {
    volume::Volume v = uniform(7, 7, 1, 0);
    auto limit = std::make_shared<std::vector<std::uint8_t>>(49, 1);
    // Block column x = 4; the seed's own limit value is 0 but it is still selected.
    for (std::size_t y = 0; y < 7; ++y) (*limit)[index_of(v, 4, y, 0)] = 0;
    (*limit)[index_of(v, 2, 3, 0)] = 0;
    GrowState g;
    g.set_limit(limit);
    ASSERT_TRUE(g.seed(v, {2, 3, 0}));
    ASSERT_TRUE(g.set_level(v, 5.0f));
    std::vector<std::uint32_t> sel = g.selected();
    EXPECT_EQ(sel.front(), index_of(v, 2, 3, 0));
    EXPECT_EQ(sel.size(), 4u * 7u);  // columns 0 to 3
    for (std::uint32_t i : sel) EXPECT_LT(i % 7, 4u);
    // A limit shorter than the lattice blocks the voxels past its end.
    auto short_limit = std::make_shared<std::vector<std::uint8_t>>(14, 1);
    g.set_limit(short_limit);
    ASSERT_TRUE(g.seed(v, {3, 0, 0}));
    ASSERT_TRUE(g.set_level(v, 5.0f));
    EXPECT_EQ(g.selected().size(), 14u);
    g.set_limit(nullptr);
    ASSERT_TRUE(g.seed(v, {3, 0, 0}));
    EXPECT_EQ(g.selected().size(), 49u);
}

TEST(RegionGrow, EmptyStatesAndRefusedVolumes) {
    volume::Volume v = uniform(5, 5, 5, 0);
    GrowState g;
    ASSERT_TRUE(g.set_level(v, 2.0f));  // before any seed
    EXPECT_TRUE(g.selected().empty());
    ASSERT_TRUE(g.seed(v, {5, 0, 0}));  // outside the lattice
    EXPECT_TRUE(g.selected().empty());
    ASSERT_TRUE(g.set_level(v, 2.0f));
    EXPECT_TRUE(g.selected().empty());
    ASSERT_TRUE(g.seed(v, {1, 1, 1}));
    EXPECT_FALSE(g.selected().empty());
    g.release();
    EXPECT_TRUE(g.selected().empty());
    EXPECT_TRUE(g.arrivals().empty());
    EXPECT_FALSE(g.capped());
    ASSERT_TRUE(g.set_level(v, 2.0f));
    EXPECT_TRUE(g.selected().empty());

    volume::Volume broken = v;
    broken.voxels.pop_back();
    auto r = g.seed(broken, {1, 1, 1});
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "the volume holds 124 voxels, but its 5x5x5 lattice has 125"));
    EXPECT_TRUE(g.selected().empty());
    // Growing further on another lattice than the seed's is refused.
    ASSERT_TRUE(g.seed(v, {2, 2, 2}));
    volume::Volume other = uniform(6, 6, 6, 0);
    auto e = g.set_level(other, 1.5f);
    EXPECT_THAT(e, testing::FailsWith(ErrorKind::Failed,
                                      "the volume's 6x6x6 lattice is not the 5x5x5 lattice the region was seeded on"));
}

TEST(RegionGrowSlow, UniformVolumeIsCapped) {
    volume::Volume v = uniform(300, 300, 300, 20);
    GrowState g;
    ASSERT_TRUE(g.seed(v, {150, 150, 150}));
    EXPECT_FALSE(g.capped());
    ASSERT_TRUE(g.set_level(v, 40.0f));
    EXPECT_TRUE(g.capped());
    EXPECT_EQ(g.arrivals().size(), GrowState::kMaxArrivals);
    const std::size_t n = g.selected().size();
    EXPECT_LE(n, GrowState::kMaxArrivals);
    // Further levels only reselect.
    ASSERT_TRUE(g.set_level(v, 60.0f));
    EXPECT_EQ(g.arrivals().size(), GrowState::kMaxArrivals);
    ASSERT_TRUE(g.set_level(v, 1.0f));
    EXPECT_LT(g.selected().size(), n);
    EXPECT_TRUE(g.capped());
}

}  // namespace
}  // namespace qrv::segmentation
