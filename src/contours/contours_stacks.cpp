/*
 * Stores a segmented shape as polygon regions on parallel grid slices and converts it to and from
 * voxel masks. Slices are kept in ascending level order, which the binary search in region_mut
 * relies on; regions moved outside the grid wait in off_grid under a signed level until a later
 * shift brings them back. Point edits such as translate, scale and rotate work directly on the
 * rings. Changing the axis and picking a connected component go through rasterize and from_mask
 * instead, so their rings are traced anew from voxels. Interpolation blends signed distance fields
 * of neighbouring drawn slices and traces the result.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "contours/contours_internal.hpp"

namespace qrv::contours {

using namespace detail;

// ---- stacks -----------------------------------------------------------------------------------

std::array<unsigned, 2> Stack::in_plane(unsigned axis) {
    // The two in-plane axes come in ascending order, so u varies faster than v in the x-first mask
    // layout. Everything other than 0 and 1 falls into the case of axis 2, which is why callers
    // run check_axis first.
    switch (axis) {
        case 0: return {1, 2};
        case 1: return {0, 2};
        default: return {0, 1};
    }
}

// Finds the region of a level, or inserts an empty one at its sorted place. The reference points
// into slices, so a later insertion or removal there can invalidate it. A region left empty is
// dropped by the next prune.
Region& Stack::region_mut(std::uint64_t level) {
    auto it = std::lower_bound(slices.begin(), slices.end(), level,
                               [](const SlicePolys& s, std::uint64_t l) { return s.level < l; });
    if (it != slices.end() && it->level == level) return it->region;
    return slices.insert(it, SlicePolys{Region{}, level})->region;
}

void Stack::prune() {
    // Both lists are filtered by the same test, so a region parked outside the grid must also have
    // a usable ring to survive.
    std::erase_if(slices, [](const SlicePolys& s) { return !has_usable_ring(s.region); });
    std::erase_if(off_grid, [](const auto& e) { return !has_usable_ring(e.second); });
}

void Stack::remove_level(std::uint64_t level) {
    std::erase_if(slices, [&](const SlicePolys& s) { return s.level == level; });
}

Stack Stack::from_mask(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims, unsigned axis) {
    check_axis(axis);
    Stack out;
    out.axis = axis;
    const auto [u, v] = in_plane(axis);
    const std::size_t w = dims[u], h = dims[v];
    // Leaves early on an empty grid, which also guarantees that the divisions in the size check
    // below have non-zero divisors.
    if (dims[axis] == 0 || w == 0 || h == 0) return out;
    // Dividing the mask size avoids the product of the three dimensions, which could overflow. A
    // mask larger than the grid is accepted and its tail is ignored.
    if (mask.size() / dims[0] / dims[1] < dims[2])
        throw std::invalid_argument("Stack::from_mask: the mask is smaller than the grid");
    PaddedField field(w, h);
    // Steps in the flat mask for x, y and z. With dims {4, 3, 2} they are 1, 4 and 12; for axis 1,
    // level 2, y = 1 and x = 3 the index is 2·4 + 1·12 + 3·1 = 23.
    std::array<std::size_t, 3> stride{1, dims[0], dims[0] * dims[1]};
    bool dirty = false;
    for (std::size_t l = 0; l < dims[axis]; ++l) {
        // One field serves all levels and is cleared only if the previous level wrote to it, so
        // runs of empty slices cost neither a fill nor a trace.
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
        // Levels are visited in ascending order, so appending keeps slices sorted.
        if (has_usable_ring(region)) out.slices.push_back(SlicePolys{std::move(region), l});
    }
    return out;
}

std::vector<std::uint8_t> Stack::rasterize(std::array<std::size_t, 3> dims) const {
    check_axis(axis);
    std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
    const auto [u, v] = in_plane(axis);
    const std::size_t w = dims[u], h = dims[v];
    if (h == 0 || w == 0) return mask;
    std::array<std::size_t, 3> stride{1, dims[0], dims[0] * dims[1]};
    std::vector<std::uint8_t> buf(w * h);
    for (const SlicePolys& s : slices) {
        // Slices at or beyond the grid's depth are skipped, as their base index would lie outside
        // the mask. Regions in off_grid are not drawn at all.
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        fill_region(s.region.rings, w, h, buf, -0.5, -0.5, 1.0);
        for (std::size_t y = 0; y < h; ++y) {
            // Same index arithmetic as in from_mask, so the two agree on which voxel a pixel of a
            // slice means. Only ones are written, so no slice erases what another has set.
            const std::size_t base = s.level * stride[axis] + y * stride[v];
            for (std::size_t x = 0; x < w; ++x)
                if (buf[y * w + x] == 1) mask[base + x * stride[u]] = 1;
        }
    }
    return mask;
}

Stack Stack::to_axis(std::array<std::size_t, 3> dims, unsigned new_axis) const {
    // On the same axis the copy keeps the exact rings and off_grid. A real change of axis passes
    // through voxels, so detail finer than a voxel and the off-grid regions do not carry over.
    if (new_axis == axis) return *this;
    return from_mask(rasterize(dims), dims, new_axis);
}

// ---- measures ---------------------------------------------------------------------------------

std::optional<std::pair<std::array<std::size_t, 3>, std::array<std::size_t, 3>>> Stack::bbox(
    std::array<std::size_t, 3> dims) const {
    check_axis(axis);
    const auto [u, v] = in_plane(axis);
    // The largest value stands for "no minimum yet", so the first point always replaces it; seen
    // tells whether there was one at all.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, 3> lo{none, none, none}, hi{0, 0, 0};
    bool seen = false;
    // Clamps to the last index of the axis, so both corners are inclusive. The test for a zero
    // dimension keeps dims[a] - 1 from wrapping round to a huge value.
    auto index = [&](double x, unsigned a) {
        return std::min<std::size_t>(saturating_count(x), dims[a] ? dims[a] - 1 : 0);
    };
    for (const SlicePolys& s : slices) {
        if (s.level >= dims[axis] || !has_usable_ring(s.region)) continue;
        for (const Poly& r : s.region.rings) {
            for (const Point& p : r.points) {
                // Low corners round down and high corners up, so the box covers each point: x =
                // 3.4 gives 3 for lo and 4 for hi, if the grid reaches that far.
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
            // The absolute area makes the winding direction irrelevant; the sign comes from
            // nesting depth alone. An outer ring of area 100 centred at u = 10 with a hole of area
            // 20 at u = 12 gives (1000 - 240) / 80 = 9.5.
            double w = std::fabs(r.signed_area());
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

Point Stack::centroid() const {
    const Moments m = moments_of(*this);
    // Written as a negated comparison so that a NaN weight also ends here, along with an empty
    // stack, instead of being divided by.
    if (!(m.weight > 0)) return {0, 0};
    return {m.u / m.weight, m.v / m.weight};
}

Vec3 Stack::centroid3() const {
    check_axis(axis);
    const Moments m = moments_of(*this);
    if (!(m.weight > 0)) return {};
    const auto [u, v] = in_plane(axis);
    // The moments are in (u, v, level) order; writing through the axis numbers puts them back in
    // x, y, z order, still in grid units.
    std::array<double, 3> c{0, 0, 0};
    c[u] = m.u / m.weight;
    c[v] = m.v / m.weight;
    c[axis] = m.level / m.weight;
    return {c[0], c[1], c[2]};
}

// ---- edits ------------------------------------------------------------------------------------

namespace {

// Adds to a signed level without wrapping: levels near the limits only come from absurd input.
std::int64_t add_levels(std::int64_t level, std::int64_t shift) {
    std::int64_t out = 0;
    // On overflow the result sticks at the limit in the direction of the shift. Different levels
    // can thus end up equal, which shift_levels handles by merging them.
    if (!__builtin_add_overflow(level, shift, &out)) return out;
    return shift > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Visits off-grid regions as well, so they stay aligned with the rest of the shape and fit again
// when a shift brings them back.
template <class F>
void for_each_point(Stack& stack, F&& f) {
    for (SlicePolys& s : stack.slices)
        for (Poly& r : s.region.rings)
            for (Point& p : r.points) f(p);
    for (auto& e : stack.off_grid)
        for (Poly& r : e.second.rings)
            for (Point& p : r.points) f(p);
}

}  // namespace

void Stack::translate(Point d) {
    for_each_point(*this, [&](Point& p) { p = {p.x + d.x, p.y + d.y}; });
}

void Stack::translate_mm(const Vec3& shift, const Vec3& spacing, std::array<std::size_t, 3> dims) {
    check_axis(axis);
    const auto [u, v] = in_plane(axis);
    auto index = [&](unsigned a) {
        const int k = static_cast<int>(a);
        // Converts millimetres to grid units along one axis.
        return shift[k] / usable_spacing(spacing[k]);
    };
    translate({index(u), index(v)});
    // In the plane the shift stays fractional, but slices can only move by whole levels: 2.6
    // levels become 3, and halves round away from zero. If the level count is not finite, the
    // in-plane part has already been applied and stays.
    const double levels = std::round(index(axis));
    if (!std::isfinite(levels)) return;
    shift_levels(saturating_i64(levels), dims);
}

void Stack::shift_levels(std::int64_t shift, std::array<std::size_t, 3> dims) {
    if (shift == 0) return;
    check_axis(axis);
    // Regions from both lists are gathered under signed levels, then dealt out again by their new
    // level. With a depth of 10, a shift by -3 parks level 2 in off_grid at -1, and a shift by +3
    // returns it to level 2.
    std::vector<std::pair<std::int64_t, Region>> all;
    all.reserve(slices.size() + off_grid.size());
    for (SlicePolys& s : slices)
        all.emplace_back(add_levels(static_cast<std::int64_t>(s.level), shift), std::move(s.region));
    for (auto& e : off_grid) all.emplace_back(add_levels(e.first, shift), std::move(e.second));
    // Sorting restores the ascending order of slices and brings equal levels next to each other,
    // which the merge below needs because it looks only at the last off-grid entry.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    slices.clear();
    off_grid.clear();
    for (auto& [level, region] : all) {
        // The sign is tested before the cast, since a negative level would turn into a huge
        // unsigned one.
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

void Stack::scale(double factor) {
    // The pivot is taken once, before any point moves, and is shared by all slices, so the stack
    // scales as one body. Without positive area it is the origin.
    const Point c = centroid();
    for_each_point(*this, [&](Point& p) { p = {c.x + (p.x - c.x) * factor, c.y + (p.y - c.y) * factor}; });
}

void Stack::rotate(double angle) {
    const Point c = centroid();
    const double cs = std::cos(angle), sn = std::sin(angle);
    for_each_point(*this, [&](Point& p) {
        // The offset is copied before p is overwritten, as both new coordinates need both old
        // ones. A quarter turn takes the offset (1, 0) to (0, 1).
        const Point d = sub(p, c);
        p = {c.x + d.x * cs - d.y * sn, c.y + d.x * sn + d.y * cs};
    });
}

void Stack::smooth(unsigned passes) {
    for (SlicePolys& s : slices)
        for (Poly& r : s.region.rings) r = r.smooth(passes);
}

void Stack::limit_points(unsigned max_points) {
    // Fewer than three points cannot form a ring, so such a cap changes nothing.
    if (max_points < 3) return;
    for (SlicePolys& s : slices) {
        for (Poly& ring : s.region.rings) {
            if (ring.size() <= max_points) continue;
            // The smallest tolerance in [0, 8] that meets the cap, to 8 / 2^24 units.
            Poly best = ring.simplify(8.0);
            // Bisection: lo moves up to tolerances that leave too many points, hi down to ones
            // that meet the cap, with best holding the ring for hi. If 4 fits, 2 is tried next; if
            // 2 does not, then 3.
            double lo = 0, hi = 8;
            for (int step = 0; step < 24; ++step) {
                const double mid = (lo + hi) * 0.5;
                Poly candidate = ring.simplify(mid);
                if (candidate.size() > max_points) {
                    lo = mid;
                } else {
                    best = std::move(candidate);
                    hi = mid;
                }
            }
            // Reached when no tried tolerance met the cap. Resampling at a spacing of perimeter /
            // max_points then replaces simplification: a perimeter of 200 with a cap of 50 gives a
            // spacing of 4.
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
        // Each pair is tested once, and the box test avoids the edge-by-edge comparison for rings
        // that lie apart. A ring is not tested against itself.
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

Status Stack::resolve_overlaps() {
    // All rebuilt regions are made first, so a failure leaves the stack as it was.
    std::vector<std::pair<std::size_t, Region>> rebuilt;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const SlicePolys& s = slices[i];
        if (s.region.rings.size() < 2 || !rings_cross(s.region)) continue;
        // The union with an empty region is used only to rebuild the slice's own rings without
        // crossings. Slices whose rings do not cross skip this and keep their points.
        auto merged = Region::boolean(s.region, Region{}, BoolOp::Union);
        if (!merged) return fail(std::move(merged.error()).context("slice {}", s.level));
        rebuilt.emplace_back(i, std::move(*merged));
    }
    // The stored indices are valid because slices has not changed since they were taken; prune
    // must come after, as it shifts them.
    for (auto& [i, region] : rebuilt) slices[i].region = std::move(region);
    prune();
    return {};
}

void Stack::drop_smaller_than(double area) {
    for (SlicePolys& s : slices) s.region.drop_smaller_than(area);
    prune();
}

Stack Stack::component_at(std::array<std::size_t, 3> dims, std::array<std::size_t, 3> voxel, bool keep) const {
    std::vector<std::uint8_t> mask = rasterize(dims);
    std::size_t n = 0;
    // Computes ((dims[1]·z + y)·dims[0] + x) with overflow checks at each step. For dims {4, 3, 2}
    // and voxel {1, 2, 1} that is (3 + 2)·4 + 1 = 21. An index past the mask or an unset voxel
    // returns the stack unchanged.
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
            mask[j] = 2;
            todo.push_back(j);
        };
        if (x > 0) visit(i - 1);
        if (x + 1 < nx) visit(i + 1);
        if (y > 0) visit(i - nx);
        if (y + 1 < ny) visit(i + nx);
        if (z > 0) visit(i - plane);
        if (z + 1 < nz) visit(i + plane);
    }
    // After the flood, 2 is the chosen piece and 1 is everything else that was set: keep retains
    // the piece, otherwise it is removed and the others stay.
    for (std::uint8_t& b : mask) b = keep ? b == 2 : b == 1;
    return from_mask(mask, dims, axis);
}

// ---- interpolation ----------------------------------------------------------------------------

Stack Stack::interpolated(std::array<std::size_t, 3> dims) const {
    check_axis(axis);
    Stack out;
    out.axis = axis;
    std::vector<const SlicePolys*> drawn;
    for (const SlicePolys& s : slices)
        if (has_usable_ring(s.region)) drawn.push_back(&s);
    // The result holds only the filled-in levels, not the drawn ones, so with fewer than two drawn
    // slices it is empty.
    if (drawn.size() < 2) return out;
    const auto [u, v] = in_plane(axis);
    for (std::size_t k = 0; k + 1 < drawn.size(); ++k) {
        const std::uint64_t L = drawn[k]->level, M = drawn[k + 1]->level;
        // Neighbouring levels have no gap to fill. The test also skips a pair out of ascending
        // order, for which M - L would wrap.
        if (M <= L + 1) continue;
        const Region& a = drawn[k]->region;
        const Region& b = drawn[k + 1]->region;
        Box box;
        for (const Region* r : {&a, &b})
            for (const Poly& ring : r->rings)
                for (const Point& p : ring.points) box.add(p);
        // The shapes' box widened by 2 units and clipped to the grid.
        const double lo_u = std::max(std::floor(box.lo.x) - 2, 0.0), lo_v = std::max(std::floor(box.lo.y) - 2, 0.0);
        // The dimension becomes a double before 1 is subtracted, so a zero dimension gives -1
        // rather than wrapping, and the check below rejects it.
        const double hi_u = std::min(std::ceil(box.hi.x) + 2, static_cast<double>(dims[u]) - 1);
        const double hi_v = std::min(std::ceil(box.hi.y) + 2, static_cast<double>(dims[v]) - 1);
        if (!(hi_u > lo_u) || !(hi_v > lo_v)) continue;
        const auto w = static_cast<std::size_t>(hi_u - lo_u) + 1, h = static_cast<std::size_t>(hi_v - lo_v) + 1;
        // Both distance fields are sampled on the same box, so one index means the same pixel in
        // each.
        const std::vector<float> da = sdf_of(a.rings, w, h, lo_u, lo_v);
        const std::vector<float> db = sdf_of(b.rings, w, h, lo_u, lo_v);
        PaddedField field(w, h);
        bool dirty = false;
        for (std::uint64_t l = L + 1; l < M; ++l) {
            if (dirty) std::fill(field.values.begin(), field.values.end(), 0.0f);
            dirty = false;
            // Linear weight of the upper slice. Between levels 10 and 14, level 11 has t = 0.25;
            // distances of -4 and 8 blend to -3 + 2 = -1, which counts as inside.
            const float t = static_cast<float>(l - L) / static_cast<float>(M - L);
            for (std::size_t y = 0; y < h; ++y) {
                for (std::size_t x = 0; x < w; ++x) {
                    const float value = da[x + w * y] * (1 - t) + db[x + w * y] * t;
                    if (value <= 0) {
                        field.at(x, y) = 1.0f;
                        dirty = true;
                    }
                }
            }
            if (!dirty) continue;
            // The field covers only the box, so its corner is passed along to place the traced
            // rings in grid coordinates.
            Region region = field.trace_region(lo_u, lo_v);
            if (has_usable_ring(region)) out.slices.push_back(SlicePolys{std::move(region), l});
        }
    }
    std::stable_sort(out.slices.begin(), out.slices.end(),
                     [](const SlicePolys& x, const SlicePolys& y) { return x.level < y.level; });
    return out;
}

}  // namespace qrv::contours
