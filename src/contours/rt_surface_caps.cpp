/*
 * Closes the open sides of rings with a cap polygon half a spacing away, a triangle fill of that
 * polygon and bands back to the ring. A smooth cap takes the ring through a chain of steps: it is
 * rasterised to a node mask, the mask is eroded, its outline is traced into segments, the segments
 * are linked into chains, and the chains are thinned and turned into new vertices. A straight cap
 * only shifts the ring. `end_capping` drives all this and relies on both cap kinds appending to
 * the shared vertex list before any index over that list is built.
 */
#include "contours/rt_surface.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>
#include <utility>

#include "contours/rt_surface_internal.hpp"

namespace qrv::rt_surface {

using namespace detail;

namespace {

// z component of the cross product of two in-plane vectors.
double cross2(const Vec3& d, const Vec3& e) { return d.x * e.y - d.y * e.x; }

// ---- ear-clipping fill of a cap polygon ----------------------------------------------------------

void fill_polygon(std::span<const Vec3> vertices, std::span<const std::size_t> poly, bool top,
                  std::vector<Triangle>& out) {
    // The closing entry is left out, so that every corner counts once. Fewer than three corners
    // leave nothing to fill.
    const std::size_t c = is_closed(poly) ? poly.size() - 1 : poly.size();
    if (c < 3) return;
    Vec3 lo{kInf, kInf, kInf};
    Vec3 hi{-kInf, -kInf, -kInf};
    for (std::size_t i = 0; i < c; ++i) {
        const Vec3& p = vertices[poly[i]];
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    // The tolerance scales with the bounding box: a polygon with a 100 mm diagonal merges points
    // closer than 0.0001 mm.
    const double t = (hi - lo).length() * 1e-6;
    const double t2 = t * t;

    // Points closer than the tolerance to their predecessor would make slivers and stall the ears.
    std::vector<std::size_t> w;
    w.reserve(c);
    // The removal from the back matters for cap polygons, whose last vertex can lie on the first
    // under an index of its own; `is_closed` compares indices and does not notice it.
    for (std::size_t i = 0; i < c; ++i)
        if (w.empty() || dist2(vertices[poly[i]], vertices[w.back()]) >= t2) w.push_back(poly[i]);
    while (w.size() >= 2 && dist2(vertices[w.front()], vertices[w.back()]) < t2) w.pop_back();
    if (w.size() < 3) return;

    double area = 0.0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const Vec3& a = vertices[w[i]];
        const Vec3& b = vertices[w[(i + 1) % w.size()]];
        area += a.x * b.y - b.x * a.y;
    }
    // Twice the signed area gives the direction of travel. Multiplying every cross product by `g`
    // lets the same tests serve counter-clockwise outlines and clockwise cavity outlines.
    const double g = area < 0 ? -1.0 : 1.0;

    std::vector<Triangle> local;
    if (w.size() >= 4) {
        const std::size_t c0 = w.size();
        const std::size_t max_rounds = 4 * c0 * c0 + 16;
        // Each round clips one ear or leaves the loop, so ten corners take at most seven rounds.
        // The search starts again at the first corner after each clip, because removing a corner
        // can change whether its neighbours are ears.
        for (std::size_t round = 0; round < max_rounds && w.size() > 3; ++round) {
            const std::size_t k = w.size();
            bool found = false;
            for (std::size_t i = 0; i < k && !found; ++i) {
                const std::size_t ip = (i + k - 1) % k;
                const std::size_t in = (i + 1) % k;
                const Vec3& pv = vertices[w[ip]];
                const Vec3& cv = vertices[w[i]];
                const Vec3& nv = vertices[w[in]];
                // Only a strictly convex corner can be an ear. Reflex and collinear corners are
                // passed over, and so is a NaN, since the test is written as a negated comparison.
                if (!(g * cross2(cv - pv, nv - pv) > 0)) continue;
                // A point on one of the two polygon edges of the ear blocks it like a point inside:
                // the rest of the polygon would otherwise fold over that edge. A point on the new
                // diagonal, or on a corner's own position, does not.
                bool inside = false;
                for (std::size_t o : w) {
                    if (o == w[ip] || o == w[i] || o == w[in]) continue;
                    const Vec3& v = vertices[o];
                    if ((v.x == pv.x && v.y == pv.y) || (v.x == cv.x && v.y == cv.y) || (v.x == nv.x && v.y == nv.y))
                        continue;
                    if (g * cross2(cv - pv, v - pv) >= 0 && g * cross2(nv - cv, v - cv) >= 0 &&
                        g * cross2(pv - nv, v - nv) > 0) {
                        inside = true;
                        break;
                    }
                }
                if (inside) continue;
                local.push_back({w[ip], w[i], w[in]});
                w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
                found = true;
            }
            if (!found) break;
        }
    }
    // Normally three corners are left and this adds the last triangle. If no ear was found, a fan
    // from the first remaining corner covers the rest, so k corners give k - 2 triangles either
    // way.
    for (std::size_t j = 2; j < w.size(); ++j) local.push_back({w[0], w[j - 1], w[j]});
    // Triangles follow the polygon's own direction for a top cap and the reverse for a bottom one.
    // A counter-clockwise outline therefore faces up on top and down below, away from the volume.
    for (const Triangle& tr : local) out.push_back(top ? tr : Triangle{tr[2], tr[1], tr[0]});
}

// ---- smooth cap working pieces ------------------------------------------------------------------

// Binary min-heap of (importance, node). Importances are never changed once pushed.
class PriorityQueue {
public:
    void push(double importance, std::size_t node) {
        heap_.push_back({importance, node});
        std::size_t i = heap_.size() - 1;
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(heap_[parent].first > heap_[i].first)) break;
            std::swap(heap_[parent], heap_[i]);
            i = parent;
        }
    }
    std::size_t size() const { return heap_.size(); }
    double top_importance() const { return heap_.front().first; }
    // The heap must not be empty. The last entry takes the place of the root and sinks; when both
    // children are equal the right one moves up, so the order among equal importances is fixed by
    // the order of pushes.
    std::size_t pop() {
        const std::size_t node = heap_.front().second;
        heap_.front() = heap_.back();
        heap_.pop_back();
        std::size_t i = 0;
        for (;;) {
            const std::size_t l = 2 * i + 1;
            const std::size_t r = l + 1;
            if (l >= heap_.size()) break;
            const std::size_t child = (r < heap_.size() && !(heap_[r].first > heap_[l].first)) ? r : l;
            if (!(heap_[i].first > heap_[child].first)) break;
            std::swap(heap_[i], heap_[child]);
            i = child;
        }
        return node;
    }

private:
    std::vector<std::pair<double, std::size_t>> heap_;
};

