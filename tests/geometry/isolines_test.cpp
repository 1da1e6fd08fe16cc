#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "geometry/isolines.hpp"

namespace qrv::render {
namespace {

using Pt = std::pair<float, float>;

TEST(MarchingSquares, SmallOrConstantRastersGiveNothing) {
    EXPECT_TRUE(marching_squares(std::vector<float>{1}, 1, 1, 0.5f).empty());
    EXPECT_TRUE(marching_squares(std::vector<float>{1, 0, 1}, 3, 1, 0.5f).empty());
    EXPECT_TRUE(marching_squares(std::vector<float>(9, 1.0f), 3, 3, 0.5f).empty());
    EXPECT_TRUE(marching_squares(std::vector<float>(9, 0.0f), 3, 3, 0.5f).empty());
    EXPECT_THROW(marching_squares(std::vector<float>(3, 0.0f), 2, 2, 0.5f), std::invalid_argument);
}

TEST(MarchingSquares, CasesAndEndPointOrder) {
    // Values a (top-left), b (top-right), d (bottom-left), c (bottom-right) in raster order a, b, d, c.
    struct Case {
        const char* name;
        float a, b, c, d, level;
        std::vector<Segment> want;
    };
    const std::vector<Case> cases = {
        {"only a above: left to top", 1, 0, 0, 0, 0.5f, {{0, 0.5f, 0.5f, 0}}},
        {"only b below (case 13): top to right", 1, 0, 1, 1, 0.5f, {{0.5f, 0, 1, 0.5f}}},
        {"a on the level counts as above", 0.5f, 0, 0, 0, 0.5f, {{0, 0, 0, 0}}},
        {"a and b above: left to right", 1, 1, 0, 0, 0.5f, {{0, 0.5f, 1, 0.5f}}},
        {"b and c above: top to bottom", 0, 1, 1, 0, 0.5f, {{0.5f, 0, 0.5f, 1}}},
        {"only d above: bottom to left", 0, 0, 0, 1, 0.5f, {{0.5f, 1, 0, 0.5f}}},
        // Saddles: the corners on the mean's side are cut off, each by its own segment.
        {"case 5, mean on the level (above): cut a and c", 1, 0, 1, 0, 0.5f, {{0, 0.5f, 0.5f, 0}, {1, 0.5f, 0.5f, 1}}},
        {"case 5, mean below: cut b and d",
         0.6f,
         0,
         0.6f,
         0,
         0.5f,
         {{1 - 0.5f / 0.6f, 0, 1, 0.5f / 0.6f}, {0.5f / 0.6f, 1, 0, 1 - 0.5f / 0.6f}}},
        {"case 10, mean above: cut b and d", 0, 1, 0, 1, 0.5f, {{0.5f, 0, 1, 0.5f}, {0.5f, 1, 0, 0.5f}}},
        {"case 10, mean below: cut a and c",
         0,
         0.6f,
         0,
         0.6f,
         0.5f,
         {{0, 0.5f / 0.6f, 0.5f / 0.6f, 0}, {1, 1 - 0.5f / 0.6f, 1 - 0.5f / 0.6f, 1}}},
    };
    for (const Case& c : cases) {
        const std::vector<float> v{c.a, c.b, c.d, c.c};
        const auto got = marching_squares(v, 2, 2, c.level);
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i].x0, c.want[i].x0) << c.name;
            EXPECT_FLOAT_EQ(got[i].y0, c.want[i].y0) << c.name;
            EXPECT_FLOAT_EQ(got[i].x1, c.want[i].x1) << c.name;
            EXPECT_FLOAT_EQ(got[i].y1, c.want[i].y1) << c.name;
        }
    }
}

TEST(MarchingSquares, NearlyEqualEndsCrossInTheMiddle) {
    // Ends closer than 1e-12 put the point in the middle of the edge (0.9 by the plain formula).
    const auto got = marching_squares(std::vector<float>{1e-30f, 0, 0, 0}, 2, 2, 1e-31f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Segment{0, 0.5f, 0.5f, 0}));
}

TEST(MarchingSquares, NanCountsAsBelow) {
    // a is NaN and the others above: case 14, one segment from the left edge to the top edge.
    const auto got = marching_squares(std::vector<float>{NAN, 1, 1, 1}, 2, 2, 0.5f);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x0, 0.0f);
    EXPECT_EQ(got[0].y1, 0.0f);
}

TEST(MarchingSquares, SegmentsComeRowByRowAndColumnByColumn) {
    // A single value above the level in the middle of a 3×3 raster touches all four cells.
    std::vector<float> v(9, 0.0f);
    v[4] = 1.0f;
    const auto got = marching_squares(v, 3, 3, 0.5f);
    ASSERT_EQ(got.size(), 4u);
    // Cell (0,0) has c above (R → B), cell (1,0) d above (B → L), cell (0,1) b above (T → R),
    // cell (1,1) a above (L → T).
    EXPECT_EQ(got[0], (Segment{1, 0.5f, 0.5f, 1}));
    EXPECT_EQ(got[1], (Segment{1.5f, 1, 1, 0.5f}));
    EXPECT_EQ(got[2], (Segment{0.5f, 1, 1, 1.5f}));
    EXPECT_EQ(got[3], (Segment{1, 1.5f, 1.5f, 1}));
}

TEST(MarchingSquares, CircularFieldClosesByExactEndPoints) {
    // Several radii and off-centre circles: every segment end must meet exactly one other end,
    // and walking the segments must use each exactly once in closed loops.
    for (double r : {2.3, 5.0, 9.71}) {
        const std::size_t w = 31, h = 27;
        std::vector<float> v(w * h);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) v[y * w + x] = static_cast<float>(r - std::hypot(x - 14.3, y - 12.8));
        const auto segs = marching_squares(v, w, h, 0.0f);
        ASSERT_FALSE(segs.empty());
        std::map<Pt, std::vector<std::size_t>> ends;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            ends[{segs[i].x0, segs[i].y0}].push_back(i);
            ends[{segs[i].x1, segs[i].y1}].push_back(i);
        }
        for (const auto& [p, list] : ends)
            ASSERT_EQ(list.size(), 2u) << "radius " << r << " at " << p.first << "," << p.second;
        std::vector<char> used(segs.size(), 0);
        std::size_t loops = 0;
        for (std::size_t s = 0; s < segs.size(); ++s) {
            if (used[s]) continue;
            ++loops;
            const Pt start{segs[s].x0, segs[s].y0};
            Pt cur{segs[s].x1, segs[s].y1};
            used[s] = 1;
            while (cur != start) {
                const auto& list = ends.at(cur);
                const std::size_t t = used[list[0]] ? list[1] : list[0];
                ASSERT_FALSE(used[t]);
                used[t] = 1;
                cur = (Pt{segs[t].x0, segs[t].y0} == cur) ? Pt{segs[t].x1, segs[t].y1} : Pt{segs[t].x0, segs[t].y0};
            }
        }
        EXPECT_EQ(loops, 1u) << "radius " << r;
    }
}

}  // namespace
}  // namespace qrv::render
