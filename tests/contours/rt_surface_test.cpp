#include <gtest/gtest.h>
#include <chrono>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <string_view>

#include "base/par.hpp"
#include "contours/rt_surface.hpp"
#include "support/paths.hpp"
#include "support/rtstruct_testing.hpp"
#include "support/time_budget.hpp"

namespace qrv::rt_surface {
namespace {

using Contours = std::vector<std::vector<Vec3>>;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Vec3> square(double x0, double y0, double side, double z) {
    return {{x0, y0, z}, {x0 + side, y0, z}, {x0 + side, y0 + side, z}, {x0, y0 + side, z}};
}

std::vector<Vec3> reversed(std::vector<Vec3> v) {
    std::reverse(v.begin(), v.end());
    return v;
}

// Each undirected edge used by exactly two triangles, once in each direction (`exactly_two`), or
// at least as often in one direction as in the other: a closed surface without boundary.
bool closed_surface(const std::vector<Triangle>& tris, bool exactly_two = true) {
    std::map<std::pair<std::size_t, std::size_t>, std::pair<int, int>> uses;
    for (const Triangle& t : tris)
        for (int e = 0; e < 3; ++e) {
            const std::size_t u = t[e], v = t[(e + 1) % 3];
            if (u == v) return false;
            if (u < v)
                ++uses[{u, v}].first;
            else
                ++uses[{v, u}].second;
        }
    for (const auto& [edge, c] : uses)
        if (c.first != c.second || (exactly_two && c.first != 1)) return false;
    return !tris.empty();
}

Vec3 normal_of(const Mesh& m, const Triangle& t) {
    return (m.vertices[t[1]] - m.vertices[t[0]]).cross(m.vertices[t[2]] - m.vertices[t[0]]);
}

// ---- enclosed volume --------------------------------------------------------------------------

TEST(RtSurface, MassPropertiesVolumeOfABoxInEitherOrientation) {
    std::vector<Vec3> v;
    for (int k = 0; k < 8; ++k) v.push_back({(k & 1) ? 10.0 : 0.0, (k & 2) ? 10.0 : 0.0, (k & 4) ? 6.0 : 0.0});
    // Outward faces of the box, two triangles each.
    std::vector<Triangle> t = {{0, 2, 3}, {0, 3, 1}, {4, 5, 7}, {4, 7, 6}, {0, 1, 5}, {0, 5, 4},
                               {2, 6, 7}, {2, 7, 3}, {0, 4, 6}, {0, 6, 2}, {1, 3, 7}, {1, 7, 5}};
    ASSERT_TRUE(closed_surface(t));
    EXPECT_NEAR(*mass_properties_volume(v, t), 600.0, 1e-9);
    for (Triangle& tr : t) std::swap(tr[1], tr[2]);
    EXPECT_NEAR(*mass_properties_volume(v, t), 600.0, 1e-9);

    // A zero-area triangle counts in the weights but adds nothing.
    t.push_back({0, 0, 1});
    EXPECT_NEAR(*mass_properties_volume(v, t), 600.0, 1e-9);

    EXPECT_FALSE(mass_properties_volume(v, {}).has_value());
    const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(*mass_properties_volume(tri, std::vector<Triangle>{{0, 1, 2}}), 0.0);
    v[5].x = kNaN;
    EXPECT_FALSE(mass_properties_volume(v, t).has_value());
}

// ---- contour normal and spacing ---------------------------------------------------------------

Mesh mesh_of(const Contours& contours, double spacing = 2.0) {
    Mesh m;
    m.default_spacing = spacing;
    for (const auto& c : contours) {
        Ring r;
        for (const Vec3& p : c) {
            m.vertices.push_back(p);
            r.push_back(m.vertices.size() - 1);
        }
        if (!r.empty()) r.push_back(r.front());
        m.lines.push_back(r);
    }
    return m;
}

std::vector<Vec3> circle(double cx, double cy, double r, double z, int n) {
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        out.push_back({cx + r * std::cos(a), cy + r * std::sin(a), z});
    }
    return out;
}

TEST(RtSurface, ContourNormalIsTheMeanPlaneDirection) {
    // Planes of constant z, with both orientations: (0, 0, 1), the first contour fixing the sign.
    Mesh m = mesh_of({circle(0, 0, 5, 0, 12), reversed(circle(0, 0, 5, 3, 12))});
    const Vec3 n = m.contour_normal(6);
    EXPECT_NEAR(std::abs(n.z), 1.0, 1e-12);
    EXPECT_NEAR(n.x, 0.0, 1e-12);
    EXPECT_NEAR(n.y, 0.0, 1e-12);

    // Tilted planes: rings rotated about x by 30 degrees give the rotated normal.
    const double a = std::numbers::pi / 6;
    Contours tilted;
    for (double h : {0.0, 2.0, 4.0}) {
        std::vector<Vec3> ring;
        for (const Vec3& p : circle(1, 2, 7, h, 20))
            ring.push_back({p.x, p.y * std::cos(a) - p.z * std::sin(a), p.y * std::sin(a) + p.z * std::cos(a)});
        tilted.push_back(ring);
    }
    const Vec3 t = mesh_of(tilted).contour_normal(6);
    const Vec3 expect{0, -std::sin(a), std::cos(a)};
    EXPECT_NEAR(std::abs(t.dot(expect)), 1.0, 1e-9);

    // Rings of at most 6 distinct points count only with a lower minimum.
    Mesh small = mesh_of({square(0, 0, 10, 0), square(0, 0, 10, 3)});
    EXPECT_EQ(small.contour_normal(6), Vec3{});
    EXPECT_NEAR(std::abs(small.contour_normal(0).z), 1.0, 1e-12);
    EXPECT_EQ(mesh_of({{{0, 0, 0}, {1, 0, 0}}}).contour_normal(0), Vec3{});
}

TEST(RtSurface, SpacingBetweenLines) {
    struct Case {
        std::vector<double> levels;
        double expect;
    };
    std::vector<double> nine_and_one;
    for (int i = 0; i <= 9; ++i) nine_and_one.push_back(3.0 * i);
    nine_and_one.push_back(33.0);
    const Case cases[] = {
        {{0, 3, 6, 9}, 3.0},
        {nine_and_one, 3.0},
        {{0, 3, 6, 12}, 4.0},      // 3, 3 and 6: none within 10 % of the mean 4
        {{0, 0.005, 3, 6}, 2.9975}, // a gap of at most 0.01 mm does not count
        {{5, 5, 5}, 2.0},          // one level: the default
        {{5}, 2.0},                // one contour: the default
    };
    for (const Case& c : cases) {
        Contours rings;
        for (double z : c.levels) rings.push_back(square(0, 0, 10, z));
        EXPECT_NEAR(mesh_of(rings, 2.0).spacing_between_lines(), c.expect, 1e-12) << c.levels.size();
    }
}

// ---- nearest-point index ----------------------------------------------------------------------

std::pair<std::size_t, double> brute_nearest(const std::vector<Vec3>& v, const Ring& ring, const Vec3& p) {
    std::pair<std::size_t, double> best{std::numeric_limits<std::size_t>::max(),
                                        std::numeric_limits<double>::infinity()};
    for (std::size_t k = 0; k < ring.size(); ++k) {
        const Vec3 d = v[ring[k]] - p;
        const double dd = d.dot(d);
        if (dd < best.second) best = {k, dd};
    }
    return best;
}

TEST(RtSurface, NearestEqualsBruteForce) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-50, 50);
    std::uniform_int_distribution<int> len(0, 60);
    for (int trial = 0; trial < 1000; ++trial) {
        std::vector<Vec3> v;
        Ring ring;
        const int n = len(rng);
        const int shape = trial % 4;  // spread, on a line, on a grid (ties), all in one point
        for (int k = 0; k < n; ++k) {
            Vec3 p{u(rng), u(rng), std::round(u(rng) / 25)};
            if (shape == 1) p.y = 3;
            if (shape == 2) p = {std::round(p.x / 10), std::round(p.y / 10), 0};
            if (shape == 3) p = {1, 2, 3};
            v.push_back(p);
            ring.push_back(k);
        }
        if (n > 0 && trial % 2) ring.push_back(0);  // closed
        const Nearest index(v, ring);
        for (int q = 0; q < 5; ++q) {
            Vec3 p{u(rng), u(rng), u(rng) / 10};
            if (q == 1) p = p * 100;                    // far outside the grid
            if (q == 2 && n > 0) p = v[ring[0]];        // exactly on the first entry
            if (q == 3 && shape == 2) p = {std::round(p.x / 10) + 0.5, std::round(p.y / 10), 0};
            const auto got = index.query(p);
            const auto want = brute_nearest(v, ring, p);
            ASSERT_EQ(got.first, want.first) << trial << " " << q;
            ASSERT_EQ(got.second, want.second) << trial << " " << q;
        }
    }
}

