/*
 * Holds the planar geometry of contours: rings of points, regions made of rings under the even-odd
 * rule, and stacks of regions along one axis of a voxel grid. Edits to a region go through an
 * exact path when the new ring crosses nothing, and otherwise through a raster: both operands are
 * filled on a lattice, combined per sample, traced by marching squares and stitched into loops.
 * After `normalize`, solid rings have positive area and holes negative, but the depth queries do
 * not rely on it. Stacks convert to and from voxel masks with the same fill and trace steps, voxel
 * centres lying at whole coordinates.
 */
#include "contours.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "par.hpp"
#include "text.hpp"

namespace qrv::contours {

namespace {

using geometry::Vec3;

// Positive when e points to the counter-clockwise side of d with y up: (1,0) and (0,1) give 1.
// Zero means parallel, or a zero vector.
double cross(Point d, Point e) { return d.x * e.y - d.y * e.x; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Shoelace sum over the edges, the last point joined back to the first, so rings are stored
// without a repeated closing point. The sign carries the direction: (0,0), (1,0), (1,1), (0,1)
// gives 1, and the reverse order gives -1.
double signed_area_of(std::span<const Point> r) {
    const std::size_t n = r.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = r[i], b = r[(i + 1) % n];
        sum += a.x * b.y - b.x * a.y;
    }
    return 0.5 * sum;
}

// The one inside rule: a ray towards +x, an edge counted when exactly one end has y ≤ py, the
// crossing strictly right of the point.
bool ring_contains(std::span<const Point> r, Point p) {
    const std::size_t n = r.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = r[i], b = r[(i + 1) % n];
        // The half-open test counts a vertex shared by a rising pair of edges once, and a peak
        // twice or not at all, so parity survives a ray through a vertex. A horizontal edge has
        // equal flags and is skipped, which also keeps the division below from a zero denominator.
        if ((p.y >= a.y) != (p.y >= b.y)) {
            const double x = a.x + (b.x - a.x) * (p.y - a.y) / (b.y - a.y);
            if (p.x < x) inside = !inside;
        }
    }
    return inside;
}

// Proper crossing of two segments by the strict left-of rule on both sides.
bool edges_cross(Point p, Point q, Point r, Point s) {
    const Point d = sub(q, p), e = sub(s, r);
    // Each segment must have the other's ends on different sides of its line. A zero cross product
    // counts as "not left", so collinear segments never cross, even where they overlap.
    return ((cross(d, sub(r, p)) > 0) != (cross(d, sub(s, p)) > 0)) &&
           ((cross(e, sub(p, r)) > 0) != (cross(e, sub(q, r)) > 0));
}

struct Box {
    // The empty box is inverted, so the first `add` sets both corners, and merging it with another
    // box by min and max leaves that other box unchanged.
    Point lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    Point hi{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
    void add(Point p) {
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
    }
    // The comparisons are inclusive, so boxes that share only an edge or a corner still overlap.
    bool overlaps(const Box& o) const { return lo.x <= o.hi.x && o.lo.x <= hi.x && lo.y <= o.hi.y && o.lo.y <= hi.y; }
};

Box box_of(std::span<const Point> pts) {
    Box b;
    for (const Point& p : pts) b.add(p);
    return b;
}

// Rings of one or two points may be stored, but they enclose nothing; a region holding only those
// counts as empty here.
bool has_usable_ring(const Region& r) {
    return std::any_of(r.rings.begin(), r.rings.end(), [](const Poly& p) { return p.size() >= 3; });
}

// A real number converted to an unsigned count: negative and NaN give 0, too large saturates.
std::uint64_t saturating_count(double v) {
    // Written as a negated comparison so that NaN takes this branch too.
    if (!(v > 0)) return 0;
    // The constant is 2^64, the first double that does not fit; casting it or anything larger
    // would be undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Exactly -2^63 fits the type, so only values below it are clamped.
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Exact squared Euclidean distance of every sample of a row-major raster to the nearest feature
// sample (+inf where there is none), by separable lower envelopes of parabolas.
std::vector<float> squared_distance_2d(std::span<const std::uint8_t> feature, std::size_t w, std::size_t h) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::vector<float> d(w * h, inf);
    if (w == 0 || h == 0) return d;
    // One line of the transform: f holds n values (+inf for none), g receives the result.
    struct Scratch {
        // The parabola rooted at sample v[k] is the lowest one between z[k] and z[k + 1]; f is the
        // input line and g the output.
        std::vector<double> f, z;
        std::vector<std::size_t> v;
        std::vector<float> g;
    };
    // Builds the lower envelope of the parabolas (x - q)² + f[q] from left to right, then reads it
    // off at each sample. Each parabola is pushed and popped at most once, so a line costs time
    // linear in n.
    auto line = [](Scratch& s, std::size_t n) {
        std::size_t k = 0;
        bool any = false;
        s.v.resize(n);
        s.z.resize(n + 1);
        for (std::size_t q = 0; q < n; ++q) {
            // A sample without a value contributes no parabola; letting infinity in would turn the
            // intersection below into NaN.
            if (std::isinf(s.f[q])) continue;
            if (!any) {
                s.v[0] = q;
                s.z[0] = -std::numeric_limits<double>::infinity();
                s.z[1] = std::numeric_limits<double>::infinity();
                k = 0;
                any = true;
                continue;
            }
            const double fq = s.f[q] + static_cast<double>(q) * static_cast<double>(q);
            double x;
            while (true) {
                const std::size_t p = s.v[k];
                const double fp = s.f[p] + static_cast<double>(p) * static_cast<double>(p);
                // Where the parabolas of p and q meet. With f zero at samples 0 and 4 this is (16
                // - 0) / 8 = 2, the midpoint.
                x = (fq - fp) / (2.0 * (static_cast<double>(q) - static_cast<double>(p)));
                // The new parabola already wins where the last one's range begins, so the last one
                // is nowhere lowest and is dropped; the test then repeats against its predecessor.
                if (x <= s.z[k] && k > 0) {
                    --k;
                    continue;
                }
                break;
            }
            if (x <= s.z[k]) {
                // k == 0 and the new parabola hides the only one left.
                s.v[0] = q;
                s.z[0] = -std::numeric_limits<double>::infinity();
                s.z[1] = std::numeric_limits<double>::infinity();
                continue;
            }
            ++k;
            s.v[k] = q;
            s.z[k] = x;
            // The infinite end bound doubles as the sentinel that stops the read-out loop below.
            s.z[k + 1] = std::numeric_limits<double>::infinity();
        }
        s.g.assign(n, std::numeric_limits<float>::infinity());
        if (!any) return;
        // Samples are visited in rising order, so the envelope index only moves forward.
        std::size_t j = 0;
        for (std::size_t q = 0; q < n; ++q) {
            while (s.z[j + 1] < static_cast<double>(q)) ++j;
            const double dq = static_cast<double>(q) - static_cast<double>(s.v[j]);
            s.g[q] = static_cast<float>(dq * dq + s.f[s.v[j]]);
        }
    };
    // Columns first, then rows; each pass splits its lines over the pool with one scratch per chunk.
    par::for_each_range(w, 16, [&](std::size_t b, std::size_t e) {
        Scratch s;
        s.f.resize(h);
        for (std::size_t x = b; x < e; ++x) {
            for (std::size_t y = 0; y < h; ++y)
                s.f[y] = feature[y * w + x] ? 0.0 : std::numeric_limits<double>::infinity();
            line(s, h);
            for (std::size_t y = 0; y < h; ++y) d[y * w + x] = s.g[y];
        }
    });
    // The row pass takes the column results as its f, so it needs them all finished. For a feature
    // at (0,0) and the sample (3,4), the columns give 16 at (0,4) and this pass adds 3² to make
    // 25.
    par::for_each_range(h, 16, [&](std::size_t b, std::size_t e) {
        Scratch s;
        s.f.resize(w);
        for (std::size_t y = b; y < e; ++y) {
            for (std::size_t x = 0; x < w; ++x) s.f[x] = d[y * w + x];
            line(s, w);
            for (std::size_t x = 0; x < w; ++x) d[y * w + x] = s.g[x];
        }
    });
    return d;
}

}  // namespace

// ---- rings ------------------------------------------------------------------------------------

double Poly::signed_area() const { return signed_area_of(points); }

bool Poly::contains(Point p) const { return ring_contains(points, p); }

// Outlines the points within `radius` of the segment from a to b as one counter-clockwise ring,
// for a positive radius: half a circle round b, then half a circle round a. The straight sides are
// the edges that join the two arcs.
Poly Poly::capsule(Point a, Point b, unsigned segments, double radius) {
    const unsigned m = std::max(segments, 8u);
    const Point d = sub(b, a);
    Poly out;
    // With the ends together there is no direction to orient the caps by, so a plain circle of m
    // points is made instead.
    if (std::hypot(d.x, d.y) < 1e-9) {
        out.points.reserve(m);
        for (unsigned i = 0; i < m; ++i) {
            const double t = 2.0 * std::numbers::pi * i / m;
            out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
        }
        return out;
    }
    const double phi = std::atan2(d.y, d.x);
    // Each cap has h steps and h + 1 points. A request for 9 segments gives h = 4 and 10 points in
    // all.
    const unsigned h = m / 2;
    out.points.reserve(2 * h + 2);
    for (unsigned i = 0; i <= h; ++i) {
        // Runs from a quarter turn before the direction a to b to a quarter turn after it; the
        // second cap starts at that same angle, which keeps the ring turning one way.
        const double t = phi - std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({b.x + radius * std::cos(t), b.y + radius * std::sin(t)});
    }
    for (unsigned i = 0; i <= h; ++i) {
        const double t = phi + std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
    }
    return out;
}

// Builds the capsule in scaled space and divides the scale out again, so it is round there and
// stretched in the ring's own units. With a scale of {2, 1} and radius 4 it reaches 2 units along
// x and 4 along y.
Poly Poly::capsule_mm(Point a, Point b, std::array<double, 2> scale, unsigned segments, double radius) {
    // NaN is tested apart because `std::max(v, least)` would return it. The lower limit also keeps
    // the division by cx and cy away from zero.
    auto clean = [](double v, double least) { return std::isnan(v) ? least : std::max(v, least); };
    const double cx = clean(scale[0], 1e-6), cy = clean(scale[1], 1e-6);
    const double r = clean(radius, 0.001);
    Poly out = capsule({a.x * cx, a.y * cy}, {b.x * cx, b.y * cy}, segments, r);
    for (Point& p : out.points) p = {p.x / cx, p.y / cy};
    return out;
}

bool Poly::self_intersects() const {
    const std::size_t n = points.size();
    // Three points leave no pair of edges without a common end, so there is nothing to test.
    if (n <= 3) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point g = points[i], hh = points[(i + 1) % n];
        // Starting at i + 2 skips the neighbouring edge, which shares a point with edge i. Every
        // other pair is tested, so the cost grows with the square of the point count.
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // the closing edge shares point 0 with edge 0
            if (edges_cross(g, hh, points[j], points[(j + 1) % n])) return true;
        }
    }
    return false;
}

