#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "contours/contours.hpp"
#include "masks/morphology.hpp"
#include "base/par.hpp"
#include "support/rtstruct_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;

// Counter-clockwise axis-aligned rectangle.
Poly rect(double x0, double y0, double x1, double y1) { return Poly{{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}}; }
Poly reversed(Poly p) {
    std::reverse(p.points.begin(), p.points.end());
    return p;
}
double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
// Boolean results are exact only to the lattice: after simplification the traced boundary keeps
// within a quarter of the 1/8 step on average, so the area may differ by perimeter / 32.
double lattice_tolerance(double perimeter) { return perimeter / 32 + 1e-9; }

// ---- ring primitives ------------------------------------------------------------------------

TEST(RingPrimitives, CapsulePointCountsAndShape) {
    const Poly c32 = Poly::capsule({0, 0}, {10, 0}, 32, 2);
    EXPECT_EQ(c32.size(), 34u);
    EXPECT_GT(c32.signed_area(), 0);
    // Every point lies on one of the two end circles; the far tip is at angle φ.
    for (const Point& p : c32.points) {
        const double r = std::min(dist(p, {0, 0}), dist(p, {10, 0}));
        EXPECT_NEAR(r, 2, 1e-12);
    }
    EXPECT_NEAR(c32.points[8].x, 12, 1e-12);
    EXPECT_NEAR(c32.points[8].y, 0, 1e-12);
    EXPECT_EQ(Poly::capsule({0, 0}, {0, 5}, 3, 1).size(), 10u);
    EXPECT_EQ(Poly::capsule({0, 0}, {0, 5}, 9, 1).size(), 10u);
    // Coincident or nearly coincident ends: a circle of max(segments, 8) points.
    for (Point b : {Point{1, 1}, Point{1 + 5e-10, 1}}) {
        const Poly circle = Poly::capsule({1, 1}, b, 3, 2);
        ASSERT_EQ(circle.size(), 8u);
        for (const Point& p : circle.points) EXPECT_NEAR(dist(p, {1, 1}), 2, 1e-12);
        EXPECT_GT(circle.signed_area(), 0);
    }
    EXPECT_EQ(Poly::capsule({1, 1}, {1, 1}, 40, 2).size(), 40u);
}

TEST(RingPrimitives, CapsuleInMillimetres) {
    // Round in millimetres: with 0.5 mm per unit along x and 2 mm along y, a 4 mm circle is 8 units
    // wide and 2 units high.
    const Poly c = Poly::capsule_mm({10, 10}, {10, 10}, {0.5, 2.0}, 32, 4);
    for (const Point& p : c.points) EXPECT_NEAR(std::hypot((p.x - 10) * 0.5, (p.y - 10) * 2.0), 4, 1e-9);
    // A radius of zero or NaN becomes 0.001 mm; a zero or NaN scale becomes 1e-6 mm per unit.
    for (double r : {0.0, -3.0, std::nan("")}) {
        const Poly t = Poly::capsule_mm({0, 0}, {0, 0}, {1, 1}, 8, r);
        EXPECT_NEAR(dist(t.points[0], {0, 0}), 0.001, 1e-15);
    }
    const Poly z = Poly::capsule_mm({0, 0}, {0, 0}, {0, NAN}, 8, 1);
    EXPECT_NEAR(z.points[0].x, 1e6, 1e-3);  // 1 mm at 1e-6 mm per unit
    EXPECT_NEAR(z.points[2].y, 1e6, 1e-3);
}