// ---- bands, owners and division ----------------------------------------------------------------

TEST(RtSurface, BandBetweenTwoSquaresFacesOutwards) {
    Mesh m = mesh_of({square(0, 0, 10, 0), square(0, 0, 10, 1)});
    std::vector<Triangle> t;
    triangulate_between(m.vertices, m.lines[0], m.lines[1], t);
    ASSERT_EQ(t.size(), 8u);
    for (const Triangle& tr : t) {
        const Vec3 n = normal_of(m, tr);
        ASSERT_GT(n.length(), 0.0);
        // In one side face: the normal is horizontal, and every corner lies on that face's plane.
        EXPECT_EQ(n.z, 0.0);
        const Vec3 c = (m.vertices[tr[0]] + m.vertices[tr[1]] + m.vertices[tr[2]]) / 3.0;
        const Vec3 out = (c - Vec3{5, 5, c.z});
        EXPECT_GT(n.dot(out), 0.0) << "normal points inwards";
        const bool x_face = std::abs(n.y) == 0.0;
        for (int k = 0; k < 3; ++k) {
            const Vec3& p = m.vertices[tr[k]];
            EXPECT_EQ(x_face ? p.x : p.y, x_face ? m.vertices[tr[0]].x : m.vertices[tr[0]].y);
        }
    }
    // A single point above a closed ring: a fan of n - 1 triangles; an empty ring: nothing.
    m.vertices.push_back({5, 5, 3});
    const Ring apex = {m.vertices.size() - 1};
    t.clear();
    triangulate_between(m.vertices, m.lines[0], apex, t);
    EXPECT_EQ(t.size(), m.lines[0].size() - 1);
    t.clear();
    triangulate_between(m.vertices, m.lines[0], Ring{}, t);
    EXPECT_TRUE(t.empty());
}