// Averages each point with its neighbours, `passes` times, then rescales the result so that its
// enclosed area matches the original ring's. The point count and order stay the same.
Poly Poly::smooth(unsigned passes) const {
    const std::size_t n = points.size();
    if (n < 5 || passes == 0) return *this;
    std::vector<Point> cur = points, next(n);
    for (unsigned pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < n; ++i) {
            // Neighbours are read from `cur` while results go to `next`, so a pass never mixes
            // smoothed and unsmoothed points.
            const Point a = cur[(i + n - 1) % n], p = cur[i], b = cur[(i + 1) % n];
            next[i] = {0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y};
        }
        std::swap(cur, next);
    }
    Poly out{std::move(cur)};
    const double a0 = signed_area_of(points), a1 = out.signed_area();
    // Averaging shrinks a convex ring, so the points are scaled about the centroid by the root of
    // the area ratio: an area of 100 shrunk to 81 gives k = 10/9. Rings with hardly any area skip
    // this, since the ratio would mean nothing.
    if (std::fabs(a0) > 1e-9 && std::fabs(a1) > 1e-9) {
        const Point g = out.centroid();
        const double k = std::sqrt(std::fabs(a0) / std::fabs(a1));
        for (Point& p : out.points) p = {(p.x - g.x) * k + g.x, (p.y - g.y) * k + g.y};
    }
    return out;
}

Point Poly::centroid() const {
    const std::size_t n = points.size();
    if (n == 0) return {0, 0};
    const double a = signed_area_of(points);
    // A flat ring, or one of fewer than three points, has no area to divide by, so the mean of its
    // points stands in.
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
        // Each edge and the origin form a triangle weighted by twice its signed area. Reversing
        // the ring flips both these weights and `a`, so the centroid does not depend on direction.
        const double c = p.x * q.y - q.x * p.y;
        sx += (p.x + q.x) * c;
        sy += (p.y + q.y) * c;
    }
    return {sx / (6.0 * a), sy / (6.0 * a)};
}