// Larger rasters than this (4 m² at 1 mm) can only come from stray coordinates.
constexpr std::int64_t kMaxCapNodes = std::int64_t{1} << 22;

// Nodes are stored row by row, node (i, j) at j * nx + i, with 1 for inside.
struct CapRaster {
    std::int64_t nx = 0;
    std::int64_t ny = 0;
    std::vector<std::uint8_t> mask;
};

// Fills the mask by scanlines. Edges run only between consecutive entries, so the outline must
// arrive closed, in grid units.
void rasterise(std::span<const Vec3> g, CapRaster& r) {
    constexpr double eps = 7.62939453125e-6;  // 2^-17
    const std::size_t ny = static_cast<std::size_t>(r.ny);
    std::vector<std::vector<double>> below(ny), above(ny);
    auto add_rows = [&](std::vector<std::vector<double>>& lists, double lo_edge, double hi_edge, const Vec3& p,
                        double slope, double xlo, double xhi) {
        // Takes the rows j with lo_edge < j <= hi_edge. This half-open range makes an outline
        // passing through a vertex cross the row once there, not twice.
        const double jl = std::floor(lo_edge) + 1;
        const double jh = std::floor(hi_edge);
        if (!(jl <= jh)) return;
        const std::int64_t a = static_cast<std::int64_t>(std::max(jl, 0.0));
        const std::int64_t b = static_cast<std::int64_t>(std::min(jh, static_cast<double>(r.ny - 1)));
        for (std::int64_t j = a; j <= b; ++j) {
            // The shifted ranges can reach a row slightly past the end of the edge, so x is held
            // within the edge's own extent.
            double x = p.x + (static_cast<double>(j) - p.y) * slope;
            if (x < xlo) x = xlo;
            if (x > xhi) x = xhi;
            lists[static_cast<std::size_t>(j)].push_back(x);
        }
    };
    for (std::size_t k = 0; k + 1 < g.size(); ++k) {
        Vec3 p = g[k];
        Vec3 q = g[k + 1];
        // A horizontal edge has no single crossing. Its row is still covered by the edges on
        // either side of it.
        if (std::isnan(p.y) || std::isnan(q.y) || p.y == q.y) continue;
        if (p.y > q.y) std::swap(p, q);
        const double slope = (q.x - p.x) / (q.y - p.y);
        const double xlo = std::min(p.x, q.x);
        const double xhi = std::max(p.x, q.x);
        // Each edge is entered twice, as if the rows lay a hair above and a hair below their true
        // height. An edge from y = 3 to y = 5 gives rows 3 and 4 in the first list and 4 and 5 in
        // the second, so the lowest and highest rows of a shape are both filled.
        add_rows(below, p.y - eps, q.y - eps, p, slope, xlo, xhi);
        add_rows(above, p.y + eps, q.y + eps, p, slope, xlo, xhi);
    }
    r.mask.assign(static_cast<std::size_t>(r.nx * r.ny), 0);
    for (std::size_t j = 0; j < ny; ++j) {
        // The two lists are paired separately and their spans united in the mask. Merging them
        // before pairing would mix up entries and exits.
        for (auto* list : {&below[j], &above[j]}) {
            std::sort(list->begin(), list->end(), total_less);
            // Crossings are used as entry and exit pairs; an odd one left over has no partner and
            // is dropped.
            if (list->size() % 2) list->pop_back();
            for (std::size_t t = 0; t + 1 < list->size(); t += 2) {
                const double x0 = (*list)[t];
                const double x1 = (*list)[t + 1];
                if (!(x0 < DBL_MAX)) break;
                // The margin counts nodes on the outline as inside: a span from 2.0 to 4.5 sets
                // nodes 2, 3 and 4.
                const double il = std::floor(x0 - eps) + 1;
                const double ih = std::floor(x1 + eps);
                if (!(il <= ih)) continue;
                const std::int64_t a = static_cast<std::int64_t>(std::max(il, 0.0));
                const std::int64_t b = static_cast<std::int64_t>(std::min(ih, static_cast<double>(r.nx - 1)));
                for (std::int64_t i = a; i <= b; ++i)
                    r.mask[j * static_cast<std::size_t>(r.nx) + static_cast<std::size_t>(i)] = 1;
            }
        }
    }
}

