// Helpers shared by the pieces of the contours module (contours_*.cpp): small ring geometry with
// the one inside rule, boxes, saturating conversions and the checks of a stack's axis and spacings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "base/numeric.hpp"
#include "contours/contours.hpp"

namespace qrv::contours::detail {

using geometry::Vec3;

inline double cross(Point d, Point e) { return d.x * e.y - d.y * e.x; }
inline Point sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }

inline double signed_area_of(std::span<const Point> r) {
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
inline bool ring_contains(std::span<const Point> r, Point p) {
    return geometry::ring_contains(r.size(), [&](std::size_t k) -> const Point& { return r[k]; }, p.x, p.y);
}

// Proper crossing of two segments by the strict left-of rule on both sides.
inline bool edges_cross(Point p, Point q, Point r, Point s) {
    const Point d = sub(q, p), e = sub(s, r);
    return ((cross(d, sub(r, p)) > 0) != (cross(d, sub(s, p)) > 0)) &&
           ((cross(e, sub(p, r)) > 0) != (cross(e, sub(q, r)) > 0));
}

struct Box {
    Point lo{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    Point hi{-std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()};
    void add(Point p) {
        lo.x = std::min(lo.x, p.x);
        lo.y = std::min(lo.y, p.y);
        hi.x = std::max(hi.x, p.x);
        hi.y = std::max(hi.y, p.y);
    }
    bool overlaps(const Box& o) const { return lo.x <= o.hi.x && o.lo.x <= hi.x && lo.y <= o.hi.y && o.lo.y <= hi.y; }
};

inline Box box_of(std::span<const Point> pts) {
    Box b;
    for (const Point& p : pts) b.add(p);
    return b;
}

inline double perimeter_of(std::span<const Point> r) {
    const std::size_t n = r.size();
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Point d = sub(r[(i + 1) % n], r[i]);
        sum += std::hypot(d.x, d.y);
    }
    return sum;
}

inline bool has_usable_ring(const Region& r) {
    return std::any_of(r.rings.begin(), r.rings.end(), [](const Poly& p) { return p.size() >= 3; });
}

using base::saturating_count;
using base::saturating_i64;

inline void check_axis(unsigned axis) {
    if (axis > 2) throw std::invalid_argument("a contour stack's axis is 0, 1 or 2");
}

// A spacing usable as a divisor: at least 1e-9, and 1e-9 for NaN.
inline double usable_spacing(double s) { return std::isnan(s) ? 1e-9 : std::max(s, 1e-9); }

}  // namespace qrv::contours::detail
