/*
 * Builds, measures and reshapes single closed rings, whose last point joins the first without
 * being repeated. Indices therefore wrap modulo the point count. The reshaping methods return a
 * new ring and hand back the input unchanged when it has too few points or the result would
 * collapse. Poly::simplify cuts the ring into two open chains for dp, which thins each one between
 * fixed end points.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "contours/contours_internal.hpp"

namespace qrv::contours {

using namespace detail;

// ---- rings ------------------------------------------------------------------------------------

double Poly::signed_area() const { return signed_area_of(points); }

bool Poly::contains(Point p) const { return ring_contains(points, p); }

// Outlines the area within radius of the segment from a to b. At least 8 segments are used, and
// coinciding ends give a plain circle, as they define no direction.
Poly Poly::capsule(Point a, Point b, unsigned segments, double radius) {
    const unsigned m = std::max(segments, 8u);
    const Point d = sub(b, a);
    Poly out;
    if (std::hypot(d.x, d.y) < 1e-9) {
        out.points.reserve(m);
        for (unsigned i = 0; i < m; ++i) {
            const double t = 2.0 * std::numbers::pi * i / m;
            out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
        }
        return out;
    }
    const double phi = std::atan2(d.y, d.x);
    const unsigned h = m / 2;
    out.points.reserve(2 * h + 2);
    // Half circle around b, then one around a, with the angle rising throughout; the straight
    // sides are the edges joining the two. Both ends of each arc are included, so 8 segments give
    // 2 * 5 = 10 points.
    for (unsigned i = 0; i <= h; ++i) {
        const double t = phi - std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({b.x + radius * std::cos(t), b.y + radius * std::sin(t)});
    }
    for (unsigned i = 0; i <= h; ++i) {
        const double t = phi + std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
    }
    return out;
}

Poly Poly::capsule_mm(Point a, Point b, std::array<double, 2> scale, unsigned segments, double radius) {
    // NaN needs its own test, since std::max(v, least) would return it. The lower bounds also keep
    // the later divisions away from zero.
    auto clean = [](double v, double least) { return std::isnan(v) ? least : std::max(v, least); };
    const double cx = clean(scale[0], 1e-6), cy = clean(scale[1], 1e-6);
    const double r = clean(radius, 0.001);
    // The shape is round in scaled space and stretched after dividing back: with scales 0.5 and 2,
    // a radius of 4 reaches 8 units in x and 2 in y.
    Poly out = capsule({a.x * cx, a.y * cy}, {b.x * cx, b.y * cy}, segments, r);
    for (Point& p : out.points) p = {p.x / cx, p.y / cy};
    return out;
}

bool Poly::self_intersects() const {
    const std::size_t n = points.size();
    if (n <= 3) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point g = points[i], hh = points[(i + 1) % n];
        // Starting at i + 2 leaves out the neighbouring edge, which shares a point with edge i and
        // is no intersection.
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // the closing edge shares point 0 with edge 0
            if (edges_cross(g, hh, points[j], points[(j + 1) % n])) return true;
        }
    }
    return false;
}

Poly Poly::smooth(unsigned passes) const {
    const std::size_t n = points.size();
    if (n < 5 || passes == 0) return *this;
    std::vector<Point> cur = points, next(n);
    for (unsigned pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = cur[(i + n - 1) % n], p = cur[i], b = cur[(i + 1) % n];
            // Reads from cur and writes to next, so a pass never mixes old and already smoothed
            // points.
            next[i] = {0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y};
        }
        std::swap(cur, next);
    }
    Poly out{std::move(cur)};
    const double a0 = signed_area_of(points), a1 = out.signed_area();
    if (std::fabs(a0) > 1e-9 && std::fabs(a1) > 1e-9) {
        const Point g = out.centroid();
        // Averaging shrinks a ring, so it is scaled about its centroid to the former area. Area
        // grows with the square of k: going from 100 to 81 gives k = 10 / 9. Near-zero areas skip
        // this, as the ratio would be meaningless.
        const double k = std::sqrt(std::fabs(a0) / std::fabs(a1));
        for (Point& p : out.points) p = {(p.x - g.x) * k + g.x, (p.y - g.y) * k + g.y};
    }
    return out;
}

Point Poly::centroid() const {
    const std::size_t n = points.size();
    if (n == 0) return {0, 0};
    const double a = signed_area_of(points);
    // The area formula divides by a, so a flat ring falls back to the mean of its points.
    if (std::fabs(a) < 1e-12) {
        Point m{0, 0};
        for (const Point& p : points) {
            m.x += p.x;
            m.y += p.y;
        }
        return {m.x / static_cast<double>(n), m.y / static_cast<double>(n)};
    }
    double sx = 0, sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point p = points[i], q = points[(i + 1) % n];
        const double c = p.x * q.y - q.x * p.y;
        sx += (p.x + q.x) * c;
        sy += (p.y + q.y) * c;
    }
    // The area keeps its sign: a clockwise ring flips the sums as well, and the signs cancel.
    return {sx / (6.0 * a), sy / (6.0 * a)};
}

Poly Poly::resample(double spacing) const {
    const std::size_t n = points.size();
    if (!(spacing > 0) || n < 3) return *this;
    const double perimeter = perimeter_of(points);
    const std::uint64_t count = std::max<std::uint64_t>(saturating_count(std::round(perimeter / spacing)), 3);
    // The step is adjusted to divide the perimeter evenly: perimeter 10 and spacing 3 give 3
    // points, 3.33 apart.
    const double step = perimeter / static_cast<double>(count);
    Poly out;
    double s = 0, t = 0;
    for (std::size_t i = 0; i < n && out.points.size() < count; ++i) {
        const Point a = points[i], b = points[(i + 1) % n];
        const Point d = sub(b, a);
        const double len = std::hypot(d.x, d.y);
        if (len <= 1e-12) continue;
        // Here s is the length walked before this edge and t the position of the next point, which
        // carries over from edge to edge. The count limit stops a last point from repeating the
        // start.
        while (t <= s + len && out.points.size() < count) {
            const double f = (t - s) / len;
            out.points.push_back({a.x + f * d.x, a.y + f * d.y});
            t += step;
        }
        s += len;
    }
    if (out.points.size() < 3) return *this;
    return out;
}

// Thins an open chain, keeping its ends. With tolerance 0.5, (0,0), (1,0.1), (2,1), (3,0) first
// keeps (2,1) at distance 1, then drops (1,0.1), only 0.36 from its new chord.
std::vector<Point> dp(std::span<const Point> pts, double tolerance) {
    const std::size_t n = pts.size();
    if (n <= 2) return {pts.begin(), pts.end()};
    // The kept points are those of the recursive split; an explicit stack of index ranges keeps the
    // depth off the call stack and gives the same set of points.
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> todo{{0, n - 1}};
    while (!todo.empty()) {
        const auto [lo, hi] = todo.back();
        todo.pop_back();
        if (hi - lo < 2) continue;
        const Point a = pts[lo], b = pts[hi];
        const Point ab = sub(b, a);
        const double len2 = ab.x * ab.x + ab.y * ab.y;
        const double len = std::sqrt(len2);
        double best = -1;
        std::size_t f = lo;
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const Point ap = sub(pts[i], a);
            // When both ends coincide there is no line to measure from, so the distance to the end
            // point is used.
            const double dist = len2 < 1e-18 ? std::hypot(ap.x, ap.y) : std::fabs(cross(ap, ab)) / len;
            if (dist > best) {
                best = dist;
                f = i;
            }
        }
        if (best > tolerance) {
            keep[f] = 1;
            todo.push_back({lo, f});
            todo.push_back({f, hi});
        }
    }
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(pts[i]);
    return out;
}

Poly Poly::simplify(double tolerance) const {
    const std::size_t n = points.size();
    if (!(tolerance > 0) || n < 4) return *this;
    std::size_t k = 1;
    double far = -1;
    // The point farthest from point 0 is the second cut, giving both chains a long base line. Both
    // cut points survive whatever the tolerance.
    for (std::size_t i = 1; i < n; ++i) {
        const Point d = sub(points[i], points[0]);
        const double d2 = d.x * d.x + d.y * d.y;
        if (d2 >= far) {
            far = d2;
            k = i;
        }
    }
    std::vector<Point> chain_b(points.begin() + static_cast<std::ptrdiff_t>(k), points.end());
    chain_b.push_back(points[0]);
    const auto a = dp(std::span<const Point>(points.data(), k + 1), tolerance);
    const auto b = dp(chain_b, tolerance);
    Poly out;
    out.points.reserve(a.size() + b.size());
    // Each chain ends where the other begins, so its last point is left out to avoid duplicates.
    out.points.insert(out.points.end(), a.begin(), a.end() - 1);
    out.points.insert(out.points.end(), b.begin(), b.end() - 1);
    if (out.points.size() > 2) return out;
    return *this;
}

Outline drop_collinear(Outline outline) {
    const std::size_t n = outline.size();
    if (n <= 3) return outline;
    Outline kept;
    kept.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const PointF a = outline[(j + n - 1) % n], p = outline[j], b = outline[(j + 1) % n];
        // The cross product of the incoming and outgoing edge is near zero on a straight run and
        // for a repeated point. Neighbours come from the input outline, not from the points kept
        // so far.
        const float c = (p.x - a.x) * (b.y - p.y) - (p.y - a.y) * (b.x - p.x);
        if (std::fabs(c) > 1e-4f) kept.push_back(p);
    }
    if (kept.size() < 3) return outline;
    return kept;
}

}  // namespace qrv::contours