TEST(RingPrimitives, SelfIntersection) {
    struct Case {
        const char* name;
        Poly ring;
        bool want;
    };
    const std::vector<Case> cases = {
        {"square", rect(0, 0, 1, 1), false},
        {"bow-tie", Poly{{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}, true},
        {"triangle", Poly{{{0, 0}, {1, 0}, {0, 1}}}, false},
        {"three collinear points", Poly{{{0, 0}, {1, 0}, {2, 0}}}, false},
        // A vertex lying inside a non-adjacent edge is decided by the strict rule alone.
        {"vertex on an edge, neighbours right of it", Poly{{{0, 0}, {4, 0}, {3, -1}, {2, 0}, {1, -1}}}, false},
        {"vertex on an edge, neighbours left of it", Poly{{{0, 0}, {4, 0}, {3, 1}, {2, 0}, {1, 1}}}, true},
        {"star pentagram", Poly{{{0, 3}, {2, -3}, {-3, 1}, {3, 1}, {-2, -3}}}, true},
        {"an edge dips through the first edge", Poly{{{0, 0}, {4, 0}, {4, 4}, {2, -1}, {0, 4}}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ring.self_intersects(), c.want) << c.name;
}

Poly star(std::size_t tips, double r_out, double r_in, Point c) {
    Poly p;
    for (std::size_t i = 0; i < 2 * tips; ++i) {
        const double a = std::numbers::pi * static_cast<double>(i) / static_cast<double>(tips);
        const double r = i % 2 ? r_in : r_out;
        p.points.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    return p;
}

TEST(RingPrimitives, SmoothKeepsAreaAndPointCount) {
    for (const Poly& s : {star(5, 10, 4, {3, -2}), reversed(star(7, 6, 1, {0, 0})), star(3, 2, 1.5, {100, 100})}) {
        for (unsigned passes : {1u, 3u, 20u}) {
            const Poly out = s.smooth(passes);
            ASSERT_EQ(out.size(), s.size());
            // Rounding only: small rings far from the origin lose digits in the shoelace sum.
            EXPECT_NEAR(out.signed_area(), s.signed_area(), 1e-6 * std::fabs(s.signed_area()));
            EXPECT_NE(out, s);
        }
    }
    // Fewer than five points, or no pass: a copy.
    EXPECT_EQ(rect(0, 0, 3, 1).smooth(4), rect(0, 0, 3, 1));
    EXPECT_EQ(star(5, 10, 4, {0, 0}).smooth(0), star(5, 10, 4, {0, 0}));
    // One pass of a five-point ring moves each point by the ¼, ½, ¼ rule before scaling.
    const Poly flat{{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}};  // zero area: no scaling
    const Poly once = flat.smooth(1);
    EXPECT_DOUBLE_EQ(once.points[0].x, 0.25 * 4 + 0.25 * 1);
    EXPECT_DOUBLE_EQ(once.points[2].x, 2);
}

TEST(RingPrimitives, Centroid) {
    EXPECT_EQ(Poly{}.centroid(), (Point{0, 0}));
    EXPECT_EQ((Poly{{{1, 2}, {3, 6}}}.centroid()), (Point{2, 4}));
    EXPECT_EQ((Poly{{{0, 0}, {1, 1}, {5, 5}}}.centroid()), (Point{2, 2}));  // zero area: vertex mean
    const Point c = rect(1, 2, 5, 4).centroid();
    EXPECT_DOUBLE_EQ(c.x, 3);
    EXPECT_DOUBLE_EQ(c.y, 3);
    // An L shape: the area centroid differs from the vertex mean.
    const Poly l{{{0, 0}, {4, 0}, {4, 1}, {1, 1}, {1, 4}, {0, 4}}};
    const Point lc = reversed(l).centroid();
    EXPECT_NEAR(lc.x, (2 * 4 + 0.5 * 3) / 7, 1e-12);
    EXPECT_NEAR(lc.y, (0.5 * 4 + 2.5 * 3) / 7, 1e-12);
}

TEST(RingPrimitives, Resample) {
    const Poly sq = rect(0, 0, 4, 4);
    const Poly r16 = sq.resample(1);
    ASSERT_EQ(r16.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(dist(r16.points[i], r16.points[(i + 1) % 16]), 1, 1e-12);
    EXPECT_EQ(r16.points[0], (Point{0, 0}));
    // Spacing beyond the perimeter: three points at 0, P/3 and 2P/3.
    const Poly r3 = sq.resample(100);
    ASSERT_EQ(r3.size(), 3u);
    EXPECT_EQ(r3.points[0], (Point{0, 0}));
    EXPECT_NEAR(r3.points[1].x, 4, 1e-12);
    EXPECT_NEAR(r3.points[1].y, 4.0 / 3, 1e-12);
    EXPECT_NEAR(r3.points[2].x, 4.0 / 3, 1e-12);
    EXPECT_NEAR(r3.points[2].y, 4, 1e-12);
    // A leading zero-length edge is passed over; the first point stays.
    const Poly dup{{{0, 0}, {0, 0}, {4, 0}, {4, 4}, {0, 4}}};
    EXPECT_EQ(dup.resample(1).size(), 16u);
    EXPECT_EQ(sq.resample(0), sq);
    EXPECT_EQ(sq.resample(-1), sq);
    EXPECT_EQ((Poly{{{0, 0}, {1, 1}}}.resample(0.1)), (Poly{{{0, 0}, {1, 1}}}));
}

TEST(RingPrimitives, SimplifyAndDp) {
    const Poly sq = rect(0, 0, 2, 2);
    EXPECT_EQ(sq.simplify(0.5), sq);
    EXPECT_EQ(sq.simplify(1.4), sq);   // below the half-diagonal √2
    EXPECT_EQ(sq.simplify(100), sq);   // two points left: a copy
    EXPECT_EQ(sq.simplify(0), sq);
    // A finely sampled square with small bumps comes back as its four corners.
    Poly fine;
    for (int i = 0; i < 40; ++i) fine.points.push_back({i * 0.1, (i % 2) * 0.01});
    for (int i = 0; i < 40; ++i) fine.points.push_back({4, i * 0.1});
    for (int i = 0; i < 40; ++i) fine.points.push_back({4 - i * 0.1, 4});
    for (int i = 0; i < 40; ++i) fine.points.push_back({0, 4 - i * 0.1});
    const Poly s = fine.simplify(0.05);
    EXPECT_EQ(s.points, (std::vector<Point>{{0, 0}, {4, 0}, {4, 4}, {0, 4}}));
    // dp: collinear points keep only their ends, also at tolerance 0 when the distance is exactly 0.
    const std::vector<Point> line{{0, 0}, {1, 1}, {2, 2}, {5, 5}};
    EXPECT_EQ(dp(line, 0.1), (std::vector<Point>{{0, 0}, {5, 5}}));
    EXPECT_EQ(dp(line, 0), (std::vector<Point>{{0, 0}, {5, 5}}));
    EXPECT_EQ(dp(std::vector<Point>{{0, 0}, {1, 0}}, 1), (std::vector<Point>{{0, 0}, {1, 0}}));
    // Equal ends: distances are measured from the end point; the first farthest point splits.
    const std::vector<Point> loop{{0, 0}, {3, 0}, {0, 3}, {0, 0}};
    EXPECT_EQ(dp(loop, 1), loop);
    EXPECT_EQ(dp(loop, 5), (std::vector<Point>{{0, 0}, {0, 0}}));
}

TEST(RingPrimitives, DropCollinearOnPixelSteps) {
    // A 3 × 2 rectangle walked one pixel edge at a time: only the corners stay.
    Outline o;
    for (int x = 0; x < 3; ++x) o.push_back({float(x), 0});
    for (int y = 0; y < 2; ++y) o.push_back({3, float(y)});
    for (int x = 3; x > 0; --x) o.push_back({float(x), 2});
    for (int y = 2; y > 0; --y) o.push_back({0, float(y)});
    EXPECT_EQ(drop_collinear(o), (Outline{{0, 0}, {3, 0}, {3, 2}, {0, 2}}));
    // Three points, or a line that would leave fewer than three: unchanged.
    const Outline tri{{0, 0}, {1, 0}, {2, 0}};
    EXPECT_EQ(drop_collinear(tri), tri);
    const Outline flat{{0, 0}, {1, 0}, {2, 0}, {3, 0}, {2, 0}, {1, 0}};
    EXPECT_EQ(drop_collinear(flat), flat);
}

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
    const std::vector<Segment> two{{10, 10, 11, 10}, {0, 0, 1, 0}, {11, 10, 10, 11}, {1, 0, 0, 1}, {10, 11, 10, 10}, {0, 1, 0, 0}};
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
                r.points.push_back({std::round(2 * (c.x + rad * std::cos(a))) / 2, std::round(2 * (c.y + rad * std::sin(a))) / 2});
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
        const auto b = Region::boolean(Region{{rings.begin(), rings.begin() + 6}}, Region{{rings.begin() + 6, rings.end()}},
                                       BoolOp::symmetric_difference);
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

// ---- regions ----------------------------------------------------------------------------------

TEST(Regions, TwoSquaresAndAHole) {
    const Region r{{rect(0, 0, 4, 4), reversed(rect(1, 1, 2, 2)), rect(10, 0, 12, 2)}};
    EXPECT_DOUBLE_EQ(r.area(), 19);
    EXPECT_TRUE(r.contains({3, 3}));
    EXPECT_FALSE(r.contains({1.5, 1.5}));
    EXPECT_TRUE(r.contains({11, 1}));
    EXPECT_FALSE(r.contains({7, 1}));
    EXPECT_EQ(r.ring_at({1.5, 1.5}), std::optional<std::size_t>(1));
    EXPECT_EQ(r.ring_at({3, 3}), std::optional<std::size_t>(0));
    EXPECT_EQ(r.ring_at({7, 1}), std::nullopt);
    EXPECT_EQ(r.depths(), (std::vector<std::size_t>{0, 1, 0}));
    // The area does not depend on orientation.
    const Region flipped{{reversed(rect(0, 0, 4, 4)), rect(1, 1, 2, 2), rect(10, 0, 12, 2)}};
    EXPECT_DOUBLE_EQ(flipped.area(), 19);
}

TEST(Regions, NormalizeOrientsByDepthAndDropsDegenerateRings) {
    // All clockwise: an outer ring, a hole, an island in the hole, plus a two-point ring and a ring of
    // area 1e-7.
    Region r{{reversed(rect(0, 0, 10, 10)), reversed(rect(2, 2, 8, 8)), reversed(rect(4, 4, 5, 5)),
              Poly{{{1, 1}, {2, 2}}}, reversed(rect(20, 20, 20.0001, 20.001))}};
    r.normalize();
    ASSERT_EQ(r.rings.size(), 3u);
    EXPECT_GT(r.rings[0].signed_area(), 0);
    EXPECT_LT(r.rings[1].signed_area(), 0);
    EXPECT_GT(r.rings[2].signed_area(), 0);
    EXPECT_EQ(r.rings[0], rect(0, 0, 10, 10));
    EXPECT_EQ(r.rings[1], reversed(rect(2, 2, 8, 8)));
    EXPECT_DOUBLE_EQ(r.area(), 100 - 36 + 1);
    const Region again = [&] { Region c = r; c.normalize(); return c; }();
    EXPECT_EQ(again, r);
}

TEST(Regions, CleanUp) {
    // keep_largest: equal areas keep the later piece with its hole.
    Region eq{{rect(0, 0, 2, 2), rect(5, 0, 7, 2), reversed(rect(5.5, 0.5, 6, 1))}};
    eq.keep_largest();
    EXPECT_EQ(eq.rings, (std::vector<Poly>{rect(5, 0, 7, 2), reversed(rect(5.5, 0.5, 6, 1))}));
    Region only_degenerate{{Poly{{{0, 0}, {1, 1}}}}};
    only_degenerate.keep_largest();
    EXPECT_EQ(only_degenerate.rings.size(), 1u);  // a degenerate ring still has depth 0
    Region none;
    none.keep_largest();
    EXPECT_TRUE(none.rings.empty());

    // remove_holes keeps outer rings and islands.
    Region nested{{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8)), rect(4, 4, 5, 5)}};
    Region no_holes = nested;
    no_holes.remove_holes();
    EXPECT_EQ(no_holes.rings, (std::vector<Poly>{rect(0, 0, 10, 10), rect(4, 4, 5, 5)}));

    // drop_smaller_than: a small island inside a hole goes; a small piece goes with its own hole.
    Region mixed{{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8)), rect(4, 4, 5, 5), rect(20, 0, 22, 2),
                  reversed(rect(20.5, 0.5, 21, 1)), Poly{{{50, 50}, {51, 51}}}}};
    mixed.drop_smaller_than(4.5);
    EXPECT_EQ(mixed.rings, (std::vector<Poly>{rect(0, 0, 10, 10), reversed(rect(2, 2, 8, 8))}));
}

TEST(Regions, TouchesAndExactToggle) {
    const Region r{{rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))}};
    EXPECT_FALSE(r.touches(std::vector<Point>{}));
    EXPECT_TRUE(r.touches(rect(3.5, 3.5, 6, 6).points));
    EXPECT_FALSE(r.touches(rect(1.5, 1.5, 2.5, 2.5).points));
    EXPECT_FALSE(r.touches(rect(10, 10, 11, 11).points));
    // Inside the hole: outside the covered area. In the solid band: inside. Round the hole: undecided.
    EXPECT_EQ(r.exact_toggle(rect(1.5, 1.5, 2.5, 2.5)), std::optional<bool>(false));
    EXPECT_EQ(r.exact_toggle(rect(0.2, 0.2, 0.8, 0.8)), std::optional<bool>(true));
    EXPECT_EQ(r.exact_toggle(rect(0.5, 0.5, 3.5, 3.5)), std::nullopt);
    EXPECT_EQ(r.exact_toggle(rect(5, 5, 6, 6)), std::optional<bool>(false));
    // A figure eight is undecided even on an empty region.
    EXPECT_EQ(Region{}.exact_toggle(Poly{{{0, 0}, {1, 1}, {1, 0}, {0, 1}}}), std::nullopt);
    // interior_point of a C shape whose centroid lies in the gap is still inside.
    const Poly c{{{0, 0}, {6, 0}, {6, 1}, {1, 1}, {1, 5}, {6, 5}, {6, 6}, {0, 6}}};
    EXPECT_FALSE(c.contains(c.centroid()));
    EXPECT_TRUE(c.contains(interior_point(c)));
}

