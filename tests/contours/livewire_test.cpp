#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <queue>
#include <random>
#include <vector>

#include "contours/livewire.hpp"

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

// ---- live wire ----------------------------------------------------------------------------------

bool neighbours(Pixel a, Pixel b) {
    const auto d = [](std::size_t p, std::size_t q) { return p > q ? p - q : q - p; };
    return std::max(d(a.x, b.x), d(a.y, b.y)) == 1;
}

void expect_chain(const std::vector<Pixel>& path, Pixel from, Pixel to) {
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), from);
    EXPECT_EQ(path.back(), to);
    for (std::size_t i = 1; i < path.size(); ++i) EXPECT_TRUE(neighbours(path[i - 1], path[i])) << i;
}

TEST(LiveWire, CostMaps) {
    // A vertical step through window (centre 100, width 50): 75 → 0, 125 → 1.
    std::vector<float> img(6 * 5);
    for (std::size_t y = 0; y < 5; ++y)
        for (std::size_t x = 0; x < 6; ++x) img[y * 6 + x] = x < 3 ? 75.0f : 125.0f;
    const Costs c = Costs::make(img, 6, 5, 100, 50);
    ASSERT_EQ(c.gradient.size(), 30u);
    EXPECT_TRUE(c.learned.empty());
    EXPECT_FLOAT_EQ(c.gradient[2 * 6 + 2], 1.0f);  // the largest magnitude normalises to 1
    EXPECT_FLOAT_EQ(c.gradient[2 * 6 + 3], 1.0f);
    EXPECT_FLOAT_EQ(c.dir_x[2 * 6 + 2], 1.0f);  // pointing towards the bright side
    EXPECT_FLOAT_EQ(c.dir_y[2 * 6 + 2], 0.0f);
    EXPECT_EQ(c.gradient[2 * 6 + 1], 0.0f);
    for (std::size_t i = 0; i < 30; ++i) {
        const std::size_t x = i % 6, y = i / 6;
        if (x == 0 || y == 0 || x == 5 || y == 4) {
            EXPECT_EQ(c.gradient[i], 0.0f) << i;
            EXPECT_EQ(c.zero_cross[i], 1.0f) << i;
        }
    }
    // Laplacian +1 at x = 2, −1 at x = 3: both as near to zero, both crossings; x = 1 and 4 are flat.
    for (std::size_t x = 1; x <= 4; ++x) EXPECT_EQ(c.zero_cross[2 * 6 + x], 0.0f) << x;

    // A ramp: Laplacian 0 inside the ramp, nonzero where it bends.
    std::vector<float> ramp(7 * 3);
    for (std::size_t y = 0; y < 3; ++y)
        for (std::size_t x = 0; x < 7; ++x) ramp[y * 7 + x] = std::min<float>(float(x), 3.0f);
    const Costs r = Costs::make(ramp, 7, 3, 3, 6);  // window [0, 6]
    EXPECT_EQ(r.zero_cross[7 + 2], 0.0f);            // on the ramp: exactly 0
    EXPECT_EQ(r.zero_cross[7 + 3], 1.0f);            // the bend: −1/6, neighbours 0 and 0
    EXPECT_EQ(r.zero_cross[7 + 4], 0.0f);            // flat again

    // Flat maps for unusable input; a window of width 0 gives no NaN.
    for (const Costs& flat : {Costs::make(img, 2, 15, 100, 50), Costs::make(std::vector<float>(29), 6, 5, 0, 1)}) {
        EXPECT_EQ(flat.gradient, std::vector<float>(30, 0.0f));
        EXPECT_EQ(flat.zero_cross, std::vector<float>(30, 1.0f));
    }
    const Costs zero = Costs::make(img, 6, 5, 100, 0);
    for (const auto* m : {&zero.gradient, &zero.dir_x, &zero.dir_y, &zero.zero_cross})
        for (float v : *m) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(zero.gradient, Costs::make(img, 6, 5, 100, 1).gradient);  // divisor 1 either way
}

TEST(LiveWire, UniformImagesGiveShortestChains) {
    const std::size_t w = 300, h = 40;
    const Costs c = Costs::make(std::vector<float>(w * h, 5.0f), w, h, 0, 100);
    const Pixel seed{20, 20};
    const Tree t = c.tree(seed);
    EXPECT_EQ(t.prev[20 * w + 20], no_link);
    for (const Pixel target : {Pixel{27, 24}, Pixel{20, 0}, Pixel{0, 39}, Pixel{240, 20}}) {
        const auto path = t.path_to(target);
        expect_chain(path, seed, target);
        const std::size_t dx = target.x > seed.x ? target.x - seed.x : seed.x - target.x;
        const std::size_t dy = target.y > seed.y ? target.y - seed.y : seed.y - target.y;
        EXPECT_EQ(path.size(), std::max(dx, dy) + 1) << target.x << "," << target.y;
    }
    EXPECT_EQ(t.path_to(seed), (std::vector<Pixel>{seed}));
    EXPECT_TRUE(t.path_to({241, 20}).empty());  // 221 pixels away: outside the window
    EXPECT_TRUE(t.path_to({300, 20}).empty());  // outside the image
    EXPECT_TRUE(c.tree({300, 0}).path_to({0, 1}).empty());
    EXPECT_EQ(c.tree({300, 0}).prev, std::vector<std::uint32_t>(w * h, no_link));
}

