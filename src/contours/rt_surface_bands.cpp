/*
 * Cuts self-touching rings into separate closed ones and joins pairs of rings by bands of
 * triangles. When a ring faces several partners, `owners` gives each of its entries to the nearest
 * partner, `divide` extracts the stretch for one of them, and `triangulate_between` aligns that
 * stretch with the partner and appends the triangles. `Nearest` answers the distance questions of
 * both `owners` and the alignment. Vertices are only read here and rings refer to them by index,
 * so an index built over them is valid only as long as the vertex storage does not move.
 */
#include "contours/rt_surface.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <numeric>

#include "contours/rt_surface_internal.hpp"

namespace qrv::rt_surface {

using namespace detail;

// ---- keyholes --------------------------------------------------------------------------------------

namespace {

// For every point, the ascending positions of the points within `radius` of it (itself
// included). The points are bucketed in cells one radius wide and each point measures only the
// points of the 27 cells around it, at most kMaxNear of them: touching points are a handful in a
// real contour, and a hostile one heaping thousands on one spot must not make the search quadratic
// in time or memory. Points with a NaN coordinate touch nothing.
std::vector<std::vector<std::size_t>> within_radius(std::span<const Vec3> points, double radius) {
    // The budget counts points measured, not points found, and is shared by all 27 cells. A list
    // therefore holds at most 33 positions, the point itself included.
    constexpr std::size_t kMaxNear = 32;
    const double r2 = radius * radius;
    std::vector<std::vector<std::size_t>> out(points.size());
    struct Cell {
        std::int64_t x, y, z;
        auto operator<=>(const Cell&) const = default;
    };
    auto cell_of = [&](const Vec3& p) {
        return Cell{sat_i64(std::floor(p.x / radius)), sat_i64(std::floor(p.y / radius)),
                    sat_i64(std::floor(p.z / radius))};
    };
    std::vector<std::pair<Cell, std::size_t>> order;
    order.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3& p = points[i];
        if (!std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z)) order.push_back({cell_of(p), i});
    }
    // Sorting by cell, then by position, turns each cell into one contiguous run, which is what
    // lets the binary search below stand in for a hash table.
    std::sort(order.begin(), order.end());
    // Stepping past either end of the integer range would be signed overflow, so a coordinate
    // already at the limit stays where it is.
    auto step = [](std::int64_t v, int d) {
        if (d < 0 && v == std::numeric_limits<std::int64_t>::min()) return v;
        if (d > 0 && v == std::numeric_limits<std::int64_t>::max()) return v;
        return v + d;
    };
    for (const auto& [cell, p] : order) {
        std::vector<std::size_t>& list = out[p];
        list.push_back(p);
        std::size_t measured = 0;
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    const Cell c{step(cell.x, dx), step(cell.y, dy), step(cell.z, dz)};
                    // A saturated coordinate maps two offsets onto one cell: visit it once.
                    if ((dx != 0 && c.x == cell.x) || (dy != 0 && c.y == cell.y) || (dz != 0 && c.z == cell.z))
                        continue;
                    // The comparison looks at the cell alone, so the search lands on the first
                    // entry of the run for `c`, or on a later cell when `c` is empty, and the loop
                    // then ends at once.
                    auto it = std::lower_bound(order.begin(), order.end(), c,
                                               [](const auto& e, const Cell& k) { return e.first < k; });
                    for (; it != order.end() && it->first == c && measured < kMaxNear; ++it) {
                        if (it->second == p) continue;
                        ++measured;
                        if (dist2(points[p], points[it->second]) <= r2) list.push_back(it->second);
                    }
                }
    }
    for (auto& list : out) std::sort(list.begin(), list.end());
    return out;
}

}  // namespace