// Clears, pass by pass, every set node that has a clear node of the grid within its disc, until at
// most half of the first count is left or a pass clears nothing.
void erode(CapRaster& r) {
    const std::size_t n0 = static_cast<std::size_t>(std::count(r.mask.begin(), r.mask.end(), 1));
    if (n0 == 0) return;
    const std::size_t nx = static_cast<std::size_t>(r.nx);
    const std::size_t ny = static_cast<std::size_t>(r.ny);
    // Per row, the running count of clear nodes, so that a window of a row is checked at once.
    std::vector<std::uint32_t> clear((nx + 1) * ny);
    auto clear_in = [&](std::size_t j, std::int64_t x0, std::int64_t x1) {
        x0 = std::max<std::int64_t>(x0, 0);
        x1 = std::min<std::int64_t>(x1, r.nx - 1);
        const std::uint32_t* row = &clear[j * (nx + 1)];
        return row[x1 + 1] - row[x0];
    };
    std::size_t prev = n0;
    for (;;) {
        // The counts are rebuilt once per pass and not touched while nodes are cleared, so every
        // node is judged by the mask as it stood when the pass began, whatever the scan order.
        for (std::size_t j = 0; j < ny; ++j) {
            std::uint32_t* row = &clear[j * (nx + 1)];
            row[0] = 0;
            for (std::size_t i = 0; i < nx; ++i) row[i + 1] = row[i] + (r.mask[j * nx + i] ? 0 : 1);
        }
        std::size_t n = 0;
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t i = 0; i < nx; ++i) {
                std::uint8_t& m = r.mask[j * nx + i];
                if (!m) continue;
                const auto x = static_cast<std::int64_t>(i);
                bool hit = false;
                // The disc: two nodes each way on the three middle rows, one each way two rows off.
                for (int dy = -2; dy <= 2 && !hit; ++dy) {
                    const std::int64_t y = static_cast<std::int64_t>(j) + dy;
                    // Rows off the grid are skipped and windows are clipped to it, so the outside
                    // does not count as clear. Erosion starts from the clear nodes around the
                    // shape, which the spare cells in `smooth_cap` provide.
                    if (y < 0 || y >= r.ny) continue;
                    const int w = (dy == -2 || dy == 2) ? 1 : 2;
                    hit = clear_in(static_cast<std::size_t>(y), x - w, x + w) > 0;
                }
                if (hit)
                    m = 0;
                else
                    ++n;
            }
        }
        // With 100 nodes at first, erosion stops at 50 or fewer. A pass removes a whole rim, so it
        // can overshoot; a thin shape may vanish altogether, and `smooth_cap` then copies the
        // contour.
        if (n <= n0 / 2) return;
        if (!(n < prev)) return;
        prev = n;
    }
}