TEST(Regions, AddAndSubtractRings) {
    Region r{{rect(0, 0, 4, 4)}};
    ASSERT_TRUE(r.add_ring(rect(1, 1, 2, 2)));
    EXPECT_EQ(r.rings, (std::vector<Poly>{rect(0, 0, 4, 4)}));
    ASSERT_TRUE(r.add_ring(reversed(rect(10, 10, 11, 11))));  // empty space: appended counter-clockwise
    EXPECT_EQ(r.rings.back(), rect(10, 10, 11, 11));
    ASSERT_TRUE(r.add_ring(Poly{{{0, 0}, {9, 9}}}));
    EXPECT_EQ(r.rings.size(), 2u);
    // Overlapping the piece's edge: merged through the union.
    ASSERT_TRUE(r.add_ring(rect(3, 1, 6, 2)));
    EXPECT_NEAR(r.area(), 16 + 2 + 1, lattice_tolerance(22));
    EXPECT_EQ(r.rings.size(), 2u);

    Region s{{rect(0, 0, 4, 4)}};
    ASSERT_TRUE(s.subtract_ring(rect(1, 1, 2, 2)));  // inside: a clockwise hole
    ASSERT_EQ(s.rings.size(), 2u);
    EXPECT_LT(s.rings[1].signed_area(), 0);
    EXPECT_DOUBLE_EQ(s.area(), 15);
    ASSERT_TRUE(s.subtract_ring(rect(6, 6, 7, 7)));  // outside: nothing
    EXPECT_EQ(s.rings.size(), 2u);
    ASSERT_TRUE(s.subtract_ring(rect(3, -1, 5, 5)));  // across the edge: the difference
    EXPECT_NEAR(s.area(), 15 - 4, lattice_tolerance(20));
    Region empty;
    ASSERT_TRUE(empty.subtract_ring(rect(0, 0, 1, 1)));
    EXPECT_TRUE(empty.rings.empty());
}

TEST(Regions, Nudge) {
    Region r{{rect(0, 0, 10, 10)}};
    EXPECT_FALSE(r.nudge({0, 0}, {0, 0}, {1, 1}, 5));
    EXPECT_FALSE(r.nudge({0, 0}, {1, 0}, {1, 1}, 0));
    // The point at the press position moves by the whole drag; one at exactly the radius stays.
    Region n{{rect(0, 0, 10, 10)}};
    EXPECT_TRUE(n.nudge({0, 0}, {-1, -2}, {1, 1}, 10));
    EXPECT_EQ(n.rings[0].points[0], (Point{-1, -2}));
    EXPECT_EQ(n.rings[0].points[1], (Point{10, 0}));
    EXPECT_EQ(n.rings[0].points[3], (Point{0, 10}));
    // The scale makes the radius millimetres: 2 mm per unit puts (10, 0) at 20 mm.
    Region m{{rect(0, 0, 10, 10)}};
    EXPECT_TRUE(m.nudge({4, 0}, {4, 1}, {2, 2}, 12));
    EXPECT_EQ(m.rings[0].points[1], (Point{10, 0}));
    EXPECT_NEAR(m.rings[0].points[0].y, (std::cos(std::numbers::pi * 8 / 12) + 1) / 2, 1e-12);
    EXPECT_FALSE(Region{{rect(0, 0, 1, 1)}}.nudge({50, 50}, {51, 50}, {1, 1}, 2));
}

// ---- boolean operations -----------------------------------------------------------------------

Region boolean_ok(const Region& a, const Region& b, BoolOp op) {
    auto r = Region::boolean(a, b, op);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
    return r ? *r : Region{};
}

TEST(RegionBoolean, Operators) {
    const Region a{{rect(0, 0, 2, 2)}}, b{{rect(1, 1, 3, 3)}};
    const Region u = boolean_ok(a, b, BoolOp::unite);
    ASSERT_EQ(u.rings.size(), 1u);
    EXPECT_NEAR(u.area(), 7, 0.25);
    EXPECT_GT(u.rings[0].signed_area(), 0);
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::intersection).area(), 1, lattice_tolerance(4));
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::difference).area(), 3, lattice_tolerance(8));
    EXPECT_NEAR(boolean_ok(a, b, BoolOp::symmetric_difference).area(), 6, lattice_tolerance(16));
    // Lattice-aligned input comes back exactly: the traced corners are cut by less than a step,
    // and simplification keeps the area within the step.
    for (const Point p : {Point{0.5, 0.5}, Point{1.99, 1.99}, Point{2.9, 2.9}}) EXPECT_TRUE(u.contains(p));
    EXPECT_FALSE(u.contains({2.5, 0.5}));
    EXPECT_TRUE(boolean_ok(a, a, BoolOp::symmetric_difference).rings.empty());
    EXPECT_TRUE(boolean_ok(a, Region{{rect(5, 5, 6, 6)}}, BoolOp::intersection).rings.empty());
    const Region far = boolean_ok(a, Region{{rect(50, 0, 52, 2)}}, BoolOp::unite);
    EXPECT_EQ(far.rings.size(), 2u);
    EXPECT_NEAR(far.area(), 8, lattice_tolerance(16));
}

TEST(RegionBoolean, HolesAndRetracing) {
    const Region outer{{rect(0, 0, 10, 10)}};
    const Region d = boolean_ok(outer, Region{{rect(3, 3, 6, 6)}}, BoolOp::difference);
    ASSERT_EQ(d.rings.size(), 2u);
    EXPECT_LT(d.rings[0].signed_area() * d.rings[1].signed_area(), 0);
    EXPECT_NEAR(d.area(), 91, lattice_tolerance(52));
    EXPECT_FALSE(d.contains({4.5, 4.5}));
    // Union with an empty region re-traces a: crossing rings come back as rings that do not cross,
    // covering the same area by the even-odd rule (the doubly covered square drops out).
    const Region overlapping{{rect(0, 0, 4, 4), rect(2, 2, 6, 6)}};
    const Region merged = boolean_ok(overlapping, Region{}, BoolOp::unite);
    EXPECT_NEAR(merged.area(), 24, lattice_tolerance(32));
    EXPECT_FALSE(merged.contains({3, 3}));
    EXPECT_TRUE(merged.contains({1, 1}));
    EXPECT_TRUE(merged.contains({5, 5}));
    for (std::size_t i = 0; i < merged.rings.size(); ++i)
        for (std::size_t k = 0; k < merged.rings.size(); ++k)
            if (i != k) {
                EXPECT_FALSE(Region{{merged.rings[i]}}.touches(merged.rings[k].points));
            }
    const Region retraced = boolean_ok(outer, Region{}, BoolOp::difference);
    EXPECT_NEAR(retraced.area(), 100, lattice_tolerance(40));
}

TEST(RegionBoolean, DegenerateInput) {
    const Region flat_a{{Poly{{{0, 1}, {2, 1}, {4, 1}}}}}, flat_b{{Poly{{{5, 1}, {6, 1}, {7, 1}}}}};
    const Region two_points{{Poly{{{5, 1}, {9, 1}}}}};
    for (BoolOp op : {BoolOp::unite, BoolOp::intersection, BoolOp::difference, BoolOp::symmetric_difference}) {
        EXPECT_TRUE(boolean_ok(Region{}, Region{}, op).rings.empty());
        EXPECT_TRUE(boolean_ok(two_points, two_points, op).rings.empty());
    }
    // All points on one line: union gives back the region with a usable ring, or both normalized.
    EXPECT_EQ(boolean_ok(flat_a, two_points, BoolOp::unite), flat_a);
    EXPECT_EQ(boolean_ok(two_points, flat_b, BoolOp::unite), flat_b);
    EXPECT_TRUE(boolean_ok(flat_a, flat_b, BoolOp::unite).rings.empty());
    EXPECT_EQ(boolean_ok(flat_a, flat_b, BoolOp::difference), flat_a);
}

TEST(RegionBoolean, SampleBudgetIsAHardLimit) {
    // A 20,000-unit box would need 400 million samples even at one per unit: refused up front.
    const Region a{{rect(0, 0, 1, 1)}};
    const Region far{{rect(20000, 20000, 20001, 20001)}};
    const auto r = Region::boolean(a, far, BoolOp::unite);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "a region boolean over 20003 × 20003 units needs more than the 67108864 samples it may use");
    // One stray far-away point of a ring is enough to trigger it, and editing keeps the region.
    Region edited{{rect(0, 0, 4, 4), Poly{{{1e9, 1e9}, {1e9 + 1, 1e9}}}}};
    const Region before = edited;
    EXPECT_FALSE(edited.add_ring(rect(3, 1, 6, 2)));
    EXPECT_EQ(edited, before);
    EXPECT_FALSE(edited.subtract_ring(rect(3, 1, 6, 2)));
    EXPECT_EQ(edited, before);
    // Infinite coordinates are refused too.
    EXPECT_FALSE(Region::boolean(Region{{rect(0, 0, 1, 1), Poly{{{INFINITY, 0}}}}}, Region{}, BoolOp::unite));
    // A box that fits only at one sample per unit is still processed.
    const auto coarse = Region::boolean(Region{{rect(0, 0, 1, 1)}}, Region{{rect(6000, 6000, 6001, 6001)}}, BoolOp::unite);
    ASSERT_TRUE(coarse.has_value());
    EXPECT_EQ(coarse->rings.size(), 2u);
}