// Walks the perimeter and places points at equal arc length. The spacing is a wish: it is adjusted
// so that a whole number of steps closes the ring.
Poly Poly::resample(double spacing) const {
    const std::size_t n = points.size();
    if (!(spacing > 0) || n < 3) return *this;
    double perimeter = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point d = sub(points[(i + 1) % n], points[i]);
        perimeter += std::hypot(d.x, d.y);
    }
    // A square of side 10 with spacing 3 has perimeter 40, so 40 / 3 rounds to 13 points at a step
    // of about 3.08. The lower limit of three keeps the result a ring.
    const std::uint64_t count = std::max<std::uint64_t>(saturating_count(std::round(perimeter / spacing)), 3);
    const double step = perimeter / static_cast<double>(count);
    Poly out;
    // s is the arc length at the start of the current edge and t that of the next point to place.
    // Both run on across edges, so corners do not restart the spacing.
    double s = 0, t = 0;
    for (std::size_t i = 0; i < n && out.points.size() < count; ++i) {
        const Point a = points[i], b = points[(i + 1) % n];
        const Point d = sub(b, a);
        const double len = std::hypot(d.x, d.y);
        // A repeated point makes an edge of no length, where the fraction f below would divide by
        // zero.
        if (len <= 1e-12) continue;
        // The limit on the count keeps rounding in t from adding a last point on top of the first.
        while (t <= s + len && out.points.size() < count) {
            const double f = (t - s) / len;
            out.points.push_back({a.x + f * d.x, a.y + f * d.y});
            t += step;
        }
        s += len;
    }
    // Rounding or odd coordinates may leave too few points for a ring; the input is returned
    // rather than a fragment.
    if (out.points.size() < 3) return *this;
    return out;
}

// Simplifies an open chain by keeping its two ends and, between kept points, the farthest point
// whenever it lies more than `tolerance` from the chord. For (0,0), (5,2), (10,0) the middle point
// is 2 away: a tolerance of 1 keeps it and 3 drops it.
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
            // When the ends coincide there is no chord direction, so the distance to the shared
            // end is used instead of the distance to the line.
            const double dist = len2 < 1e-18 ? std::hypot(ap.x, ap.y) : std::fabs(cross(ap, ab)) / len;
            if (dist > best) {
                best = dist;
                f = i;
            }
        }
        if (best > tolerance) {
            keep[f] = 1;
            // Both halves include the kept point f, which becomes the end of their new chords.
            todo.push_back({lo, f});
            todo.push_back({f, hi});
        }
    }
    std::vector<Point> out;
    for (std::size_t i = 0; i < n; ++i)
        if (keep[i]) out.push_back(pts[i]);
    return out;
}

// Splits the closed ring at point 0 and the point farthest from it, and simplifies the two open
// chains. These two anchors always survive, so the choice of starting point can affect the result.
Poly Poly::simplify(double tolerance) const {
    const std::size_t n = points.size();
    if (!(tolerance > 0) || n < 4) return *this;
    std::size_t k = 1;
    double far = -1;
    for (std::size_t i = 1; i < n; ++i) {
        const Point d = sub(points[i], points[0]);
        const double d2 = d.x * d.x + d.y * d.y;
        if (d2 >= far) {
            far = d2;
            k = i;
        }
    }
    // The second chain runs from the far point through the end of the list and back to point 0,
    // which has to be appended because the ring does not store it twice.
    std::vector<Point> chain_b(points.begin() + static_cast<std::ptrdiff_t>(k), points.end());
    chain_b.push_back(points[0]);
    const auto a = dp(std::span<const Point>(points.data(), k + 1), tolerance);
    const auto b = dp(chain_b, tolerance);
    Poly out;
    out.points.reserve(a.size() + b.size());
    // The last point of each chain is the first of the other, so it is left out here to avoid
    // duplicates.
    out.points.insert(out.points.end(), a.begin(), a.end() - 1);
    out.points.insert(out.points.end(), b.begin(), b.end() - 1);
    // A thin ring can collapse to its two anchors; the unsimplified ring is then returned, so
    // simplifying never makes a ring unusable.
    if (out.points.size() > 2) return out;
    return *this;
}

// Removes points where the outline runs straight on. Neighbours are taken from the input and not
// from the points kept so far, so a long straight run of points disappears in one pass.
Outline drop_collinear(Outline outline) {
    const std::size_t n = outline.size();
    if (n <= 3) return outline;
    Outline kept;
    kept.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const PointF a = outline[(j + n - 1) % n], p = outline[j], b = outline[(j + 1) % n];
        // Twice the signed area of the triangle a, p, b: zero on a straight line. For (0,0),
        // (1,0), (1,1) it is 1, so a right-angled corner stays.
        const float c = (p.x - a.x) * (b.y - p.y) - (p.y - a.y) * (b.x - p.x);
        if (std::fabs(c) > 1e-4f) kept.push_back(p);
    }
    // Too little is left to enclose anything, so the outline is returned as it came and the caller
    // decides.
    if (kept.size() < 3) return outline;
    return kept;
}

// ---- regions ----------------------------------------------------------------------------------

std::vector<std::size_t> Region::depths() const {
    // A ring's depth is the number of other rings around it: 0 for an outer ring, 1 for its hole,
    // 2 for an island in that hole. Even depths are solid and odd ones are holes, whatever the
    // direction of the points.
    const std::size_t m = rings.size();
    std::vector<std::size_t> out(m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        if (rings[j].size() < 3) continue;
        // One point stands for the whole ring, which holds as long as rings do not cross each
        // other.
        const Point p = rings[j].points[0];
        for (std::size_t k = 0; k < m; ++k)
            if (k != j && ring_contains(rings[k].points, p)) ++out[j];
    }
    return out;
}

// Restores the direction rule, positive area for solid rings and negative for holes, after rings
// were added, moved or traced.
void Region::normalize() {
    // Degenerate rings go first, because `depth` below is matched to the rings by index.
    std::erase_if(rings, [](const Poly& r) { return r.size() < 3 || std::fabs(r.signed_area()) <= 1e-6; });
    const auto depth = depths();
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double a = rings[i].signed_area();
        const bool even = depth[i] % 2 == 0;
        if ((even && a > 0) || (!even && a <= 0)) continue;
        // Reversing changes neither the shape nor which points lie inside, so the depths already
        // computed stay valid.
        std::reverse(rings[i].points.begin(), rings[i].points.end());
    }
}

// Adds solid rings and subtracts holes, by depth and not by sign, so it also works before
// `normalize`. A 10 by 10 square with a 4 by 4 hole gives 100 - 16 = 84.
double Region::area() const {
    const auto depth = depths();
    double sum = 0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double a = std::fabs(rings[i].signed_area());
        sum += depth[i] % 2 == 0 ? a : -a;
    }
    return std::max(sum, 0.0);
}

bool Region::contains(Point p) const {
    // Even-odd over all rings: a point in an outer ring and in its hole counts 2 and is outside;
    // on an island in that hole it counts 3 and is inside.
    std::size_t count = 0;
    for (const Poly& r : rings)
        if (ring_contains(r.points, p)) ++count;
    return count % 2 == 1;
}

// Picks the smallest ring around the point, so a point in a hole finds the hole and not the outer
// ring. On equal areas the earlier ring is kept; nothing around the point gives nullopt.
std::optional<std::size_t> Region::ring_at(Point p) const {
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (!ring_contains(rings[i].points, p)) continue;
        const double a = std::fabs(rings[i].signed_area());
        if (!best || a < best_area) {
            best = i;
            best_area = a;
        }
    }
    return best;
}