struct Traced {
    std::vector<std::array<std::int64_t, 2>> nodes;  // grid coordinates, in order of first use
    std::vector<std::array<std::size_t, 2>> segments;
};

// Marching squares over the node mask; the outline runs through the inside nodes themselves.
Traced marching_squares(const CapRaster& r) {
    Traced out;
    if (r.nx < 2 || r.ny < 2) return out;
    // Per case: up to two segments, each from edge to edge (e0 = c0-c1, e1 = c1-c3, e2 = c2-c3,
    // e3 = c0-c2); -1 ends the list.
    static constexpr int kCases[16][4] = {{-1, -1, -1, -1}, {0, 3, -1, -1}, {1, 0, -1, -1}, {1, 3, -1, -1},
                                          {2, 1, -1, -1},   {0, 3, 2, 1},   {2, 0, -1, -1}, {2, 3, -1, -1},
                                          {3, 2, -1, -1},   {0, 2, -1, -1}, {1, 0, 3, 2},   {1, 2, -1, -1},
                                          {3, 1, -1, -1},   {0, 1, -1, -1}, {3, 0, -1, -1}, {-1, -1, -1, -1}};
    // Maps a grid node to its number in the output, so that segments of neighbouring cells share
    // their end nodes and can be linked.
    std::vector<std::int32_t> number(static_cast<std::size_t>(r.nx * r.ny), -1);
    auto node_of = [&](std::int64_t i, std::int64_t j) {
        std::int32_t& slot = number[static_cast<std::size_t>(j * r.nx + i)];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(out.nodes.size());
            out.nodes.push_back({i, j});
        }
        return static_cast<std::size_t>(slot);
    };
    auto set = [&](std::int64_t i, std::int64_t j) { return r.mask[static_cast<std::size_t>(j * r.nx + i)] != 0; };
    for (std::int64_t j = 0; j + 1 < r.ny; ++j) {
        for (std::int64_t i = 0; i + 1 < r.nx; ++i) {
            const bool s0 = set(i, j);
            const bool s1 = set(i + 1, j);
            const bool s2 = set(i, j + 1);
            const bool s3 = set(i + 1, j + 1);
            // The bits go round the cell, so c3 has weight 4 and c2 weight 8. With only the lower
            // two corners set the case is 3, whose edges 1 and 3 give a segment from (i + 1, j) to
            // (i, j).
            const int c = (s0 ? 1 : 0) | (s1 ? 2 : 0) | (s3 ? 4 : 0) | (s2 ? 8 : 0);
            if (c == 0 || c == 15) continue;
            // Each crossed edge stands for its set corner.
            auto corner = [&](int e) -> std::array<std::int64_t, 2> {
                // A crossed edge has exactly one set corner, so testing one end is enough to know
                // which it is.
                switch (e) {
                    case 0: return s0 ? std::array{i, j} : std::array{i + 1, j};
                    case 1: return s1 ? std::array{i + 1, j} : std::array{i + 1, j + 1};
                    case 2: return s2 ? std::array{i, j + 1} : std::array{i + 1, j + 1};
                    default: return s0 ? std::array{i, j} : std::array{i, j + 1};
                }
            };
            for (int s = 0; s < 4 && kCases[c][s] >= 0; s += 2) {
                const auto a = corner(kCases[c][s]);
                const auto b = corner(kCases[c][s + 1]);
                const std::size_t na = node_of(a[0], a[1]);
                const std::size_t nb = node_of(b[0], b[1]);
                // Both ends fall on the same node when a single corner is set, and also in the two
                // diagonal cases. Those segments are dropped, so nodes touching only diagonally
                // are not connected by that cell.
                if (na != nb) out.segments.push_back({na, nb});
            }
        }
    }
    return out;
}