// Runs `work` in a child process, so that its peak resident size is its own: whether it succeeded,
// and that peak in KiB.
std::pair<bool, long> run_in_child(const std::function<bool()>& work) {
    const pid_t pid = fork();
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {false, 0};
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, usage.ru_maxrss};
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool peak_size_meaningful = false;  // sanitizer builds keep freed memory in quarantine
#else
constexpr bool peak_size_meaningful = true;
#endif

TEST(RegionBooleanSlow, LargeBoxStaysWithinMemory) {
    // Two squares 3000 units apart: density 2 (8 and 4 exceed the budget), about 36 million samples.
    const Region a{{rect(0, 0, 10, 10)}}, b{{rect(2990, 2990, 3000, 3000)}};
    const auto [ok, peak] = run_in_child([&] {
        const auto r = Region::boolean(a, b, BoolOp::unite);
        return r && r->rings.size() == 2 && std::fabs(r->area() - 200) <= 80.0 * 0.5 / 4 + 1e-9;  // perimeter · step / 4
    });
    EXPECT_TRUE(ok);
    if (peak_size_meaningful) {
        EXPECT_LT(peak, 512L * 1024) << "peak resident size in KiB";
    }
}

// ---- field tracing ----------------------------------------------------------------------------

double outline_area(const Outline& o) {
    double s = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const PointF a = o[i], b = o[(i + 1) % o.size()];
        s += double(a.x) * b.y - double(b.x) * a.y;
    }
    return s / 2;
}

PaddedField field_of(std::size_t w, std::size_t h, const std::vector<std::pair<int, int>>& cells) {
    PaddedField f(w, h);
    for (auto [x, y] : cells) f.at(x, y) = 1.0f;
    return f;
}

TEST(FieldTracing, OneSample) {
    const PaddedField f = field_of(1, 1, {{0, 0}});
    const auto loops = f.trace();
    ASSERT_EQ(loops.size(), 1u);
    ASSERT_EQ(loops[0].size(), 4u);
    EXPECT_DOUBLE_EQ(std::fabs(outline_area(loops[0])), 0.5);
    const std::set<std::pair<float, float>> pts{{loops[0][0].x, loops[0][0].y}, {loops[0][1].x, loops[0][1].y},
                                                {loops[0][2].x, loops[0][2].y}, {loops[0][3].x, loops[0][3].y}};
    EXPECT_EQ(pts, (std::set<std::pair<float, float>>{{0.5f, 0}, {0, 0.5f}, {-0.5f, 0}, {0, -0.5f}}));
    const auto voxels = f.trace_voxels();
    ASSERT_EQ(voxels.size(), 1u);
    EXPECT_EQ(voxels[0], (Outline{{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}));
    EXPECT_DOUBLE_EQ(outline_area(voxels[0]), 1);
}

TEST(FieldTracing, BlockWithAHoleCornersAndRuns) {
    // A 3 × 3 block with its centre out, at (1..3, 1..3) of a 5 × 5 field.
    std::vector<std::pair<int, int>> ring;
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 3; ++x)
            if (x != 2 || y != 2) ring.push_back({x, y});
    const PaddedField f = field_of(5, 5, ring);
    const auto v = f.trace_voxels();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (Outline{{0.5f, 0.5f}, {3.5f, 0.5f}, {3.5f, 3.5f}, {0.5f, 3.5f}}));
    EXPECT_DOUBLE_EQ(outline_area(v[0]), 9);
    EXPECT_DOUBLE_EQ(outline_area(v[1]), -1);
    const Region r = f.trace_region(0, 0);
    ASSERT_EQ(r.rings.size(), 2u);
    EXPECT_GT(r.rings[0].signed_area(), 0);
    EXPECT_LT(r.rings[1].signed_area(), 0);
    EXPECT_FALSE(r.contains({2, 2}));
    EXPECT_TRUE(r.contains({1, 1}));
    // Cells touching at one corner: two separate squares.
    const auto diag = field_of(2, 2, {{0, 0}, {1, 1}}).trace_voxels();
    ASSERT_EQ(diag.size(), 2u);
    for (const auto& o : diag) EXPECT_DOUBLE_EQ(outline_area(o), 1);
    const auto anti = field_of(2, 2, {{1, 0}, {0, 1}}).trace_voxels();
    ASSERT_EQ(anti.size(), 2u);
    // A straight run: a rectangle of four points.
    const auto run = field_of(6, 1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}).trace_voxels();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0], (Outline{{0.5f, -0.5f}, {4.5f, -0.5f}, {4.5f, 0.5f}, {0.5f, 0.5f}}));
    // Empty fields give nothing.
    EXPECT_TRUE(PaddedField(0, 3).trace_voxels().empty());
    EXPECT_TRUE(PaddedField(0, 3).trace().empty());
    EXPECT_TRUE(PaddedField(4, 3).trace().empty());
    EXPECT_TRUE(PaddedField(4, 3).trace_region(1, 1).rings.empty());
}

TEST(FieldTracing, RegionOffset) {
    const PaddedField f = field_of(4, 3, {{0, 0}, {1, 0}, {1, 1}, {3, 2}});
    const Region at0 = f.trace_region(0, 0), moved = f.trace_region(10, 20);
    ASSERT_EQ(at0.rings.size(), moved.rings.size());
    for (std::size_t i = 0; i < at0.rings.size(); ++i) {
        ASSERT_EQ(at0.rings[i].size(), moved.rings[i].size());
        for (std::size_t k = 0; k < at0.rings[i].size(); ++k)
            EXPECT_EQ(moved.rings[i].points[k], (Point{at0.rings[i].points[k].x + 10, at0.rings[i].points[k].y + 20}));
    }
}

TEST(FieldTracing, RandomFieldsRasterizeBack) {
    // Oracle: the traced outlines, filled at the sample centres, reproduce the field exactly; the
    // voxel outlines enclose exactly the number of inside cells.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 200; ++trial) {
        const std::size_t w = 1 + trial % 11, h = 1 + (trial / 3) % 9;
        std::bernoulli_distribution on(0.2 + 0.6 * (trial % 5) / 4.0);
        PaddedField f(w, h);
        std::vector<std::uint8_t> want(w * h, 0);
        std::size_t count = 0;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (on(rng)) {
                    f.at(x, y) = 1.0f;
                    want[y * w + x] = 1;
                    ++count;
                }
        const auto voxels = f.trace_voxels();
        double area = 0;
        std::vector<Poly> vrings;
        for (const auto& o : voxels) {
            area += outline_area(o);
            Poly p;
            for (PointF q : o) p.points.push_back({q.x, q.y});
            vrings.push_back(p);
        }
        EXPECT_DOUBLE_EQ(area, static_cast<double>(count)) << "trial " << trial;
        std::vector<std::uint8_t> got(w * h, 0);
        fill_region(vrings, w, h, got, -0.5, -0.5, 1);
        EXPECT_EQ(got, want) << "voxel outlines, trial " << trial;
        std::vector<std::uint8_t> iso(w * h, 0);
        fill_region(f.trace_region(0, 0).rings, w, h, iso, -0.5, -0.5, 1);
        EXPECT_EQ(iso, want) << "iso-lines, trial " << trial;
    }
}

// ---- stacks -----------------------------------------------------------------------------------

TEST(Stacks, RegionMutPruneAndRemove) {
    Stack s;
    s.region_mut(7).rings.push_back(rect(0, 0, 1, 1));
    s.region_mut(3).rings.push_back(rect(0, 0, 1, 1));
    s.region_mut(5).rings.push_back(Poly{{{0, 0}, {1, 1}}});
    ASSERT_EQ(s.slices.size(), 3u);
    EXPECT_EQ(s.slices[0].level, 3u);
    EXPECT_EQ(s.slices[1].level, 5u);
    EXPECT_EQ(s.slices[2].level, 7u);
    Region& again = s.region_mut(3);
    EXPECT_EQ(again.rings.size(), 1u);
    EXPECT_EQ(s.slices.size(), 3u);
    s.region_mut(7).rings.push_back(Poly{{{5, 5}, {6, 6}}});
    s.off_grid.push_back({-2, Region{{Poly{{{0, 0}}}}}});
    s.off_grid.push_back({40, Region{{rect(0, 0, 1, 1)}}});
    s.prune();
    ASSERT_EQ(s.slices.size(), 2u);
    EXPECT_EQ(s.slices[1].region.rings.size(), 2u);  // a two-point ring next to a real one stays
    ASSERT_EQ(s.off_grid.size(), 1u);
    EXPECT_EQ(s.off_grid[0].first, 40);
    const Stack before = s;
    s.remove_level(4);
    EXPECT_EQ(s, before);
    s.remove_level(3);
    ASSERT_EQ(s.slices.size(), 1u);
    EXPECT_EQ(s.off_grid.size(), 1u);
}

