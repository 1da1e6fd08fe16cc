/*
 * Checks resample_mask, which carries a mask from one grid to another by giving each target voxel
 * the byte of the nearest source voxel, or 0 where that lies outside the source. Small cases
 * worked out by hand fix the rounding and the degenerate inputs, and a direct per-voxel
 * calculation checks a larger pair of grids.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/par.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::dicomseg {
namespace {

using geometry::Vec3;

// Sets the size only. The cases below count on the defaults for the rest: unit spacing, origin at
// zero and axial axes.
volume::Grid grid(std::size_t nx, std::size_t ny, std::size_t nz) {
    volume::Grid g;
    g.dims = {nx, ny, nz};
    return g;
}

std::vector<uint8_t> random_mask(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> m(n);
    for (auto& b : m) b = static_cast<uint8_t>(rng() % 256);  // any byte is copied as it is
    return m;
}

TEST(ResampleMask, IdenticalGridGivesSameBytes) {
    volume::Grid g = grid(9, 7, 5);
    g.spacing = {0.8, 1.1, 2.5};
    g.origin = {-3, 4, 12};
    g.row_dir = Vec3{1, 0.2, 0.1}.normalized();
    // The cross product makes the column direction perpendicular to the tilted row, so the axes
    // stay orthonormal and positions convert back to whole indices apart from rounding noise.
    g.col_dir = Vec3{0, 0, 1}.cross(g.row_dir).normalized();
    g.normal = g.row_dir.cross(g.col_dir).normalized();
    auto m = random_mask(g.voxel_count(), 1);
    for (int threads : {1, 32}) EXPECT_EQ(par::with_threads(threads, [&] { return resample_mask(m, g, g); }), m);
}

TEST(ResampleMask, HalfSpacingRoundsTiesAwayFromZero) {
    volume::Grid src = grid(4, 1, 1);
    volume::Grid dst = grid(8, 1, 1);
    dst.spacing.x = 0.5;
    std::vector<uint8_t> m{10, 20, 30, 40};
    // Target i maps to source i/2: 0, 0.5→1, 1, 1.5→2, 2, 2.5→3, 3, 3.5→4 (outside).
    EXPECT_EQ(resample_mask(m, src, dst), (std::vector<uint8_t>{10, 20, 20, 30, 30, 40, 40, 0}));
}

TEST(ResampleMask, EdgesMirrorAndDegenerateInputs) {
    volume::Grid src = grid(3, 1, 1);
    std::vector<uint8_t> m{1, 2, 3};
    volume::Grid dst = grid(1, 1, 1);
    dst.origin = {-0.4, 0, 0};
    EXPECT_EQ(resample_mask(m, src, dst), std::vector<uint8_t>{1});  // -0.4 rounds to voxel 0
    dst.origin = {-0.5, 0, 0};
    EXPECT_EQ(resample_mask(m, src, dst), std::vector<uint8_t>{0});  // -0.5 rounds to -1

    // A target running the other way along the normal mirrors the slices.
    volume::Grid s3 = grid(1, 1, 4), t3 = grid(1, 1, 4);
    // Target slice k lies at z = 3 - k, so slice 0 takes source slice 3. The column direction is
    // turned as well to keep normal = row × column.
    t3.origin = {0, 0, 3};
    t3.normal = {0, 0, -1};
    t3.col_dir = {0, -1, 0};
    EXPECT_EQ(resample_mask(std::vector<uint8_t>{5, 6, 7, 8}, s3, t3), (std::vector<uint8_t>{8, 7, 6, 5}));

    // Short source mask or empty source grid: all zero, full size. Empty target: empty.
    volume::Grid big = grid(2, 2, 2);
    // Three bytes cannot fill the eight voxels of the grid, so nothing is copied, not even the
    // part that is there.
    EXPECT_EQ(resample_mask(std::vector<uint8_t>{1, 1, 1}, big, big), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(resample_mask(std::vector<uint8_t>{}, grid(0, 2, 2), big), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(resample_mask(m, src, grid(0, 3, 3)).empty());
    // A longer source mask is accepted.
    EXPECT_EQ(resample_mask(std::vector<uint8_t>{1, 2, 3, 4, 5}, src, src), m);
}

TEST(ResampleMask, MatchesNearestVoxelOracle) {
    std::mt19937 rng(3);
    volume::Grid src = grid(11, 9, 7);
    src.spacing = {1.0, 1.25, 2.0};
    src.origin = {2, -1, 5};
    auto m = random_mask(src.voxel_count(), 9);
    volume::Grid dst = grid(13, 8, 9);
    dst.spacing = {0.9, 1.4, 1.7};
    dst.origin = {1.3, -0.2, 4.1};
    auto got = resample_mask(m, src, dst);
    for (std::size_t k = 0; k < 9; ++k)
        for (std::size_t j = 0; j < 8; ++j)
            for (std::size_t i = 0; i < 13; ++i) {
                // Goes through patient space: target index to position, then position to
                // fractional source index. Target column 0 is at x = 1.3, which is index -0.7 from
                // the source origin at 2; that rounds to -1 and must give 0.
                Vec3 q = src.index_of(dst.position(i, j, k));
                long u = std::lround(q.x), v = std::lround(q.y), w = std::lround(q.z);
                uint8_t want = 0;
                // The rounded indices are signed, so the lower bounds have to be tested before
                // they are used to index the mask.
                if (u >= 0 && v >= 0 && w >= 0 && u < 11 && v < 9 && w < 7) want = m[u + 11 * (v + 9 * w)];
                ASSERT_EQ(got[i + 13 * (j + 8 * k)], want) << i << "," << j << "," << k;
            }
}

}  // namespace
}  // namespace qrv::dicomseg
