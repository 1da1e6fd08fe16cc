#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <tuple>
#include <vector>

#include "base/par.hpp"
#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;
using namespace testkit;

// ---- loops, fill and signed distance --------------------------------------------------------

TEST(LoopRepair, SimpleLoops) {
    const Vec3 A{0, 0, 1}, B{1, 0, 1}, C{1, 1, 1}, D{0, 2, 1}, E{-1, 1, 1}, X{0.5, 0.5, 1};
    using L = std::vector<std::vector<Vec3>>;
    auto same = [](const L& got, const L& want) {
        if (got.size() != want.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].size() != want[i].size()) return false;
            for (std::size_t j = 0; j < got[i].size(); ++j)
                if (got[i][j].x != want[i][j].x || got[i][j].y != want[i][j].y || got[i][j].z != want[i][j].z)
                    return false;
        }
        return true;
    };
    EXPECT_TRUE(simple_loops(std::vector<Vec3>{}).empty());
    EXPECT_TRUE(simple_loops(std::vector<Vec3>{A}).empty());
    EXPECT_TRUE(simple_loops(std::vector<Vec3>{A, B}).empty());
    EXPECT_TRUE(same(simple_loops(std::vector<Vec3>{A, B, C, A}), L{{A, B, C}}));
    EXPECT_TRUE(same(simple_loops(std::vector<Vec3>{A, B, A, C, D}), L{{A, C, D}}));
    EXPECT_TRUE(same(simple_loops(std::vector<Vec3>{A, X, B, C, X, D, E}), L{{X, B, C}, {A, X, D, E}}));
    EXPECT_TRUE(same(simple_loops(std::vector<Vec3>{A, A, B, C}), L{{A, B, C}}));
    // Bit-level equality: −0.0 and +0.0 differ, so nothing splits here.
    const Vec3 pz{0.0, 1, 0}, nz{-0.0, 1, 0};
    EXPECT_TRUE(same(simple_loops(std::vector<Vec3>{pz, B, C, nz}), L{{pz, B, C, nz}}));
}

TEST(LoopRepair, StitchLoops) {
    using render::Segment;
    // The four edges of a unit square, scrambled in order and direction.
    const std::vector<Segment> square{{1, 1, 1, 0}, {0, 0, 0, 1}, {0, 1, 1, 1}, {1, 0, 0, 0}};
    const auto loops = stitch_loops(square);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0], (Outline{{1, 1}, {1, 0}, {0, 0}, {0, 1}}));
    // An open chain, a segment closing on itself and a two-segment back-and-forth give nothing.
    EXPECT_TRUE(stitch_loops(std::vector<Segment>{{0, 0, 1, 0}, {1, 0, 1, 1}}).empty());
    EXPECT_TRUE(stitch_loops(std::vector<Segment>{{0, 0, 0.1f, 0.1f}}).empty());
    EXPECT_TRUE(stitch_loops(std::vector<Segment>{{0, 0, 1, 0}, {1, 0, 0, 0}}).empty());
    // Ends join on the half-unit grid: 0.26 and 0.74 share key 1, 0.24 has key 0.
    EXPECT_EQ(stitch_loops(std::vector<Segment>{{0, 0, 2, 0}, {2, 0, 0.26f, 2}, {0.74f, 2, 0, 0}}).size(), 1u);
    EXPECT_TRUE(stitch_loops(std::vector<Segment>{{0, 0, 2, 0}, {2, 0, 0.24f, 2}, {0.26f, 2, 0, 0}}).empty());
    // Points keep the segment's own coordinates, not the key's.
    const auto kept = stitch_loops(std::vector<Segment>{{0, 0, 2, 0}, {2, 0, 0.26f, 2}, {0.74f, 2, 0, 0}});
    EXPECT_EQ(kept[0][2], (PointF{0.26f, 2}));
    // Two loops, reported in the order of their first segments.
    const std::vector<Segment> two{{10, 10, 11, 10}, {0, 0, 1, 0},     {11, 10, 10, 11},
                                   {1, 0, 0, 1},     {10, 11, 10, 10}, {0, 1, 0, 0}};
    const auto both = stitch_loops(two);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0][0], (PointF{10, 10}));
    EXPECT_EQ(both[1][0], (PointF{0, 0}));
}

// The crossing-parity oracle for one pixel centre: inside when an odd number of crossings lies
// left of it, or when it sits exactly on a crossing (spans are closed).
bool oracle_inside(const std::vector<Poly>& rings, double cx, double cy) {
    std::size_t left = 0;
    bool on = false;
    for (const Poly& r : rings) {
        if (r.size() < 3) continue;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const Point p = r.points[i], q = r.points[(i + 1) % r.size()];
            if ((cy >= p.y) == (cy >= q.y)) continue;
            const double x = p.x + (cy - p.y) / (q.y - p.y) * (q.x - p.x);
            if (x < cx) ++left;
            if (x == cx) on = true;
        }
    }
    return left % 2 == 1 || on;
}