// Links the segments into chains: each chain follows untaken segments from its last node.
std::vector<std::vector<std::size_t>> link_chains(const Traced& t) {
    const std::size_t nn = t.nodes.size();
    std::vector<std::vector<std::size_t>> touching(nn);
    for (std::size_t s = 0; s < t.segments.size(); ++s) {
        touching[t.segments[s][0]].push_back(s);
        touching[t.segments[s][1]].push_back(s);
    }
    std::vector<std::uint8_t> taken(t.segments.size(), 0);
    // Segments are never released once taken, so each cursor only moves forward and the linking
    // stays linear in the number of segments.
    std::vector<std::size_t> cursor(nn, 0);
    auto first_untaken = [&](std::size_t node) -> std::size_t {
        auto& c = cursor[node];
        while (c < touching[node].size() && taken[touching[node][c]]) ++c;
        return c < touching[node].size() ? touching[node][c] : kNone;
    };
    std::vector<std::vector<std::size_t>> chains;
    for (std::size_t s = 0; s < t.segments.size(); ++s) {
        if (taken[s]) continue;
        taken[s] = 1;
        const auto [a, b] = t.segments[s];
        std::vector<std::size_t> chain;
        // A chain grows only at its back, so the first segment is turned to put an end with a free
        // segment last. A segment with no free neighbour becomes a chain of two, which
        // `smooth_cap` later discards.
        if (first_untaken(b) != kNone) {
            chain = {a, b};
        } else if (first_untaken(a) != kNone) {
            chain = {b, a};
        } else {
            chains.push_back({a, b});
            continue;
        }
        for (;;) {
            const std::size_t last = chain.back();
            const std::size_t u = first_untaken(last);
            if (u == kNone) break;
            taken[u] = 1;
            chain.push_back(t.segments[u][0] == last ? t.segments[u][1] : t.segments[u][0]);
        }
        chains.push_back(std::move(chain));
    }
    return chains;
}

// Squared distance of p from the line through a and b; 0 when a and b coincide.
double line_dist2(const Vec3& p, const Vec3& a, const Vec3& b) {
    const Vec3 d = b - a;
    const double dd = d.dot(d);
    // The tip of a spur has the same node on both sides, so it gets importance 0 and is among the
    // first to go.
    if (dd == 0.0) return 0.0;
    const Vec3 c = (p - a).cross(d);
    return c.dot(c) / dd;
}

// Removes the least important nodes of a chain until it is about `ratio` of its length.
void thin_chain(std::vector<std::size_t>& chain, std::span<const Vec3> pos, double ratio,
                std::vector<std::uint8_t>& queued) {
    const std::vector<std::size_t> original = chain;
    const std::size_t len0 = chain.size();
    const bool closed = len0 >= 2 && chain.front() == chain.back();
    PriorityQueue queue;
    for (std::size_t i = 0; i < len0; ++i) {
        std::size_t ip, in;
        if (closed) {
            // In a closed chain the last entry is the first node again, so the neighbour before
            // position 0 is the one at len0 - 2. An open chain wraps straight round to its other
            // end.
            ip = i == 0 ? len0 - 2 : i - 1;
            in = i == len0 - 1 ? 1 % len0 : i + 1;
        } else {
            ip = i == 0 ? len0 - 1 : i - 1;
            in = i == len0 - 1 ? 0 : i + 1;
        }
        const std::size_t node = chain[i];
        // A node met again on the same chain is queued once, with the importance from its first
        // place.
        if (queued[node]) continue;
        queued[node] = 1;
        queue.push(line_dist2(pos[node], pos[chain[ip]], pos[chain[in]]), node);
    }
    // Nodes practically on the line between their neighbours go regardless of the ratio; the
    // others go while the chain is too long, so 80 entries at ratio 0.5 shrink to about 40.
    // Stopping below four queued nodes leaves at least three distinct ones.
    while (queue.size() >= 4 && (queue.top_importance() < DBL_EPSILON ||
                                 static_cast<double>(chain.size()) / static_cast<double>(len0) > ratio)) {
        const std::size_t node = queue.pop();
        // Every occurrence is erased. Losing the start node therefore opens a closed chain, and
        // `smooth_cap` closes it again afterwards.
        std::erase(chain, node);
    }
    // The flags are shared by all chains and must be cleared through the original list, as the
    // thinned chain no longer names the removed nodes.
    for (std::size_t node : original) queued[node] = 0;
}

}  // namespace

