/*
 * Stores a filled shape as a flat list of rings read by the even-odd rule: a point is filled when
 * an odd number of rings contain it. Nesting depth, recounted from ring containment when a method
 * needs it, tells outer rings (even) from holes (odd), and normalize writes that into the winding.
 * Adding or subtracting a ring first asks exact_toggle whether the ring can simply be appended
 * with its vertices untouched. Where that cannot be settled, boolean samples both operands on a
 * lattice and traces the result back into rings.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/text.hpp"
#include "contours/contours_internal.hpp"

namespace qrv::contours {

using namespace detail;

// ---- regions ----------------------------------------------------------------------------------

std::vector<std::size_t> Region::depths() const {
    const std::size_t m = rings.size();
    std::vector<std::size_t> out(m, 0);
    // A ring's depth is the number of other rings around its first point; one point speaks for the
    // whole ring as long as rings do not cross. An outer ring, its hole and an island in that hole
    // get 0, 1 and 2.
    for (std::size_t j = 0; j < m; ++j) {
        if (rings[j].size() < 3) continue;
        const Point p = rings[j].points[0];
        for (std::size_t k = 0; k < m; ++k)
            if (k != j && ring_contains(rings[k].points, p)) ++out[j];
    }
    return out;
}

// Leaves positive area at even depth and negative area at odd depth. Callers run it after
// appending rings or moving points, since both can change nesting or winding.
void Region::normalize() {
    std::erase_if(rings, [](const Poly& r) { return r.size() < 3 || std::fabs(r.signed_area()) <= 1e-6; });
    // Depths come after the erase, so the indices match the remaining rings and a dropped sliver
    // no longer counts as a container.
    const auto depth = depths();
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const double a = rings[i].signed_area();
        const bool even = depth[i] % 2 == 0;
        if ((even && a > 0) || (!even && a <= 0)) continue;
        std::reverse(rings[i].points.begin(), rings[i].points.end());
    }
}

// Even depths add and odd depths subtract: a 10 by 10 square with a 4 by 4 hole gives 100 - 16 =
// 84.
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

// Picks the smallest ring around the point, hence the innermost of nested ones; of equal areas the
// first wins.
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

void Region::keep_largest() {
    const auto depth = depths();
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        if (depth[i] != 0) continue;
        const double a = std::fabs(rings[i].signed_area());
        // The negated comparison lets a later ring win a tie.
        if (!best || !(best_area > a)) {
            best = i;
            best_area = a;
        }
    }
    if (!best) {
        rings.clear();
        return;
    }
    const Poly& chosen = rings[*best];
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        // The chosen ring is matched by index, as its own first point lies on its boundary. Rings
        // are copied, not moved, because chosen still refers into rings.
        if (i == *best || (rings[i].size() >= 3 && ring_contains(chosen.points, rings[i].points[0])))
            kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

void Region::remove_holes() {
    const auto depth = depths();
    std::vector<Poly> kept;
    for (std::size_t i = 0; i < rings.size(); ++i)
        if (depth[i] % 2 == 0) kept.push_back(std::move(rings[i]));
    rings = std::move(kept);
}

// Judges even-depth rings by their outline area, holes not subtracted, and takes the rings inside
// a dropped one along. With min_area 20, a 4 by 4 square goes together with its hole, while a 3 by
// 3 hole in a kept ring stays.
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
        const bool inside_removed =
            rings[i].size() >= 3 && std::any_of(removed.begin(), removed.end(), [&](std::size_t r) {
                return ring_contains(rings[r].points, rings[i].points[0]);
            });
        if (!inside_removed) kept.push_back(rings[i]);
    }
    rings = std::move(kept);
}

// Compares edges only: a polygon wholly inside or around a ring gives false, so exact_toggle tests
// enclosure separately.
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

Point interior_point(const Poly& ring) {
    const Point c = ring.centroid();
    if (ring_contains(ring.points, c)) return c;
    std::vector<double> xs;
    const std::size_t n = ring.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point a = ring.points[i], b = ring.points[(i + 1) % n];
        // The half-open comparison skips horizontal edges, so the divisor b.y - a.y is never zero
        // here.
        if ((c.y >= a.y) != (c.y >= b.y)) xs.push_back(a.x + (b.x - a.x) * (c.y - a.y) / (b.y - a.y));
    }
    if (xs.size() < 2) return c;
    std::sort(xs.begin(), xs.end());
    std::size_t best = 0;
    // Sorted crossings pair up into inside spans. With 0, 1, 3, 5 the spans are 1 and 2 wide, best
    // becomes 2 and the result is x = 4.
    for (std::size_t k = 2; k + 1 < xs.size(); k += 2)
        if (xs[k + 1] - xs[k] > xs[best + 1] - xs[best]) best = k;
    return {(xs[best] + xs[best + 1]) / 2, c.y};
}

// Answers for the whole ring: true when it lies in filled area, false when in empty area, nullopt
// when one sample point cannot decide.
std::optional<bool> Region::exact_toggle(const Poly& ring) const {
    if (ring.self_intersects()) return std::nullopt;
    if (touches(ring.points)) return std::nullopt;
    if (!rings.empty() && ring.size() >= 3) {
        // A ring around an existing one may cross no edge, yet its interior is part filled and
        // part empty.
        for (const Poly& r : rings)
            if (r.size() >= 3 && ring_contains(ring.points, r.points[0])) return std::nullopt;
    }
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

Status Region::add_ring(const Poly& ring) {
    if (ring.size() < 3) return {};
    const auto side = exact_toggle(ring);
    if (side && *side) return {};
    // Wholly in empty area, outside or in a hole, the ring can be appended and keeps its exact
    // vertices.
    if (side) {
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    QRV_TRY(*this, boolean(*this, Region{{ring}}, BoolOp::Union));
    return {};
}

Status Region::subtract_ring(const Poly& ring) {
    if (ring.size() < 3 || !has_usable_ring(*this)) return {};
    const auto side = exact_toggle(ring);
    if (side && !*side) return {};
    // Appending a ring inside filled area makes its interior even, hence empty; normalize then
    // gives it the negative winding of a hole.
    if (side) {
        rings.push_back(ccw_copy(ring));
        normalize();
        return {};
    }
    QRV_TRY(*this, boolean(*this, Region{{ring}}, BoolOp::Subtract));
    return {};
}

bool Region::nudge(Point from, Point to, std::array<double, 2> scale, double radius) {
    if (!(radius > 0)) return false;
    if (std::fabs(to.x - from.x) < 1e-9 && std::fabs(to.y - from.y) < 1e-9) return false;
    // The scale weighs the axes in the distance only; the shift itself stays in ring units.
    const double sa = std::max(scale[0], 1e-6), sb = std::max(scale[1], 1e-6);
    const Point d = sub(to, from);
    bool moved = false;
    for (Poly& r : rings) {
        for (Point& p : r.points) {
            const double e = std::hypot((p.x - from.x) * sa, (p.y - from.y) * sb);
            if (e < radius) {
                // Cosine falloff: the full shift at the start point, half of it at radius / 2 and
                // none at the radius, so the deformation fades without a step.
                const double w = (std::cos(std::numbers::pi * e / radius) + 1) / 2;
                p = {p.x + w * d.x, p.y + w * d.y};
                moved = true;
            }
        }
    }
    if (moved) normalize();
    return moved;
}

Result<Region> Region::boolean(const Region& a, const Region& b, BoolOp op) {
    const bool a_usable = has_usable_ring(a), b_usable = has_usable_ring(b);
    if (!a_usable && !b_usable) return Region{};

    Box ba, bb;
    for (const Poly& r : a.rings)
        for (const Point& p : r.points) ba.add(p);
    for (const Poly& r : b.rings)
        for (const Point& p : r.points) bb.add(p);
    // Limits the lattice to where the result can lie; for subtraction that is a alone, as b cannot
    // add area.
    Box box;
    switch (op) {
        case BoolOp::Union:
        case BoolOp::Xor:
            box.lo = {std::min(ba.lo.x, bb.lo.x), std::min(ba.lo.y, bb.lo.y)};
            box.hi = {std::max(ba.hi.x, bb.hi.x), std::max(ba.hi.y, bb.hi.y)};
            break;
        case BoolOp::Intersect:
            box.lo = {std::max(ba.lo.x, bb.lo.x), std::max(ba.lo.y, bb.lo.y)};
            box.hi = {std::min(ba.hi.x, bb.hi.x), std::min(ba.hi.y, bb.hi.y)};
            break;
        case BoolOp::Subtract: box = ba; break;
    }
    if (box.hi.x <= box.lo.x || box.hi.y <= box.lo.y) {
        switch (op) {
            case BoolOp::Intersect: return Region{};
            case BoolOp::Subtract: return a;
            case BoolOp::Union:
            case BoolOp::Xor: break;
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
    // For a box from 0 to 100 by 0 to 50, padding gives 102 by 52 units; density 8 then needs 817
    // × 417 = 340689 samples. Each further try halves the density, down to 1.
    for (double d : {8.0, 4.0, 2.0, 1.0}) {
        const std::uint64_t cx = saturating_count(std::ceil((x1 - x0) * d));
        const std::uint64_t cy = saturating_count(std::ceil((y1 - y0) * d));
        // Skipped before 1 is added: the maximum would wrap to 0 and pass for a tiny lattice.
        if (cx == std::numeric_limits<std::uint64_t>::max() || cy == std::numeric_limits<std::uint64_t>::max())
            continue;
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
    fill_region(a.rings, W, H, ma, x0, y0, s);
    fill_region(b.rings, W, H, mb, x0, y0, s);

    // One extra cell of zeros on each side keeps filled samples off the field's edge, so the
    // traced outlines can close.
    const std::size_t FW = W + 2;
    std::vector<float> field(FW * (H + 2), 0.0f);
    bool any = false;
    for (std::size_t j = 0; j < H; ++j) {
        for (std::size_t i = 0; i < W; ++i) {
            const bool ia = ma[i + W * j] != 0, ib = mb[i + W * j] != 0;
            if (geometry::combine(op, ia, ib)) {
                field[(j + 1) * FW + i + 1] = 1.0f;
                any = true;
            }
        }
    }
    if (!any) return Region{};
    ma = {};
    mb = {};

    const auto segments = render::marching_squares(field, FW, H + 2, 0.5f);
    field = {};
    Region out;
    for (const Outline& loop : stitch_loops(segments)) {
        Poly ring;
        ring.points.reserve(loop.size());
        for (const PointF& p : loop)
            ring.points.push_back(
                {x0 + (static_cast<double>(p.x) - 0.5) * s, y0 + (static_cast<double>(p.y) - 0.5) * s});
        // The tolerance follows the lattice step, 0.09375 units at density 8, to flatten the
        // staircase left by sampling.
        Poly simple = ring.simplify(0.75 * s);
        if (simple.size() >= 3) out.rings.push_back(std::move(simple));
    }
    out.normalize();
    return out;
}

}  // namespace qrv::contours
