#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;
using namespace testkit;

double dist(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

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

}  // namespace
}  // namespace qrv::contours