// Cost of a path step by step, as the tree adds it up.
float path_cost(const Costs& c, const std::vector<Pixel>& path) {
    float sum = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const std::size_t p = path[i - 1].y * c.width + path[i - 1].x, q = path[i].y * c.width + path[i].x;
        const float dx = float(path[i].x) - float(path[i - 1].x), dy = float(path[i].y) - float(path[i - 1].y);
        const float l = std::sqrt(dx * dx + dy * dy), ux = dx / l, uy = dy / l;
        const float g = c.gradient[q];
        float fg = 1 - g;
        if (c.learned.size() == 32)
            fg = 0.5f * (1 - g) +
                 0.5f * (1 - c.learned[std::min<std::size_t>(std::size_t(std::max(0.0f, std::floor(32 * g))), 31)]);
        const float a = c.dir_y[p] * ux - c.dir_x[p] * uy, b = c.dir_y[q] * ux - c.dir_x[q] * uy;
        const float s = a >= 0 ? 1.0f : -1.0f;
        const float fd = (std::acos(std::clamp(s * a, -1.0f, 1.0f)) + std::acos(std::clamp(s * b, -1.0f, 1.0f))) /
                         std::numbers::pi_v<float>;
        sum += l * (0.43f * fg + 0.43f * c.zero_cross[q] + 0.14f * fd);
    }
    return sum;
}

TEST(LiveWire, TreeMatchesBruteForceOnSmallImages) {
    // Bellman–Ford over all 8-connected steps of small random images: the tree's path to every
    // pixel costs what the cheapest path costs.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(0, 100);
    for (int trial = 0; trial < 20; ++trial) {
        const std::size_t w = 4 + std::size_t(trial % 5), h = 3 + std::size_t(trial % 4);
        std::vector<float> img(w * h);
        for (float& v : img) v = value(rng);
        Costs c = Costs::make(img, w, h, 50, 80);
        if (trial % 2) c.train(std::vector<Pixel>{{1, 1}, {2, 1}, {2, 2}});
        const Pixel seed{std::size_t(trial) % w, std::size_t(trial / 3) % h};
        const Tree t = c.tree(seed);
        std::vector<float> best(w * h, INFINITY);
        best[seed.y * w + seed.x] = 0;
        for (std::size_t round = 0; round < w * h; ++round)
            for (std::size_t p = 0; p < w * h; ++p) {
                if (std::isinf(best[p])) continue;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const long qx = long(p % w) + dx, qy = long(p / w) + dy;
                        if ((dx == 0 && dy == 0) || qx < 0 || qy < 0 || qx >= long(w) || qy >= long(h)) continue;
                        const float step = path_cost(c, {{p % w, p / w}, {std::size_t(qx), std::size_t(qy)}});
                        const std::size_t q = std::size_t(qy) * w + std::size_t(qx);
                        best[q] = std::min(best[q], best[p] + step);
                    }
            }
        for (std::size_t q = 0; q < w * h; ++q) {
            const auto path = t.path_to({q % w, q / w});
            expect_chain(path, seed, {q % w, q / w});
            EXPECT_NEAR(path_cost(c, path), best[q], 1e-4f * (1 + best[q])) << "trial " << trial << " pixel " << q;
        }
    }
}

TEST(LiveWire, FollowsTheEdgeOfABrightDisc) {
    const std::size_t n = 160;
    const double cx = 80, cy = 80, radius = 40;
    std::vector<float> img(n * n);
    for (std::size_t y = 0; y < n; ++y)
        for (std::size_t x = 0; x < n; ++x)
            img[y * n + x] = std::hypot(double(x) - cx, double(y) - cy) <= radius ? 1000.0f : 0.0f;
    const Costs c = Costs::make(img, n, n, 500, 1000);
    const Pixel start{120, 80}, end{40, 80};
    const auto path = c.tree(start).path_to(end);
    expect_chain(path, start, end);
    std::size_t near = 0;
    for (const Pixel p : path)
        if (std::fabs(std::hypot(double(p.x) - cx, double(p.y) - cy) - radius) <= 1.5) ++near;
    EXPECT_GE(double(near), 0.95 * double(path.size())) << near << " of " << path.size();
    EXPECT_GT(path.size(), 100u);  // round the half circle, not across it
}