// Keeps the outermost ring with the largest absolute area, together with the rings inside it.
// Areas are those of the bare rings, so holes are not taken off in the comparison.
void Region::keep_largest() {
    const auto depth = depths();
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (depth[i] != 0) continue;
        const double a = std::fabs(rings[i].signed_area());
        // On equal areas the later ring wins.
        if (!best || !(best_area > a)) {
            best = i;
            best_area = a;
        }
    }
    if (!best) {
        rings.clear();
        return;
    }
    // This is a reference into `rings`, so the survivors are copied and `rings` is replaced only
    // once the loop has finished with it.
    const Poly& chosen = rings[*best];
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (i == *best || (rings[i].size() >= 3 && ring_contains(chosen.points, rings[i].points[0])))
            kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

void Region::remove_holes() {
    // Depths are taken before any ring is moved out, since a moved-from ring could no longer be
    // tested for containment.
    const auto depth = depths();
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i)
        if (depth[i] % 2 == 0) kept.push_back(std::move(rings[i]));
    rings = std::move(kept);
}

// Removes solid rings below `min_area` along with whatever lies inside them. With a limit of 5, a
// ring of area 4 goes together with its hole, while a hole of area 1 in a ring of area 100 stays.
void Region::drop_smaller_than(double min_area) {
    const auto depth = depths();
    std::vector<char> marked(rings.size(), 0);
    std::vector<std::size_t> removed;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        // Holes are never judged by their own size.
        if (depth[i] % 2 != 0) continue;
        if (std::fabs(rings[i].signed_area()) < min_area) {
            marked[i] = 1;
            removed.push_back(i);
        }
    }
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (marked[i]) continue;
        // A hole left behind without its surrounding ring would drop to an even depth and read as
        // solid, so the contents leave with the ring. The depths of the remaining rings do not
        // change.
        const bool inside_removed =
            rings[i].size() >= 3 && std::any_of(removed.begin(), removed.end(), [&](std::size_t r) {
                return ring_contains(rings[r].points, rings[i].points[0]);
            });
        if (!inside_removed) kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

// True when some ring edge properly crosses an edge of the polygon. One shape lying wholly inside
// the other gives false, so callers have to test containment separately.
bool Region::touches(std::span<const Point> polygon) const {
    const std::size_t m = polygon.size();
    if (m == 0) return false;
    const Box pb = box_of(polygon);
    for (const Poly& ring : rings) {
        const std::size_t n = ring.size();
        // Rings whose boxes are apart cannot cross, which spares them the test of every edge pair.
        if (n == 0 || !box_of(ring.points).overlaps(pb)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const Point p = ring.points[i], q = ring.points[(i + 1) % n];
            for (std::size_t k = 0; k < m; ++k)
                if (edges_cross(p, q, polygon[k], polygon[(k + 1) % m])) return true;
        }
    }
    return false;
}

// Finds a point inside the ring even if its centroid falls outside, as it can for a crescent. It
// then takes the horizontal line through the centroid and the middle of the widest stretch inside
// the ring.
Point interior_point(const Poly& ring) {
    const Point c = ring.centroid();
    if (ring_contains(ring.points, c)) return c;
    std::vector<double> xs;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = ring.points[i], b = ring.points[(i + 1) % n];
        // Uses the same half-open rule as `ring_contains`, so a closed ring yields crossings in
        // pairs.
        if ((c.y >= a.y) != (c.y >= b.y)) xs.push_back(a.x + (b.x - a.x) * (c.y - a.y) / (b.y - a.y));
    }
    // The line meets no part of the ring, as with a flat one, so the centroid is the best answer
    // available.
    if (xs.size() < 2) return c;
    std::sort(xs.begin(), xs.end());
    std::size_t best = 0;
    // Sorted crossings pair up as entry and exit, hence the step of 2. Crossings at 0, 2, 5 and 9
    // give stretches of length 2 and 4; the second wins and its middle is 7.
    for (std::size_t k = 2; k + 1 < xs.size(); k += 2)
        if (xs[k + 1] - xs[k] > xs[best + 1] - xs[best]) best = k;
    return {(xs[best] + xs[best + 1]) / 2, c.y};
}

// Decides whether the ring can be added or cut without a raster, and on which side it lies.
// nullopt means it cannot: the ring crosses itself, crosses an existing ring or surrounds one.
// Otherwise its whole inside is uniform, and the result is true for solid and false for empty.
std::optional<bool> Region::exact_toggle(const Poly& ring) const {
    if (ring.self_intersects()) return std::nullopt;
    if (touches(ring.points)) return std::nullopt;
    // A ring around an existing one would cover both solid and empty ground, so a single side
    // could not describe it.
    if (!rings.empty() && ring.size() >= 3) {
        for (const Poly& r : rings)
            if (r.size() >= 3 && ring_contains(ring.points, r.points[0])) return std::nullopt;
    }
    // The side is probed strictly within the ring where possible, because its vertices may lie on
    // an existing boundary.
    const Point p = interior_point(ring);
    std::size_t count = 0;
    for (const Poly& r : rings)
        if (ring_contains(r.points, p)) ++count;
    return count % 2 == 1;
}

namespace {

// The ring turned counter-clockwise when its area is not positive.
Poly ccw_copy(const Poly& ring) {
    Poly copy = ring;
    if (!(copy.signed_area() > 0)) std::reverse(copy.points.begin(), copy.points.end());
    return copy;
}

}  // namespace