// ---- caps ----------------------------------------------------------------------------------------

Ring Mesh::straight_cap(std::span<const std::size_t> ring, double offset) {
    Ring out;
    out.reserve(ring.size());
    for (std::size_t i : ring) {
        // A copy, because the `push_back` below may move the vertices. The offset carries its
        // sign: 3 puts the cap 1.5 above the ring and -3 puts it 1.5 below.
        const Vec3 p = vertices[i];
        vertices.push_back(r32(Vec3{p.x, p.y, p.z + offset * 0.5}));
        out.push_back(vertices.size() - 1);
    }
    return out;
}

std::vector<Ring> Mesh::smooth_cap(std::span<const std::size_t> contour, double offset) {
    const std::size_t n = contour.size();
    std::vector<Vec3> pts(n);
    for (std::size_t k = 0; k < n; ++k) pts[k] = vertices[contour[k]];
    double min_x = kInf, max_x = -kInf, min_y = kInf, max_y = -kInf, z0 = kInf;
    for (const Vec3& p : pts) {
        if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
        if (!std::isnan(p.z)) z0 = std::min(z0, p.z);
    }

    // Grid: cells of at most 1 mm, about 28 cells across a small shape, two spare cells each side.
    const double dx = (max_x - min_x) / 28;
    const double dy = (max_y - min_y) / 28;
    // A shape without extent in either direction gets 1 mm cells, which avoids dividing by zero. A
    // shape 56 mm wide also gets 1 mm cells, hence 60 nodes across, with its outline between grid
    // coordinates 2 and 58.
    const double cx = (dx > 0 && dy > 0) ? std::min(dx, 1.0) : 1.0;
    const double cy = (dx > 0 && dy > 0) ? std::min(dy, 1.0) : 1.0;
    const double ox = min_x - 2 * cx;
    const double oy = min_y - 2 * cy;
    CapRaster raster;
    raster.nx = sat_i64(std::ceil(((max_x + 2 * cx) - ox) / cx));
    raster.ny = sat_i64(std::ceil(((max_y + 2 * cy) - oy) / cy));

    std::vector<std::vector<std::size_t>> chains;
    std::vector<Vec3> node_pos;
    // Each side is checked before the product is formed, so the multiplication cannot overflow. A
    // grid that fails leaves no chains, and the contour is copied instead.
    if (raster.nx > 0 && raster.ny > 0 && raster.nx <= kMaxCapNodes && raster.ny <= kMaxCapNodes &&
        raster.nx * raster.ny <= kMaxCapNodes) {
        std::vector<Vec3> g(n);
        for (std::size_t k = 0; k < n; ++k) g[k] = {(pts[k].x - ox) * (1 / cx), (pts[k].y - oy) * (1 / cy), 0.0};
        rasterise(g, raster);
        erode(raster);
        const Traced traced = marching_squares(raster);
        node_pos.reserve(traced.nodes.size());
        for (const auto& nd : traced.nodes)
            node_pos.push_back(
                r32(Vec3{ox + static_cast<double>(nd[0]) * cx, oy + static_cast<double>(nd[1]) * cy, z0}));
        const auto linked = link_chains(traced);
        for (const auto& c : linked) {
            // When the first and third nodes agree, the chain starts by running back over its
            // first segment, as happens on parts one node wide, where both sides of the outline
            // use the same nodes. Such a chain is kept only if it is the sole one, without its two
            // end entries.
            if (c.size() >= 3 && (c.size() == 3 || c[0] != c[2])) {
                chains.push_back(c);
            } else if (linked.size() == 1 && c.size() > 3 && c[0] == c[2]) {
                chains.emplace_back(c.begin() + 1, c.end() - 1);
            }
        }
        // Multiplying by the number of chains aims at about n points for each on average. One
        // chain over 84 nodes from a 41-entry contour gives 42 / 84, so half of it stays.
        const double ratio =
            static_cast<double>(chains.size() * n + 1) / static_cast<double>(std::max<std::size_t>(node_pos.size(), 1));
        std::vector<std::uint8_t> queued(node_pos.size(), 0);
        for (auto& c : chains) thin_chain(c, node_pos, ratio, queued);
        std::erase_if(chains, [](const auto& c) { return c.size() < 2; });
        for (auto& c : chains)
            if (c.front() != c.back()) c.push_back(c.front());
    }

    std::vector<Ring> result;
    if (chains.empty() || node_pos.empty()) {
        // Nothing left to trace: a translated copy of the contour.
        if (n < 2) return result;
        // The last entry is taken to be the closing one and is not copied; the ring is closed by
        // repeating the first new index. Unlike a traced cap, which is flat, each point keeps its
        // own height plus the shift.
        Ring copy;
        for (std::size_t k = 0; k + 1 < n; ++k) {
            vertices.push_back(r32(Vec3{pts[k].x, pts[k].y, pts[k].z + offset / 2}));
            copy.push_back(vertices.size() - 1);
        }
        copy.push_back(copy.front());
        result.push_back(std::move(copy));
        return result;
    }
    const double z = r32(z0 + offset / 2);
    for (auto& c : chains) {
        // A positive sum means clockwise here, the same sign convention that `end_capping` uses
        // when it turns cavity caps.
        if (orientation_sum(node_pos, c) > 0) std::reverse(c.begin(), c.end());
        Ring ring;
        ring.reserve(c.size() + 1);
        // The chain's closing node receives a vertex of its own at the position of the first.
        // `fill_polygon` later drops it by distance.
        for (std::size_t node : c) {
            vertices.push_back({node_pos[node].x, node_pos[node].y, z});
            ring.push_back(vertices.size() - 1);
        }
        ring.push_back(ring.front());
        result.push_back(std::move(ring));
    }
    return result;
}

