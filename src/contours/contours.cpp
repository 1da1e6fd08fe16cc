/*
 * Keeps shapes as closed rings of points, groups them into regions, and stacks regions along one
 * axis of a voxel grid. A region is read by parity: a point is covered when an odd number of rings
 * holds it, so nesting makes holes and ring order carries no meaning. In a stack, ring coordinates
 * are voxel indices with voxel centres at whole numbers. Edits move ring points directly where
 * they can; merging, re-slicing and rigid moves paint the rings with fill_region, work on the
 * samples, and trace new outlines through marching squares and stitch_loops. Slices stay sorted by
 * level, which the binary search in region_mut needs.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::contours {

namespace {

using geometry::Vec3;

// Positive when e points to the left of d (with y up), zero when the two are parallel; the
// crossing test and the distance in dp are both built on this sign and size.
double cross(Point d, Point e) { return d.x * e.y - d.y * e.x; }
Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

// Shoelace sum, positive for a counter-clockwise ring with y up: the square (0,0), (1,0), (1,1),
// (0,1) gives a sum of 2 and an area of 1. Callers that only want the size take the absolute
// value.
double signed_area_of(std::span<const Point> r) {
    const std::size_t n = r.size();
    if (n < 3) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The modulo adds the edge from the last point back to the first, so rings are stored
        // without repeating their first point.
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
        // An edge with both ends at the same height can't pass this test, so the division below
        // never sees a zero. A vertex exactly at p.y where the outline passes through is counted
        // for one of its two edges, not both.
        if ((p.y >= a.y) != (p.y >= b.y)) {
            const double x = a.x + (b.x - a.x) * (p.y - a.y) / (b.y - a.y);
            // The strict comparison decides border points: for the square from 0 to 1, points on
            // the left and bottom sides are inside, points on the right and top sides are outside.
            if (p.x < x) inside = !inside;
        }
    }
    return inside;
}

// Proper crossing of two segments by the strict left-of rule on both sides.
bool edges_cross(Point p, Point q, Point r, Point s) {
    const Point d = sub(q, p), e = sub(s, r);
    // An end lying exactly on the other line has a cross product of 0 and counts as not left. Two
    // segments on one common line therefore give false on both halves and never cross, even when
    // they overlap.
    return ((cross(d, sub(r, p)) > 0) != (cross(d, sub(s, p)) > 0)) &&
           ((cross(e, sub(p, r)) > 0) != (cross(e, sub(q, r)) > 0));
}

// Axis-aligned bounds that start inverted, lo above hi, so the first added point sets both
// corners. A box nobody added to keeps that state, and the boolean recognises it as having no
// extent.
struct Box {
    Point lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    Point hi{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
    void add(Point p) {
        // With the stored bound as first argument, a NaN coordinate loses the comparison and
        // leaves the bound as it was.
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
    }
    // The comparisons include equality, so boxes that only share a side still overlap; this is a
    // cheap filter before edge tests and may let through pairs that don't cross.
    bool overlaps(const Box& o) const { return lo.x <= o.hi.x && o.lo.x <= hi.x && lo.y <= o.hi.y && o.lo.y <= hi.y; }
};

Box box_of(std::span<const Point> pts) {
    Box b;
    for (const Point& p : pts) b.add(p);
    return b;
}

// Includes the closing edge, so two points give twice their distance. Both the resampling step and
// the spacing used to cap points depend on that.
double perimeter_of(std::span<const Point> r) {
    const std::size_t n = r.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point d = sub(r[(i + 1) % n], r[i]);
        sum += std::hypot(d.x, d.y);
    }
    return sum;
}

// Fewer than three points enclose nothing, so a region may hold rings and still cover no area;
// callers use this test instead of checking that the ring list is empty.
bool has_usable_ring(const Region& r) {
    return std::any_of(r.rings.begin(), r.rings.end(), [](const Poly& p) { return p.size() >= 3; });
}

// A real number converted to an unsigned count: negative and NaN give 0, too large saturates.
std::uint64_t saturating_count(double v) {
    // Written as a negated comparison because NaN fails every comparison and so ends up here too.
    if (!(v > 0)) return 0;
    // The bound is 2^64 itself, since the largest 64-bit count has no exact double; converting a
    // value at or above it would be undefined.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// The signed counterpart: NaN gives 0 and values beyond either end stick to the limit.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // The lower limit, -2^63, is an exact double and converts correctly, so only values strictly
    // below it are replaced, while the upper test has to include equality.
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Exact squared Euclidean distance of every sample of a row-major raster to the nearest feature
// sample (+inf where there is none), by separable lower envelopes of parabolas.
std::vector<float> squared_distance_2d(std::span<const std::uint8_t> feature, std::size_t w, std::size_t h) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Holds the column distances after the first pass and the final result after the second, so
    // one buffer serves both.
    std::vector<float> d(w * h, inf);
    if (w == 0 || h == 0) return d;
    // One line of the transform: f holds n values (+inf for none), g receives the result.
    struct Scratch {
        // While a line is scanned, the parabola rooted at v[i] is the lowest one between z[i] and
        // z[i + 1]; z needs one entry more than v for the right-hand end.
        std::vector<double> f, z;
        std::vector<std::size_t> v;
        std::vector<float> g;
    };
    // Expects f to hold n values and leaves the answer in g, each entry being the minimum over p
    // of (q - p)² + f[p]. Time is linear, because each parabola enters the envelope once and
    // leaves it at most once.
    auto line = [](Scratch& s, std::size_t n) {
        std::size_t k = 0;
        bool any = false;
        s.v.resize(n);
        s.z.resize(n + 1);
        for (std::size_t q = 0; q < n; ++q) {
            // An infinite value has no parabola. Letting one in would put infinity minus infinity,
            // a NaN, into the crossing point below.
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
                // Where the parabolas rooted at p and q meet. Two plain features at 0 and 4 give
                // (16 - 0) / (2 · 4) = 2, the midpoint. q is greater than p here, so the divisor
                // is positive.
                x = (fq - fp) / (2.0 * (static_cast<double>(q) - static_cast<double>(p)));
                // If the new parabola takes over before the last one even starts, the last one is
                // nowhere lowest: it is dropped and the crossing is computed again with its
                // predecessor.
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
            // The infinite end marks the last parabola and stops the forward walk of j in the
            // read-out below.
            s.z[k + 1] = std::numeric_limits<double>::infinity();
        }
        s.g.assign(n, std::numeric_limits<float>::infinity());
        if (!any) return;
        // j only moves forward as q grows, so reading out the whole line costs one pass over the
        // envelope.
        std::size_t j = 0;
        for (std::size_t q = 0; q < n; ++q) {
            while (s.z[j + 1] < static_cast<double>(q)) ++j;
            const double dq = static_cast<double>(q) - static_cast<double>(s.v[j]);
            s.g[q] = static_cast<float>(dq * dq + s.f[s.v[j]]);
        }
    };
    // Columns first, then rows; each pass splits its lines over the pool with one scratch per chunk.
    par::for_each_range(w, 16, [&](std::size_t b, std::size_t e) {
        // A chunk writes only the columns from b to e of the shared buffer, so chunks don't touch
        // one another's results.
        Scratch s;
        s.f.resize(h);
        for (std::size_t x = b; x < e; ++x) {
            for (std::size_t y = 0; y < h; ++y)
                s.f[y] = feature[y * w + x] ? 0.0 : std::numeric_limits<double>::infinity();
            line(s, h);
            for (std::size_t y = 0; y < h; ++y) d[y * w + x] = s.g[y];
        }
    });
    // This pass reads what the column pass stored, so it must start after that one is complete.
    // With a single feature at (0, 0), the sample (3, 4) gets 16 from its row's first column and 9
    // from the row step: 25 in all.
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

// The outline of a disc of the given radius dragged from a to b: a half circle around b, then one
// around a, with the straight sides being the edges between them. Points run counter-clockwise for
// a positive radius.
Poly Poly::capsule(Point a, Point b, unsigned segments, double radius) {
    // Fewer than 8 segments are raised to 8, so a coarse request still gives a round-looking ring
    // and h below is at least 4.
    const unsigned m = std::max(segments, 8u);
    const Point d = sub(b, a);
    Poly out;
    // With no usable direction between the ends the result is a plain circle around a.
    if (std::hypot(d.x, d.y) < 1e-9) {
        out.points.reserve(m);
        for (unsigned i = 0; i < m; ++i) {
            // Dividing by m, not m - 1, leaves out the point at the full turn, which would repeat
            // the first.
            const double t = 2.0 * std::numbers::pi * i / m;
            out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
        }
        return out;
    }
    const double phi = std::atan2(d.y, d.x);
    // Each cap has h + 1 points because both of its ends are included; 8 segments give h = 4 and a
    // ring of 10 points.
    const unsigned h = m / 2;
    out.points.reserve(2 * h + 2);
    for (unsigned i = 0; i <= h; ++i) {
        // The cap at b sweeps from 90 degrees before the direction of travel to 90 degrees after
        // it. The cap at a carries on from there through the other half turn, so the straight
        // sides join tangent points.
        const double t = phi - std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({b.x + radius * std::cos(t), b.y + radius * std::sin(t)});
    }
    for (unsigned i = 0; i <= h; ++i) {
        const double t = phi + std::numbers::pi / 2 + std::numbers::pi * i / h;
        out.points.push_back({a.x + radius * std::cos(t), a.y + radius * std::sin(t)});
    }
    return out;
}

// Builds the capsule where both axes have the same unit and then divides back, so a round brush in
// millimetres becomes an ellipse in ring units. Scale {0.5, 2} with radius 4 reaches 8 units along
// x and 2 along y.
Poly Poly::capsule_mm(Point a, Point b, std::array<double, 2> scale, unsigned segments, double radius) {
    // std::max with a NaN first argument returns the NaN, so that case is picked out before it;
    // the floor also keeps the divisions by cx and cy away from zero.
    auto clean = [](double v, double least) { return std::isnan(v) ? least : std::max(v, least); };
    const double cx = clean(scale[0], 1e-6), cy = clean(scale[1], 1e-6);
    const double r = clean(radius, 0.001);
    Poly out = capsule({a.x * cx, a.y * cy}, {b.x * cx, b.y * cy}, segments, r);
    for (Point& p : out.points) p = {p.x / cx, p.y / cy};
    return out;
}

// Tests pairs of edges that share no point, which takes time quadratic in the ring's size. A
// triangle has no such pair.
bool Poly::self_intersects() const {
    const std::size_t n = points.size();
    if (n <= 3) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const Point g = points[i], hh = points[(i + 1) % n];
        // Edge i + 1 shares a point with edge i, so the first candidate is two further on; each
        // pair is visited once.
        for (std::size_t j = i + 2; j < n; ++j) {
            if (i == 0 && j == n - 1) continue;  // the closing edge shares point 0 with edge 0
            if (edges_cross(g, hh, points[j], points[(j + 1) % n])) return true;
        }
    }
    return false;
}

// Each pass replaces a point by a quarter of each neighbour plus half of itself, which shrinks the
// ring; afterwards it is scaled around its centroid back to the area it had. Rings under 5 points
// are returned unchanged.
Poly Poly::smooth(unsigned passes) const {
    const std::size_t n = points.size();
    if (n < 5 || passes == 0) return *this;
    // Two buffers are needed, because each new point uses the old positions of both neighbours.
    std::vector<Point> cur = points, next(n);
    for (unsigned pass = 0; pass < passes; ++pass) {
        for (std::size_t i = 0; i < n; ++i) {
            const Point a = cur[(i + n - 1) % n], p = cur[i], b = cur[(i + 1) % n];
            next[i] = {0.25 * a.x + 0.5 * p.x + 0.25 * b.x, 0.25 * a.y + 0.5 * p.y + 0.25 * b.y};
        }
        std::swap(cur, next);
    }
    Poly out{std::move(cur)};
    const double a0 = signed_area_of(points), a1 = out.signed_area();
    // Either area being near zero makes the ratio meaningless or the division blow up, so such a
    // ring keeps its smoothed size.
    if (std::fabs(a0) > 1e-9 && std::fabs(a1) > 1e-9) {
        const Point g = out.centroid();
        // Lengths go with the square root of area: a ring smoothed from 100 down to 81 is enlarged
        // by 10 / 9.
        const double k = std::sqrt(std::fabs(a0) / std::fabs(a1));
        for (Point& p : out.points) p = {(p.x - g.x) * k + g.x, (p.y - g.y) * k + g.y};
    }
    return out;
}

// Area-weighted centre, the same for both directions of travel because the sign of the area
// appears in the sums and in the divisor. An empty ring gives the origin.
Point Poly::centroid() const {
    const std::size_t n = points.size();
    if (n == 0) return {0, 0};
    const double a = signed_area_of(points);
    // A ring with almost no area would divide by nearly zero, so the plain mean of its points
    // stands in.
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
    return {sx / (6.0 * a), sy / (6.0 * a)};
}

// Places evenly spaced points along the outline, starting at point 0. Original corners are kept
// only where a sample happens to fall on them.
Poly Poly::resample(double spacing) const {
    const std::size_t n = points.size();
    if (!(spacing > 0) || n < 3) return *this;
    const double perimeter = perimeter_of(points);
    // The spacing is adjusted so a whole number of steps fits: perimeter 10 at spacing 3 gives 3
    // points, 3.33 apart. Three is the least that makes a ring.
    const std::uint64_t count = std::max<std::uint64_t>(saturating_count(std::round(perimeter / spacing)), 3);
    const double step = perimeter / static_cast<double>(count);
    Poly out;
    // s is the length walked up to the start of the current edge, t the length at which the next
    // point is due. Both run over the whole outline, so a step can span several short edges.
    double s = 0, t = 0;
    for (std::size_t i = 0; i < n && out.points.size() < count; ++i) {
        const Point a = points[i], b = points[(i + 1) % n];
        const Point d = sub(b, a);
        const double len = std::hypot(d.x, d.y);
        // Edges of practically no length would divide by zero below; skipping them leaves s behind
        // by a negligible amount.
        if (len <= 1e-12) continue;
        // The count check stops the walk before t reaches the full perimeter, where the next point
        // would repeat the first.
        while (t <= s + len && out.points.size() < count) {
            const double f = (t - s) / len;
            out.points.push_back({a.x + f * d.x, a.y + f * d.y});
            t += step;
        }
        s += len;
    }
    // A ring whose edges were all skipped produces no points, and the original is returned in its
    // place.
    if (out.points.size() < 3) return *this;
    return out;
}

// Douglas–Peucker reduction of an open chain: both ends stay, and a range is split at its farthest
// point from the chord for as long as that point lies farther away than the tolerance.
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
        // Neighbouring indices have no point between them, so the range is finished.
        if (hi - lo < 2) continue;
        const Point a = pts[lo], b = pts[hi];
        const Point ab = sub(b, a);
        const double len2 = ab.x * ab.x + ab.y * ab.y;
        const double len = std::sqrt(len2);
        double best = -1;
        std::size_t f = lo;
        for (std::size_t i = lo + 1; i < hi; ++i) {
            const Point ap = sub(pts[i], a);
            // The distance is to the endless line through a and b, not to the segment. When a and
            // b nearly coincide there is no line, and the distance to a is used, which also avoids
            // dividing by zero.
            const double dist = len2 < 1e-18 ? std::hypot(ap.x, ap.y) : std::fabs(cross(ap, ab)) / len;
            if (dist > best) {
                best = dist;
                f = i;
            }
        }
        // A point exactly at the tolerance is dropped: (0,0), (1,0.5), (2,0) keeps its middle
        // point at tolerance 0.4 and loses it at 0.5.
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

// dp needs open chains, so the ring is cut at point 0 and at the point farthest from it. Those two
// points survive whatever the tolerance is. A tolerance that is zero, negative or NaN returns the
// ring as it is.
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
    // The second chain runs from the cut point to the end of the ring and then back to point 0,
    // which covers the closing edge as well.
    std::vector<Point> chain_b(points.begin() + static_cast<std::ptrdiff_t>(k), points.end());
    chain_b.push_back(points[0]);
    const auto a = dp(std::span<const Point>(points.data(), k + 1), tolerance);
    const auto b = dp(chain_b, tolerance);
    Poly out;
    out.points.reserve(a.size() + b.size());
    // Each chain ends on the point the other begins with, so the last one is left off both to
    // avoid duplicates.
    out.points.insert(out.points.end(), a.begin(), a.end() - 1);
    out.points.insert(out.points.end(), b.begin(), b.end() - 1);
    // If only the two cut points are left, the ring has collapsed and the full original is
    // returned, so a large tolerance can give more points than a smaller one. limit_points has to
    // allow for this.
    if (out.points.size() > 2) return out;
    return *this;
}

// Removes points on straight runs. Each is judged against its neighbours in the input, not against
// the points kept so far, so the result doesn't depend on where the outline starts.
Outline drop_collinear(Outline outline) {
    const std::size_t n = outline.size();
    if (n <= 3) return outline;
    Outline kept;
    kept.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const PointF a = outline[(j + n - 1) % n], p = outline[j], b = outline[(j + 1) % n];
        // Cross product of the step into p and the step out of it; near zero means no turn at p.
        const float c = (p.x - a.x) * (b.y - p.y) - (p.y - a.y) * (b.x - p.x);
        if (std::fabs(c) > 1e-4f) kept.push_back(p);
    }
    // Too few corners to form a ring: the input comes back untouched.
    if (kept.size() < 3) return outline;
    return kept;
}

// ---- regions ----------------------------------------------------------------------------------

std::vector<std::size_t> Region::depths() const {
    // For each ring, the number of other rings that hold it. Even depth means the ring bounds
    // covered area, odd depth means it bounds a hole; an island in a hole has depth 2.
    const std::size_t m = rings.size();
    std::vector<std::size_t> out(m, 0);
    for (std::size_t j = 0; j < m; ++j) {
        if (rings[j].size() < 3) continue;
        // One point stands for the whole ring. That is exact only while rings don't cross, since
        // crossing rings have points on both sides of each other.
        const Point p = rings[j].points[0];
        for (std::size_t k = 0; k < m; ++k)
            if (k != j && ring_contains(rings[k].points, p)) ++out[j];
    }
    return out;
}

// Establishes the form other code relies on: no degenerate rings, outer rings counter-clockwise,
// holes clockwise.
void Region::normalize() {
    std::erase_if(rings, [](const Poly& r) { return r.size() < 3 || std::fabs(r.signed_area()) <= 1e-6; });
    // Taken after the erase, so the indices match the rings that remain and dropped rings no
    // longer count towards any depth.
    const auto depth = depths();
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double a = rings[i].signed_area();
        const bool even = depth[i] % 2 == 0;
        if ((even && a > 0) || (!even && a <= 0)) continue;
        std::reverse(rings[i].points.begin(), rings[i].points.end());
    }
}

// Adds rings of even depth and subtracts those of odd depth: a 10 × 10 square with a 4 × 4 hole
// gives 84. The direction of the rings plays no part, so this also works before normalize.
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
    std::size_t count = 0;
    for (const Poly& r : rings)
        if (ring_contains(r.points, p)) ++count;
    return count % 2 == 1;
}

// The innermost ring around the point, found as the one of smallest area among those holding it.
// On equal areas the earlier ring wins; with none, the result is empty.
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

// Keeps the largest outermost ring together with the holes and islands inside it, and drops the
// other pieces. Size is that of the outer ring alone, with its holes not subtracted.
void Region::keep_largest() {
    const auto depth = depths();
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (depth[i] != 0) continue;
        const double a = std::fabs(rings[i].signed_area());
        // Equal areas replace the earlier choice, so the last of several equals is kept.
        if (!best || !(best_area > a)) {
            best = i;
            best_area = a;
        }
    }
    if (!best) {
        rings.clear();
        return;
    }
    // This refers into the ring list, so the survivors are collected in a separate vector and the
    // list is replaced only at the end.
    const Poly& chosen = rings[*best];
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (i == *best || (rings[i].size() >= 3 && ring_contains(chosen.points, rings[i].points[0])))
            kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

void Region::remove_holes() {
    // Computed before any ring is moved out below, since the parity of a ring depends on all the
    // others.
    const auto depth = depths();
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i)
        if (depth[i] % 2 == 0) kept.push_back(std::move(rings[i]));
    rings = std::move(kept);
}

// Removes rings of even depth below the limit along with what lies inside them. Areas are those of
// single rings, and holes are never measured, so a tiny hole in a large piece stays.
void Region::drop_smaller_than(double min_area) {
    const auto depth = depths();
    std::vector<char> marked(rings.size(), 0);
    std::vector<std::size_t> removed;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (depth[i] % 2 != 0) continue;
        if (std::fabs(rings[i].signed_area()) < min_area) {
            marked[i] = 1;
            removed.push_back(i);
        }
    }
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (marked[i]) continue;
        // A hole whose outer ring disappeared would otherwise be left alone at depth 0 and turn
        // into covered area.
        const bool inside_removed =
            rings[i].size() >= 3 && std::any_of(removed.begin(), removed.end(), [&](std::size_t r) {
                return ring_contains(rings[r].points, rings[i].points[0]);
            });
        if (!inside_removed) kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

// Reports crossing outlines only: a polygon lying wholly inside or wholly outside the region gives
// false. exact_toggle relies on that meaning.
bool Region::touches(std::span<const Point> polygon) const {
    const std::size_t m = polygon.size();
    if (m == 0) return false;
    const Box pb = box_of(polygon);
    for (const Poly& ring : rings) {
        const std::size_t n = ring.size();
        if (n == 0 || !box_of(ring.points).overlaps(pb)) continue;
        for (std::size_t i = 0; i < n; ++i) {
            const Point p = ring.points[i], q = ring.points[(i + 1) % n];
            for (std::size_t k = 0; k < m; ++k)
                if (edges_cross(p, q, polygon[k], polygon[(k + 1) % m])) return true;
        }
    }
    return false;
}

// Finds a point that can represent the ring. The centroid does for most compact shapes, but that
// of a C shape lies in its opening, and then the search goes along the horizontal line through it.
Point interior_point(const Poly& ring) {
    const Point c = ring.centroid();
    if (ring_contains(ring.points, c)) return c;
    std::vector<double> xs;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = ring.points[i], b = ring.points[(i + 1) % n];
        // The same half-open rule as in ring_contains, so the crossings come in pairs that enclose
        // the inside stretches.
        if ((c.y >= a.y) != (c.y >= b.y)) xs.push_back(a.x + (b.x - a.x) * (c.y - a.y) / (b.y - a.y));
    }
    // With no stretch to choose from, the centroid is returned even though it is not inside the
    // ring.
    if (xs.size() < 2) return c;
    std::sort(xs.begin(), xs.end());
    std::size_t best = 0;
    // Steps over pairs, so only inside stretches are compared: crossings 0, 2, 5, 9 have widths 2
    // and 4, and the result lies at x = 7.
    for (std::size_t k = 2; k + 1 < xs.size(); k += 2)
        if (xs[k + 1] - xs[k] > xs[best + 1] - xs[best]) best = k;
    return {(xs[best] + xs[best + 1]) / 2, c.y};
}

// Decides whether a ring can be combined with the region by simply appending it, with no raster.
// The answer is true when the ring lies in covered area, false when it lies outside it, and empty
// when the shapes interact and the raster boolean is needed.
std::optional<bool> Region::exact_toggle(const Poly& ring) const {
    if (ring.self_intersects()) return std::nullopt;
    if (touches(ring.points)) return std::nullopt;
    // If the new ring surrounds an existing one, appending it would flip the parity there as well,
    // turning covered parts into holes and holes into covered parts.
    if (!rings.empty() && ring.size() >= 3) {
        for (const Poly& r : rings)
            if (r.size() >= 3 && ring_contains(ring.points, r.points[0])) return std::nullopt;
    }
    // No outline crosses the ring and none starts inside it, so its whole interior has the same
    // coverage and a single point settles the question.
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

// Has three outcomes: a ring in covered area changes nothing, one clear of it is appended point
// for point, and all others go through the raster boolean, which redraws the whole region.
Status Region::add_ring(const Poly& ring) {
    if (ring.size() < 3) return {};
    const auto side = exact_toggle(ring);
    if (side && *side) return {};
    if (side) {
        // Appended with even depth, the ring adds area. That holds inside a hole too, where its
        // depth is 2 and it becomes an island.
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    *this = QRV_TRY(boolean(*this, Region{{ring}}, BoolOp::unite));
    return {};
}

// The mirror image of add_ring: a ring outside the covered area has nothing to take away, and one
// wholly within it is appended as a hole.
Status Region::subtract_ring(const Poly& ring) {
    if (ring.size() < 3 || !has_usable_ring(*this)) return {};
    const auto side = exact_toggle(ring);
    if (side && !*side) return {};
    if (side) {
        // Inside covered area the appended ring gets an odd depth, so normalize reverses it to
        // clockwise and it counts as a hole.
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    *this = QRV_TRY(boolean(*this, Region{{ring}}, BoolOp::difference));
    return {};
}

// Pushes the points near from along the drag to to, with a push that fades out smoothly. The
// radius is compared with scaled distances, while the displacement itself is applied in ring
// units. Returns whether any point was in reach.
bool Region::nudge(Point from, Point to, std::array<double, 2> scale, double radius) {
    if (!(radius > 0)) return false;
    if (std::fabs(to.x - from.x) < 1e-9 && std::fabs(to.y - from.y) < 1e-9) return false;
    const double sa = std::max(scale[0], 1e-6), sb = std::max(scale[1], 1e-6);
    const Point d = sub(to, from);
    bool moved = false;
    for (Poly& r : rings) {
        for (Point& p : r.points) {
            const double e = std::hypot((p.x - from.x) * sa, (p.y - from.y) * sb);
            if (e < radius) {
                // A cosine falloff: weight 1 at the centre, 0.5 at half the radius and close to 0
                // at the rim, so the outline gets no kink where the effect ends.
                const double w = (std::cos(std::numbers::pi * e / radius) + 1) / 2;
                p = {p.x + w * d.x, p.y + w * d.y};
                moved = true;
            }
        }
    }
    // Moved points can flatten a ring or change the nesting, so direction and degenerate rings are
    // put right again.
    if (moved) normalize();
    return moved;
}

// Paints both regions on a common lattice, combines them sample by sample and traces the result.
// The new outline is therefore accurate to about a lattice step, and even parts far from the other
// shape are redrawn.
Result<Region> Region::boolean(const Region& a, const Region& b, BoolOp op) {
    const bool a_usable = has_usable_ring(a), b_usable = has_usable_ring(b);
    if (!a_usable && !b_usable) return Region{};

    Box ba, bb;
    for (const Poly& r : a.rings)
        for (const Point& p : r.points) ba.add(p);
    for (const Poly& r : b.rings)
        for (const Point& p : r.points) bb.add(p);
    Box box;
    // Picks the smallest box that can hold the result, so the lattice spends its samples where
    // they matter. A region with no points has an inverted box: a union takes the other's bounds,
    // an intersection stays inverted.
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
    // No area to sample: an intersection is then empty and a difference is a itself. The union
    // kinds continue below and join the ring lists directly.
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
    // Samples per unit, tried from fine to coarse; the first that fits the budget wins. A shape
    // 100 units wide spans 102 with its margin, which at density 8 makes 816 steps and 817 samples
    // across.
    for (double d : {8.0, 4.0, 2.0, 1.0}) {
        const std::uint64_t cx = saturating_count(std::ceil((x1 - x0) * d));
        const std::uint64_t cy = saturating_count(std::ceil((y1 - y0) * d));
        // A saturated count has to be caught here, because adding 1 to it in the product below
        // would wrap to 0 and appear to fit.
        if (cx == std::numeric_limits<std::uint64_t>::max() || cy == std::numeric_limits<std::uint64_t>::max()) continue;
        std::uint64_t samples = 0;
        if (__builtin_mul_overflow(cx + 1, cy + 1, &samples) || samples > boolean_sample_budget) continue;
        nx = cx;
        ny = cy;
        density = d;
        break;
    }
    if (density == 0)
        return fail("a region boolean over {} × {} units needs more than the {} samples it may use",
                    text::plain(x1 - x0), text::plain(y1 - y0), boolean_sample_budget);
    const double s = 1.0 / density;
    const std::size_t W = nx + 1, H = ny + 1;

    std::vector<std::uint8_t> ma(W * H, 0), mb(W * H, 0);
    // The two regions are painted separately, each by its own parity, so overlapping rings within
    // one region cancel where they overlap before the operation is applied.
    fill_region(a.rings, W, H, ma, x0, y0, s);
    fill_region(b.rings, W, H, mb, x0, y0, s);

    // One empty cell on every side guarantees that outlines close instead of running off the
    // field.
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
    // Nothing is covered, which is an empty region and not an error.
    if (!any) return Region{};
    // Gives the memory back before tracing, which needs storage of its own.
    ma = {};
    mb = {};

    const auto segments = render::marching_squares(field, FW, H + 2, 0.5f);
    field = {};
    Region out;
    for (const Outline& loop : stitch_loops(segments)) {
        Poly ring;
        ring.points.reserve(loop.size());
        // Undoes the sample layout: lattice sample i sits in field column i + 1 and at x0 + (i +
        // 0.5) · s, hence the 0.5 subtracted. At density 8, field column 1 maps to x0 + 0.0625.
        for (const PointF& p : loop)
            ring.points.push_back({x0 + (static_cast<double>(p.x) - 0.5) * s, y0 + (static_cast<double>(p.y) - 0.5) * s});
        // A field of zeros and ones traces as small steps; a tolerance of three quarters of a
        // lattice step flattens them, 0.094 units at density 8.
        Poly simple = ring.simplify(0.75 * s);
        if (simple.size() >= 3) out.rings.push_back(std::move(simple));
    }
    out.normalize();
    return out;
}

// ---- loops and rasters ------------------------------------------------------------------------

std::vector<std::vector<Vec3>> simple_loops(std::span<const Vec3> points) {
    // Compares points by the bits of their coordinates, so only exact repeats match. A 0.0 and a
    // -0.0 count as different, while a NaN with the same bits matches itself, which ordinary
    // comparison would not allow.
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
    std::vector<std::vector<Vec3>> out;
    // The walk since the last cut, with no point in it twice; where holds the position in path of
    // each of its points, and the two must be changed together.
    std::vector<Vec3> path;
    std::unordered_map<Key, std::size_t, Hash> where;
    for (const Vec3& p : points) {
        const auto it = where.find(key(p));
        if (it == where.end()) {
            where.emplace(key(p), path.size());
            path.push_back(p);
            continue;
        }
        // The walk has come back to a point it already visited, so everything from there on is a
        // closed loop. For A B C A D E, the second A cuts off A B C, and A D E is left for the
        // end.
        const std::size_t w = it->second;
        // Points of the cut loop are forgotten so that a later loop may pass through them; the
        // shared point itself stays on the path.
        for (std::size_t i = w + 1; i < path.size(); ++i) where.erase(key(path[i]));
        // A loop needs at least two points besides the shared one. Shorter detours, such as going
        // out and straight back, are discarded.
        if (path.size() - (w + 1) >= 2) {
            std::vector<Vec3> loop;
            loop.reserve(path.size() - w);
            loop.insert(loop.end(), path.begin() + static_cast<std::ptrdiff_t>(w), path.end());
            out.push_back(std::move(loop));
        }
        path.resize(w + 1);
    }
    // The remainder closes implicitly from its last point to its first. If the input repeated its
    // first point at the end, only that point is left and nothing is added.
    if (path.size() >= 3) out.push_back(std::move(path));
    return out;
}

// Joins loose segments into closed outlines by matching their ends. The direction of a segment
// doesn't matter, and the time needed grows linearly with the number of segments.
std::vector<Outline> stitch_loops(std::span<const render::Segment> segments) {
    using Key = std::pair<std::int64_t, std::int64_t>;
    auto coord = [](float v) -> std::int64_t {
        // Ends match when they agree after rounding to half units, so 3.4999 and 3.5 both become
        // 7. Float noise therefore can't break a chain, but points closer than that are treated as
        // one.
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
    std::unordered_map<Key, std::uint32_t, Hash> slot;
    slot.reserve(2 * n);
    std::vector<std::uint32_t> count;
    // Gives each distinct end point a dense number in order of first appearance, so the tables
    // below can be plain arrays.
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
    // Running totals of the counts: the segments meeting at key k occupy list from begin[k] up to
    // begin[k + 1]. Counts 2, 2, 4 give the starts 0, 2, 4, 8.
    std::vector<std::size_t> begin(count.size() + 1, 0);
    for (std::size_t k = 0; k < count.size(); ++k) begin[k + 1] = begin[k] + count[k];
    // The next unwritten place in each run; going through the segments in order keeps each run
    // sorted by number.
    std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
    std::vector<std::size_t> list(2 * n);
    for (std::size_t s = 0; s < n; ++s) {
        list[fill[start_slot[s]]++] = s;
        list[fill[end_slot[s]]++] = s;
    }
    // Taken segments never become free again, so each key's cursor only moves forward.
    std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
    std::vector<char> taken(n, 0);
    auto next_free = [&](std::uint32_t k) -> std::optional<std::size_t> {
        // Held by reference, so the skipping done now isn't repeated at the next visit to the same
        // key.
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
        // Both ends round to the same key, so the segment has no length here and can't begin an
        // outline.
        if (end_key[s] == k0) continue;
        Outline outline{{segments[s].x0, segments[s].y0}, {segments[s].x1, segments[s].y1}};
        std::uint32_t c = end_slot[s];
        while (true) {
            const auto t = next_free(c);
            // The points gathered so far are thrown away and their segments stay taken, so only
            // closed outlines reach the result.
            if (!t) break;  // an open chain
            taken[*t] = 1;
            PointF next;
            std::uint32_t next_slot;
            Key next_key;
            // Entering a segment by one end means leaving by the other, whichever way round it was
            // given.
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
            // Back at the starting key: the point isn't appended, as it would repeat the first.
            // Loops of fewer than three points enclose nothing and are dropped.
            if (next_key == k0) {
                if (outline.size() >= 3) out.push_back(std::move(outline));
                break;
            }
            outline.push_back(next);
        }
    }
    return out;
}

// Scanline fill by parity, with sample (i, j) at x0 + (i + 0.5) · step and likewise in y. It
// writes only ones, so the caller must hand in a cleared mask.
void fill_region(std::span<const Poly> rings, std::size_t columns, std::size_t rows, std::span<std::uint8_t> mask,
                 double x0, double y0, double step) {
    if (columns == 0 || rows == 0 || rings.empty()) return;
    // Compares by division, because columns times rows could overflow for absurd sizes.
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
            // An edge with a NaN end has no usable y range and would upset the sort, so it goes to
            // the list that every row tests.
            const bool swept = step > 0 && !std::isnan(p.y) && !std::isnan(q.y);
            (swept ? edges : always).push_back(Edge{p, q, std::min(p.y, q.y), std::max(p.y, q.y), swept});
        }
    }
    if (edges.empty() && always.empty()) return;
    // In order of lowest end, one index is enough to find the edges that begin at each row.
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.ylo < b.ylo; });
    // Points into edges and always, which is valid only because neither vector grows from here on.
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
            // The half-open rule again: horizontal edges never qualify, so the divisor isn't zero,
            // and closed rings give an even number of crossings.
            if ((y >= p.y) != (y >= q.y)) xs.push_back(p.x + (y - p.y) / (q.y - p.y) * (q.x - p.x));
        }
        // A swept edge wholly at or below this scanline cannot cross a later, higher one.
        std::erase_if(active, [&](const Edge* e) { return e->swept && e->yhi <= y; });
        std::sort(xs.begin(), xs.end(), before);
        std::uint8_t* row = mask.data() + j * columns;
        // Sorted crossings taken in pairs are the covered stretches of the row, which is where
        // overlapping rings cancel out.
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
            // First sample at or right of the left crossing, last one at or left of the right
            // crossing. With x0 = -0.5 and step 1, crossings 1.2 and 4.7 fill samples 2 to 4.
            double i0 = std::ceil((xs[k] - x0) / step - 0.5);
            double i1 = std::floor((xs[k + 1] - x0) / step - 0.5);
            if (std::isnan(i0)) i0 = 0;
            if (std::isnan(i1)) i1 = 0;
            // Clipping is done on the doubles, before the conversion, since a negative or huge
            // value can't be converted to an index.
            i0 = std::max(i0, 0.0);
            i1 = std::min(i1, last);
            // Also covers stretches that miss the raster on either side or fall between two
            // samples.
            if (i1 < i0) continue;
            std::fill(row + static_cast<std::size_t>(i0), row + static_cast<std::size_t>(i1) + 1, std::uint8_t{1});
        }
    }
}

// Signed distance to the border, in samples: negative inside, positive outside. It is measured to
// the nearest sample on the other side, so a row of out, in, in, out gives 1, -1, -1, 1. If one
// side has no samples, the values are infinite.
std::vector<float> sdf_of(std::span<const Poly> rings, std::size_t width, std::size_t height, double x0, double y0) {
    std::vector<std::uint8_t> mask(width * height, 0);
    // The half-unit shift cancels the one inside fill_region, so sample (i, j) lies at (x0 + i, y0
    // + j).
    fill_region(rings, width, height, mask, x0 - 0.5, y0 - 0.5, 1.0);
    std::vector<float> to_inside = squared_distance_2d(mask, width, height);
    // The second transform needs the outside samples as its features, so the mask is inverted in
    // place.
    for (auto& m : mask) m = m ? 0 : 1;
    const std::vector<float> to_outside = squared_distance_2d(mask, width, height);
    // mask now marks the outside pixels.
    for (std::size_t i = 0; i < to_inside.size(); ++i)
        to_inside[i] = mask[i] ? std::sqrt(to_inside[i]) : -std::sqrt(to_outside[i]);
    return to_inside;
}

// ---- padded fields ----------------------------------------------------------------------------

PaddedField::PaddedField(std::size_t w_, std::size_t h_) : values((w_ + 2) * (h_ + 2), 0.0f), w(w_), h(h_) {}

// Outlines at the 0.5 level in cell coordinates, with the centre of cell x at x. A lone filled
// cell becomes a diamond whose corners are half a cell from its centre.
std::vector<Outline> PaddedField::trace() const {
    auto loops = stitch_loops(render::marching_squares(values, w + 2, h + 2, 0.5f));
    std::vector<Outline> out;
    out.reserve(loops.size());
    for (Outline& loop : loops) {
        Outline kept = drop_collinear(std::move(loop));
        if (kept.size() < 3) continue;
        // Removes the offset of the empty border cell.
        for (PointF& p : kept) p = {p.x - 1.0f, p.y - 1.0f};
        out.push_back(std::move(kept));
    }
    return out;
}

// The same outlines as a region in grid coordinates; (ou, ov) is where the centre of cell (0, 0)
// lies.
Region PaddedField::trace_region(double ou, double ov) const {
    Region r;
    for (const Outline& loop : trace()) {
        Poly ring;
        ring.points.reserve(loop.size());
        for (const PointF& p : loop) ring.points.push_back({static_cast<double>(p.x) + ou, static_cast<double>(p.y) + ov});
        r.rings.push_back(std::move(ring));
    }
    r.normalize();
    return r;
}

// Follows the sides of the cells themselves, so a lone filled cell gives a square and not a
// diamond. Each covered cell marks its exposed sides as directed steps between corners, and the
// walk below links them into loops.
std::vector<Outline> PaddedField::trace_voxels() const {
    std::vector<Outline> out;
    if (w == 0 || h == 0) return out;
    const std::size_t pw = w + 2;            // padded cells per row
    const std::size_t cw = w + 3, ch = h + 3;  // corners
    auto inside = [&](std::size_t c, std::size_t r) { return values[r * pw + c] > 0.5f; };
    constexpr std::uint8_t PX = 1, PY = 2, NX = 4, NY = 8;
    // For every corner, the directions of the border steps that leave it, and which of them have
    // been walked already.
    std::vector<std::uint8_t> flags(cw * ch, 0), visited(cw * ch, 0);
    for (std::size_t r = 1; r <= h; ++r) {
        for (std::size_t c = 1; c <= w; ++c) {
            if (!inside(c, r)) continue;
            // Steps go around each cell in the order +x, +y, −x, −y, keeping the covered side on
            // the same hand. Outer borders therefore have positive area and borders of holes
            // negative area.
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
            // A corner where two cells touch diagonally has two steps leaving it, so several loops
            // can begin at one corner.
            while (true) {
                const std::uint8_t open = flags[r * cw + c] & ~visited[r * cw + c];
                if (!open) break;
                // x & -x isolates the lowest set bit, so the walk starts along exactly one step.
                const std::uint8_t start_dir = open & static_cast<std::uint8_t>(-open);  // lowest bit
                std::size_t cc = c, rr = r;
                std::uint8_t dir = start_dir;
                Outline loop;
                while (true) {
                    visited[rr * cw + cc] |= dir;
                    // Corner c is the lower side of padded cell c, whose centre has the coordinate
                    // c - 1, hence the 1.5.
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
                    // Turning towards the covered side comes first, so the walk stays with its own
                    // cell where two cells meet only at a corner, and these end up in separate
                    // loops.
                    if (here & turn(dir)) next = turn(dir);
                    else if (here & dir) next = dir;
                    else if (here & back(dir)) next = back(dir);
                    else throw std::logic_error("an outline of cells always closes");
                    // The loop is complete only when the next step is the very first one. Passing
                    // the starting corner in another direction must not end it.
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

// in_plane treats every value above 1 as axis 2, so a bad axis would go unnoticed there and then
// index past the three dimensions.
void check_axis(unsigned axis) {
    if (axis > 2) throw std::invalid_argument("a contour stack's axis is 0, 1 or 2");
}

}  // namespace

// The two grid axes that ring x and ring y stand for, in rising order. All conversions between
// rings and voxels go through this mapping, so they must agree on it.
std::array<unsigned, 2> Stack::in_plane(unsigned axis) {
    switch (axis) {
        case 0: return {1, 2};
        case 1: return {0, 2};
        default: return {0, 1};
    }
}

// Finds the region of a level or inserts an empty one in its place, keeping the order and one
// entry per level. A later insertion can move the slices, so the returned reference must not be
// kept across calls.
Region& Stack::region_mut(std::uint64_t level) {
    auto it = std::lower_bound(slices.begin(), slices.end(), level,
                               [](const SlicePolys& s, std::uint64_t l) { return s.level < l; });
    if (it != slices.end() && it->level == level) return it->region;
    return slices.insert(it, SlicePolys{Region{}, level})->region;
}

// Drops levels without a usable ring, both on and off the grid, so edits that empty a slice leave
// no trace of it.
void Stack::prune() {
    std::erase_if(slices, [](const SlicePolys& s) { return !has_usable_ring(s.region); });
    std::erase_if(off_grid, [](const auto& e) { return !has_usable_ring(e.second); });
}

void Stack::remove_level(std::uint64_t level) {
    std::erase_if(slices, [&](const SlicePolys& s) { return s.level == level; });
}

// Traces each slice of a mask in which x varies fastest, then y, then z. A slice with nothing set
// gets no entry.
Stack Stack::from_mask(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims, unsigned axis) {
    check_axis(axis);
    Stack out;
    out.axis = axis;
    const auto [u, v] = in_plane(axis);
    const std::size_t w = dims[u], h = dims[v];
    // The three sizes tested here are all of the grid's dimensions, so the divisions in the next
    // check can't be by zero.
    if (dims[axis] == 0 || w == 0 || h == 0) return out;
    if (mask.size() / dims[0] / dims[1] < dims[2])
        throw std::invalid_argument("Stack::from_mask: the mask is smaller than the grid");
    PaddedField field(w, h);
    std::array<std::size_t, 3> stride{1, dims[0], dims[0] * dims[1]};
    // Remembers whether the shared field holds anything, so it is cleared only after a slice that
    // wrote to it.
    bool dirty = false;
    for (std::size_t l = 0; l < dims[axis]; ++l) {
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
        // Levels are visited in rising order, so appending keeps the slices sorted.
        if (has_usable_ring(region)) out.slices.push_back(SlicePolys{std::move(region), l});
    }
    return out;
}

// The reverse of from_mask: a voxel is set when its centre is covered. Slices past the end of the
// grid and everything in off_grid are left out.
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
        // With an origin of -0.5 and step 1, sample i falls on the whole number i, the voxel's
        // centre.
        fill_region(s.region.rings, w, h, buf, -0.5, -0.5, 1.0);
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t base = s.level * stride[axis] + y * stride[v];
            for (std::size_t x = 0; x < w; ++x)
                if (buf[y * w + x] == 1) mask[base + x * stride[u]] = 1;
        }
    }
    return mask;
}

// For the same axis this is an exact copy. Otherwise the shape passes through voxels, so detail
// finer than a voxel and all off-grid contours are lost.
Stack Stack::to_axis(std::array<std::size_t, 3> dims, unsigned new_axis) const {
    if (new_axis == axis) return *this;
    return from_mask(rasterize(dims), dims, new_axis);
}


// ---- exchange with structures -----------------------------------------------------------------

namespace {

// Adds to a signed level without wrapping: levels near the limits only come from absurd input.
std::int64_t add_levels(std::int64_t level, std::int64_t shift) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(level, shift, &out)) return out;
    // Only two numbers of the same sign can overflow, so the sign of the shift tells which limit
    // was passed.
    return shift > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The off-grid entry of a level, inserted empty (keeping the order) when missing.
Region& off_grid_mut(std::vector<std::pair<std::int64_t, Region>>& off_grid, std::int64_t level) {
    auto it = std::lower_bound(off_grid.begin(), off_grid.end(), level,
                               [](const std::pair<std::int64_t, Region>& e, std::int64_t l) { return e.first < l; });
    if (it != off_grid.end() && it->first == level) return it->second;
    return off_grid.insert(it, {level, Region{}})->second;
}

// Reaches off-grid rings too, so moving, scaling and rotating keep them in line with the rest;
// smooth and limit_points go over the slices alone.
template <class F>
void for_each_point(Stack& stack, F&& f) {
    for (SlicePolys& s : stack.slices)
        for (Poly& r : s.region.rings)
            for (Point& p : r.points) f(p);
    for (auto& e : stack.off_grid)
        for (Poly& r : e.second.rings)
            for (Point& p : r.points) f(p);
}

// A spacing usable as a divisor: at least 1e-9, and 1e-9 for NaN.
double usable_spacing(double s) { return std::isnan(s) ? 1e-9 : std::max(s, 1e-9); }

}  // namespace

// Maps contour points to voxel indices, cuts each contour into simple loops, and picks one
// stacking axis for the whole structure. Each loop then goes to the slice nearest its mean
// position along that axis.
Stack Stack::from_roi(const rtstruct::Roi& roi, const volume::Grid& grid) {
    std::vector<std::vector<Vec3>> loops;
    std::vector<Vec3> mapped;
    for (const rtstruct::Contour& c : roi.contours) {
        if (c.geometric_type == "POINT" || c.points.size() < 3) continue;
        mapped.clear();
        mapped.reserve(c.points.size());
        for (const Vec3& p : c.points) mapped.push_back(grid.index_of(p));
        // A contour that runs out to a hole and back along the same points falls apart here into
        // its outer and inner loops, which parity then reads as area and hole.
        for (auto& loop : simple_loops(mapped)) loops.push_back(std::move(loop));
    }
    Stack out;
    out.axis = 2;
    if (loops.empty()) return out;

    // The axis on which the loops are thinnest in sum.
    std::array<double, 3> extent{0, 0, 0};
    for (const auto& loop : loops) {
        if (loop.empty()) continue;
        for (int a = 0; a < 3; ++a) {
            double lo = loop[0][a], hi = loop[0][a];
            for (const Vec3& p : loop) {
                lo = std::min(lo, p[a]);
                hi = std::max(hi, p[a]);
            }
            // A loop drawn flat on a slice adds almost nothing for its own axis, so the axis with
            // the smallest total is the one the contours were stacked on.
            extent[static_cast<std::size_t>(a)] += hi - lo;
        }
    }
    // Axis 2 is the default; another axis must be thinner by more than 0.1 percent to replace it,
    // so rounding noise or a tie leaves the choice alone.
    unsigned first = 2;
    double best = extent[2];
    if (extent[0] < 0.999 * extent[2]) {
        first = 0;
        best = extent[0];
    }
    out.axis = extent[1] < 0.999 * best ? 1 : first;

    const auto [u, v] = in_plane(out.axis);
    const auto t = static_cast<int>(out.axis);
    const double count = static_cast<double>(grid.dims[out.axis]);
    for (const auto& loop : loops) {
        const std::size_t n = loop.size();
        if (n == 0) continue;
        double sum = 0;
        for (const Vec3& p : loop) sum += p[t];
        // A mean of -0.4 rounds to -0, which isn't below zero, and lands on slice 0; -0.6 rounds
        // to -1 and goes off the grid.
        const double level = std::round(sum / static_cast<double>(n));
        if (n < 3) continue;
        // A loop with a coordinate that is not a number lies on no slice.
        if (std::isnan(level)) continue;
        Poly ring;
        ring.points.reserve(n);
        for (const Vec3& p : loop) ring.points.push_back({p[static_cast<int>(u)], p[static_cast<int>(v)]});
        // Contours beyond the image are kept under their signed level, so writing the stack back
        // doesn't lose them.
        if (level < 0 || level >= count)
            off_grid_mut(out.off_grid, saturating_i64(level)).rings.push_back(std::move(ring));
        else
            out.region_mut(static_cast<std::uint64_t>(level)).rings.push_back(std::move(ring));
    }
    for (SlicePolys& s : out.slices) s.region.normalize();
    // Normalizing can remove the last ring of a slice, and this clears out the empty entry left
    // behind.
    out.prune();
    return out;
}

// The inverse of from_roi: every ring with at least three points becomes one closed contour in the
// space of grid.position, slices first and then the off-grid levels. Holes are written as contours
// of their own.
std::vector<rtstruct::Contour> Stack::to_contours(const volume::Grid& grid) const {
    check_axis(axis);
    const auto [u, v] = in_plane(axis);
    std::vector<rtstruct::Contour> out;
    auto emit = [&](const Region& region, double level) {
        for (const Poly& ring : region.rings) {
            if (ring.size() < 3) continue;
            rtstruct::Contour c;
            c.geometric_type = "CLOSED_PLANAR";
            c.points.reserve(ring.size());
            std::array<double, 3> g{0, 0, 0};
            g[axis] = level;
            for (const Point& p : ring.points) {
                g[u] = p.x;
                g[v] = p.y;
                c.points.push_back(grid.position(g[0], g[1], g[2]));
            }
            out.push_back(std::move(c));
        }
    };
    for (const SlicePolys& s : slices) emit(s.region, static_cast<double>(s.level));
    for (const auto& [level, region] : off_grid) emit(region, static_cast<double>(level));
    return out;
}

// Replaces all contours of the structure except those of type POINT, which from_roi skips and
// which would otherwise be lost.
void Stack::apply_to_roi(rtstruct::Roi& roi, const volume::Grid& grid) const {
    // Contours are written along axis 2 only. A stack already on that axis keeps its exact points
    // and its off-grid levels; any other is rebuilt from voxels first.
    std::vector<rtstruct::Contour> written = axis == 2 ? to_contours(grid) : to_axis(grid.dims, 2).to_contours(grid);
    for (const rtstruct::Contour& c : roi.contours)
        if (c.geometric_type == "POINT") written.push_back(c);
    roi.contours = std::move(written);
}

// ---- measures ---------------------------------------------------------------------------------

std::optional<std::pair<std::array<std::size_t, 3>, std::array<std::size_t, 3>>> Stack::bbox(
    std::array<std::size_t, 3> dims) const {
    check_axis(axis);
    const auto [u, v] = in_plane(axis);
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    // Starts inverted; seen tells whether any point was found, since these values alone don't form
    // a valid range.
    std::array<std::size_t, 3> lo{none, none, none}, hi{0, 0, 0};
    bool seen = false;
    // Clamps to the grid: negatives become 0 and large values the last index. An axis of size 0
    // gives 0 and avoids wrapping below it.
    auto index = [&](double x, unsigned a) { return std::min<std::size_t>(saturating_count(x), dims[a] ? dims[a] - 1 : 0); };
    for (const SlicePolys& s : slices) {
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        for (const Poly& r : s.region.rings) {
            for (const Point& p : r.points) {
                // Rounding outwards gives whole voxels that enclose the outline: from 2.5 to 4.2
                // becomes 2 to 5, both ends included.
                lo[u] = std::min(lo[u], index(std::floor(p.x), u));
                lo[v] = std::min(lo[v], index(std::floor(p.y), v));
                hi[u] = std::max(hi[u], index(std::ceil(p.x), u));
                hi[v] = std::max(hi[v], index(std::ceil(p.y), v));
                seen = true;
            }
        }
        lo[axis] = std::min<std::size_t>(lo[axis], s.level);
        hi[axis] = std::max<std::size_t>(hi[axis], s.level);
    }
    if (!seen) return std::nullopt;
    return std::pair{lo, hi};
}

namespace {

// Σ weight·(u, v, level) and Σ weight over the rings of the in-grid slices, each ring weighing its
// area, negative for holes (odd depth), so the sums are those of the covered area.
struct Moments {
    double u = 0, v = 0, level = 0, weight = 0;
};

Moments moments_of(const Stack& stack) {
    Moments m;
    for (const SlicePolys& s : stack.slices) {
        const auto depth = s.region.depths();
        for (std::size_t i = 0; i < s.region.rings.size(); ++i) {
            const Poly& r = s.region.rings[i];
            if (r.size() < 3) continue;
            double w = std::fabs(r.signed_area());
            // A hole takes its share back out of every sum, so a 10 × 10 square with a 4 × 4 hole
            // weighs 100 - 16 = 84.
            if (depth[i] % 2 == 1) w = -w;
            const Point c = r.centroid();
            m.u += w * c.x;
            m.v += w * c.y;
            m.level += w * static_cast<double>(s.level);
            m.weight += w;
        }
    }
    return m;
}

}  // namespace

// The in-plane centre over all in-grid slices, weighted by area. A stack without positive area
// gives the origin.
Point Stack::centroid() const {
    const Moments m = moments_of(*this);
    if (!(m.weight > 0)) return {0, 0};
    return {m.u / m.weight, m.v / m.weight};
}

// The same average in voxel coordinates ordered x, y, z, with the mean level filled in on the
// stacking axis.
Vec3 Stack::centroid3() const {
    check_axis(axis);
    const Moments m = moments_of(*this);
    if (!(m.weight > 0)) return {};
    const auto [u, v] = in_plane(axis);
    std::array<double, 3> c{0, 0, 0};
    c[u] = m.u / m.weight;
    c[v] = m.v / m.weight;
    c[axis] = m.level / m.weight;
    return {c[0], c[1], c[2]};
}

// ---- edits ------------------------------------------------------------------------------------

void Stack::translate(Point d) {
    for_each_point(*this, [&](Point& p) { p = {p.x + d.x, p.y + d.y}; });
}

// Converts a shift in millimetres to voxels. In the plane, fractions are kept; along the stacking
// axis only whole levels are possible, so 4 mm at a spacing of 3 mm moves by one level.
void Stack::translate_mm(const Vec3& shift, const Vec3& spacing, std::array<std::size_t, 3> dims) {
    check_axis(axis);
    const auto [u, v] = in_plane(axis);
    auto index = [&](unsigned a) {
        const int k = static_cast<int>(a);
        return shift[k] / usable_spacing(spacing[k]);
    };
    translate({index(u), index(v)});
    const double levels = std::round(index(axis));
    // Without a finite level count the slices stay on their levels, though the in-plane part has
    // already been applied.
    if (!std::isfinite(levels)) return;
    shift_levels(saturating_i64(levels), dims);
}

// Pools slices on and off the grid, shifts them, and deals them out again by the grid's size. A
// slice pushed off the end is kept in off_grid and returns when shifted back.
void Stack::shift_levels(std::int64_t shift, std::array<std::size_t, 3> dims) {
    if (shift == 0) return;
    check_axis(axis);
    std::vector<std::pair<std::int64_t, Region>> all;
    all.reserve(slices.size() + off_grid.size());
    for (SlicePolys& s : slices) all.emplace_back(add_levels(static_cast<std::int64_t>(s.level), shift), std::move(s.region));
    for (auto& e : off_grid) all.emplace_back(add_levels(e.first, shift), std::move(e.second));
    // Sorting puts both lists back in level order; being stable, it also keeps the ring order
    // predictable where levels coincide.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    slices.clear();
    off_grid.clear();
    for (auto& [level, region] : all) {
        if (level >= 0 && static_cast<std::uint64_t>(level) < dims[axis]) {
            slices.push_back(SlicePolys{std::move(region), static_cast<std::uint64_t>(level)});
        } else if (!off_grid.empty() && off_grid.back().first == level) {
            // Only levels saturated at a limit can meet.
            auto& rings = off_grid.back().second.rings;
            rings.insert(rings.end(), region.rings.begin(), region.rings.end());
        } else {
            off_grid.emplace_back(level, std::move(region));
        }
    }
}

// Scales every slice around one common in-plane centre, so the slices keep their positions
// relative to each other. The centre comes from the in-grid slices, but off-grid rings are scaled
// as well.
void Stack::scale(double factor) {
    const Point c = centroid();
    for_each_point(*this, [&](Point& p) { p = {c.x + (p.x - c.x) * factor, c.y + (p.y - c.y) * factor}; });
}

// The angle is in radians, and a positive one turns from +x towards +y. The turn is made in ring
// units.
void Stack::rotate(double angle) {
    const Point c = centroid();
    const double cs = std::cos(angle), sn = std::sin(angle);
    for_each_point(*this, [&](Point& p) {
        const Point d = sub(p, c);
        p = {c.x + d.x * cs - d.y * sn, c.y + d.x * sn + d.y * cs};
    });
}

void Stack::smooth(unsigned passes) {
    for (SlicePolys& s : slices)
        for (Poly& r : s.region.rings) r = r.smooth(passes);
}

void Stack::limit_points(unsigned max_points) {
    // A ring can't have fewer than three points, so a smaller cap is ignored and nothing changes.
    if (max_points < 3) return;
    for (SlicePolys& s : slices) {
        for (Poly& ring : s.region.rings) {
            if (ring.size() <= max_points) continue;
            // The smallest tolerance in [0, 8] that meets the cap, to 8 / 2^24 units.
            Poly best = ring.simplify(8.0);
            double lo = 0, hi = 8;
            for (int step = 0; step < 24; ++step) {
                const double mid = (lo + hi) * 0.5;
                Poly candidate = ring.simplify(mid);
                // Still too many points, so the tolerance must rise; otherwise the candidate is
                // kept and a finer one is tried.
                if (candidate.size() > max_points) {
                    lo = mid;
                } else {
                    best = std::move(candidate);
                    hi = mid;
                }
            }
            // No tolerance met the cap: evenly spaced points along the perimeter give max_points
            // of them, at the price of the corners.
            if (best.size() > max_points) best = ring.resample(perimeter_of(ring.points) / max_points);
            ring = std::move(best);
        }
    }
}

namespace {

// Whether an edge of one ring properly crosses an edge of another ring of the region.
bool rings_cross(const Region& region) {
    const auto& rings = region.rings;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const auto& a = rings[i].points;
        if (a.empty()) continue;
        const Box ba = box_of(a);
        // Each pair of rings is looked at once. A ring that crosses itself isn't noticed here.
        for (std::size_t j = i + 1; j < rings.size(); ++j) {
            const auto& b = rings[j].points;
            if (b.empty() || !ba.overlaps(box_of(b))) continue;
            for (std::size_t m = 0; m < b.size(); ++m) {
                const Point q = b[m], r = b[(m + 1) % b.size()];
                for (std::size_t k = 0; k < a.size(); ++k)
                    if (edges_cross(a[k], a[(k + 1) % a.size()], q, r)) return true;
            }
        }
    }
    return false;
}

}  // namespace

// Rebuilds only the slices where rings cross each other; nested or separate rings keep their exact
// points.
Status Stack::resolve_overlaps() {
    // All rebuilt regions are made first, so a failure leaves the stack as it was.
    std::vector<std::pair<std::size_t, Region>> rebuilt;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const SlicePolys& s = slices[i];
        if (s.region.rings.size() < 2 || !rings_cross(s.region)) continue;
        // A union with nothing repaints the region by parity and traces it again. The part under
        // two crossing rings is covered twice and so comes out as uncovered.
        auto merged = Region::boolean(s.region, Region{}, BoolOp::unite);
        if (!merged) return fail(std::move(merged.error()).context("slice {}", s.level));
        rebuilt.emplace_back(i, std::move(*merged));
    }
    for (auto& [i, region] : rebuilt) slices[i].region = std::move(region);
    prune();
    return {};
}

// The limit is in squared ring units and applies to single rings in each slice, not to the volume
// of a piece across slices.
void Stack::drop_smaller_than(double area) {
    for (SlicePolys& s : slices) s.region.drop_smaller_than(area);
    prune();
}

// With keep set, only the connected piece at the voxel remains; otherwise only that piece is
// removed. If the voxel isn't covered, the stack is returned unchanged. A changed result is traced
// from voxels, so it has voxel accuracy and no off-grid levels.
Stack Stack::component_at(std::array<std::size_t, 3> dims, std::array<std::size_t, 3> voxel, bool keep) const {
    std::vector<std::uint8_t> mask = rasterize(dims);
    std::size_t n = 0;
    // Builds (z · ny + y) · nx + x one step at a time, since a voxel far outside the grid could
    // wrap around to a valid index.
    if (__builtin_mul_overflow(dims[1], voxel[2], &n) || __builtin_add_overflow(n, voxel[1], &n) ||
        __builtin_mul_overflow(n, dims[0], &n) || __builtin_add_overflow(n, voxel[0], &n) || n >= mask.size() ||
        !mask[n])
        return *this;
    // The 6-connected piece at the voxel, flooded from it: marked 2 in the mask as it is reached.
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2], plane = nx * ny;
    std::vector<std::size_t> todo{n};
    mask[n] = 2;
    while (!todo.empty()) {
        const std::size_t i = todo.back();
        todo.pop_back();
        const std::size_t x = i % nx, y = (i / nx) % ny, z = i / plane;
        auto visit = [&](std::size_t j) {
            if (mask[j] != 1) return;
            // Marked when it is put on the stack, not when it is taken off, so no voxel is queued
            // twice.
            mask[j] = 2;
            todo.push_back(j);
        };
        // The edge tests stop a neighbour index from running on into the next row or plane.
        if (x > 0) visit(i - 1);
        if (x + 1 < nx) visit(i + 1);
        if (y > 0) visit(i - nx);
        if (y + 1 < ny) visit(i + nx);
        if (z > 0) visit(i - plane);
        if (z + 1 < nz) visit(i + plane);
    }
    // Values are now 2 for the chosen piece and 1 for all others.
    for (std::uint8_t& b : mask) b = keep ? b == 2 : b == 1;
    return from_mask(mask, dims, axis);
}

// ---- interpolation ----------------------------------------------------------------------------

Stack Stack::interpolated(std::array<std::size_t, 3> dims) const {
    // Returns only the new slices between drawn ones, not the drawn ones themselves. The shapes in
    // between come from blending the signed distances of the two neighbours.
    check_axis(axis);
    Stack out;
    out.axis = axis;
    std::vector<const SlicePolys*> drawn;
    for (const SlicePolys& s : slices)
        if (has_usable_ring(s.region)) drawn.push_back(&s);
    if (drawn.size() < 2) return out;
    const auto [u, v] = in_plane(axis);
    for (std::size_t k = 0; k + 1 < drawn.size(); ++k) {
        const std::uint64_t L = drawn[k]->level, M = drawn[k + 1]->level;
        // Neighbouring levels have no gap to fill.
        if (M <= L + 1) continue;
        const Region& a = drawn[k]->region;
        const Region& b = drawn[k + 1]->region;
        Box box;
        for (const Region* r : {&a, &b})
            for (const Poly& ring : r->rings)
                for (const Point& p : ring.points) box.add(p);
        // The shapes' box widened by 2 units and clipped to the grid.
        const double lo_u = std::max(std::floor(box.lo.x) - 2, 0.0), lo_v = std::max(std::floor(box.lo.y) - 2, 0.0);
        const double hi_u = std::min(std::ceil(box.hi.x) + 2, static_cast<double>(dims[u]) - 1);
        const double hi_v = std::min(std::ceil(box.hi.y) + 2, static_cast<double>(dims[v]) - 1);
        if (!(hi_u > lo_u) || !(hi_v > lo_v)) continue;
        // Both ends are samples, so a range from 3 to 7 has 5 of them.
        const auto w = static_cast<std::size_t>(hi_u - lo_u) + 1, h = static_cast<std::size_t>(hi_v - lo_v) + 1;
        const std::vector<float> da = sdf_of(a.rings, w, h, lo_u, lo_v);
        const std::vector<float> db = sdf_of(b.rings, w, h, lo_u, lo_v);
        PaddedField field(w, h);
        bool dirty = false;
        for (std::uint64_t l = L + 1; l < M; ++l) {
            if (dirty) std::fill(field.values.begin(), field.values.end(), 0.0f);
            dirty = false;
            // The position between the two drawn levels: for slices 4 and 8, level 5 has t = 0.25
            // and takes three quarters of its value from the lower slice.
            const float t = static_cast<float>(l - L) / static_cast<float>(M - L);
            for (std::size_t y = 0; y < h; ++y) {
                for (std::size_t x = 0; x < w; ++x) {
                    const float value = da[x + w * y] * (1 - t) + db[x + w * y] * t;
                    // Zero is the blended border, and samples exactly on it belong to the shape.
                    // Where the two shapes lie too far apart no sample gets there, and the level
                    // is left out.
                    if (value <= 0) {
                        field.at(x, y) = 1.0f;
                        dirty = true;
                    }
                }
            }
            if (!dirty) continue;
            Region region = field.trace_region(lo_u, lo_v);
            if (has_usable_ring(region)) out.slices.push_back(SlicePolys{std::move(region), l});
        }
    }
    std::stable_sort(out.slices.begin(), out.slices.end(),
                     [](const SlicePolys& x, const SlicePolys& y) { return x.level < y.level; });
    return out;
}

// ---- rigid moves ------------------------------------------------------------------------------

Vec3 Rigid::apply(const Vec3& p) const {
    // The rotation is stored row by row and turns around centre; the translation is added
    // afterwards.
    const Vec3 d = p - centre;
    const auto& r = rotation;
    return Vec3{r[0] * d.x + r[1] * d.y + r[2] * d.z, r[3] * d.x + r[4] * d.y + r[5] * d.z,
                r[6] * d.x + r[7] * d.y + r[8] * d.z} +
           centre + translation;
}

// Undoes the steps of apply in reverse order. The matrix is used transposed, which is its inverse
// only while it is a pure rotation.
Vec3 Rigid::inverse(const Vec3& q) const {
    const Vec3 d = q - centre - translation;
    const auto& r = rotation;
    return Vec3{r[0] * d.x + r[3] * d.y + r[6] * d.z, r[1] * d.x + r[4] * d.y + r[7] * d.z,
                r[2] * d.x + r[5] * d.y + r[8] * d.z} +
           centre;
}

// Turns about x first, then y, then z, with angles in radians; the matrix is the product Rz · Ry ·
// Rx written out.
Rigid Rigid::euler_about(const Vec3& centre, const Vec3& angles) {
    auto cos_sin = [](double a) {
        // An infinite or NaN angle counts as no turn, so it can't spread NaN through the matrix.
        if (!std::isfinite(a)) return std::pair{1.0, 0.0};
        return std::pair{std::cos(a), std::sin(a)};
    };
    const auto [c1, s1] = cos_sin(angles.x);
    const auto [c2, s2] = cos_sin(angles.y);
    const auto [c3, s3] = cos_sin(angles.z);
    Rigid r;
    r.rotation = {c2 * c3, s1 * s2 * c3 - c1 * s3, c1 * s2 * c3 + s1 * s3,  //
                  c2 * s3, s1 * s2 * s3 + c1 * c3, c1 * s2 * s3 - s1 * c3,  //
                  -s2,     s1 * c2,                c1 * c2};
    r.centre = centre;
    return r;
}

Rigid Rigid::rotation_about(const Vec3& axis, const Vec3& centre, double angle) {
    const double len = axis.length();
    // The negated test also catches a NaN length. Without a direction or a finite angle, a
    // default-constructed move is returned and centre isn't stored.
    if (!std::isfinite(angle) || !(len > 1e-12)) return Rigid{};
    const Vec3 n = axis / len;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    Rigid r;
    // Rodrigues' formula for a unit axis. For the z axis and 90 degrees, c = 0 and s = 1, so the
    // first row is 0, -1, 0 and +x turns to +y.
    r.rotation = {c + t * n.x * n.x,       t * n.x * n.y - s * n.z, t * n.x * n.z + s * n.y,  //
                  t * n.x * n.y + s * n.z, c + t * n.y * n.y,       t * n.y * n.z - s * n.x,  //
                  t * n.x * n.z - s * n.y, t * n.y * n.z + s * n.x, c + t * n.z * n.z};
    r.centre = centre;
    return r;
}

unsigned rigid_supersampling(double voxels) {
    // Only the two in-plane axes are refined, so the samples grow with the square of the factor.
    // Voxels amounting to a tenth of the budget allow √10 ≈ 3.16, which is 3.
    const double f = std::floor(std::sqrt(rigid_sample_budget / voxels));
    if (!(f >= 1)) return 1;
    return f >= 4 ? 4 : static_cast<unsigned>(f);
}

// Fills one row of the destination by looking up where each of its samples came from. It only ever
// writes ones, so out must start cleared; rows depend on nothing but the source and can be done in
// any order.
void resample_row(std::span<const std::uint8_t> source, const MoveRaster& src, const MoveRaster& dst, const Rigid& rigid,
                  std::size_t row, std::span<std::uint8_t> out) {
    const std::size_t width = std::min(dst.dims[0], out.size());
    if (dst.dims[1] == 0) return;
    const std::size_t sx = src.dims[0], sy = src.dims[1], sz = src.dims[2];
    if (source.size() / std::max<std::size_t>(sx, 1) / std::max<std::size_t>(sy, 1) < sz) return;
    // The row number runs over y first and then z, so remainder and quotient give the two fixed
    // indices.
    std::array<double, 3> k{0, static_cast<double>(row % dst.dims[1]), static_cast<double>(row / dst.dims[1])};
    for (std::size_t x = 0; x < width; ++x) {
        k[0] = static_cast<double>(x);
        // Destination sample → grid millimetres → through the inverse move → source raster.
        std::array<double, 3> p{};
        for (unsigned a = 0; a < 3; ++a) {
            // Finer samples are spread evenly within a voxel: at factor 2, samples 0 and 1 lie at
            // -0.25 and 0.25 around the centre of voxel 0. The stacking axis isn't refined.
            const double g = a == dst.axis ? k[a] : (k[a] + 0.5) / dst.factor - 0.5;
            p[a] = (g + dst.base[a]) * dst.spacing[a];
        }
        // Going backwards from the destination gives every sample exactly one value, where pushing
        // source voxels forwards could leave gaps.
        const Vec3 q = rigid.inverse({p[0], p[1], p[2]});
        std::array<double, 3> c{};
        for (unsigned a = 0; a < 3; ++a) {
            // The 1 accounts for the margin voxel around the source raster; the next line is the
            // inverse of the refinement used for the destination.
            c[a] = q[static_cast<int>(a)] / src.spacing[a] - src.base[a] + 1;
            if (a != src.axis) c[a] = (c[a] + 0.5) * src.factor - 0.5;
        }
        std::array<double, 3> b{}, w{};
        for (unsigned a = 0; a < 3; ++a) {
            b[a] = std::floor(c[a]);
            w[a] = c[a] - b[a];
        }
        // Most samples lie wholly outside the structure: eight clear neighbours add up to 0.
        if (b[0] >= 0 && b[1] >= 0 && b[2] >= 0 && b[0] + 1 < static_cast<double>(sx) &&
            b[1] + 1 < static_cast<double>(sy) && b[2] + 1 < static_cast<double>(sz)) {
            // All eight neighbours exist here, so they can be read without testing each one
            // against the raster's limits.
            const std::size_t i0 =
                static_cast<std::size_t>(b[0]) + sx * (static_cast<std::size_t>(b[1]) + sy * static_cast<std::size_t>(b[2]));
            const std::size_t dy = sx, dz = sx * sy;
            if ((source[i0] | source[i0 + 1] | source[i0 + dy] | source[i0 + dy + 1] | source[i0 + dz] |
                 source[i0 + dz + 1] | source[i0 + dz + dy] | source[i0 + dz + dy + 1]) == 0)
                continue;
        }
        double sum = 0;
        for (unsigned j = 0; j < 8; ++j) {
            // The three bits of j choose the lower or upper neighbour along x, y and z.
            const std::array<unsigned, 3> o{j & 1u, (j >> 1) & 1u, j >> 2};
            double weight = 1;
            for (unsigned a = 0; a < 3; ++a) weight *= o[a] ? w[a] : 1 - w[a];
            // Neighbours with no weight are left out, and a NaN position fails this test as well,
            // so it is never turned into an index.
            if (!(weight > 0)) continue;
            const double ix = b[0] + o[0], iy = b[1] + o[1], iz = b[2] + o[2];
            // Neighbours beyond the raster count as empty.
            if (!(ix >= 0 && iy >= 0 && iz >= 0 && ix < static_cast<double>(sx) && iy < static_cast<double>(sy) &&
                  iz < static_cast<double>(sz)))
                continue;
            const auto i = static_cast<std::size_t>(ix) + sx * (static_cast<std::size_t>(iy) + sy * static_cast<std::size_t>(iz));
            sum += weight * source[i];
        }
        // Half coverage is the border, matching the 0.5 level used for tracing.
        if (sum >= 0.5) out[x] = 1;
    }
}

// Works on the voxel raster in four steps: find where the structure lands, choose a sampling
// factor, resample through the inverse move, and trace the result. Off-grid contours take no part
// and aren't in the result.
Result<Stack> Stack::rigid_moved(std::array<std::size_t, 3> dims, const Vec3& spacing, const Rigid& rigid) const {
    check_axis(axis);
    const auto box = bbox(dims);
    if (!box) return fail("the structure has no contour on the image grid to move");
    const auto [lo, hi] = *box;
    // Floored so that the divisions by spacing here and in resample_row can't be by zero.
    const std::array<double, 3> sp{usable_spacing(spacing.x), usable_spacing(spacing.y), usable_spacing(spacing.z)};

    // The destination box: the moved corners of the source box, one voxel wider, clipped to the grid.
    std::array<double, 3> m{INFINITY, INFINITY, INFINITY}, M{-INFINITY, -INFINITY, -INFINITY};
    std::array<bool, 3> finite{true, true, true};
    for (unsigned corner = 0; corner < 8; ++corner) {
        std::array<double, 3> p{};
        // Bit a of the corner number picks the high or low end along axis a, which gives all eight
        // corners of the box.
        for (unsigned a = 0; a < 3; ++a) p[a] = static_cast<double>((corner >> a) & 1u ? hi[a] : lo[a]) * sp[a];
        const Vec3 q = rigid.apply({p[0], p[1], p[2]});
        for (unsigned a = 0; a < 3; ++a) {
            const double g = q[static_cast<int>(a)] / sp[a];
            // Recorded separately, because std::min and std::max would quietly pass over a NaN.
            if (!std::isfinite(g)) finite[a] = false;
            m[a] = std::min(m[a], g);
            M[a] = std::max(M[a], g);
        }
    }
    std::array<std::size_t, 3> lo2{}, hi2{};
    for (unsigned a = 0; a < 3; ++a) {
        if (!finite[a]) return fail("the move does not give finite positions");
        if (dims[a] == 0) return fail("the image grid has no voxels along axis {}", a);
        const double l = std::max(std::floor(m[a]) - 1, 0.0);
        const double h = std::min(std::ceil(M[a]) + 1, static_cast<double>(dims[a] - 1));
        // Clipping has left nothing along this axis, so the moved box misses the grid altogether.
        if (l > h) return fail("the move carries the structure wholly out of the image grid");
        lo2[a] = static_cast<std::size_t>(l);
        hi2[a] = static_cast<std::size_t>(h);
    }

    double vs = 1, vd = 1;
    for (unsigned a = 0; a < 3; ++a) {
        // The 3 is one for the inclusive range and two for a margin on each side. The larger of
        // the two rasters sets the factor, since both use the same one.
        vs *= static_cast<double>(hi[a] - lo[a] + 3);
        vd *= static_cast<double>(hi2[a] - lo2[a] + 3);
    }
    const unsigned f = rigid_supersampling(std::max(vs, vd));
    const double fd = f;
    const auto [u, v] = in_plane(axis);

    // The source raster: the stack painted with one voxel of margin, f samples per in-plane voxel.
    MoveRaster src{{}, axis, fd, {double(lo[0]), double(lo[1]), double(lo[2])}, sp};
    MoveRaster dst{{}, axis, fd, {double(lo2[0]), double(lo2[1]), double(lo2[2])}, sp};
    for (unsigned a = 0; a < 3; ++a) {
        // The source needs its empty margin so the interpolation fades to zero around the shape;
        // the destination has none, as from_mask pads each slice itself.
        src.dims[a] = (hi[a] - lo[a] + 3) * (a == axis ? 1 : f);
        dst.dims[a] = (hi2[a] - lo2[a] + 1) * (a == axis ? 1 : f);
    }
    Stack shifted;
    shifted.axis = axis;
    for (const SlicePolys& s : slices) {
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        // Levels become relative to the source box, moved up by one for the margin.
        SlicePolys copy{s.region, s.level - lo[axis] + 1};
        // Moves each point to the raster's own coordinates. With a box start of 10 and factor 2,
        // the point 10 becomes (1 + 0.5) · 2 - 0.5 = 2.5, between samples 2 and 3 of the first
        // voxel after the margin.
        for (Poly& r : copy.region.rings)
            for (Point& p : r.points)
                p = {(p.x - double(lo[u]) + 1 + 0.5) * fd - 0.5, (p.y - double(lo[v]) + 1 + 0.5) * fd - 0.5};
        shifted.slices.push_back(std::move(copy));
    }
    std::vector<std::uint8_t> source = shifted.rasterize(src.dims);
    shifted = {};

    // Zeroed here because resample_row leaves uncovered samples untouched.
    std::vector<std::uint8_t> dest(dst.dims[0] * dst.dims[1] * dst.dims[2], 0);
    par::rows(dest, dst.dims[0],
              [&](std::size_t r, std::span<std::uint8_t> out) { resample_row(source, src, dst, rigid, r, out); });
    source = {};

    // The traced rings are still in fine raster coordinates, with levels counted from the
    // destination box.
    Stack moved = from_mask(dest, dst.dims, axis);
    // The box can overlap the grid while the shape inside it doesn't, which shows only now.
    if (moved.slices.empty()) return fail("nothing of the structure is left on the image grid after the move");
    for (SlicePolys& s : moved.slices) {
        s.level += lo2[axis];
        // Back from samples to voxels, then to the place of the destination box; there is no
        // margin to subtract on this side.
        for (Poly& r : s.region.rings)
            for (Point& p : r.points)
                p = {(p.x + 0.5) / fd - 0.5 + double(lo2[u]), (p.y + 0.5) / fd - 0.5 + double(lo2[v])};
    }
    return moved;
}

}  // namespace qrv::contours