TEST(RtSurface, OwnersAndDivide) {
    // Ring [a b c d e a] with entries a..e = 0..4.
    const Ring ring = {0, 1, 2, 3, 4, 0};
    const std::vector<std::size_t> own = {1, 1, 2, 2, 1, 1};
    EXPECT_EQ(divide(ring, &own, 1), (Ring{0, 1, 2, 4, 0}));
    EXPECT_EQ(divide(ring, &own, 2), (Ring{2, 3, 4, 2}));
    EXPECT_EQ(divide(ring, nullptr, 7), ring);

    // Owners: nearest candidate, ties to the first.
    std::vector<Vec3> v = {{0, 0, 0}, {10, 0, 0}, {5, 0, 0}, {-1, 0, 0}, {11, 0, 0}};
    const Ring left = {3}, right = {4};
    std::vector<Nearest> idx;
    idx.emplace_back(v, left);
    idx.emplace_back(v, right);
    const Ring probe = {0, 1, 2};
    EXPECT_EQ(owners(v, probe, std::vector<std::size_t>{0, 1}, idx), (std::vector<std::size_t>{0, 1, 0}));
    EXPECT_EQ(owners(v, probe, std::vector<std::size_t>{1, 0}, idx), (std::vector<std::size_t>{0, 1, 1}));
    EXPECT_EQ(owners(v, probe, std::vector<std::size_t>{1}, idx), (std::vector<std::size_t>{1, 1, 1}));
}

// ---- keyholes -----------------------------------------------------------------------------------

TEST(RtSurface, KeyholesSplitWhereTheRingTouchesItself) {
    // p0 ... p8 on a circle, with p7 moved onto p2.
    std::vector<Vec3> v = circle(0, 0, 10, 0, 9);
    v[7] = v[2];
    const Ring ring = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0};
    auto parts = Mesh::fix_keyholes(v, ring);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (Ring{0, 1, 2, 8, 0}));
    EXPECT_EQ(parts[1], (Ring{3, 4, 5, 6, 7, 3}));

    // The keyhole ring of an annulus: C, four outer corners, C, H, four hole corners (clockwise),
    // H, C.
    std::vector<Vec3> a = {{0, 10, 0}, {0, 0, 0},  {20, 0, 0},  {20, 20, 0}, {0, 20, 0}, {0, 10, 0},
                           {5, 10, 0}, {5, 15, 0}, {15, 15, 0}, {15, 5, 0},  {5, 5, 0},  {5, 10, 0}};
    const Ring key = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
    parts = Mesh::fix_keyholes(a, key);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], (Ring{1, 2, 3, 4, 5, 1}));
    EXPECT_EQ(parts[1], (Ring{7, 8, 9, 10, 11, 7}));

    // No touching point: unchanged; a single entry: dropped.
    EXPECT_EQ(Mesh::fix_keyholes(a, Ring{1, 2, 3, 4, 1}), (std::vector<Ring>{{1, 2, 3, 4, 1}}));
    EXPECT_TRUE(Mesh::fix_keyholes(a, Ring{1}).empty());

    // Coinciding points only 3 entries apart do not count.
    std::vector<Vec3> c3 = circle(0, 0, 10, 0, 8);
    c3[5] = c3[2];
    EXPECT_EQ(Mesh::fix_keyholes(c3, Ring{0, 1, 2, 3, 4, 5, 6, 7, 0}).size(), 1u);

    // Touching is within 0.001 mm.
    for (const auto& [gap, pieces] : {std::pair{0.0009, 2u}, std::pair{0.0011, 1u}}) {
        std::vector<Vec3> g = circle(3, 4, 10, 2, 9);
        g[7] = g[2] + Vec3{gap * 0.6, gap * 0.8, 0};
        EXPECT_EQ(Mesh::fix_keyholes(g, ring).size(), pieces) << gap;
    }
}

// ---- caps ---------------------------------------------------------------------------------------

TEST(RtSurface, StraightCapsFillAndJoinTheRing) {
    for (bool top : {true, false}) {
        Mesh m = mesh_of({square(0, 0, 10, 0)});
        std::vector<Triangle> t;
        const std::vector<std::uint8_t> below = {std::uint8_t(top ? 1 : 0)}, above = {std::uint8_t(top ? 0 : 1)},
                                        hole = {0};
        m.end_capping(t, below, above, hole, 3.0, 2);
        ASSERT_EQ(m.vertices.size(), 4u + 5u);
        for (std::size_t i = 4; i < 9; ++i) EXPECT_EQ(m.vertices[i].z, top ? 1.5 : -1.5);
        EXPECT_EQ(m.vertices[4], m.vertices[8]);
        ASSERT_EQ(t.size(), 2u + 8u);
        for (int k = 0; k < 2; ++k) EXPECT_GT(normal_of(m, t[k]).z * (top ? 1 : -1), 0.0);
        ASSERT_EQ(m.lines.size(), 2u);
    }
}

TEST(RtSurface, CapFillOfAnLShapeLeavesTheNotch) {
    Mesh m = mesh_of({{{0, 0, 0}, {20, 0, 0}, {20, 10, 0}, {10, 10, 0}, {10, 20, 0}, {0, 20, 0}}});
    std::vector<Triangle> t;
    m.end_capping(t, std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{0}, 2.0, 2);
    // The cap copies entries 0..6 to vertices 6..12; its fill comes first.
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0], (Triangle{11, 6, 7}));
    double area = 0;
    for (int k = 0; k < 4; ++k) {
        const Vec3 n = normal_of(m, t[k]);
        EXPECT_GE(n.z, 0.0);  // the last one, across the touching corner (10, 10), is flat
        area += n.z / 2;
        const Vec3 c = (m.vertices[t[k][0]] + m.vertices[t[k][1]] + m.vertices[t[k][2]]) / 3.0;
        EXPECT_FALSE(c.x > 10 && c.y > 10) << k;
    }
    EXPECT_NEAR(area, 300.0, 1e-9);
    EXPECT_EQ(t.size(), 4u + 12u);  // 4 fill triangles, a band of 7 + 7 - 2
}