TEST(RegionFill, MatchesCrossingParityOnRandomPolygons) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> half(0, 40);  // coordinates on a half-unit grid: on scan lines and centres
    std::uniform_int_distribution<int> count(3, 9);
    for (int trial = 0; trial < 500; ++trial) {
        std::vector<Poly> rings;
        // An outer star-shaped ring, one or two rings inside it (holes, maybe crossing), sometimes a
        // two-point ring that must not take part.
        const Point c{10, 10};
        for (int k = 0; k < 1 + trial % 3; ++k) {
            Poly r;
            const int n = count(rng);
            const double scale = k == 0 ? 1.0 : 0.45;
            for (int i = 0; i < n; ++i) {
                const double a = 2 * std::numbers::pi * (i + 0.5 * (half(rng) / 40.0)) / n;
                const double rad = scale * (2 + half(rng) / 4.0);
                r.points.push_back(
                    {std::round(2 * (c.x + rad * std::cos(a))) / 2, std::round(2 * (c.y + rad * std::sin(a))) / 2});
            }
            rings.push_back(r);
        }
        if (trial % 7 == 0) rings.push_back(Poly{{{0, 0}, {20, 20}}});
        const std::size_t w = 23, h = 21;
        const double x0 = trial % 2 ? 0.0 : -0.5, y0 = trial % 4 < 2 ? 0.0 : -0.5, step = trial % 5 == 0 ? 0.5 : 1.0;
        std::vector<std::uint8_t> mask(w * h, 0);
        fill_region(rings, w, h, mask, x0, y0, step);
        for (std::size_t j = 0; j < h; ++j)
            for (std::size_t i = 0; i < w; ++i) {
                const bool want = oracle_inside(rings, x0 + (i + 0.5) * step, y0 + (j + 0.5) * step);
                ASSERT_EQ(mask[j * w + i] != 0, want) << "trial " << trial << " pixel " << i << "," << j;
            }
    }
}