std::vector<Ring> Mesh::fix_keyholes(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    const std::size_t n = ring.size();
    std::vector<Vec3> points(n);
    for (std::size_t i = 0; i < n; ++i) points[i] = vertices[ring[i]];
    const auto near = within_radius(points, 0.001);

    // Touching pairs more than 3 entries apart both ways along the ring.
    std::vector<std::size_t> mark(n, kNone);
    bool any = false;
    for (std::size_t p = 0; p < n; ++p) {
        for (std::size_t q : near[p]) {
            const auto sp = static_cast<std::int64_t>(p);
            const auto sq = static_cast<std::int64_t>(q);
            // Only pairs with q after p can pass, since the first term is negative otherwise. The
            // second term is the way round through the closing entry: in a closed ring of 21
            // entries, positions 0 and 20 are the same vertex and give min(20, 0) = 0, so closure
            // is not taken for a keyhole.
            const std::int64_t sep = std::min(sq - sp, (static_cast<std::int64_t>(n) - 1 - sq) + sp);
            if (sep >= 4) {
                // A later pair overwrites an earlier one. If positions 2, 10 and 20 of a 30-entry
                // ring all touch, the marks end as 2 to 20, 10 to 20 and 20 to 10.
                mark[p] = q;
                mark[q] = p;
                any = true;
            }
        }
    }
    if (!any) {
        if (n >= 2) return {Ring(ring.begin(), ring.end())};
        return {};
    }

    // Each touching point that starts a cut ends the stretch of the enclosing piece; the entries
    // up to its partner form an inner piece, and the enclosing piece continues after the partner.
    std::vector<Ring> pieces;
    // The stack holds indices into `pieces`, outermost first, and `depth` selects the piece being
    // filled. With 13 entries and positions 3 and 8 touching, entries 0 to 3 go to the first
    // piece, 4 to 8 to an inner piece that is then finished, and 9 to 12 to the first piece again.
    std::vector<std::size_t> stack;
    std::vector<std::size_t> finished;
    std::size_t depth = 0;
    bool flag = false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t v = ring[i];
        if (depth == stack.size()) {
            pieces.emplace_back();
            stack.push_back(pieces.size() - 1);
        }
        // The reference must be taken after the `emplace_back` above, which may move the pieces.
        Ring& piece = pieces[stack[std::min(depth, stack.size() - 1)]];
        if (mark[i] == kNone) {
            piece.push_back(v);
            // While `flag` is set, a marked entry matches no branch and is left out of every
            // piece. A run of touching entries thus makes one cut, and the next unmarked entry
            // arms the following one.
            flag = false;
        } else if (mark[i] > i && !flag) {
            piece.push_back(v);
            ++depth;
            flag = true;
        } else if (mark[i] < i && !flag) {
            piece.push_back(v);
            finished.push_back(stack[std::min(depth, stack.size() - 1)]);
            if (!stack.empty()) stack.pop_back();
            if (depth > 0) --depth;
            flag = true;
        }
    }
    // Pieces still open at the end of the ring, normally the outermost one, are closed together
    // with the ones already cut off.
    finished.insert(finished.end(), stack.begin(), stack.end());
    for (std::size_t f : finished) {
        Ring& piece = pieces[f];
        if (!piece.empty() && piece.front() != piece.back()) piece.push_back(piece.front());
    }
    std::vector<Ring> out;
    for (Ring& piece : pieces)
        if (piece.size() > 1) out.push_back(std::move(piece));
    return out;
}

// ---- nearest-point index -------------------------------------------------------------------------