TEST(RtSurface, CapFillOfDegeneratePolygons) {
    // Three distinct points (the cap's coincident last copy dropped): one triangle. Five indices
    // on one point (six in the cap): a zero tolerance keeps them all, no ear, a fan of 4.
    for (const auto& [pts, fill] : {std::pair{std::vector<Vec3>{{0, 0, 0}, {4, 0, 0}, {0, 3, 0}}, 1u},
                                    std::pair{std::vector<Vec3>(5, Vec3{1, 1, 0}), 4u}}) {
        Mesh m = mesh_of({pts});
        std::vector<Triangle> t;
        m.end_capping(t, std::vector<std::uint8_t>{1}, std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{0}, 2.0,
                      2);
        const std::size_t band = 2 * pts.size();  // (n + 1) + (n + 1) - 2 triangles
        EXPECT_EQ(t.size(), fill + band) << pts.size();
    }
}

// The positions of a cap polygon, the closing index left out.
std::vector<Vec3> positions(const Mesh& m, const Ring& r) {
    std::vector<Vec3> out;
    for (std::size_t k = 0; k + 1 < r.size(); ++k) out.push_back(m.vertices[r[k]]);
    return out;
}

double signed_area(const std::vector<Vec3>& p) {
    double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const Vec3& u = p[i];
        const Vec3& w = p[(i + 1) % p.size()];
        a += u.x * w.y - w.x * u.y;
    }
    return a / 2;
}

TEST(RtSurface, SmoothCapShrinksTheEndShape) {
    // Rectangles erode by two nodes each way per pass until at most half of their inside nodes
    // remain; the outline runs through the corners of what is left. A 100 x 50 rectangle has 1 mm
    // cells and 101 x 51 inside nodes: five passes. A 100 x 7 band has cells of 1 x 0.25 mm, so a
    // pass takes 2 mm along it and 0.5 mm across it; 101 x 29 inside nodes: four passes.
    struct Rect {
        double w, h;
        Vec3 lo, hi;  // the cap's corners
    };
    for (const Rect& r : {Rect{100, 50, {10, 10, 3}, {90, 40, 3}}, Rect{100, 7, {8, 2, 3}, {92, 5, 3}}}) {
        Mesh m = mesh_of({square(0, 0, 1, 0)});
        m.vertices = {{0, 0, 0}, {r.w, 0, 0}, {r.w, r.h, 0}, {0, r.h, 0}};
        const std::size_t before = m.vertices.size();
        const auto caps = m.smooth_cap(m.lines[0], 6.0);
        ASSERT_EQ(caps.size(), 1u);
        const Ring& c = caps[0];
        ASSERT_EQ(c.front(), c.back());
        EXPECT_EQ(m.vertices.size(), before + c.size() - 1);
        EXPECT_EQ(m.vertices[c[c.size() - 2]], m.vertices[c[0]]);  // a distinct vertex on the first one
        auto p = positions(m, c);
        p.pop_back();
        ASSERT_EQ(p.size(), 4u) << r.h;
        for (const Vec3& q : p) {
            EXPECT_TRUE(q.x == r.lo.x || q.x == r.hi.x) << q.x;
            EXPECT_TRUE(q.y == r.lo.y || q.y == r.hi.y) << q.y;
            EXPECT_EQ(q.z, 3.0);
        }
        EXPECT_NEAR(signed_area(p), (r.hi.x - r.lo.x) * (r.hi.y - r.lo.y), 1e-9);  // counter-clockwise
        EXPECT_EQ(m.lines.size(), 1u);
    }
    // Below, a clockwise 14 mm square: 0.5 mm cells; the cap lies 3 mm lower and runs
    // counter-clockwise, its corners on the half-millimetre grid.
    {
        Mesh m = mesh_of({reversed(square(0, 0, 14, 5))});
        const auto caps = m.smooth_cap(m.lines[0], -6.0);
        ASSERT_EQ(caps.size(), 1u);
        auto p = positions(m, caps[0]);
        p.pop_back();
        ASSERT_GE(p.size(), 3u);
        EXPECT_GT(signed_area(p), 0.0);
        for (const Vec3& q : p) {
            EXPECT_EQ(q.z, 2.0);
            EXPECT_EQ(std::fmod(q.x * 2, 1.0), 0.0);
            EXPECT_GT(q.x, 0.0);
            EXPECT_LT(q.x, 14.0);
        }
        EXPECT_LE(std::abs(signed_area(p)), 14.0 * 14.0 / 2 + 1e-9);
    }
}

TEST(RtSurface, SmoothCapSplitsIntoIslandsOrFallsBackToACopy) {
    // Two 20 mm squares joined by a thin bridge erode into two islands: two closed
    // counter-clockwise contours.
    Mesh m = mesh_of({{{0, 0, 0},
                       {20, 0, 0},
                       {20, 9, 0},
                       {30, 9, 0},
                       {30, 0, 0},
                       {50, 0, 0},
                       {50, 20, 0},
                       {30, 20, 0},
                       {30, 11, 0},
                       {20, 11, 0},
                       {20, 20, 0},
                       {0, 20, 0}}});
    const auto caps = m.smooth_cap(m.lines[0], 2.0);
    ASSERT_EQ(caps.size(), 2u);
    for (const Ring& c : caps) {
        EXPECT_EQ(c.front(), c.back());
        auto p = positions(m, c);
        EXPECT_GT(signed_area(p), 0.0);
        for (const Vec3& q : p) EXPECT_EQ(q.z, 1.0);
    }
    const double x0 = m.vertices[caps[0][0]].x, x1 = m.vertices[caps[1][0]].x;
    EXPECT_TRUE((x0 < 20 && x1 > 30) || (x1 < 20 && x0 > 30));

    // A ring without area has no inside node: the translated copy, closed by its first index.
    Mesh flat = mesh_of({{{0, 0, 4}, {10, 0, 4}, {20, 0, 4}}});
    const auto copy = flat.smooth_cap(flat.lines[0], 3.0);
    ASSERT_EQ(copy.size(), 1u);
    ASSERT_EQ(copy[0].size(), 4u);
    EXPECT_EQ(copy[0].front(), copy[0].back());
    EXPECT_EQ(flat.vertices[copy[0][1]], (Vec3{10, 0, 5.5}));
}