// Unites one ring with the region. If `exact_toggle` can place it, the ring's own points are kept;
// only otherwise does the lattice of `boolean` run, which redraws the boundaries of the whole
// region.
Status Region::add_ring(const Poly& ring) {
    if (ring.size() < 3) return {};
    const auto side = exact_toggle(ring);
    // The ring lies wholly in solid ground, so the union would change nothing.
    if (side && *side) return {};
    if (side) {
        // In empty ground the new ring has an even depth, in a hole as well as outside, so
        // appending it is enough to make it solid.
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    *this = QRV_TRY(boolean(*this, Region{{ring}}, BoolOp::unite));
    return {};
}

// The mirror of `add_ring`: a ring in empty ground removes nothing, and one wholly in solid ground
// becomes a hole.
Status Region::subtract_ring(const Poly& ring) {
    if (ring.size() < 3 || !has_usable_ring(*this)) return {};
    const auto side = exact_toggle(ring);
    if (side && !*side) return {};
    if (side) {
        // The ring is appended counter-clockwise, but its depth here is odd, so `normalize` turns
        // it clockwise as a hole.
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    *this = QRV_TRY(boolean(*this, Region{{ring}}, BoolOp::difference));
    return {};
}

// Drags the points near `from` along the vector to `to`, with a pull that fades out with distance.
// Returns whether a point was within reach.
bool Region::nudge(Point from, Point to, std::array<double, 2> scale, double radius) {
    if (!(radius > 0)) return false;
    if (std::fabs(to.x - from.x) < 1e-9 && std::fabs(to.y - from.y) < 1e-9) return false;
    const double sa = std::max(scale[0], 1e-6), sb = std::max(scale[1], 1e-6);
    const Point d = sub(to, from);
    bool moved = false;
    for (Poly& r : rings) {
        for (Point& p : r.points) {
            // Distance is measured in scaled units, so the reach is round there, while the shift
            // below is applied in the ring's own units.
            const double e = std::hypot((p.x - from.x) * sa, (p.y - from.y) * sb);
            if (e < radius) {
                // A raised cosine: 1 at the centre, 0.5 at half the radius and 0 at its edge, so
                // moved and unmoved points join without a step.
                const double w = (std::cos(std::numbers::pi * e / radius) + 1) / 2;
                p = {p.x + w * d.x, p.y + w * d.y};
                moved = true;
            }
        }
    }
    // The move can flatten a ring or change its direction, which `normalize` cleans up.
    if (moved) normalize();
    return moved;
}

// Combines two regions by sampling both on a common lattice and tracing the result, so any overlap
// or self-crossing is handled the same way. The price is precision: corners are only as exact as
// the sample spacing.
Result<Region> Region::boolean(const Region& a, const Region& b, BoolOp op) {
    const bool a_usable = has_usable_ring(a), b_usable = has_usable_ring(b);
    if (!a_usable && !b_usable) return Region{};

    // A region without points leaves its box inverted, which the min and max below take care of.
    Box ba, bb;
    for (const Poly& r : a.rings)
        for (const Point& p : r.points) ba.add(p);
    for (const Poly& r : b.rings)
        for (const Point& p : r.points) bb.add(p);
    Box box;
    switch (op) {
        case BoolOp::unite:
        case BoolOp::symmetric_difference:
            box.lo = {std::min(ba.lo.x, bb.lo.x), std::min(ba.lo.y, bb.lo.y)};
            box.hi = {std::max(ba.hi.x, bb.hi.x), std::max(ba.hi.y, bb.hi.y)};
            break;
        case BoolOp::intersection:
            box.lo = {std::max(ba.lo.x, bb.lo.x), std::max(ba.lo.y, bb.lo.y)};
            box.hi = {std::min(ba.hi.x, bb.hi.x), std::min(ba.hi.y, bb.hi.y)};
            break;
        case BoolOp::difference: box = ba; break;
    }
    // An inverted or flat box leaves nothing to sample. Squares spanning 0 to 2 and 5 to 7
    // intersect in a box from 5 to 2, so the answer is an empty region.
    if (box.hi.x <= box.lo.x || box.hi.y <= box.lo.y) {
        switch (op) {
            case BoolOp::intersection: return Region{};
            case BoolOp::difference: return a;
            default: break;
        }
        if (!b_usable) return a;
        if (!a_usable) return b;
        Region both = a;
        both.rings.insert(both.rings.end(), b.rings.begin(), b.rings.end());
        both.normalize();
        return both;
    }

    // The lattice: the finest density whose samples fit the budget. The budget is a hard limit:
    // one far-away point must not make the call allocate gigabytes.
    const double x0 = std::floor(box.lo.x) - 1, y0 = std::floor(box.lo.y) - 1;
    const double x1 = std::ceil(box.hi.x) + 1, y1 = std::ceil(box.hi.y) + 1;
    std::uint64_t nx = 0, ny = 0;
    double density = 0;
    // Tries 8 samples per unit first and halves from there. A box of 100 by 50 whole units grows
    // to 102 by 52, which at density 8 means 817 by 417 = 340689 samples.
    for (double d : {8.0, 4.0, 2.0, 1.0}) {
        const std::uint64_t cx = saturating_count(std::ceil((x1 - x0) * d));
        const std::uint64_t cy = saturating_count(std::ceil((y1 - y0) * d));
        // A saturated count would wrap to 0 when 1 is added below and slip under the budget.
        if (cx == std::numeric_limits<std::uint64_t>::max() || cy == std::numeric_limits<std::uint64_t>::max()) continue;
        std::uint64_t samples = 0;
        if (__builtin_mul_overflow(cx + 1, cy + 1, &samples) || samples > boolean_sample_budget) continue;
        nx = cx;
        ny = cy;
        density = d;
        break;
    }
    // Even one sample per unit exceeds the budget, so the call fails before anything is allocated.
    if (density == 0)
        return fail("a region boolean over {} × {} units needs more than the {} samples it may use",
                    text::plain(x1 - x0), text::plain(y1 - y0), boolean_sample_budget);
    const double s = 1.0 / density;
    const std::size_t W = nx + 1, H = ny + 1;

    std::vector<std::uint8_t> ma(W * H, 0), mb(W * H, 0);
    fill_region(a.rings, W, H, ma, x0, y0, s);
    fill_region(b.rings, W, H, mb, x0, y0, s);

    // One empty sample is added on each side, so a shape reaching the edge of the lattice still
    // gives closed loops.
    const std::size_t FW = W + 2;
    std::vector<float> field(FW * (H + 2), 0.0f);
    bool any = false;
    for (std::size_t j = 0; j < H; ++j) {
        for (std::size_t i = 0; i < W; ++i) {
            const bool ia = ma[i + W * j] != 0, ib = mb[i + W * j] != 0;
            bool in = false;
            switch (op) {
                case BoolOp::unite: in = ia || ib; break;
                case BoolOp::intersection: in = ia && ib; break;
                case BoolOp::difference: in = ia && !ib; break;
                case BoolOp::symmetric_difference: in = ia != ib; break;
            }
            if (in) {
                field[(j + 1) * FW + i + 1] = 1.0f;
                any = true;
            }
        }
    }
    if (!any) return Region{};
    // The masks are no longer needed; emptying them before the trace lowers the peak memory.
    ma = {};
    mb = {};

    const auto segments = render::marching_squares(field, FW, H + 2, 0.5f);
    field = {};
    Region out;
    for (const Outline& loop : stitch_loops(segments)) {
        Poly ring;
        ring.points.reserve(loop.size());
        for (const PointF& p : loop)
            ring.points.push_back({x0 + (static_cast<double>(p.x) - 0.5) * s, y0 + (static_cast<double>(p.y) - 0.5) * s});
        // Sampling turns slanted edges into small steps; a tolerance of three quarters of the
        // spacing smooths them out.
        Poly simple = ring.simplify(0.75 * s);
        if (simple.size() >= 3) out.rings.push_back(std::move(simple));
    }
    // Stitched loops come in either direction, so solids and holes are told apart and oriented
    // here.
    out.normalize();
    return out;
}

// ---- loops and rasters ------------------------------------------------------------------------

std::vector<std::vector<Vec3>> simple_loops(std::span<const Vec3> points) {
    // Points are compared by their exact bits, so two that differ in the last digit are distinct,
    // and so are 0.0 and -0.0.
    struct Key {
        std::uint64_t x, y, z;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            std::uint64_t h = k.x * 0x9E3779B97F4A7C15ull;
            h ^= (k.y + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2));
            h ^= (k.z + 0xD6E8FEB86659FD93ull + (h << 6) + (h >> 2));
            return static_cast<std::size_t>(h);
        }
    };
    auto key = [](const Vec3& p) {
        return Key{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y), std::bit_cast<std::uint64_t>(p.z)};
    };
    // Cuts a closed walk into loops wherever it returns to a point it has already visited. For A B
    // C D B E the second B closes the loop B C D, the path falls back to A B, and E then leaves
    // the loop A B E.
    std::vector<std::vector<Vec3>> out;
    std::vector<Vec3> path;
    // Maps each point of the current path to its index; the two have to shrink together.
    std::unordered_map<Key, std::size_t, Hash> where;
    for (const Vec3& p : points) {
        const auto it = where.find(key(p));
        if (it == where.end()) {
            where.emplace(key(p), path.size());
            path.push_back(p);
            continue;
        }
        const std::size_t w = it->second;
        // The points after the junction leave the path, so their entries must go too, or a later
        // visit would find an index that no longer fits. The junction itself stays.
        for (std::size_t i = w + 1; i < path.size(); ++i) where.erase(key(path[i]));
        // A loop needs two points besides the junction; a step out and straight back encloses
        // nothing and is dropped.
        if (path.size() - (w + 1) >= 2) {
            std::vector<Vec3> loop;
            loop.reserve(path.size() - w);
            loop.insert(loop.end(), path.begin() + static_cast<std::ptrdiff_t>(w), path.end());
            out.push_back(std::move(loop));
        }
        path.resize(w + 1);
    }
    // What is left closes implicitly from its last point to its first.
    if (path.size() >= 3) out.push_back(std::move(path));
    return out;
}

