/*
 * Converts a structure's contours in patient coordinates to a stack of planar rings in grid
 * indices, and back. On the way in, the mapped points are split into simple loops, the loops as a
 * whole decide the stack axis, and each loop is then flattened onto one level. On the way out, the
 * level becomes the third index coordinate again and every point goes through the grid's position
 * mapping. A stack on axis 0 or 1 is re-sliced through voxels before it replaces the contours, so
 * its off-grid levels are not written by that path.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "contours/contours_internal.hpp"

namespace qrv::contours {

using namespace detail;

// ---- exchange with structures -----------------------------------------------------------------

namespace {

// The off-grid entry of a level, inserted empty (keeping the order) when missing.
Region& off_grid_mut(std::vector<std::pair<std::int64_t, Region>>& off_grid, std::int64_t level) {
    // The binary search relies on the list being sorted by level, and inserting at the found place
    // keeps it so. The returned reference holds only until the next insertion, which may move the
    // entries.
    auto it = std::lower_bound(off_grid.begin(), off_grid.end(), level,
                               [](const std::pair<std::int64_t, Region>& e, std::int64_t l) { return e.first < l; });
    if (it != off_grid.end() && it->first == level) return it->second;
    return off_grid.insert(it, {level, Region{}})->second;
}

}  // namespace

Stack Stack::from_roi(const rtstruct::Roi& roi, const volume::Grid& grid) {
    std::vector<std::vector<Vec3>> loops;
    std::vector<Vec3> mapped;
    for (const rtstruct::Contour& c : roi.contours) {
        if (c.geometric_type == "POINT" || c.points.size() < 3) continue;
        mapped.clear();
        mapped.reserve(c.points.size());
        for (const Vec3& p : c.points) mapped.push_back(grid.index_of(p));
        for (auto& loop : simple_loops(mapped)) loops.push_back(std::move(loop));
    }
    Stack out;
    out.axis = 2;
    if (loops.empty()) return out;

    // The axis on which the loops are thinnest in sum.
    std::array<double, 3> extent{0, 0, 0};
    // Loops drawn on slices of one axis add almost nothing to that axis's sum, however large they
    // are in-plane.
    for (const auto& loop : loops) {
        if (loop.empty()) continue;
        for (int a = 0; a < 3; ++a) {
            double lo = loop[0][a], hi = loop[0][a];
            for (const Vec3& p : loop) {
                lo = std::min(lo, p[a]);
                hi = std::max(hi, p[a]);
            }
            extent[static_cast<std::size_t>(a)] += hi - lo;
        }
    }
    unsigned first = 2;
    double best = extent[2];
    // With sums {10, 9.995, 10} neither 10 nor 9.995 is below 9.99, so axis 2 stays; a middle sum
    // of 9.98 would select axis 1. A NaN sum fails these comparisons and cannot win.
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
        // A mean of −0.4 rounds to −0, which still counts as level 0, while −0.5 rounds to −1 and
        // goes off the grid.
        const double level = std::round(sum / static_cast<double>(n));
        if (n < 3) continue;
        // A loop with a coordinate that is not a number lies on no slice.
        if (std::isnan(level)) continue;
        Poly ring;
        ring.points.reserve(n);
        for (const Vec3& p : loop) ring.points.push_back({p[static_cast<int>(u)], p[static_cast<int>(v)]});
        if (level < 0 || level >= count)
            off_grid_mut(out.off_grid, saturating_i64(level)).rings.push_back(std::move(ring));
        else
            out.region_mut(static_cast<std::uint64_t>(level)).rings.push_back(std::move(ring));
    }
    // Normalizing can empty a slice by dropping its small rings, so pruning has to follow it.
    // Off-grid rings keep their direction.
    for (SlicePolys& s : out.slices) s.region.normalize();
    out.prune();
    return out;
}

std::vector<rtstruct::Contour> Stack::to_contours(const volume::Grid& grid) const {
    // The axis indexes a three-element array below, so a bad one must throw first.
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

void Stack::apply_to_roi(rtstruct::Roi& roi, const volume::Grid& grid) const {
    std::vector<rtstruct::Contour> written = axis == 2 ? to_contours(grid) : to_axis(grid.dims, 2).to_contours(grid);
    // The new list is completed before the assignment because the point contours are still read
    // from the old one.
    for (const rtstruct::Contour& c : roi.contours)
        if (c.geometric_type == "POINT") written.push_back(c);
    roi.contours = std::move(written);
}

}  // namespace qrv::contours