// ---- the closed surface -------------------------------------------------------------------------

std::optional<Surface> surface(const Contours& c, std::uint8_t cap_mode, double spacing = 2.0) {
    std::vector<PointList> lists(c.begin(), c.end());
    return surface_mesh(lists, cap_mode, spacing);
}

TEST(RtSurface, TwoSquaresGiveAPrismWithOrWithoutCaps) {
    const Contours base = {square(0, 0, 10, 0), square(0, 0, 10, 3)};
    const auto open = surface(base, 0);
    ASSERT_TRUE(open);
    EXPECT_NEAR(open->volumes.first_volume, 300.0, 1e-9);
    EXPECT_NEAR(open->volumes.final_volume, 300.0, 1e-9);
    EXPECT_NEAR(open->volumes.patch_area, 200.0, 1e-9);
    EXPECT_EQ(open->triangles.size(), 16u);
    EXPECT_TRUE(closed_surface(open->triangles));

    // The same shape listed top first, clockwise, or drawn in sagittal or coronal planes.
    auto swap_yz = [](std::vector<Vec3> r) {
        for (Vec3& p : r) p = {p.x, p.z, p.y};
        return r;
    };
    auto swap_xz = [](std::vector<Vec3> r) {
        for (Vec3& p : r) p = {p.z, p.y, p.x};
        return r;
    };
    const std::vector<Contours> variants = {
        base,
        {base[1], base[0]},
        {reversed(base[0]), reversed(base[1])},
        {swap_xz(base[0]), swap_xz(base[1])},
        {swap_yz(reversed(base[1])), swap_yz(base[0])},
    };
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto capped = surface(variants[i], 2);
        ASSERT_TRUE(capped) << i;
        EXPECT_NEAR(capped->volumes.final_volume, 600.0, 1e-3) << i;
        EXPECT_TRUE(closed_surface(capped->triangles)) << i;
        const auto o = surface(variants[i], 0);
        EXPECT_NEAR(o->volumes.final_volume, 300.0, 1e-3) << i;
    }
}

TEST(RtSurface, NothingToCloseGivesNoVolume) {
    EXPECT_FALSE(surface({}, 1));
    EXPECT_FALSE(surface({{}, {}}, 1));
    EXPECT_FALSE(surface({{{1, 2, 3}}}, 1));
    EXPECT_FALSE(surface({square(0, 0, 10, 0)}, 0));
    Contours nan = {square(0, 0, 10, 0), square(0, 0, 10, 3)};
    nan[1][2].y = kNaN;
    EXPECT_FALSE(surface(nan, 2));
    // One plane, capped: a slab of the fallback spacing.
    const auto slab = surface({square(0, 0, 10, 0)}, 2, 2.0);
    ASSERT_TRUE(slab);
    EXPECT_NEAR(slab->volumes.final_volume, 200.0, 1e-6);
}

// The annulus as one keyhole contour per plane: outer square of side 20, square hole of side 10.
std::vector<Vec3> keyhole_annulus(double z) {
    return {{0, 10, z}, {0, 0, z},  {20, 0, z},  {20, 20, z}, {0, 20, z}, {0, 10, z},
            {5, 10, z}, {5, 15, z}, {15, 15, z}, {15, 5, z},  {5, 5, z},  {5, 10, z}};
}

TEST(RtSurface, HolesBoundACavity) {
    // Keyhole annulus on two planes: 1200 - 300.
    const auto a = surface({keyhole_annulus(0), keyhole_annulus(3)}, 0);
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->volumes.final_volume, 900.0, 1e-6);
    EXPECT_NEAR(a->volumes.patch_area, 1000.0, 1e-6);
    EXPECT_TRUE(closed_surface(a->triangles));
    // Capped, the hole runs through the caps: (400 - 100) * 6.
    const auto capped = surface({keyhole_annulus(0), keyhole_annulus(3)}, 2);
    ASSERT_TRUE(capped);
    EXPECT_NEAR(capped->volumes.final_volume, 1800.0, 1e-6);
    EXPECT_TRUE(closed_surface(capped->triangles));

    // The hole as a separate contour, in either orientation, gives the same.
    for (bool flip : {false, true}) {
        Contours sep;
        for (double z : {0.0, 3.0}) {
            sep.push_back(square(0, 0, 20, z));
            sep.push_back(flip ? reversed(square(5, 5, 10, z)) : square(5, 5, 10, z));
        }
        const auto s = surface(sep, 2);
        ASSERT_TRUE(s);
        EXPECT_NEAR(s->volumes.final_volume, 1800.0, 1e-6) << flip;
        EXPECT_TRUE(closed_surface(s->triangles));
    }

    // A cavity inside a block: outer square on planes 0 ... 15, hole on planes 6 and 9 only.
    // Straight caps: the block spans -1.5 ... 16.5 (20 * 20 * 18 = 7200); the cavity spans
    // 4.5 ... 10.5 (10 * 10 * 6 = 600).
    Contours block;
    for (int k = 0; k <= 5; ++k) {
        block.push_back(square(0, 0, 20, 3.0 * k));
        if (k == 2 || k == 3) block.push_back(square(5, 5, 10, 3.0 * k));
    }
    const auto b = surface(block, 2);
    ASSERT_TRUE(b);
    EXPECT_NEAR(b->volumes.final_volume, 7200.0 - 600.0, 1e-6);
    EXPECT_TRUE(closed_surface(b->triangles));
    // With smooth caps the cavity's ends shrink like any other end: the volume lies between the
    // block without the cavity and the block with the straight-capped one.
    const auto smooth = surface(block, 1);
    ASSERT_TRUE(smooth);
    Contours no_hole;
    for (const auto& r : block)
        if (r[0].x == 0) no_hole.push_back(r);
    const double full = surface(no_hole, 1)->volumes.final_volume;
    EXPECT_LT(smooth->volumes.final_volume, full - 300.0);
    EXPECT_GT(smooth->volumes.final_volume, full - 600.0 - 1e-6);
    EXPECT_TRUE(closed_surface(smooth->triangles));
}