// Joins loose segments into closed outlines by matching their ends. The direction of a segment
// does not matter: it may be walked from either end. Chains that do not return to their start are
// discarded.
std::vector<Outline> stitch_loops(std::span<const render::Segment> segments) {
    using Key = std::pair<std::int64_t, std::int64_t>;
    auto coord = [](float v) -> std::int64_t {
        // Ends are matched on a grid of half units, so small float differences do not break a
        // loop: 3.5 and 3.4999 both give 7. The outline itself keeps the original coordinates.
        const float r = std::round(2.0f * v);
        return saturating_i64(static_cast<double>(r));
    };
    auto key = [&](float x, float y) { return Key{coord(x), coord(y)}; };
    struct Hash {
        std::size_t operator()(const Key& k) const {
            const auto h = static_cast<std::uint64_t>(k.first) * 0x9E3779B97F4A7C15ull ^
                           (static_cast<std::uint64_t>(k.second) + 0x632BE59BD9B4E019ull);
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };
    const std::size_t n = segments.size();
    // Adjacency as one flat list: every key gets a run of segment numbers in increasing order
    // (the start end before the end end of the same segment), found through a hash of the key.
    std::vector<Key> start_key(n), end_key(n);
    // Gives each distinct end point a dense number in order of first appearance, so the later
    // tables can be plain arrays.
    std::unordered_map<Key, std::uint32_t, Hash> slot;
    slot.reserve(2 * n);
    std::vector<std::uint32_t> count;
    auto slot_of = [&](const Key& k) {
        auto [it, fresh] = slot.try_emplace(k, static_cast<std::uint32_t>(count.size()));
        if (fresh) count.push_back(0);
        return it->second;
    };
    std::vector<std::uint32_t> start_slot(n), end_slot(n);
    for (std::size_t s = 0; s < n; ++s) {
        start_key[s] = key(segments[s].x0, segments[s].y0);
        end_key[s] = key(segments[s].x1, segments[s].y1);
        start_slot[s] = slot_of(start_key[s]);
        ++count[start_slot[s]];
        end_slot[s] = slot_of(end_key[s]);
        ++count[end_slot[s]];
    }
    std::vector<std::size_t> begin(count.size() + 1, 0);
    // Running sums turn the counts into offsets: counts of 2, 2 and 4 give 0, 2, 4, 8, and slot k
    // owns list[begin[k]] up to, but not including, list[begin[k + 1]].
    for (std::size_t k = 0; k < count.size(); ++k) begin[k + 1] = begin[k] + count[k];
    std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
    std::vector<std::size_t> list(2 * n);
    for (std::size_t s = 0; s < n; ++s) {
        list[fill[start_slot[s]]++] = s;
        list[fill[end_slot[s]]++] = s;
    }
    // Taken segments never become free again, so each key's cursor only moves forward.
    std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
    std::vector<char> taken(n, 0);
    // Returns the lowest-numbered free segment at an end point. Where more than two segments meet,
    // this fixes the choice, so the same input gives the same loops.
    auto next_free = [&](std::uint32_t k) -> std::optional<std::size_t> {
        std::size_t& c = cursor[k];
        while (c < begin[k + 1] && taken[list[c]]) ++c;
        if (c == begin[k + 1]) return std::nullopt;
        return list[c];
    };

    std::vector<Outline> out;
    for (std::size_t s = 0; s < n; ++s) {
        if (taken[s]) continue;
        taken[s] = 1;
        const Key k0 = start_key[s];
        // Both ends fall on the same key, so the segment has no length on the matching grid; it
        // stays marked as taken.
        if (end_key[s] == k0) continue;
        Outline outline{{segments[s].x0, segments[s].y0}, {segments[s].x1, segments[s].y1}};
        std::uint32_t c = end_slot[s];
        while (true) {
            const auto t = next_free(c);
            if (!t) break;  // an open chain
            taken[*t] = 1;
            PointF next;
            std::uint32_t next_slot;
            Key next_key;
            // The segment is entered at one end and left by the other, so its far end becomes the
            // next point.
            if (start_slot[*t] == c) {
                next = {segments[*t].x1, segments[*t].y1};
                next_slot = end_slot[*t];
                next_key = end_key[*t];
            } else {
                next = {segments[*t].x0, segments[*t].y0};
                next_slot = start_slot[*t];
                next_key = start_key[*t];
            }
            c = next_slot;
            // Back at the first point, which is not stored again because outlines close
            // implicitly.
            if (next_key == k0) {
                if (outline.size() >= 3) out.push_back(std::move(outline));
                break;
            }
            outline.push_back(next);
        }
    }
    return out;
}

// Sets to 1 the samples inside the rings by the even-odd rule, sample (i, j) lying at x0 + (i +
// 0.5) * step and y0 + (j + 0.5) * step. It never writes 0, so the caller has to clear the mask
// first.
void fill_region(std::span<const Poly> rings, std::size_t columns, std::size_t rows, std::span<std::uint8_t> mask,
                 double x0, double y0, double step) {
    if (columns == 0 || rows == 0 || rings.empty()) return;
    // Dividing the mask size avoids the overflow that columns * rows could run into.
    if (mask.size() / columns < rows) throw std::invalid_argument("fill_region: the mask is smaller than the raster");
    // Edges of the usable rings with their y range. On rising scanlines (step > 0) an edge can only
    // cross rows between its lowest and highest end, so the rows sweep an active list; otherwise,
    // and for edges with a NaN end, every row tests the edge.
    struct Edge {
        Point p, q;
        double ylo, yhi;
        bool swept;
    };
    std::vector<Edge> edges, always;
    for (const Poly& r : rings) {
        const std::size_t n = r.size();
        if (n < 3) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const Point p = r.points[i], q = r.points[(i + 1) % n];
            const bool swept = step > 0 && !std::isnan(p.y) && !std::isnan(q.y);
            (swept ? edges : always).push_back(Edge{p, q, std::min(p.y, q.y), std::max(p.y, q.y), swept});
        }
    }
    if (edges.empty() && always.empty()) return;
    // Ordered by lowest end, so edges enter the sweep through one index that only moves forward.
    // `active` points into these vectors, which must not grow from here on.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.ylo < b.ylo; });
    std::vector<const Edge*> active;
    for (const Edge& e : always) active.push_back(&e);
    std::vector<double> xs;
    std::size_t next = 0;
    const double last = static_cast<double>(columns - 1);
    // NaN crossings sort last (their bounds become 0 below).
    auto before = [](double a, double b) { return std::isnan(b) ? !std::isnan(a) : a < b; };
    for (std::size_t j = 0; j < rows; ++j) {
        const double y = y0 + (static_cast<double>(j) + 0.5) * step;
        while (next < edges.size() && edges[next].ylo <= y) active.push_back(&edges[next++]);
        xs.clear();
        for (const Edge* e : active) {
            const Point p = e->p, q = e->q;
            // The same half-open rule as `ring_contains`, so a vertex on a scanline does not upset
            // the pairing of crossings.
            if ((y >= p.y) != (y >= q.y)) xs.push_back(p.x + (y - p.y) / (q.y - p.y) * (q.x - p.x));
        }
        // A swept edge wholly at or below this scanline cannot cross a later, higher one.
        std::erase_if(active, [&](const Edge* e) { return e->swept && e->yhi <= y; });
        std::sort(xs.begin(), xs.end(), before);
        std::uint8_t* row = mask.data() + j * columns;
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
            // The first and last columns whose centres lie between the two crossings, ends
            // included. With x0 = -0.5 and step 1, crossings at 1.2 and 4.0 give i0 = 2 and i1 =
            // 4, which fills three samples.
            double i0 = std::ceil((xs[k] - x0) / step - 0.5);
            double i1 = std::floor((xs[k + 1] - x0) / step - 0.5);
            if (std::isnan(i0)) i0 = 0;
            if (std::isnan(i1)) i1 = 0;
            // Clamped while still a double, since casting a negative value to an unsigned index
            // would be undefined.
            i0 = std::max(i0, 0.0);
            i1 = std::min(i1, last);
            // Both crossings fall between two neighbouring centres or off the raster, so no sample
            // is covered.
            if (i1 < i0) continue;
            std::fill(row + static_cast<std::size_t>(i0), row + static_cast<std::size_t>(i1) + 1, std::uint8_t{1});
        }
    }
}