Nearest::Nearest(std::span<const Vec3> vertices, std::span<const std::size_t> ring)
    : vertices_(vertices), ring_(ring), n_(ring.size()) {
    // Coordinates that are NaN are kept out of the bounds. If none is usable the extents come out
    // negative, and the grid falls back to a single cell of size 1.
    double lx = DBL_MAX, hx = -DBL_MAX, ly = DBL_MAX, hy = -DBL_MAX;
    for (std::size_t i : ring) {
        const Vec3& p = vertices[i];
        if (!std::isnan(p.x)) lx = std::min(lx, p.x), hx = std::max(hx, p.x);
        if (!std::isnan(p.y)) ly = std::min(ly, p.y), hy = std::max(hy, p.y);
    }
    min_x_ = lx;
    min_y_ = ly;
    const double ex = hx - lx;
    const double ey = hy - ly;
    const double e = ex >= ey ? ex : (ey > ex ? ey : ex);
    // The longer side is divided into about sqrt(n) cells, which keeps the bucket count in
    // proportion to the entries. For 100 entries spread over 50 by 30 mm the cell is 5 mm and the
    // grid 11 by 7; the extra column and row take the points on the far edge.
    cell_ = e > 0 ? e / std::sqrt(static_cast<double>(std::max<std::size_t>(n_, 1))) : 1.0;
    columns_ = std::max<std::int64_t>(sat_i64(std::floor(ex / cell_)) + 1, 1);
    rows_ = std::max<std::int64_t>(sat_i64(std::floor(ey / cell_)) + 1, 1);
    std::vector<std::size_t> bucket(n_);
    std::vector<std::size_t> counts(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
    for (std::size_t k = 0; k < n_; ++k) {
        const Vec3& p = vertices[ring[k]];
        // The clamp gives even an entry with a NaN coordinate a valid bucket. Its distance is NaN,
        // so neither comparison in `query` ever accepts it.
        const std::int64_t cx = std::clamp<std::int64_t>(sat_i64(std::floor((p.x - min_x_) / cell_)), 0, columns_ - 1);
        const std::int64_t cy = std::clamp<std::int64_t>(sat_i64(std::floor((p.y - min_y_) / cell_)), 0, rows_ - 1);
        bucket[k] = static_cast<std::size_t>(cx + cy * columns_);
        // Counting one slot further on makes the running sum below yield the start of each bucket,
        // with the total in the last slot.
        ++counts[bucket[k] + 1];
    }
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    starts_ = counts;
    positions_.resize(n_);
    // `counts` now serves as the write cursor of each bucket, which is why `starts_` was copied
    // first. Going through k upwards keeps the positions in a bucket ascending.
    for (std::size_t k = 0; k < n_; ++k) positions_[counts[bucket[k]]++] = k;
}

std::pair<std::size_t, double> Nearest::query(const Vec3& p) const {
    double best = kInf;
    std::size_t best_pos = kNone;
    if (n_ == 0) return {best_pos, best};
    // Far-away cells are clamped so that the ring arithmetic cannot overflow; the search still
    // starts at the first ring of cells that touches the grid.
    constexpr std::int64_t far = std::int64_t{1} << 52;
    const std::int64_t t = std::clamp(sat_i64(std::floor((p.x - min_x_) / cell_)), -far, far);
    const std::int64_t w = std::clamp(sat_i64(std::floor((p.y - min_y_) / cell_)), -far, far);
    // `r0` is the first square ring of cells around the point that reaches the grid, and `r1` lies
    // beyond the last, so the loop ends even without a match. With 11 columns and the point in
    // column 14, the search starts no nearer than ring 4.
    const std::int64_t r0 = std::max({std::int64_t{0}, t - (columns_ - 1), -t, -w, w - (rows_ - 1)});
    const std::int64_t r1 =
        std::max(std::max({std::abs(t), std::abs(w), std::abs(columns_ - 1 - t), std::abs(rows_ - 1 - w)}) + 1, r0);
    auto visit = [&](std::int64_t cx, std::int64_t cy) {
        if (cx < 0 || cy < 0 || cx >= columns_ || cy >= rows_) return;
        const std::size_t b = static_cast<std::size_t>(cx + cy * columns_);
        for (std::size_t s = starts_[b]; s < starts_[b + 1]; ++s) {
            const std::size_t k = positions_[s];
            const double d = dist2(vertices_[ring_[k]], p);
            if (d < best || (d == best && k < best_pos)) {
                best = d;
                best_pos = k;
            }
        }
    };
    for (std::int64_t r = r0;; ++r) {
        if (r == 0) {
            visit(t, w);
        } else {
            const std::int64_t x0 = std::max(t - r, std::int64_t{0});
            const std::int64_t x1 = std::min(t + r, columns_ - 1);
            for (std::int64_t x = x0; x <= x1; ++x) {
                visit(x, w - r);
                visit(x, w + r);
            }
            // The corners belong to the two horizontal runs above, so the vertical runs leave them
            // out and each cell is visited once.
            const std::int64_t y0 = std::max(w - r + 1, std::int64_t{0});
            const std::int64_t y1 = std::min(w + r - 1, rows_ - 1);
            for (std::int64_t y = y0; y <= y1; ++y) {
                visit(t - r, y);
                visit(t + r, y);
            }
        }
        if (r >= r1) break;
        // After ring r, every unvisited cell is at least r cells away. With 5 mm cells and a best
        // squared distance of 16, ring 1 is enough because 25 > 16. The strict comparison and the
        // small margin keep the search going where rounding or an equally near entry of smaller
        // position could still change the answer.
        const double reach = static_cast<double>(r) * cell_;
        if (best < kInf && reach * reach > best * 1.000000001 + 1e-12) break;
    }
    return {best_pos, best};
}

// ---- bands ---------------------------------------------------------------------------------------

void triangulate_between(std::span<const Vec3> vertices, std::span<const std::size_t> lower,
                         std::span<const std::size_t> upper, std::vector<Triangle>& triangles) {
    const std::size_t n = lower.size();
    const std::size_t m = upper.size();
    if (n == 0 || m == 0) return;
    const Nearest near_upper(vertices, upper);
    const Nearest near_lower(vertices, lower);
    std::vector<std::size_t> a(n), b(m);
    for (std::size_t i = 0; i < n; ++i) a[i] = near_upper.query(vertices[lower[i]]).first;
    for (std::size_t j = 0; j < m; ++j) b[j] = near_lower.query(vertices[upper[j]]).first;

    const bool closed_u = upper[0] == upper[m - 1];
    // The last entry of a closed ring repeats the first, so the step after it goes to position 1.
    // With five entries and a start at 2, the order is 2, 3, 4, 1, 2: the walk comes back to its
    // start.
    auto next_u = [&](std::size_t i) { return i + 1 < m ? i + 1 : (closed_u ? 1 % m : 0); };
    std::vector<std::size_t> q(m);
    q[0] = a[0] < m ? a[0] : 0;  // no nearest entry only with NaN coordinates
    for (std::size_t c = 1; c < m; ++c) q[c] = next_u(q[c - 1]);

    auto d = [&](std::size_t r, std::size_t c) { return dist2(vertices[lower[r]], vertices[upper[q[c]]]); };
    // Cell (r, c) stands for the span from lower entry r to upper entry q[c]. One bit per cell
    // records whether the best path came along the upper ring; the costs themselves need only two
    // rows.
    std::vector<std::uint64_t> bits((n * m + 63) / 64, 0);
    auto set_bit = [&](std::size_t r, std::size_t c) {
        const std::size_t k = r * m + c;
        bits[k / 64] |= std::uint64_t{1} << (k % 64);
    };
    auto bit = [&](std::size_t r, std::size_t c) {
        const std::size_t k = r * m + c;
        return (bits[k / 64] >> (k % 64)) & 1u;
    };
    std::vector<double> prev(m), cur(m);
    prev[0] = d(0, 0);
    for (std::size_t c = 1; c < m; ++c) {
        prev[c] = prev[c - 1] + d(0, c);
        set_bit(0, c);
    }
    for (std::size_t r = 1; r < n; ++r) {
        cur[0] = prev[0] + d(r, 0);
        for (std::size_t c = 1; c < m; ++c) {
            bool left;
            // Nearest-point matches come before cost. If the previous upper entry has r as its
            // nearest lower entry, the path comes from that span; otherwise, if the previous lower
            // entry has q[c] as its nearest, it comes from there. Cost decides only the remaining
            // cells, and a tie advances along the upper ring.
            if (b[q[c - 1]] == r)
                left = true;
            else if (a[r - 1] == q[c])
                left = false;
            else
                left = cur[c - 1] <= prev[c];
            if (left) {
                cur[c] = cur[c - 1] + d(r, c);
                set_bit(r, c);
            } else {
                cur[c] = prev[c] + d(r, c);
            }
        }
        std::swap(prev, cur);
    }

    // The walk back from the last span emits one triangle per step. Bits are set throughout row 0
    // after its first cell and never in column 0, so neither index can drop below zero. Rings of 3
    // and 4 entries give 5 triangles.
    std::size_t r = n - 1;
    std::size_t c = m - 1;
    while (r > 0 || c > 0) {
        if (bit(r, c)) {
            triangles.push_back({lower[r], upper[q[c]], upper[q[c - 1]]});
            --c;
        } else {
            triangles.push_back({lower[r], upper[q[c]], lower[r - 1]});
            --r;
        }
    }
}

std::vector<std::size_t> owners(std::span<const Vec3> vertices, std::span<const std::size_t> ring,
                                std::span<const std::size_t> candidates, std::span<const Nearest> indexes) {
    // The first candidate stays the owner when no distance compares below the limit, as with a NaN
    // coordinate or empty partner rings.
    std::vector<std::size_t> out(ring.size(), candidates.empty() ? kNone : candidates[0]);
    for (std::size_t e = 0; e < ring.size(); ++e) {
        double best = DBL_MAX;
        for (std::size_t cand : candidates) {
            const double d = indexes[cand].query(vertices[ring[e]]).second;
            if (d < best) {
                best = d;
                out[e] = cand;
            }
        }
    }
    return out;
}

Ring divide(std::span<const std::size_t> ring, const std::vector<std::size_t>* owner_list, std::size_t partner) {
    if (!owner_list) return Ring(ring.begin(), ring.end());
    const auto& own = *owner_list;
    const std::size_t k = std::min(own.size(), ring.size());
    Ring part;
    // The entry after a run is shared with the next partner, so neighbouring bands meet without a
    // gap. For a ring A B C D A with owners 0 0 1 1 0, partner 0 gets A B C A and partner 1 gets C
    // D A, closed to C D A C.
    for (std::size_t j = 0; j < k; ++j)
        if (own[j] == partner || (j > 0 && own[j - 1] == partner)) part.push_back(ring[j]);
    if (part.size() > 1 && is_closed(ring) && part.front() != part.back()) part.push_back(part.front());
    return part;
}

}  // namespace qrv::rt_surface