// A random star-shaped ring around (cx, cy), points rounded to single precision like the intake.
std::vector<Vec3> star(std::mt19937_64& rng, double cx, double cy, double r0, double r1, int n) {
    std::uniform_real_distribution<double> rad(r0, r1);
    std::vector<Vec3> out;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        const double r = rad(rng);
        out.push_back({double(float(cx + r * std::cos(a))), double(float(cy + r * std::sin(a))), 0});
    }
    return out;
}

double ring_area(const std::vector<Vec3>& p) { return std::abs(signed_area(p)); }

TEST(RtSurface, RandomPrismsMatchAreaTimesHeight) {
    // The same ring (with or without a hole, either orientation) on N planes 2 mm apart, straight
    // caps: a prism of N * 2 mm, turned to random plane directions.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 30; ++trial) {
        auto outer = star(rng, 3, -2, 20, 40, 8 + trial);
        auto inner = star(rng, 3, -2, 5, 12, 5 + trial % 7);
        const bool with_hole = trial % 2 == 1;
        if (trial % 3 == 1) outer = reversed(outer);
        if (trial % 4 == 1) inner = reversed(inner);
        const int planes = 2 + trial % 4;
        const double want = (ring_area(outer) - (with_hole ? ring_area(inner) : 0.0)) * planes * 2.0;

        // A random rotation for two trials in three.
        Vec3 axis{u(rng), u(rng), u(rng)};
        axis = axis.normalized();
        const double angle = trial % 3 == 0 ? 0.0 : 3 * u(rng);
        auto turn = [&](const Vec3& p) {
            const double c = std::cos(angle), s = std::sin(angle);
            return p * c + axis.cross(p) * s + axis * (axis.dot(p) * (1 - c));
        };
        Contours c;
        for (int k = 0; k < planes; ++k) {
            for (const auto* ring : {&outer, &inner}) {
                if (ring == &inner && !with_hole) continue;
                std::vector<Vec3> moved;
                for (Vec3 p : *ring) moved.push_back(turn(p + Vec3{0, 0, 2.0 * k}));
                c.push_back(moved);
            }
        }
        const auto s = surface(c, 2, 5.0);
        ASSERT_TRUE(s) << trial;
        EXPECT_NEAR(s->volumes.final_volume, want, (angle == 0 ? 1e-9 : 1e-4) * want) << trial;
        EXPECT_TRUE(closed_surface(s->triangles)) << trial;
    }
}

TEST(RtSurface, BranchesJoinTheNearerPart) {
    // Two discs below, one oval spanning both above: each disc is joined to the nearer half of the
    // oval, nothing is capped on the facing sides, and the surface is closed.
    std::vector<Vec3> oval;
    for (const Vec3& p : circle(0, 0, 1, 3, 80)) oval.push_back({p.x * 19, p.y * 9, 3});
    const Contours c = {circle(-10, 0, 8, 0, 60), circle(10, 0, 8, 0, 60), oval};
    const auto s = surface(c, 2);
    ASSERT_TRUE(s);
    EXPECT_TRUE(closed_surface(s->triangles));
    // Between the discs' prisms and the oval's over the 3 mm, plus caps of 1.5 mm on the outer sides.
    const double discs = 2 * std::numbers::pi * 64, ov = std::numbers::pi * 19 * 9;
    EXPECT_GT(s->volumes.final_volume, discs * 3 + (discs + ov) * 1.5);
    EXPECT_LT(s->volumes.final_volume, ov * 3 + (discs + ov) * 1.5);
    // No band may join the discs to each other or run across the gap below the oval's middle.
    for (const Triangle& t : s->triangles) {
        const Vec3 a = s->mesh.vertices[t[0]], b = s->mesh.vertices[t[1]], d = s->mesh.vertices[t[2]];
        if (a.z < 1 && b.z < 1 && d.z < 1) {
            EXPECT_TRUE((a.x < 0) == (b.x < 0) && (b.x < 0) == (d.x < 0));
        }
    }

    // Planes whose boxes do not overlap get no band: each ring is capped on both sides.
    const auto apart = surface({square(0, 0, 10, 0), square(50, 0, 10, 3)}, 2);
    ASSERT_TRUE(apart);
    EXPECT_NEAR(apart->volumes.final_volume, 2 * 100.0 * 3.0, 1e-6);
}

// ---- surface volume ------------------------------------------------------------------------------