TEST(Stacks, FromMaskAndRasterize) {
    const std::array<std::size_t, 3> dims{4, 5, 6};
    std::vector<std::uint8_t> one(4 * 5 * 6, 0);
    one[1 + 4 * (2 + 5 * 3)] = 1;  // voxel (1, 2, 3)
    for (unsigned axis : {0u, 1u, 2u}) {
        const Stack s = Stack::from_mask(one, dims, axis);
        EXPECT_EQ(s.axis, axis);
        ASSERT_EQ(s.slices.size(), 1u);
        const std::array<std::size_t, 3> idx{1, 2, 3};
        EXPECT_EQ(s.slices[0].level, idx[axis]);
        ASSERT_EQ(s.slices[0].region.rings.size(), 1u);
        EXPECT_DOUBLE_EQ(s.slices[0].region.area(), 0.5);
        const auto uv = Stack::in_plane(axis);
        EXPECT_TRUE(s.slices[0].region.contains({double(idx[uv[0]]), double(idx[uv[1]])}));
        EXPECT_EQ(s.rasterize(dims), one);
    }
    std::vector<std::uint8_t> two_levels(4 * 5 * 6, 0);
    two_levels[0 + 4 * (0 + 5 * 2)] = 1;
    two_levels[3 + 4 * (4 + 5 * 5)] = 1;
    const Stack s2 = Stack::from_mask(two_levels, dims, 2);
    ASSERT_EQ(s2.slices.size(), 2u);
    EXPECT_EQ(s2.slices[0].level, 2u);
    EXPECT_EQ(s2.slices[1].level, 5u);
    EXPECT_TRUE(Stack::from_mask(std::vector<std::uint8_t>(120, 0), dims, 1).slices.empty());
    const Stack zero = Stack::from_mask(std::vector<std::uint8_t>{}, {0, 5, 6}, 1);
    EXPECT_TRUE(zero.slices.empty());
    EXPECT_EQ(zero.axis, 1u);
    EXPECT_THROW(Stack::from_mask(std::vector<std::uint8_t>(119, 0), dims, 2), std::invalid_argument);
    EXPECT_THROW(Stack::from_mask(one, dims, 3), std::invalid_argument);
    EXPECT_THROW((Stack{{}, {}, 5}.rasterize(dims)), std::invalid_argument);

    // A square ring with corners (0.5, 0.5) and (2.5, 2.5) on level 4 sets in-plane indices 1 and 2.
    Stack sq;
    sq.region_mut(4).rings.push_back(rect(0.5, 0.5, 2.5, 2.5));
    sq.region_mut(6).rings.push_back(rect(0, 0, 3, 3));  // level 6 is beyond dims[2]: nothing
    const auto m = sq.rasterize(dims);
    std::vector<std::uint8_t> want(120, 0);
    for (std::size_t y : {1u, 2u})
        for (std::size_t x : {1u, 2u}) want[x + 4 * (y + 5 * 4)] = 1;
    EXPECT_EQ(m, want);
}

TEST(Stacks, RandomMasksRoundTripOnEveryAxis) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 30; ++trial) {
        const std::array<std::size_t, 3> dims{1 + std::size_t(trial % 7), 2 + std::size_t(trial % 5), 1 + std::size_t(trial % 4)};
        std::bernoulli_distribution on(0.45);
        std::vector<std::uint8_t> m(dims[0] * dims[1] * dims[2]);
        for (auto& b : m) b = on(rng) ? 1 : 0;
        for (unsigned axis : {0u, 1u, 2u}) {
            const Stack s = Stack::from_mask(m, dims, axis);
            for (std::size_t i = 1; i < s.slices.size(); ++i) ASSERT_LT(s.slices[i - 1].level, s.slices[i].level);
            EXPECT_EQ(s.rasterize(dims), m) << "trial " << trial << " axis " << axis;
            const Stack moved = s.to_axis(dims, (axis + 1) % 3);
            EXPECT_EQ(moved.axis, (axis + 1) % 3);
            EXPECT_EQ(moved.rasterize(dims), m) << "trial " << trial << " axis " << axis;
        }
    }
}

TEST(Stacks, ToAxis) {
    Stack s;
    s.region_mut(1).rings.push_back(rect(0.5, 0.5, 2.5, 2.5));
    s.off_grid.push_back({-1, Region{{rect(0, 0, 1, 1)}}});
    const std::array<std::size_t, 3> dims{4, 4, 3};
    EXPECT_EQ(s.to_axis(dims, 2), s);
    const Stack across = s.to_axis(dims, 0);
    EXPECT_EQ(across.axis, 0u);
    EXPECT_TRUE(across.off_grid.empty());
    ASSERT_EQ(across.slices.size(), 2u);  // columns 1 and 2
    EXPECT_EQ(across.slices[0].level, 1u);
    EXPECT_EQ(across.rasterize(dims), s.rasterize(dims));
}

// ---- exchange with structures -------------------------------------------------------------------

// A grid on which patient millimetres equal grid indices.
volume::Grid unit_grid(std::array<std::size_t, 3> dims) {
    volume::Grid g;
    g.dims = dims;
    return g;
}

// An oblique grid with unequal spacings, for mappings that must not rely on axis-aligned frames.
volume::Grid oblique_grid(std::array<std::size_t, 3> dims) {
    volume::Grid g;
    g.dims = dims;
    g.spacing = {0.7, 0.9, 2.5};
    g.origin = {-120.25, 33.5, 17.125};
    const double a = 0.3, b = 0.2;
    g.row_dir = Vec3{std::cos(a), std::sin(a), 0.0};
    g.col_dir = Vec3{-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)};
    g.normal = g.row_dir.cross(g.col_dir);
    return g;
}

rtstruct::Contour planar(std::vector<Vec3> points, std::string type = "CLOSED_PLANAR") {
    return rtstruct::Contour{std::move(points), std::move(type)};
}

// A square of grid indices on a constant coordinate of `axis`, mapped to patient millimetres.
rtstruct::Contour grid_square(const volume::Grid& g, unsigned axis, double level, double a0, double b0, double side) {
    const auto [u, v] = Stack::in_plane(axis);
    std::vector<Vec3> pts;
    for (const auto& [da, db] : {std::pair{0.0, 0.0}, {side, 0.0}, {side, side}, {0.0, side}}) {
        std::array<double, 3> i{};
        i[axis] = level;
        i[u] = a0 + da;
        i[v] = b0 + db;
        pts.push_back(g.position(i[0], i[1], i[2]));
    }
    return planar(std::move(pts));
}

// A triangle whose extents along the three grid axes are e.
rtstruct::Contour extents(Vec3 e, double shift) {
    return planar({{shift, shift, shift}, {shift + e.x, shift + e.y / 2, shift + e.z}, {shift + e.x / 2, shift + e.y, shift + e.z / 2}});
}

TEST(StackExchange, AxisChoiceAndItsTolerance) {
    const volume::Grid g = unit_grid({40, 40, 40});
    for (unsigned axis : {0u, 1u, 2u}) {
        rtstruct::Roi roi;
        roi.contours = {grid_square(g, axis, 4, 2, 3, 10), grid_square(g, axis, 6, 1, 1, 5)};
        EXPECT_EQ(Stack::from_roi(roi, g).axis, axis) << "contours of a constant coordinate " << axis;
    }
    struct Case {
        Vec3 sums;
        unsigned axis;
    };
    // Sums (Si, Sj, Sk) of the loops' extents; a challenger must be thinner by more than 0.1 %.
    const Case cases[] = {
        {{10, 10, 10}, 2},     {{9.995, 10, 10}, 2}, {{9.98, 10, 10}, 0},
        {{10, 9.995, 10}, 2},  {{10, 9.98, 10}, 1},  {{9.98, 9.975, 10}, 0},
        {{9.98, 9.969, 10}, 1}, {{10, 10, 9.98}, 2},
    };
    for (const Case& c : cases) {
        rtstruct::Roi roi;
        // Split over two loops: the sums count, not the single loops.
        roi.contours = {extents(c.sums * 0.25, 1), extents(c.sums * 0.75, 20)};
        EXPECT_EQ(Stack::from_roi(roi, g).axis, c.axis) << c.sums.x << " " << c.sums.y << " " << c.sums.z;
    }
}

