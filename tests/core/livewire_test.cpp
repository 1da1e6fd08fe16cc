#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "livewire.hpp"

namespace qrv::livewire {
namespace {

using contours::Point;
using contours::Poly;

// One smoothing round, the reference for "the ring only smoothed once".
Poly smoothed_once(const Poly& r) {
    const std::size_t n = r.size();
    Poly out;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = r.points[(i + n - 1) % n], p = r.points[i], b = r.points[(i + 1) % n];
        out.points.push_back({0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y});
    }
    return out;
}

// A map that is 0 except for whole columns of the given strength.
Edges columns(std::size_t w, std::size_t h, std::vector<std::size_t> cols, float s) {
    Edges e;
    e.width = w;
    e.height = h;
    e.strength.assign(w * h, 0.0f);
    for (std::size_t c : cols)
        for (std::size_t y = 0; y < h; ++y) e.strength[y * w + c] = s;
    return e;
}

// A tall rectangle whose left side runs along x = left with one vertex per pixel row 3 … 12,
// walked towards growing y, so the normal of the side points towards −x.
Poly tall_rect(double left) {
    Poly p;
    for (int y = 3; y <= 12; ++y) p.points.push_back({left, double(y)});
    p.points.push_back({left + 5, 12});
    p.points.push_back({left + 5, 3});
    return p;
}

TEST(EdgeSnapping, StrengthMap) {
    // A vertical step in a 4 × 3 image seen through window (level 100, width 50): 75 → 0, 125 → 1.
    const std::vector<float> img{75, 75, 125, 125, 75, 75, 125, 125, 75, 75, 125, 125};
    const Edges e = Edges::make(img, 4, 3, {10, 20}, 100, 50);
    ASSERT_EQ(e.strength.size(), 12u);
    EXPECT_FLOAT_EQ(e.strength[1 * 4 + 1], 4.0f);  // gx = 4·1, gy = 0
    EXPECT_FLOAT_EQ(e.strength[1 * 4 + 2], 4.0f);
    for (std::size_t i : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 11u}) EXPECT_EQ(e.strength[i], 0.0f);  // border
    EXPECT_EQ(e.origin, (Point{10, 20}));
    // A window of 0 divides by 1: normalised values are clamp(v − level, 0, 1).
    const std::vector<float> small{0, 0, 0.25f, 0, 0, 0.25f, 0, 0, 0.25f};
    EXPECT_FLOAT_EQ(Edges::make(small, 3, 3, {0, 0}, 0, 0).strength[4], 1.0f);
    // Unusable input gives zeros of the right size.
    const Edges narrow = Edges::make(img, 2, 6, {0, 0}, 100, 50);
    EXPECT_EQ(narrow.strength, std::vector<float>(12, 0.0f));
    const Edges short_img = Edges::make(std::vector<float>(11, 200), 4, 3, {0, 0}, 100, 50);
    EXPECT_EQ(short_img.strength, std::vector<float>(12, 0.0f));
    // Uniform images have no edges.
    const Edges flat = Edges::make(std::vector<float>(25, 7), 5, 5, {0, 0}, 0, 10);
    EXPECT_EQ(flat.strength, std::vector<float>(25, 0.0f));
}

TEST(EdgeSnapping, Sampling) {
    Edges e = columns(6, 5, {2}, 3.0f);
    e.origin = {10, 10};
    EXPECT_FLOAT_EQ(e.sample({12, 11}), 3.0f);
    EXPECT_FLOAT_EQ(e.sample({12.5, 11}), 1.5f);
    EXPECT_FLOAT_EQ(e.sample({11.75, 11.5}), 2.25f);
    EXPECT_EQ(e.sample({9.99, 11}), 0.0f);   // left of the origin
    EXPECT_EQ(e.sample({12, 9.5}), 0.0f);    // above it
    EXPECT_EQ(e.sample({15, 11}), 0.0f);     // last column
    EXPECT_EQ(e.sample({12, 14}), 0.0f);     // last row
}

TEST(EdgeSnapping, FlatMapsOnlySmooth) {
    const Poly ring = tall_rect(4);
    const Edges flat = Edges::make(std::vector<float>(400, 3), 20, 20, {0, 0}, 0, 10);
    EXPECT_EQ(flat.snap(ring, 3), smoothed_once(ring));
    const Edges unusable = Edges::make(std::vector<float>(40, 3), 2, 20, {0, 0}, 0, 10);
    EXPECT_EQ(unusable.snap(ring, 3), smoothed_once(ring));
    // Degenerate input comes back as a copy.
    const Edges col = columns(20, 20, {10}, 2);
    EXPECT_EQ(col.snap(ring, 0), ring);
    EXPECT_EQ(col.snap(ring, -1), ring);
    const Poly two{{{1, 1}, {2, 2}}};
    EXPECT_EQ(col.snap(two, 3), two);
}

TEST(EdgeSnapping, SideMovesOntoAParallelEdge) {
    // The left side at x = 11, one pixel right of an edge column at x = 10: its inner vertices move
    // onto the column (score (1 − 0.4/3)·s beats s/2 half a pixel away), and the final smoothing
    // leaves the straight run there.
    const Edges e = columns(20, 20, {10}, 2.0f);
    const Poly out = e.snap(tall_rect(11), 3);
    const Poly in = tall_rect(11);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in.points[i].x != 11 || in.points[i].y < 5 || in.points[i].y > 10) continue;
        EXPECT_DOUBLE_EQ(out.points[i].x, 10) << i;
        EXPECT_DOUBLE_EQ(out.points[i].y, in.points[i].y) << i;
    }
    // A radius of 0.4 still searches two steps each way (0.2 apart): from x = 10.4 the best is
    // 10.2 (0.8·s weighted 0.8), beating the vertex itself and the column (both 0.6·s).
    const Poly near = e.snap(tall_rect(10.4), 0.4);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in.points[i].x != 11 || in.points[i].y < 5 || in.points[i].y > 10) continue;
        EXPECT_NEAR(near.points[i].x, 10.2, 1e-12) << i;
    }
}

TEST(EdgeSnapping, TiesGoToTheMinusNormalSide) {
    // Equal columns two pixels either side of the side at x = 10: both score the same, better than
    // the vertex; the candidate farthest along −n (+x here) wins.
    const Edges e = columns(20, 20, {8, 12}, 2.0f);
    const Poly in = tall_rect(10);
    const Poly out = e.snap(in, 2);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in.points[i].x != 10 || in.points[i].y < 5 || in.points[i].y > 10) continue;
        EXPECT_DOUBLE_EQ(out.points[i].x, 12) << i;
    }
    // A vertex whose own score ties the best candidate stays: the column at 8 holds exactly the
    // weighted score of the stronger column 2 pixels away (weight 1 − 0.4).
    Edges tie = columns(20, 20, {10}, 2.0f);
    const float weighted = (1.0f - 0.4f * 1.0f) * 2.0f;
    for (std::size_t y = 0; y < 20; ++y) tie.strength[y * 20 + 8] = weighted;
    const Poly at8 = tall_rect(8);
    const Poly on = tie.snap(at8, 2);
    for (std::size_t i = 0; i < at8.size(); ++i) {
        if (at8.points[i].x != 8 || at8.points[i].y < 5 || at8.points[i].y > 10) continue;
        EXPECT_DOUBLE_EQ(on.points[i].x, 8) << i;
    }
}

}  // namespace
}  // namespace qrv::livewire