TEST(RtSurface, SurfaceVolumeSpacing) {
    const Contours one = {circle(0, 0, 10, 0, 40)};
    const Contours two = {circle(0, 0, 10, 0, 40), circle(0, 0, 10, 2.5, 40)};
    // The given spacing is read to six significant digits.
    EXPECT_EQ(surface_volume_cm3(one, 0.6999999999), surface_volume_cm3(one, 0.7));
    EXPECT_NE(surface_volume_cm3(one, 0.69), surface_volume_cm3(one, 0.7));
    // It matters only when the contours show no spacing of their own.
    const auto ref = surface_volume_cm3(two, 3.0);
    ASSERT_TRUE(ref);
    for (double s : {0.0, std::numeric_limits<double>::infinity(), kNaN, 1.0})
        EXPECT_EQ(surface_volume_cm3(two, s), ref);
    EXPECT_FALSE(surface_volume_cm3(Contours{}, 2.5));
    // A single plane with no usable spacing: caps of no thickness.
    EXPECT_NEAR(*surface_volume_cm3(one, kNaN), 0.0, 1e-9);
}

// Outline of a disc of radius r on a 1 mm grid: the points where the circle crosses the grid lines.
std::vector<Vec3> grid_disc(double r, double z) {
    std::vector<std::pair<double, Vec3>> pts;
    for (int i = -static_cast<int>(std::ceil(r)); i <= static_cast<int>(std::ceil(r)); ++i) {
        if (std::abs(i) >= r) continue;
        const double h = std::sqrt(r * r - i * i);
        for (double s : {-1.0, 1.0}) {
            pts.push_back({std::atan2(s * h, i), {double(i), s * h, z}});
            pts.push_back({std::atan2(i, s * h), {s * h, double(i), z}});
        }
    }
    std::sort(pts.begin(), pts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Vec3> out;
    for (const auto& [a, p] : pts)
        if (out.empty() || (p - out.back()).length() > 1e-9) out.push_back(p);
    if (out.size() > 1 && (out.front() - out.back()).length() <= 1e-9) out.pop_back();
    return out;
}

TEST(RtSurfaceSlow, AnalyticShapes) {
    struct Shape {
        const char* name;
        double z0, z1;      // extent along z
        double (*radius)(double z);
        double volume;
    };
    const double pi = std::numbers::pi;
    const Shape shapes[] = {
        {"sphere r15", -15, 15, [](double z) { return std::sqrt(std::max(0.0, 225 - z * z)); }, 4.0 / 3 * pi * 3375},
        {"cylinder r10 h30", 0, 30, [](double) { return 10.0; }, pi * 100 * 30},
        {"cone r15 h30", 0, 30, [](double z) { return 15 * (1 - z / 30); }, pi * 225 * 30 / 3},
    };
    // Slice planes through the shape's ends (phase 0) or shifted by a fraction of the spacing.
    for (const Shape& s : shapes) {
        for (double step : {2.5, 1.0}) {
            double sum = 0, worst = 0;
            for (double phase : {0.0, 0.25, 0.5, 0.75}) {
                Contours c;
                for (double z = s.z0 + phase * step; z <= s.z1 + 1e-9; z += step) {
                    const double r = s.radius(z);
                    if (r > 0.5) c.push_back(grid_disc(r, z));
                }
                const auto v = surface_volume_cm3(c, step);
                ASSERT_TRUE(v) << s.name;
                const double mm3 = *v * 1000;
                const double err = (mm3 - s.volume) / s.volume;
                std::printf("%-17s slices %.1f mm, phase %.2f: %8.1f mm3, analytic %8.1f mm3 (%+.2f %%)\n", s.name,
                            step, phase, mm3, s.volume, 100 * err);
                sum += err;
                worst = std::max(worst, std::abs(err));
                EXPECT_LT(std::abs(err), 0.15) << s.name << " " << step;
                EXPECT_TRUE(closed_surface(surface(c, 1, step)->triangles)) << s.name << " " << step;
            }
            if (std::string_view(s.name).starts_with("sphere")) {
                // Within 2 % on average over the slice positions; the worst position, with the
                // poles on slice planes, loses a little more at the ends.
                EXPECT_LT(std::abs(sum / 4), 0.02) << step;
                EXPECT_LT(worst, 0.025) << step;
            }
        }
    }
}

// ---- real structure set ------------------------------------------------------------------------

struct RealRoi {
    std::string name;
    Contours contours;
};

std::vector<RealRoi> read_rois(const std::string& path) {
    std::vector<RealRoi> out;
    for (const rtstruct::Roi& roi : testing::read_rois_with_dcmtk(path)) {
        RealRoi r{roi.name, {}};
        for (const rtstruct::Contour& c : roi.contours) r.contours.push_back(c.points);
        out.push_back(std::move(r));
    }
    return out;
}

TEST(RtSurfaceSlow, RealStructureSetGivesClosedSurfaces) {
    const auto rois =
        read_rois((std::filesystem::path(qrv::testing::real_data_dir()) / "dicompyler-core-example/rtss.dcm").string());
    ASSERT_EQ(rois.size(), 10u);
    for (const RealRoi& roi : rois) {
        if (roi.contours.empty()) {  // "Areola" has no contour: no surface, no volume
            EXPECT_FALSE(surface_volume_cm3(roi.contours, 3.0)) << roi.name;
            continue;
        }
        const auto s = surface(roi.contours, 1, 3.0);
        ASSERT_TRUE(s) << roi.name;
        // Closed, though a band between a tiny ring and a large one may fan through one edge twice.
        EXPECT_TRUE(closed_surface(s->triangles, false)) << roi.name;
        const auto v = surface_volume_cm3(roi.contours, 3.0);
        ASSERT_TRUE(v) << roi.name;
        EXPECT_TRUE(std::isfinite(*v) && *v > 0) << roi.name;
        std::printf("%-16s %3zu contours %10.3f cm3\n", roi.name.c_str(), roi.contours.size(), *v);
    }
}

// ---- thread independence -------------------------------------------------------------------------

// Not a *Concurrency suite: ThreadSanitizer reports oneTBB's own task hand-over inside the
// uninstrumented libtbb as races, so it cannot judge code that runs on the pool.
TEST(RtSurface, SameResultWithOneOrManyThreads) {
    Contours c;
    for (int k = 0; k < 40; ++k) {
        const double z = 2.0 * k;
        c.push_back(circle(0, 0, 30 + 5 * std::sin(k * 0.3), z, 90));
        if (k > 5 && k < 30) c.push_back(circle(60, 0, 12, z, 50));
        if (k > 10 && k < 20) c.push_back(reversed(circle(3, 2, 8, z, 30)));  // a cavity
    }
    std::vector<PointList> lists(c.begin(), c.end());
    const auto one = par::with_threads(1, [&] { return surface_mesh(lists, 1, 2.0); });
    const auto many = par::with_threads(32, [&] { return surface_mesh(lists, 1, 2.0); });
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->volumes.final_volume, many->volumes.final_volume);
    EXPECT_EQ(one->volumes.first_volume, many->volumes.first_volume);
    EXPECT_EQ(one->triangles, many->triangles);
    EXPECT_EQ(one->mesh.vertices, many->mesh.vertices);
    EXPECT_TRUE(closed_surface(one->triangles));
}

}  // namespace
}  // namespace qrv::rt_surface