// Signed distance of each pixel to the shape, negative inside. It is measured between pixel
// centres, so the two pixels on either side of a boundary read -1 and 1 and none reads 0. Without
// an inside pixel all values are +inf, and without an outside one all are -inf.
std::vector<float> sdf_of(std::span<const Poly> rings, std::size_t width, std::size_t height, double x0, double y0) {
    std::vector<std::uint8_t> mask(width * height, 0);
    // The half-pixel shift cancels the one in `fill_region`, so pixel (i, j) samples the point (x0
    // + i, y0 + j).
    fill_region(rings, width, height, mask, x0 - 0.5, y0 - 0.5, 1.0);
    std::vector<float> to_inside = squared_distance_2d(mask, width, height);
    // Inverting the mask lets the same transform measure the distance to the nearest outside
    // pixel.
    for (auto& m : mask) m = m ? 0 : 1;
    const std::vector<float> to_outside = squared_distance_2d(mask, width, height);
    // mask now marks the outside pixels.
    for (std::size_t i = 0; i < to_inside.size(); ++i)
        to_inside[i] = mask[i] ? std::sqrt(to_inside[i]) : -std::sqrt(to_outside[i]);
    return to_inside;
}

// ---- padded fields ----------------------------------------------------------------------------

PaddedField::PaddedField(std::size_t w_, std::size_t h_) : values((w_ + 2) * (h_ + 2), 0.0f), w(w_), h(h_) {}

// Traces the 0.5 level of the field into closed outlines. The border of empty cells guarantees
// that shapes touching the edge of the raster still close.
std::vector<Outline> PaddedField::trace() const {
    auto loops = stitch_loops(render::marching_squares(values, w + 2, h + 2, 0.5f));
    std::vector<Outline> out;
    out.reserve(loops.size());
    for (Outline& loop : loops) {
        Outline kept = drop_collinear(std::move(loop));
        if (kept.size() < 3) continue;
        // Takes the padding off again, so that pixel (0, 0) has its centre at (0, 0).
        for (PointF& p : kept) p = {p.x - 1.0f, p.y - 1.0f};
        out.push_back(std::move(kept));
    }
    return out;
}

Region PaddedField::trace_region(double ou, double ov) const {
    Region r;
    for (const Outline& loop : trace()) {
        Poly ring;
        ring.points.reserve(loop.size());
        for (const PointF& p : loop) ring.points.push_back({static_cast<double>(p.x) + ou, static_cast<double>(p.y) + ov});
        r.rings.push_back(std::move(ring));
    }
    // The traced loops carry no reliable direction, so holes and solids are sorted out by depth.
    r.normalize();
    return r;
}