TEST(StackExchange, FromRoiLevelsHolesLoopsAndPoints) {
    const volume::Grid g = unit_grid({20, 20, 10});
    rtstruct::Roi roi;
    EXPECT_EQ(Stack::from_roi(roi, g), (Stack{{}, {}, 2}));
    roi.contours = {planar({{1, 1, 1}}, "POINT"), planar({{1, 1, 1}, {2, 2, 1}, {3, 1, 1}}, "POINT"),
                    planar({{1, 1, 1}, {2, 2, 1}})};
    EXPECT_EQ(Stack::from_roi(roi, g), (Stack{{}, {}, 2}));

    // Mean k 4.5 → 5, −0.5 → off-grid −1, dims[2] − 0.4 → off-grid dims[2].
    roi.contours = {planar({{0, 0, 4}, {4, 0, 4}, {4, 4, 5}, {0, 4, 5}}),
                    planar({{0, 0, -1}, {4, 0, -1}, {4, 4, 0}, {0, 4, 0}}),
                    planar({{0, 0, 9.6}, {4, 0, 9.6}, {4, 4, 9.6}, {0, 4, 9.6}}),
                    planar({{0, 0, 9.6}, {1, 0, 9.6}, {1, 1, 9.6}}),
                    // one slice holding an outer ring and a hole, both drawn counter-clockwise
                    grid_square(g, 2, 2, 0, 0, 10), grid_square(g, 2, 2, 3, 3, 2),
                    // a figure of eight through (5, 5)
                    planar({{2, 2, 7}, {5, 5, 7}, {8, 2, 7}, {8, 8, 7}, {5, 5, 7}, {2, 8, 7}})};
    const Stack s = Stack::from_roi(roi, g);
    EXPECT_EQ(s.axis, 2u);
    ASSERT_EQ(s.slices.size(), 3u);
    EXPECT_EQ(s.slices[0].level, 2u);
    EXPECT_EQ(s.slices[1].level, 5u);
    EXPECT_EQ(s.slices[2].level, 7u);
    const Region& holed = s.slices[0].region;
    ASSERT_EQ(holed.rings.size(), 2u);
    EXPECT_GT(holed.rings[0].signed_area(), 0);
    EXPECT_LT(holed.rings[1].signed_area(), 0);
    EXPECT_DOUBLE_EQ(holed.area(), 96);
    EXPECT_EQ(s.slices[2].region.rings.size(), 2u);
    EXPECT_DOUBLE_EQ(s.slices[2].region.area(), 18);
    ASSERT_EQ(s.off_grid.size(), 2u);
    EXPECT_EQ(s.off_grid[0].first, -1);
    EXPECT_EQ(s.off_grid[1].first, 10);
    EXPECT_EQ(s.off_grid[1].second.rings.size(), 2u);  // same level: one entry, rings as collected
    EXPECT_EQ(s.off_grid[1].second.rings[0].points[1], (Point{4, 0}));
}

// Whether two contours hold the same points within `tol` mm, in the same or in reversed order.
bool same_points(const std::vector<Vec3>& a, const std::vector<Vec3>& b, double tol) {
    if (a.size() != b.size()) return false;
    auto close = [&](const Vec3& p, const Vec3& q) { return std::fabs(p.x - q.x) <= tol && std::fabs(p.y - q.y) <= tol && std::fabs(p.z - q.z) <= tol; };
    bool forward = true, backward = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        forward = forward && close(a[i], b[i]);
        backward = backward && close(a[i], b[a.size() - 1 - i]);
    }
    return forward || backward;
}

// Every written contour matches one read contour, and every read contour is matched.
void expect_round_trip(const std::vector<rtstruct::Contour>& in, const std::vector<rtstruct::Contour>& out, double tol,
                       const std::string& what) {
    ASSERT_EQ(out.size(), in.size()) << what;
    std::vector<char> used(in.size(), 0);
    for (const rtstruct::Contour& c : out) {
        EXPECT_EQ(c.geometric_type, "CLOSED_PLANAR") << what;
        bool found = false;
        for (std::size_t i = 0; i < in.size() && !found; ++i) {
            if (used[i] || !same_points(in[i].points, c.points, tol)) continue;
            used[i] = 1;
            found = true;
        }
        EXPECT_TRUE(found) << what << ": a written contour of " << c.points.size() << " points matches no read one";
    }
}

TEST(StackExchange, RandomAxialContoursRoundTrip) {
    const volume::Grid g = oblique_grid({60, 50, 30});
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> cx(12, 48), cy(12, 38), radius(0.5, 1), angle0(0, 6.28);
    std::uniform_int_distribution<int> level(-3, 33), count(3, 40);
    for (int trial = 0; trial < 20; ++trial) {
        rtstruct::Roi roi;
        std::set<int> used;
        for (int c = 0; c < 6; ++c) {
            const int l = level(rng);
            if (!used.insert(l).second) continue;  // one ring per slice: no nesting to reorient
            const int n = count(rng);
            const double x = cx(rng), y = cy(rng), a0 = angle0(rng);
            std::vector<Vec3> pts;
            for (int k = 0; k < n; ++k) {
                const double t = a0 + 2 * std::numbers::pi * k / n, r = 8 * radius(rng);
                pts.push_back(g.position(x + r * std::cos(t), y + r * std::sin(t), l));
            }
            roi.contours.push_back(planar(std::move(pts)));
        }
        const Stack s = Stack::from_roi(roi, g);
        EXPECT_EQ(s.axis, 2u);
        expect_round_trip(roi.contours, s.to_contours(g), 1e-9, "trial " + std::to_string(trial));
    }
}

