/*
 * Checks dose sampling at a continuous (column, row, offset) position, where the third coordinate
 * is in the units of the frame offsets, not a frame index. A synthetic grid with predictable doses
 * feeds both tests. The first pins hand-computed values and the bounds, outside which no value
 * comes back; the second refills the grid with random doses and compares each sample with an
 * interpolation written out here.
 */
#include "rtdose.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace qrv::rtdose {
namespace {

// A grid whose dose is 100·frame + 10·row + column, so interpolated values are easy to predict.
DoseGrid ramp(std::size_t cols, std::size_t rows, std::vector<double> offsets) {
    DoseGrid g;
    g.cols = cols;
    g.rows = rows;
    // The frame count must be taken before the next line moves the offsets away.
    g.frames = offsets.size();
    g.frame_offsets = std::move(offsets);
    for (std::size_t f = 0; f < g.frames; ++f)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 0; c < cols; ++c) g.dose.push_back(static_cast<float>(100 * f + 10 * r + c));
    return g;
}

TEST(RtDose, SampleUvwEdges) {
    const DoseGrid g = ramp(4, 3, {0, 2, 4});
    EXPECT_FLOAT_EQ(*g.sample_uvw(3.0, 0.0, 0.0), 3.0f);  // exactly the last column
    EXPECT_FALSE(g.sample_uvw(3.0001, 0.0, 0.0));
    EXPECT_FALSE(g.sample_uvw(-0.0001, 0.0, 0.0));
    EXPECT_FALSE(g.sample_uvw(0.0, 2.0001, 0.0));
    EXPECT_FALSE(g.sample_uvw(0.0, 0.0, 4.0001));
    EXPECT_FALSE(g.sample_uvw(0.0, 0.0, -0.0001));
    EXPECT_FALSE(g.sample_uvw(std::nan(""), 0.0, 0.0));
    EXPECT_FLOAT_EQ(*g.sample_uvw(1.5, 1.5, 1.0), 50.0f + 15.0f + 1.5f);
    EXPECT_FLOAT_EQ(*g.sample_uvw(0.0, 0.0, 4.0), 200.0f);

    // Frames 1 and 2 share offset 2, so their spacing is zero and cannot serve as a divisor; the
    // expected 100 is frame 1, not 200 from frame 2.
    const DoseGrid dup = ramp(2, 2, {0, 2, 2, 4});
    EXPECT_FLOAT_EQ(*dup.sample_uvw(0.0, 0.0, 2.0), 100.0f);  // the lower of two equal frames
    const DoseGrid one = ramp(2, 2, {0});
    EXPECT_FLOAT_EQ(*one.sample_uvw(1.0, 1.0, 0.0), 11.0f);
    EXPECT_FALSE(one.sample_uvw(1.0, 1.0, 0.5));
    EXPECT_FALSE(DoseGrid{}.sample_uvw(0.0, 0.0, 0.0));
}

// Against a plain trilinear interpolation in double precision, on uneven frame spacings too.
TEST(RtDose, SampleUvwOracle) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<double> offsets{0.0};
        const int frames = 1 + trial % 5;
        // Even trials step by at least 0.5 and odd ones by 2.5, so offsets strictly increase and
        // the division for t below never meets a zero spacing.
        for (int f = 1; f < frames; ++f) offsets.push_back(offsets.back() + (trial % 2 ? 2.5 : 0.5 + 3 * unit(rng)));
        DoseGrid g = ramp(5, 4, offsets);
        for (auto& v : g.dose) v = static_cast<float>(100 * unit(rng));
        for (int s = 0; s < 50; ++s) {
            const double u = unit(rng) * 4, v = unit(rng) * 3, w = unit(rng) * offsets.back();
            auto got = g.sample_uvw(u, v, w);
            ASSERT_TRUE(got);
            std::size_t m = 0;
            while (m + 1 < offsets.size() && offsets[m + 1] < w) ++m;
            // On the last frame f1 equals m and t is 0, which covers single-frame grids. With
            // offsets 0, 2.5, 5 and w = 3, m is 1 and t is 0.2.
            const std::size_t f1 = std::min(m + 1, offsets.size() - 1);
            const double t = f1 == m ? 0.0 : (w - offsets[m]) / (offsets[f1] - offsets[m]);
            auto plane = [&](std::size_t f) {
                const std::size_t c0 = static_cast<std::size_t>(u), r0 = static_cast<std::size_t>(v);
                const std::size_t c1 = std::min<std::size_t>(c0 + 1, 4), r1 = std::min<std::size_t>(r0 + 1, 3);
                // Same frame, row, column order as ramp fills: frame 1, row 2, column 3 is index
                // (4 + 2) * 5 + 3 = 33.
                auto d = [&](std::size_t r, std::size_t c) { return static_cast<double>(g.dose[(f * 4 + r) * 5 + c]); };
                const double fu = u - c0, fv = v - r0;
                return (1 - fv) * ((1 - fu) * d(r0, c0) + fu * d(r0, c1)) + fv * ((1 - fu) * d(r1, c0) + fu * d(r1, c1));
            };
            const double want = (1 - t) * plane(m) + t * plane(f1);
            EXPECT_NEAR(*got, want, 1e-3) << trial << " " << u << " " << v << " " << w;
        }
    }
}

}  // namespace
}  // namespace qrv::rtdose