// Traces along the cell borders instead of cutting corners as `trace` does, so the outline
// encloses exactly the cells above 0.5. A single cell at (0, 0) gives the square from -0.5 to 0.5.
std::vector<Outline> PaddedField::trace_voxels() const {
    std::vector<Outline> out;
    if (w == 0 || h == 0) return out;
    const std::size_t pw = w + 2;            // padded cells per row
    const std::size_t cw = w + 3, ch = h + 3;  // corners
    auto inside = [&](std::size_t c, std::size_t r) { return values[r * pw + c] > 0.5f; };
    // One bit per direction of the border edge that leaves a corner. The bits follow the cyclic
    // order, so a quarter turn is a shift by one.
    constexpr std::uint8_t PX = 1, PY = 2, NX = 4, NY = 8;
    std::vector<std::uint8_t> flags(cw * ch, 0), visited(cw * ch, 0);
    for (std::size_t r = 1; r <= h; ++r) {
        for (std::size_t c = 1; c <= w; ++c) {
            if (!inside(c, r)) continue;
            // Only sides facing an empty cell become edges, and they run round the cell in the
            // order +x, +y, -x, -y. Solid ground thus stays on the same side of each edge, and
            // holes come out running the opposite way.
            if (!inside(c, r - 1)) flags[r * cw + c] |= PX;
            if (!inside(c + 1, r)) flags[r * cw + c + 1] |= PY;
            if (!inside(c, r + 1)) flags[(r + 1) * cw + c + 1] |= NX;
            if (!inside(c - 1, r)) flags[(r + 1) * cw + c] |= NY;
        }
    }
    // Directions in their cyclic order +x, +y, −x, −y.
    auto turn = [](std::uint8_t b) { return static_cast<std::uint8_t>(b == NY ? PX : b << 1); };
    auto back = [](std::uint8_t b) { return static_cast<std::uint8_t>(b == PX ? NY : b >> 1); };
    for (std::size_t r = 0; r < ch; ++r) {
        for (std::size_t c = 0; c < cw; ++c) {
            // A corner where two cells meet diagonally has two edges leaving it, so the corner is
            // searched until none is left.
            while (true) {
                const std::uint8_t open = flags[r * cw + c] & ~visited[r * cw + c];
                if (!open) break;
                // Isolates the lowest set bit: 6 (binary 0110) gives 2.
                const std::uint8_t start_dir = open & static_cast<std::uint8_t>(-open);  // lowest bit
                std::size_t cc = c, rr = r;
                std::uint8_t dir = start_dir;
                Outline loop;
                while (true) {
                    visited[rr * cw + cc] |= dir;
                    // Corner 1 is the left edge of the first real cell and maps to -0.5: one unit
                    // comes off for the padding and half for the cell.
                    loop.push_back({static_cast<float>(static_cast<double>(cc) - 1.5),
                                    static_cast<float>(static_cast<double>(rr) - 1.5)});
                    switch (dir) {
                        case PX: ++cc; break;
                        case PY: ++rr; break;
                        case NX: --cc; break;
                        default: --rr; break;
                    }
                    const std::uint8_t here = flags[rr * cw + cc];
                    std::uint8_t next;
                    // Turning round the current cell comes before going straight or turning away,
                    // so at a diagonal contact the walk stays with its own cell instead of
                    // crossing to the other.
                    if (here & turn(dir)) next = turn(dir);
                    else if (here & dir) next = dir;
                    else if (here & back(dir)) next = back(dir);
                    else throw std::logic_error("an outline of cells always closes");
                    // Position alone is not enough, since a loop can pass its starting corner
                    // twice; it is closed only when it would also leave in the first direction.
                    if (cc == c && rr == r && next == start_dir) break;
                    dir = next;
                }
                Outline kept = drop_collinear(std::move(loop));
                if (kept.size() > 2) out.push_back(std::move(kept));
            }
        }
    }
    return out;
}

// ---- stacks -----------------------------------------------------------------------------------

namespace {

void check_axis(unsigned axis) {
    if (axis > 2) throw std::invalid_argument("a contour stack's axis is 0, 1 or 2");
}

}  // namespace

// The two remaining axes in rising order: axis 1 gives x and z as the slice's first and second
// coordinates.
std::array<unsigned, 2> Stack::in_plane(unsigned axis) {
    switch (axis) {
        case 0: return {1, 2};
        case 1: return {0, 2};
        default: return {0, 1};
    }
}

// Finds or creates the region of a level. The binary search relies on `slices` being sorted by
// level, and inserting at the found place keeps it so. The reference is valid only until `slices`
// next changes.
Region& Stack::region_mut(std::uint64_t level) {
    auto it = std::lower_bound(slices.begin(), slices.end(), level,
                               [](const SlicePolys& s, std::uint64_t l) { return s.level < l; });
    if (it != slices.end() && it->level == level) return it->region;
    return slices.insert(it, SlicePolys{Region{}, level})->region;
}

// Drops levels without a ring of at least three points, such as those `region_mut` created and
// nobody filled.
void Stack::prune() {
    std::erase_if(slices, [](const SlicePolys& s) { return !has_usable_ring(s.region); });
    std::erase_if(off_grid, [](const auto& e) { return !has_usable_ring(e.second); });
}

void Stack::remove_level(std::uint64_t level) {
    std::erase_if(slices, [&](const SlicePolys& s) { return s.level == level; });
}

// Traces each slice of a voxel mask across `axis` into a region, in voxel coordinates with x
// running fastest in memory. Slices without a set voxel get no entry.
Stack Stack::from_mask(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims, unsigned axis) {
    check_axis(axis);
    Stack out;
    out.axis = axis;
    const auto [u, v] = in_plane(axis);
    const std::size_t w = dims[u], h = dims[v];
    if (dims[axis] == 0 || w == 0 || h == 0) return out;
    if (mask.size() / dims[0] / dims[1] < dims[2])
        throw std::invalid_argument("Stack::from_mask: the mask is smaller than the grid");
    PaddedField field(w, h);
    // Index steps per axis. For dims {4, 5, 6} they are 1, 4 and 20, so voxel (1, 2, 3) is at 1 +
    // 8 + 60 = 69.
    std::array<std::size_t, 3> stride{1, dims[0], dims[0] * dims[1]};
    bool dirty = false;
    for (std::size_t l = 0; l < dims[axis]; ++l) {
        // One field serves all slices and is cleared only if the previous slice wrote to it, which
        // makes runs of empty slices cheap.
        if (dirty) std::fill(field.values.begin(), field.values.end(), 0.0f);
        dirty = false;
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t base = l * stride[axis] + y * stride[v];
            for (std::size_t x = 0; x < w; ++x) {
                if (mask[base + x * stride[u]]) {
                    field.at(x, y) = 1.0f;
                    dirty = true;
                }
            }
        }
        if (!dirty) continue;
        Region region = field.trace_region(0.0, 0.0);
        // Levels are visited in rising order, so appending keeps `slices` sorted as `region_mut`
        // expects.
        if (has_usable_ring(region)) out.slices.push_back(SlicePolys{std::move(region), l});
    }
    return out;
}

// Fills the sliced regions back into a voxel mask of the given size. Levels beyond the grid are
// skipped, and `off_grid` regions take no part.
std::vector<std::uint8_t> Stack::rasterize(std::array<std::size_t, 3> dims) const {
    check_axis(axis);
    std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
    const auto [u, v] = in_plane(axis);
    const std::size_t w = dims[u], h = dims[v];
    if (h == 0 || w == 0) return mask;
    std::array<std::size_t, 3> stride{1, dims[0], dims[0] * dims[1]};
    std::vector<std::uint8_t> buf(w * h);
    for (const SlicePolys& s : slices) {
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        // The offset of -0.5 puts the samples at whole coordinates, the voxel centres that
        // `from_mask` traced around.
        fill_region(s.region.rings, w, h, buf, -0.5, -0.5, 1.0);
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t base = s.level * stride[axis] + y * stride[v];
            for (std::size_t x = 0; x < w; ++x)
                if (buf[y * w + x] == 1) mask[base + x * stride[u]] = 1;
        }
    }
    return mask;
}

// Changes the slicing direction by way of a voxel mask, so detail finer than a voxel is lost. For
// the same axis the stack is copied unchanged and `dims` is not used.
Stack Stack::to_axis(std::array<std::size_t, 3> dims, unsigned new_axis) const {
    if (new_axis == axis) return *this;
    return from_mask(rasterize(dims), dims, new_axis);
}

}  // namespace qrv::contours