TEST(StackExchange, ToContoursAndApplyToRoi) {
    const volume::Grid g = oblique_grid({20, 20, 8});
    Stack s;
    s.region_mut(3).rings = {rect(1, 1, 5, 5), Poly{{{0, 0}, {1, 1}}}};
    s.off_grid = {{-2, Region{{rect(0, 0, 2, 2)}}}, {9, Region{{rect(0, 0, 3, 3)}}}};
    const auto out = s.to_contours(g);
    ASSERT_EQ(out.size(), 3u);  // the two-point ring writes nothing
    for (const Vec3& p : out[0].points) EXPECT_NEAR((p - g.origin).dot(g.normal), 3 * 2.5, 1e-9);
    for (const Vec3& p : out[1].points) EXPECT_NEAR((p - g.origin).dot(g.normal), -2 * 2.5, 1e-9);
    for (const Vec3& p : out[2].points) EXPECT_NEAR((p - g.origin).dot(g.normal), 9 * 2.5, 1e-9);
    EXPECT_NEAR((out[0].points[2] - g.origin).dot(g.row_dir), 5 * 0.7, 1e-9);
    EXPECT_NEAR((out[0].points[2] - g.origin).dot(g.col_dir), 5 * 0.9, 1e-9);

    // Applying keeps the "POINT" contours, in their order, after the written ones.
    rtstruct::Roi roi;
    roi.contours = {planar({{1, 2, 3}}, "POINT"), grid_square(g, 2, 1, 0, 0, 4), planar({{4, 5, 6}}, "POINT"),
                    planar({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "OPEN_PLANAR")};
    roi.name = "kept";
    s.apply_to_roi(roi, g);
    ASSERT_EQ(roi.contours.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(roi.contours[i].geometric_type, "CLOSED_PLANAR");
    EXPECT_EQ(roi.contours[3].points, (std::vector<Vec3>{{1, 2, 3}}));
    EXPECT_EQ(roi.contours[4].points, (std::vector<Vec3>{{4, 5, 6}}));
    EXPECT_EQ(roi.contours[4].geometric_type, "POINT");
    EXPECT_EQ(roi.name, "kept");
    Stack{}.apply_to_roi(roi, g);
    ASSERT_EQ(roi.contours.size(), 2u);
    EXPECT_EQ(roi.contours[0].geometric_type, "POINT");

    // A stack across the slices is written on the image's own slices.
    const volume::Grid u = unit_grid({10, 10, 10});
    Stack across;
    across.axis = 0;
    across.region_mut(4).rings.push_back(rect(1.5, 2.5, 5.5, 6.5));  // j 2..5, k 3..6
    across.region_mut(5).rings.push_back(rect(1.5, 2.5, 5.5, 6.5));
    across.apply_to_roi(roi, u);
    ASSERT_EQ(roi.contours.size(), 6u);  // k 3, 4, 5, 6, then the two points
    for (std::size_t i = 0; i < 4; ++i) {
        const double z = roi.contours[i].points[0].z;
        EXPECT_EQ(z, 3.0 + double(i));
        for (const Vec3& p : roi.contours[i].points) EXPECT_EQ(p.z, z);
    }
}

TEST(StackExchange, RealStructureSetRoundTrip) {
    // The contours are read with the toolkit directly; every ROI goes through the stack and back.
    const auto rois = testing::read_rois_with_dcmtk(std::string(QRV_REAL_DATA) + "/dicompyler-core-example/rtss.dcm");
    ASSERT_EQ(rois.size(), 10u);
    // The CT's lattice, with its first slice on the lowest contour plane and 3 mm between planes.
    volume::Grid g;
    g.dims = {512, 512, 98};
    g.spacing = {1.074219, 1.074219, 3.0};
    g.origin = {-275, -524, -122.44};
    g.row_dir = {1, 0, -1.224647e-16};
    g.col_dir = {0, 1, 0};
    g.normal = g.row_dir.cross(g.col_dir);
    std::size_t total = 0;
    for (const rtstruct::Roi& roi : rois) {
        const Stack s = Stack::from_roi(roi, g);
        EXPECT_EQ(s.axis, 2u) << roi.name;
        EXPECT_TRUE(s.off_grid.empty()) << roi.name;
        expect_round_trip(roi.contours, s.to_contours(g), 1e-9, roi.name);
        total += roi.contours.size();

        rtstruct::Roi written = roi;
        written.contours.insert(written.contours.begin(), planar({{1, 2, 3}}, "POINT"));
        s.apply_to_roi(written, g);
        ASSERT_EQ(written.contours.size(), roi.contours.size() + 1) << roi.name;
        EXPECT_EQ(written.contours.back().geometric_type, "POINT") << roi.name;
        for (std::size_t i = 0; i + 1 < written.contours.size(); ++i)
            EXPECT_EQ(written.contours[i].geometric_type, "CLOSED_PLANAR") << roi.name;
    }
    EXPECT_EQ(total, 441u);
}

// ---- measures -----------------------------------------------------------------------------------

TEST(StackMeasures, CentroidsAndTheirHoles) {
    Stack empty;
    EXPECT_EQ(empty.centroid(), (Point{0, 0}));
    EXPECT_EQ(empty.centroid3(), (Vec3{0, 0, 0}));
    EXPECT_FALSE(empty.bbox({10, 10, 10}));

    Stack s;
    s.region_mut(3).rings.push_back(rect(4, 6, 6, 8));
    EXPECT_EQ(s.centroid(), (Point{5, 7}));
    EXPECT_EQ(s.centroid3(), (Vec3{5, 7, 3}));
    s.axis = 0;
    EXPECT_EQ(s.centroid3(), (Vec3{3, 5, 7}));

    // Holes take their area away: a concentric hole keeps the centre, an off-centre one pushes it away.
    Stack holed;
    holed.region_mut(0).rings = {rect(0, 0, 4, 4), reversed(rect(1, 1, 3, 3))};
    EXPECT_EQ(holed.centroid(), (Point{2, 2}));
    holed.region_mut(0).rings = {rect(0, 0, 4, 4), rect(0.5, 0.5, 1.5, 1.5)};  // orientation does not matter
    const Point c = holed.centroid();
    EXPECT_NEAR(c.x, 31.0 / 15, 1e-12);
    EXPECT_NEAR(c.y, 31.0 / 15, 1e-12);
    // An island inside the hole counts again.
    holed.region_mut(0).rings = {rect(0, 0, 10, 10), rect(1, 1, 5, 5), rect(2, 2, 3, 3)};
    const double area = 100 - 16 + 1;
    EXPECT_NEAR(holed.centroid().x, (100 * 5 - 16 * 3 + 1 * 2.5) / area, 1e-12);

    Stack two;
    two.region_mut(2).rings.push_back(rect(0, 0, 2, 2));
    two.region_mut(6).rings.push_back(rect(0, 0, 2, 2));
    two.off_grid.push_back({40, Region{{rect(10, 10, 20, 20)}}});  // does not count
    EXPECT_EQ(two.centroid3(), (Vec3{1, 1, 4}));

    Stack flat;
    flat.region_mut(1).rings.push_back(Poly{{{0, 0}, {1, 1}, {2, 2}}});
    EXPECT_EQ(flat.centroid(), (Point{0, 0}));
    EXPECT_EQ(flat.centroid3(), (Vec3{0, 0, 0}));
}

TEST(StackMeasures, BoundingBox) {
    Stack s;
    s.region_mut(5).rings.push_back(Poly{{{-0.3, 1.2}, {2.5, 1.2}, {2.5, 4.0}, {-0.3, 4.0}}});
    s.region_mut(5).rings.push_back(Poly{{{7.2, 0.5}}});  // a small ring on a used slice counts
    s.region_mut(12).rings.push_back(rect(0, 0, 9, 9));  // beyond the grid: does not widen
    auto box = s.bbox({10, 10, 10});
    ASSERT_TRUE(box);
    EXPECT_EQ(box->first, (std::array<std::size_t, 3>{0, 0, 5}));
    EXPECT_EQ(box->second, (std::array<std::size_t, 3>{8, 4, 5}));
    s.region_mut(5).rings.pop_back();
    box = s.bbox({2, 10, 10});
    ASSERT_TRUE(box);
    EXPECT_EQ(box->first, (std::array<std::size_t, 3>{0, 1, 5}));
    EXPECT_EQ(box->second, (std::array<std::size_t, 3>{1, 4, 5}));
    s.region_mut(7).rings.push_back(Poly{{{1, 1}, {2, 2}}});  // no usable ring: not counted
    EXPECT_EQ(s.bbox({10, 10, 10})->second, (std::array<std::size_t, 3>{3, 4, 5}));
}

// ---- edits --------------------------------------------------------------------------------------

Stack levels_0_to_9() {
    Stack s;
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
    s.shift_levels(3, dims);
    ASSERT_EQ(s.slices.size(), 7u);
    EXPECT_EQ(s.slices.front().level, 3u);
    ASSERT_EQ(s.off_grid.size(), 4u);
    EXPECT_EQ(s.off_grid[0].first, -2);
    EXPECT_EQ(s.off_grid[1].first, 10);
    EXPECT_EQ(s.off_grid[3].first, 12);
    EXPECT_EQ(s.off_grid[3].second, start.slices[9].region);
    s.shift_levels(-3, dims);
    EXPECT_EQ(s, start);
    s.shift_levels(-1, dims);
    EXPECT_EQ(s.off_grid[1].first, -1);
    EXPECT_EQ(s.off_grid[1].second, start.slices[0].region);

    Stack two;
    two.region_mut(2).rings.push_back(rect(0, 0, 1, 1));
    two.region_mut(7).rings.push_back(rect(0, 0, 2, 2));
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
        Point moved;
        std::int64_t levels;
    };
    const Case cases[] = {
        {{0, 0, 2.5}, {1, 1, 2}, {0, 0}, 1},
        {{0, 0, 3}, {1, 1, 2}, {0, 0}, 2},
        {{0, 0, -3}, {1, 1, 2}, {0, 0}, -2},
        {{0.5, 0, 0}, {0.25, 1, 2}, {2, 0}, 0},
        {{1, -1.5, 0}, {2, 0.5, 2}, {0.5, -3}, 0},
        {{0, 0, INFINITY}, {1, 1, 2}, {0, 0}, 0},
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
    const Point c{4, 3};
    Stack scaled = s;
    scaled.scale(2);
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

Poly circle_ring(Point c, double r, int n) {
    Poly p;
    for (int k = 0; k < n; ++k) {
        const double t = 2 * std::numbers::pi * k / n;
        p.points.push_back({c.x + r * std::cos(t), c.y + r * std::sin(t)});
    }
    return p;
}

TEST(StackEdits, SmoothAndLimitPoints) {
    Stack s;
    s.region_mut(0).rings.push_back(circle_ring({50, 50}, 30, 400));
    s.region_mut(1).rings.push_back(circle_ring({50, 50}, 30, 12));
    s.off_grid.push_back({-1, Region{{circle_ring({0, 0}, 5, 100)}}});
    const Stack start = s;
    s.limit_points(2);
    EXPECT_EQ(s, start);
    s.limit_points(20);
    EXPECT_LE(s.slices[0].region.rings[0].size(), 20u);
    EXPECT_GE(s.slices[0].region.rings[0].size(), 15u);
    EXPECT_NEAR(s.slices[0].region.area(), start.slices[0].region.area(), 0.05 * start.slices[0].region.area());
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
    EXPECT_LE(zig.slices[0].region.rings[0].size(), 11u);
    EXPECT_GE(zig.slices[0].region.rings[0].size(), 9u);

    Stack sm = start;
    sm.smooth(3);
    EXPECT_EQ(sm.slices[0].region.rings[0], start.slices[0].region.rings[0].smooth(3));
    EXPECT_EQ(sm.off_grid, start.off_grid);
}

// The number of voxels of a stack and the extent of their box per grid axis.
std::pair<std::size_t, std::array<std::size_t, 3>> voxels_of(const Stack& s, std::array<std::size_t, 3> dims) {
    const auto m = s.rasterize(dims);
    const auto e = morphology::mask_extent(m, dims);
    std::array<std::size_t, 3> size{0, 0, 0};
    if (e.box)
        for (std::size_t a = 0; a < 3; ++a) size[a] = e.box->second[a] - e.box->first[a] + 1;
    return {e.count, size};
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
    EXPECT_EQ(s.slices[2], start.slices[2]);
    EXPECT_EQ(s.slices[3], start.slices[3]);
    // The rings are rebuilt without crossings; the even-odd reading (the overlap lies outside) stays.
    const Region& rebuilt = s.slices[1].region;
    EXPECT_NE(rebuilt, start.slices[1].region);
    EXPECT_NEAR(rebuilt.area(), 24, lattice_tolerance(32));
    EXPECT_TRUE(rebuilt.contains({1, 1}));
    EXPECT_TRUE(rebuilt.contains({5, 5}));
    EXPECT_FALSE(rebuilt.contains({3, 3}));
    // Too large for the boolean raster: an error, and nothing changes.
    Stack huge;
    huge.region_mut(0).rings = {rect(0, 0, 4, 4), rect(2, 2, 6, 6), rect(0, 0, 1e7, 1)};
    huge.region_mut(1).rings = {rect(0, 0, 4, 4), rect(2, 2, 6, 6)};
    const Stack huge_start = huge;
    const Status st = huge.resolve_overlaps();
    ASSERT_FALSE(st);
    EXPECT_NE(fmt::format("{:#}", st.error()).find("slice 0"), std::string::npos);
    EXPECT_EQ(huge, huge_start);

    Stack small;
    small.region_mut(0).rings = {rect(0, 0, 1, 1), rect(5, 5, 6, 6)};
    small.region_mut(1).rings = {rect(0, 0, 1, 1), rect(5, 5, 9, 9)};
    small.drop_smaller_than(2);
    ASSERT_EQ(small.slices.size(), 1u);
    EXPECT_EQ(small.slices[0].region.rings, (std::vector<Poly>{rect(5, 5, 9, 9)}));

    // Two blobs: one on levels 1–2, one on level 2 far away.
    const std::array<std::size_t, 3> dims{12, 12, 4};
    Stack blobs;
    blobs.region_mut(1).rings = {rect(0.5, 0.5, 3.5, 3.5)};
    blobs.region_mut(2).rings = {rect(0.5, 0.5, 3.5, 3.5), rect(6.5, 6.5, 9.5, 9.5)};
    blobs.off_grid.push_back({7, Region{{rect(0, 0, 1, 1)}}});
    EXPECT_EQ(blobs.component_at(dims, {5, 5, 2}, true), blobs);
    EXPECT_EQ(blobs.component_at(dims, {500, 5, 2}, true), blobs);
    const Stack kept = blobs.component_at(dims, {2, 2, 2}, true);
    EXPECT_TRUE(kept.off_grid.empty());
    ASSERT_EQ(kept.slices.size(), 2u);
    EXPECT_EQ(voxels_of(kept, dims), (std::pair{std::size_t{18}, std::array<std::size_t, 3>{3, 3, 2}}));
    const Stack other = blobs.component_at(dims, {2, 2, 2}, false);
    ASSERT_EQ(other.slices.size(), 1u);
    EXPECT_EQ(voxels_of(other, dims).first, 9u);
    EXPECT_EQ(other.slices[0].level, 2u);
    EXPECT_TRUE(other.slices[0].region.contains({8, 8}));
    EXPECT_FALSE(other.slices[0].region.contains({2, 2}));
}

// ---- interpolation ------------------------------------------------------------------------------

TEST(StackInterpolation, GapsBetweenDrawnSlices) {
    const std::array<std::size_t, 3> dims{40, 40, 12};
    Stack s;
    s.region_mut(2).rings.push_back(rect(10.5, 10.5, 20.5, 20.5));
    s.region_mut(6).rings.push_back(rect(10.5, 10.5, 20.5, 20.5));
    s.off_grid.push_back({-3, Region{{rect(0, 0, 30, 30)}}});  // starts no gap
    const Stack in = s.interpolated(dims);
    EXPECT_EQ(in.axis, 2u);
    EXPECT_TRUE(in.off_grid.empty());
    ASSERT_EQ(in.slices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(in.slices[i].level, 3 + i);
        ASSERT_EQ(in.slices[i].region.rings.size(), 1u);
        EXPECT_NEAR(in.slices[i].region.area(), 100, 1);  // the traced outline cuts the corners
        for (const Point& p : in.slices[i].region.rings[0].points) {
            EXPECT_NEAR(std::clamp(p.x, 10.5, 20.5), p.x, 1e-6);
            EXPECT_NEAR(std::clamp(p.y, 10.5, 20.5), p.y, 1e-6);
            EXPECT_TRUE(std::fabs(p.x - 10.5) < 0.6 || std::fabs(p.x - 20.5) < 0.6 || std::fabs(p.y - 10.5) < 0.6 ||
                        std::fabs(p.y - 20.5) < 0.6);
        }
    }
    // A square turning into a larger one passes through sizes between them.
    Stack grow;
    grow.region_mut(2).rings.push_back(rect(14, 14, 18, 18));
    grow.region_mut(6).rings.push_back(rect(8, 8, 24, 24));
    const Stack g = grow.interpolated(dims);
    ASSERT_EQ(g.slices.size(), 3u);
    EXPECT_LT(g.slices[0].region.area(), g.slices[1].region.area());
    EXPECT_LT(g.slices[1].region.area(), g.slices[2].region.area());
    EXPECT_GT(g.slices[0].region.area(), 16);
    EXPECT_LT(g.slices[2].region.area(), 256);

    Stack adjacent;
    adjacent.region_mut(2).rings.push_back(rect(10, 10, 20, 20));
    adjacent.region_mut(3).rings.push_back(rect(10, 10, 20, 20));
    EXPECT_TRUE(adjacent.interpolated(dims).slices.empty());
    adjacent.remove_level(3);
    EXPECT_TRUE(adjacent.interpolated(dims).slices.empty());

    Stack three;
    for (std::uint64_t l : {0u, 4u, 5u}) three.region_mut(l).rings.push_back(rect(10, 10, 20, 20));
    three.region_mut(2).rings.push_back(Poly{{{1, 1}, {3, 3}}});  // not drawn: interpolated across
    const Stack t = three.interpolated(dims);
    ASSERT_EQ(t.slices.size(), 3u);
    EXPECT_EQ(t.slices[0].level, 1u);
    EXPECT_EQ(t.slices[2].level, 3u);
}

TEST(StackInterpolation, CirclesAndGridEdges) {
    const std::array<std::size_t, 3> dims{64, 64, 12};
    Stack s;
    s.region_mut(0).rings.push_back(circle_ring({30, 30}, 4, 64));
    s.region_mut(4).rings.push_back(circle_ring({30, 30}, 12, 64));
    const Stack in = s.interpolated(dims);
    ASSERT_EQ(in.slices.size(), 3u);
    const double r = std::sqrt(in.slices[1].region.area() / std::numbers::pi);
    EXPECT_NEAR(r, 8, 0.75);

    // Centres 20 apart: the blend is positive everywhere on the middle level.
    Stack apart;
    apart.region_mut(0).rings.push_back(circle_ring({20, 30}, 3, 32));
    apart.region_mut(10).rings.push_back(circle_ring({40, 30}, 3, 32));
    const Stack a = apart.interpolated(dims);
    for (const SlicePolys& sl : a.slices) EXPECT_NE(sl.level, 5u);
    EXPECT_FALSE(a.slices.empty());

    // Shapes over the grid's edge are sampled inside it only.
    Stack edge;
    edge.region_mut(1).rings.push_back(rect(-5, -5, 10, 10));
    edge.region_mut(3).rings.push_back(rect(-5, -5, 12, 12));
    const Stack e = edge.interpolated(dims);
    ASSERT_EQ(e.slices.size(), 1u);
    for (const Point& p : e.slices[0].region.rings[0].points) {
        EXPECT_GE(p.x, -1.0);
        EXPECT_GE(p.y, -1.0);
    }
}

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
    expect_near(turned(Rigid::euler_about({}, {INFINITY, h, 0}), {1, 0, 0}), turned(Rigid::euler_about({}, {0, h, 0}), {1, 0, 0}), 0);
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
    const auto gone = s.rigid_moved(dims, spacing, far);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().outer(), "the move carries the structure wholly out of the image grid");
    Rigid nan;
    nan.translation = {NAN, 0, 0};
    EXPECT_FALSE(s.rigid_moved(dims, spacing, nan));
    Stack off;
    off.off_grid.push_back({-4, Region{{rect(0, 0, 5, 5)}}});
    const auto nothing = off.rigid_moved(dims, spacing, Rigid{});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().outer(), "the structure has no contour on the image grid to move");
    EXPECT_FALSE(s.rigid_moved({60, 0, 40}, spacing, Rigid{}));
    // A ring too small to cover a single raster sample leaves nothing to trace.
    Stack speck;
    speck.region_mut(3).rings.push_back(rect(5.01, 5.01, 5.1, 5.1));
    const auto lost = speck.rigid_moved(dims, spacing, Rigid{});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().outer(), "nothing of the structure is left on the image grid after the move");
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