TEST(LiveWire, TrainingAndForgetting) {
    // Two horizontal edges the same distance above and below the anchor's row: a strong one (step
    // 0 → 1) and a weak one (0 → 0.5). Untrained the wire takes the strong edge; trained on the weak
    // edge it takes that one; forgetting restores the first choice.
    const std::size_t w = 140, h = 61, mid = 30;
    std::vector<float> img(w * h, 0.0f);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            if (y < mid - 10) img[y * w + x] = 1.0f;
            if (y > mid + 10) img[y * w + x] = 0.5f;
        }
    Costs c = Costs::make(img, w, h, 0.5f, 1.0f);
    const Pixel a{5, mid}, b{134, mid};
    auto side = [&](const std::vector<Pixel>& path) {
        long above = 0, below = 0;
        for (const Pixel p : path) {
            if (p.y < mid) ++above;
            if (p.y > mid) ++below;
        }
        return above > 4 * below ? -1 : (below > 4 * above ? 1 : 0);
    };
    EXPECT_EQ(side(c.tree(a).path_to(b)), -1);
    std::vector<Pixel> weak;
    for (std::size_t x = 20; x < 120; ++x) weak.push_back({x, mid + 11});
    ASSERT_GT(c.gradient[(mid + 11) * w + 60], 0.3f);
    c.train(weak);
    ASSERT_EQ(c.learned.size(), 32u);
    EXPECT_FLOAT_EQ(*std::max_element(c.learned.begin(), c.learned.end()), 1.0f);
    EXPECT_EQ(side(c.tree(a).path_to(b)), 1);
    c.learned.clear();
    EXPECT_EQ(side(c.tree(a).path_to(b)), -1);
}

TEST(LiveWire, TrainingTable) {
    Costs c = Costs::make(std::vector<float>(25, 0.0f), 5, 5, 0, 1);
    c.gradient[6] = 0.5f;    // bin 16
    c.gradient[7] = 1.0f;    // bin 31
    c.train({});
    EXPECT_TRUE(c.learned.empty());
    c.train(std::vector<Pixel>{{1, 1}, {1, 1}, {2, 1}, {9, 9}});
    ASSERT_EQ(c.learned.size(), 32u);
    // Bins 16: 2, 31: 1 → smoothed 1 at 16, 0.5 at 15 and 17, 0.75 at 31, 0.25 at 30; over 1.
    EXPECT_FLOAT_EQ(c.learned[16], 1.0f);
    EXPECT_FLOAT_EQ(c.learned[15], 0.5f);
    EXPECT_FLOAT_EQ(c.learned[31], 0.75f);
    EXPECT_FLOAT_EQ(c.learned[30], 0.25f);
    EXPECT_EQ(c.learned[0], 0.0f);
    // A path wholly outside the image still decays, smooths and renormalises.
    const std::vector<float> before = c.learned;
    c.train(std::vector<Pixel>{{5, 0}, {0, 7}});
    EXPECT_FLOAT_EQ(*std::max_element(c.learned.begin(), c.learned.end()), 1.0f);
    EXPECT_NE(c.learned, before);
    EXPECT_FLOAT_EQ(c.learned[16], 1.0f);
    EXPECT_FLOAT_EQ(c.learned[14], (0.25f * 0.5f) / (0.5f * 1 + 0.25f * 0.5f + 0.25f * 0.5f));
}

TEST(LiveWire, QueueOrderAndBrokenTrees) {
    std::priority_queue<Node> q;
    for (const Node n : {Node{2, 9}, Node{1, 7}, Node{1, 3}, Node{-0.0f, 8}, Node{0.0f, 4}, Node{INFINITY, 1}})
        q.push(n);
    std::vector<std::uint32_t> order;
    while (!q.empty()) {
        order.push_back(q.top().index);
        q.pop();
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{8, 4, 3, 7, 9, 1}));  // −0 before +0 in the total order

    // A cycle in the predecessors ends in an empty path instead of a walk without end.
    Tree t;
    t.width = 3;
    t.height = 3;
    t.seed = {0, 0};
    t.prev.assign(9, no_link);
    t.prev[4] = 5;
    t.prev[5] = 4;
    EXPECT_TRUE(t.path_to({1, 1}).empty());
    t.prev[4] = 0;
    EXPECT_EQ(t.path_to({2, 1}), (std::vector<Pixel>{{0, 0}, {1, 1}, {2, 1}}));
}

}  // namespace
}  // namespace qrv::livewire