namespace qrv::rt_surface {
namespace {

TEST(RtSurfaceRoi, StructureOverloadsReadOnlyThePoints) {
    // Two 10×10 squares 3 mm apart, as a structure set holds them.
    rtstruct::Roi roi;
    for (double z : {0.0, 3.0}) {
        rtstruct::Contour c;
        c.points = {{0, 0, z}, {10, 0, z}, {10, 10, z}, {0, 10, z}};
        c.geometric_type = z == 0.0 ? "CLOSED_PLANAR" : "OPEN_PLANAR";  // the type is not looked at
        roi.contours.push_back(c);
    }
    const std::vector<std::vector<Vec3>> lists{roi.contours[0].points, roi.contours[1].points};
    const auto a = build_surface(std::span<const rtstruct::Contour>(roi.contours), 0, 3.0);
    const auto b = build_surface(lists, 0, 3.0);
    ASSERT_TRUE(a && b);
    EXPECT_DOUBLE_EQ(a->final_volume, 300.0);
    EXPECT_DOUBLE_EQ(a->final_volume, b->final_volume);
    EXPECT_EQ(surface_volume_cm3(roi, 3.0), surface_volume_cm3(lists, 3.0));
    EXPECT_FALSE(surface_volume_cm3(rtstruct::Roi{}, 3.0));
}

}  // namespace
}  // namespace qrv::rt_surface

namespace qrv::rt_surface {
namespace {

// Repeated points carry no shape: a prism whose rings repeat every point, or heap thousands of
// copies of one point, has the plain prism's volume, and a ring of nothing but copies of one point
// costs near-linear time, not the quadratic neighbour search it once did.
TEST(RtSurface, CoincidentPointsAreDroppedOrBounded) {
    const std::vector<Vec3> square = {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {0, 10, 0}};
    auto prism = [](const std::vector<Vec3>& ring) {
        std::vector<std::vector<Vec3>> c;
        for (int k = 0; k < 3; ++k) {
            std::vector<Vec3> moved;
            for (Vec3 p : ring) moved.push_back(p + Vec3{0, 0, 2.0 * k});
            c.push_back(moved);
        }
        return c;
    };
    const auto plain = build_surface(prism(square), 2, 2.0);
    ASSERT_TRUE(plain);
    EXPECT_NEAR(plain->final_volume, 600.0, 1e-9);

    // Every point twice, a closing point repeating the first, 5,000 copies of one corner.
    std::vector<Vec3> doubled;
    for (Vec3 p : square) doubled.insert(doubled.end(), {p, p});
    doubled.push_back(square[0]);
    std::vector<Vec3> heaped = square;
    heaped.insert(heaped.begin() + 2, 5000, square[2]);
    for (const auto& ring : {doubled, heaped}) {
        const auto s = build_surface(prism(ring), 2, 2.0);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->final_volume, plain->final_volume);
    }

    // Rings of 100,000 copies of one point, and of 3,000 points alternating between two spots
    // (coincident but never consecutive, where the keyhole search once listed every pair): seconds
    // at most, whatever comes out; a loaded machine takes several (the quadratic search took minutes
    // and tens of GB). (The band between two rings is a search over n x m pairs by
    // design, so the alternating ring is kept to a size a real contour may have.)
    for (const bool alternate : {false, true}) {
        std::vector<Vec3> ring;
        for (int i = 0; i < (alternate ? 3000 : 100000); ++i)
            ring.push_back(alternate && i % 2 ? Vec3{5, 5, 0} : Vec3{1, 2, 0});
        std::vector<std::vector<Vec3>> c = prism(square);
        for (int k = 0; k < 2; ++k) {
            for (Vec3& p : ring) p.z = 2.0 * k;
            c.push_back(ring);
        }
        const auto t0 = std::chrono::steady_clock::now();
        (void)build_surface(c, 1, 2.0);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), testing::budget(20.0))
            << alternate;
    }
}

}  // namespace
}  // namespace qrv::rt_surface