// ---- end caps ------------------------------------------------------------------------------------

void Mesh::end_capping(std::vector<Triangle>& triangles, std::span<const std::uint8_t> has_band_below,
                       std::span<const std::uint8_t> has_band_above, std::span<const std::uint8_t> hole, double spacing,
                       std::uint8_t cap_mode) {
    // The count is fixed before any cap is made, because `cap_side` appends its polygons to
    // `lines` and those must not be capped in turn.
    const std::size_t rings = std::min({lines.size(), has_band_below.size(), has_band_above.size()});
    auto cap_side = [&](std::size_t index, double offset, bool top) {
        // Copied, since appending to `lines` below may move the rings while this one is still
        // needed.
        const Ring ring = lines[index];
        std::vector<Ring> polys;
        if (cap_mode == 1) {
            polys = smooth_cap(ring, offset);
            // Smooth caps come out counter-clockwise (or as a copy of the ring); a cavity's cap
            // runs clockwise like its ring.
            if (index < hole.size() && hole[index])
                for (Ring& p : polys)
                    if (orientation_sum(vertices, p) < 0) std::reverse(p.begin(), p.end());
        } else {
            polys.push_back(straight_cap(ring, offset));
        }
        if (polys.empty()) return;
        for (const Ring& p : polys) {
            lines.push_back(p);
            fill_polygon(vertices, p, top, triangles);
        }
        // The indexes view `vertices`, so they may be built only after the cap polygons have added
        // theirs; from here on only triangles are appended. They also view the rings in `polys`,
        // which stays unchanged until the end.
        std::vector<Nearest> indexes;
        indexes.reserve(polys.size());
        for (const Ring& p : polys) indexes.emplace_back(vertices, p);
        std::vector<std::size_t> own;
        // Erosion can split a shape into several outlines. Each ring entry then goes to its
        // nearest outline, and every outline gets a band to its own part of the ring.
        if (polys.size() >= 2) {
            std::vector<std::size_t> cands(polys.size());
            std::iota(cands.begin(), cands.end(), 0);
            own = owners(vertices, ring, cands, indexes);
        }
        for (std::size_t j = 0; j < polys.size(); ++j) {
            const Ring part = divide(ring, polys.size() >= 2 ? &own : nullptr, j);
            // The lower ring has to come first for the band to face outwards, so the cap is the
            // upper partner on top and the lower one underneath.
            if (top)
                triangulate_between(vertices, part, polys[j], triangles);
            else
                triangulate_between(vertices, polys[j], part, triangles);
        }
    };
    // The two sides are independent. A ring with no band at all is capped on both, so at a spacing
    // of 3 mm a lone contour becomes a body 3 mm thick.
    for (std::size_t i = 0; i < rings; ++i) {
        if (!has_band_below[i]) cap_side(i, -spacing, false);
        if (!has_band_above[i]) cap_side(i, spacing, true);
    }
}

}  // namespace qrv::rt_surface