TEST(RegionFill, EdgeRules) {
    // The square (0.5, 0.5)–(2.5, 2.5): left, right and bottom sides in, top side out.
    std::vector<std::uint8_t> m(16, 0);
    const std::vector<Poly> sq{rect(0.5, 0.5, 2.5, 2.5)};
    fill_region(sq, 4, 4, m, 0, 0, 1);
    EXPECT_EQ(m, (std::vector<std::uint8_t>{1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Only sets: existing ones stay; nothing happens without rows or rings.
    std::vector<std::uint8_t> pre(16, 0);
    pre[15] = 7;
    fill_region(sq, 4, 4, pre, 0, 0, 1);
    EXPECT_EQ(pre[15], 7);
    std::vector<std::uint8_t> none(16, 0);
    fill_region(sq, 4, 0, none, 0, 0, 1);
    fill_region(std::vector<Poly>{}, 4, 4, none, 0, 0, 1);
    EXPECT_EQ(none, std::vector<std::uint8_t>(16, 0));
    // A hole stays untouched; two identical rings cancel.
    std::vector<std::uint8_t> holed(25, 0);
    fill_region(std::vector<Poly>{rect(0, 0, 5, 5), reversed(rect(2, 2, 3, 3))}, 5, 5, holed, 0, 0, 1);
    EXPECT_EQ(std::count(holed.begin(), holed.end(), 1), 24);
    EXPECT_EQ(holed[2 * 5 + 2], 0);
    std::vector<std::uint8_t> twice(25, 0);
    fill_region(std::vector<Poly>{rect(0, 0, 5, 5), rect(0, 0, 5, 5)}, 5, 5, twice, 0, 0, 1);
    EXPECT_EQ(twice, std::vector<std::uint8_t>(25, 0));
    // A mask smaller than the raster is refused rather than overrun.
    std::vector<std::uint8_t> small(15, 0);
    EXPECT_THROW(fill_region(sq, 4, 4, small, 0, 0, 1), std::invalid_argument);
}

TEST(SignedDistance, OnePixelAndLimits) {
    // A ring round the centre of pixel (2, 2) of a 5 × 5 raster whose pixel (0, 0) is at (10, 20).
    const std::vector<Poly> ring{rect(11.6, 21.6, 12.4, 22.4)};
    const auto d = sdf_of(ring, 5, 5, 10, 20);
    EXPECT_EQ(d[2 * 5 + 2], -1.0f);
    for (std::size_t i : {7u, 11u, 13u, 17u}) EXPECT_EQ(d[i], 1.0f);
    for (std::size_t i : {6u, 8u, 16u, 18u}) EXPECT_EQ(d[i], std::sqrt(2.0f));
    EXPECT_EQ(d[0], std::sqrt(8.0f));
    const auto empty = sdf_of(std::vector<Poly>{}, 3, 2, 0, 0);
    for (float v : empty) EXPECT_EQ(v, std::numeric_limits<float>::infinity());
    const auto away = sdf_of(std::vector<Poly>{rect(50, 50, 60, 60)}, 3, 2, 0, 0);
    for (float v : away) EXPECT_EQ(v, std::numeric_limits<float>::infinity());
    const auto all = sdf_of(std::vector<Poly>{rect(-1, -1, 5, 5)}, 3, 2, 0, 0);
    for (float v : all) EXPECT_EQ(v, -std::numeric_limits<float>::infinity());
}

// Brute force: the nearest pixel of the other class by scanning all pixels.
std::vector<float> sdf_oracle(const std::vector<std::uint8_t>& m, std::size_t w, std::size_t h) {
    std::vector<float> out(w * h);
    for (std::size_t j = 0; j < h; ++j)
        for (std::size_t i = 0; i < w; ++i) {
            double best = std::numeric_limits<double>::infinity();
            for (std::size_t y = 0; y < h; ++y)
                for (std::size_t x = 0; x < w; ++x)
                    if ((m[y * w + x] != 0) != (m[j * w + i] != 0)) {
                        const double dx = double(x) - double(i), dy = double(y) - double(j);
                        best = std::min(best, dx * dx + dy * dy);
                    }
            out[j * w + i] = m[j * w + i] ? -std::sqrt(static_cast<float>(best)) : std::sqrt(static_cast<float>(best));
        }
    return out;
}

std::vector<Poly> random_rings(std::mt19937& rng, double extent, int count) {
    std::uniform_real_distribution<double> u(0, extent);
    std::vector<Poly> rings;
    for (int k = 0; k < count; ++k) {
        Poly r;
        const Point c{u(rng), u(rng)};
        const int n = 3 + static_cast<int>(u(rng)) % 6;
        for (int i = 0; i < n; ++i) {
            const double a = 2 * std::numbers::pi * i / n, rad = 1 + u(rng) / 3;
            r.points.push_back({c.x + rad * std::cos(a), c.y + rad * std::sin(a)});
        }
        rings.push_back(r);
    }
    return rings;
}

TEST(SignedDistance, MatchesBruteForce) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 60; ++trial) {
        const std::size_t w = 5 + trial % 13, h = 4 + trial % 9;
        const auto rings = random_rings(rng, static_cast<double>(std::max(w, h)), 1 + trial % 4);
        std::vector<std::uint8_t> m(w * h, 0);
        fill_region(rings, w, h, m, -0.5 + 0.25, -0.5 - 0.5, 1);
        const auto got = sdf_of(rings, w, h, 0.25, -0.5);
        EXPECT_EQ(got, sdf_oracle(m, w, h)) << "trial " << trial;
    }
}

// Not *Concurrency suites: ThreadSanitizer reports oneTBB's own task hand-over inside the
// uninstrumented libtbb as races, so it cannot judge code that runs on the pool.
TEST(ContoursThreads, SignedDistanceIndependentOfThreads) {
    std::mt19937 rng(5);
    const auto rings = random_rings(rng, 300, 40);
    const auto one = par::with_threads(1, [&] { return sdf_of(rings, 317, 290, 0, 0); });
    const auto many = par::with_threads(32, [&] { return sdf_of(rings, 317, 290, 0, 0); });
    EXPECT_EQ(one, many);
    std::vector<std::vector<float>> each(8);
    par::for_each_index(8, [&](std::size_t i) { each[i] = sdf_of(rings, 317, 290, 0, 0); });
    for (const auto& e : each) EXPECT_EQ(e, one);
}

TEST(ContoursThreads, ResultsIndependentOfThreadsAndReentrant) {
    // Regions, booleans, tracing and stacks run on the caller's thread; the same answers must come
    // from 1 or 32 workers and from several calls at once.
    std::mt19937 rng(11);
    const auto rings = random_rings(rng, 40, 12);
    std::vector<std::uint8_t> mask(30 * 20 * 6);
    std::bernoulli_distribution on(0.5);
    for (auto& m : mask) m = on(rng) ? 1 : 0;
    auto work = [&] {
        const auto b = Region::boolean(Region{{rings.begin(), rings.begin() + 6}},
                                       Region{{rings.begin() + 6, rings.end()}}, BoolOp::Xor);
        const Stack s = Stack::from_mask(mask, {30, 20, 6}, 1);
        return std::tuple{b ? b->rings : std::vector<Poly>{}, s, s.to_axis({30, 20, 6}, 2).rasterize({30, 20, 6}),
                          sdf_of(rings, 40, 40, 0, 0)};
    };
    const auto one = par::with_threads(1, work);
    const auto many = par::with_threads(32, work);
    EXPECT_TRUE(one == many);
    EXPECT_FALSE(std::get<0>(one).empty());
    std::vector<decltype(work())> each(6);
    par::for_each_index(each.size(), [&](std::size_t i) { each[i] = work(); });
    for (const auto& e : each) EXPECT_TRUE(e == one);
}

}  // namespace
}  // namespace qrv::contours
