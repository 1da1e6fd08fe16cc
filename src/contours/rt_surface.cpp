#include "contours/rt_surface.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "base/par.hpp"

namespace qrv::rt_surface {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Positions the surface creates are kept exactly representable in single precision.
double r32(double v) { return static_cast<double>(static_cast<float>(v)); }
Vec3 r32(const Vec3& v) { return {r32(v.x), r32(v.y), r32(v.z)}; }

// Saturating conversion of an already whole number to i64; NaN gives 0.
std::int64_t sat_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_key(double d) {
    auto k = std::bit_cast<std::int64_t>(d);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

double dist2(const Vec3& a, const Vec3& b) {
    const Vec3 d = a - b;
    return d.dot(d);
}

// z component of the cross product of two in-plane vectors.
double cross2(const Vec3& d, const Vec3& e) { return d.x * e.y - d.y * e.x; }

// The level of a ring: the middle of its z range, NaN values ignored; 0 for an empty ring.
double level_of(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    double lo = kInf;
    double hi = -kInf;
    bool any = false;
    for (std::size_t i : ring) {
        const double z = vertices[i].z;
        if (std::isnan(z)) continue;
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        any = true;
    }
    return any ? (hi + lo) / 2 : 0.0;
}

bool is_closed(std::span<const std::size_t> ring) { return !ring.empty() && ring.front() == ring.back(); }

// Sum of (y_k + y_k+1) (x_k+1 - x_k) along the ring as stored: positive when it runs clockwise
// seen from +z, negative when counter-clockwise.
double orientation_sum(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    double s = 0.0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        const Vec3& a = vertices[ring[k]];
        const Vec3& b = vertices[ring[k + 1]];
        s += (a.y + b.y) * (b.x - a.x);
    }
    return s;
}

// ---- symmetric 3x3 eigenvectors by cyclic Jacobi rotations ----------------------------------

using M3 = std::array<std::array<double, 3>, 3>;

M3 mul(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
    return r;
}

M3 transposed(const M3& a) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = a[j][i];
    return r;
}

// Diagonalises `a` in place; returns the eigenvectors as the columns of V.
M3 jacobi(M3& a) {
    M3 v{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (int sweep = 0; sweep < 50; ++sweep) {
        if (std::abs(a[0][1]) + std::abs(a[0][2]) + std::abs(a[1][2]) < 1e-30) break;
        for (const auto& pq : pairs) {
            const int p = pq[0];
            const int q = pq[1];
            if (a[p][q] == 0.0) continue;
            const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
            const double t =
                theta == 0.0 ? 1.0 : (theta > 0 ? 1.0 : -1.0) / (std::abs(theta) + std::sqrt(theta * theta + 1));
            const double c = 1 / std::sqrt(t * t + 1);
            const double s = t * c;
            M3 j{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
            j[p][p] = c;
            j[q][q] = c;
            j[p][q] = s;
            j[q][p] = -s;
            a = mul(mul(transposed(j), a), j);
            v = mul(v, j);
        }
    }
    return v;
}

// ---- ear-clipping fill of a cap polygon ----------------------------------------------------------

void fill_polygon(std::span<const Vec3> vertices, std::span<const std::size_t> poly, bool top,
                  std::vector<Triangle>& out) {
    const std::size_t c = is_closed(poly) ? poly.size() - 1 : poly.size();
    if (c < 3) return;
    Vec3 lo{kInf, kInf, kInf};
    Vec3 hi{-kInf, -kInf, -kInf};
    for (std::size_t i = 0; i < c; ++i) {
        const Vec3& p = vertices[poly[i]];
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    const double t = (hi - lo).length() * 1e-6;
    const double t2 = t * t;

    // Points closer than the tolerance to their predecessor would make slivers and stall the ears.
    std::vector<std::size_t> w;
    w.reserve(c);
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
    const double g = area < 0 ? -1.0 : 1.0;

    std::vector<Triangle> local;
    if (w.size() >= 4) {
        const std::size_t c0 = w.size();
        const std::size_t max_rounds = 4 * c0 * c0 + 16;
        for (std::size_t round = 0; round < max_rounds && w.size() > 3; ++round) {
            const std::size_t k = w.size();
            bool found = false;
            for (std::size_t i = 0; i < k && !found; ++i) {
                const std::size_t ip = (i + k - 1) % k;
                const std::size_t in = (i + 1) % k;
                const Vec3& pv = vertices[w[ip]];
                const Vec3& cv = vertices[w[i]];
                const Vec3& nv = vertices[w[in]];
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
    for (std::size_t j = 2; j < w.size(); ++j) local.push_back({w[0], w[j - 1], w[j]});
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

struct CapRaster {
    std::int64_t nx = 0;
    std::int64_t ny = 0;
    std::vector<std::uint8_t> mask;
};

void rasterise(std::span<const Vec3> g, CapRaster& r) {
    constexpr double eps = 7.62939453125e-6;  // 2^-17
    const std::size_t ny = static_cast<std::size_t>(r.ny);
    std::vector<std::vector<double>> below(ny), above(ny);
    auto add_rows = [&](std::vector<std::vector<double>>& lists, double lo_edge, double hi_edge, const Vec3& p,
                        double slope, double xlo, double xhi) {
        const double jl = std::floor(lo_edge) + 1;
        const double jh = std::floor(hi_edge);
        if (!(jl <= jh)) return;
        const std::int64_t a = static_cast<std::int64_t>(std::max(jl, 0.0));
        const std::int64_t b = static_cast<std::int64_t>(std::min(jh, static_cast<double>(r.ny - 1)));
        for (std::int64_t j = a; j <= b; ++j) {
            double x = p.x + (static_cast<double>(j) - p.y) * slope;
            if (x < xlo) x = xlo;
            if (x > xhi) x = xhi;
            lists[static_cast<std::size_t>(j)].push_back(x);
        }
    };
    for (std::size_t k = 0; k + 1 < g.size(); ++k) {
        Vec3 p = g[k];
        Vec3 q = g[k + 1];
        if (std::isnan(p.y) || std::isnan(q.y) || p.y == q.y) continue;
        if (p.y > q.y) std::swap(p, q);
        const double slope = (q.x - p.x) / (q.y - p.y);
        const double xlo = std::min(p.x, q.x);
        const double xhi = std::max(p.x, q.x);
        add_rows(below, p.y - eps, q.y - eps, p, slope, xlo, xhi);
        add_rows(above, p.y + eps, q.y + eps, p, slope, xlo, xhi);
    }
    r.mask.assign(static_cast<std::size_t>(r.nx * r.ny), 0);
    for (std::size_t j = 0; j < ny; ++j) {
        for (auto* list : {&below[j], &above[j]}) {
            std::sort(list->begin(), list->end(), total_less);
            if (list->size() % 2) list->pop_back();
            for (std::size_t t = 0; t + 1 < list->size(); t += 2) {
                const double x0 = (*list)[t];
                const double x1 = (*list)[t + 1];
                if (!(x0 < DBL_MAX)) break;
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
            const int c = (s0 ? 1 : 0) | (s1 ? 2 : 0) | (s3 ? 4 : 0) | (s2 ? 8 : 0);
            if (c == 0 || c == 15) continue;
            // Each crossed edge stands for its set corner.
            auto corner = [&](int e) -> std::array<std::int64_t, 2> {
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
            ip = i == 0 ? len0 - 2 : i - 1;
            in = i == len0 - 1 ? 1 % len0 : i + 1;
        } else {
            ip = i == 0 ? len0 - 1 : i - 1;
            in = i == len0 - 1 ? 0 : i + 1;
        }
        const std::size_t node = chain[i];
        if (queued[node]) continue;
        queued[node] = 1;
        queue.push(line_dist2(pos[node], pos[chain[ip]], pos[chain[in]]), node);
    }
    while (queue.size() >= 4 && (queue.top_importance() < DBL_EPSILON ||
                                 static_cast<double>(chain.size()) / static_cast<double>(len0) > ratio)) {
        const std::size_t node = queue.pop();
        std::erase(chain, node);
    }
    for (std::size_t node : original) queued[node] = 0;
}

// ---- point in ring (horizontal ray to +x; an edge counts when exactly one end has y <= py) ------

bool point_in_ring(std::span<const Vec3> vertices, std::span<const std::size_t> ring, double px, double py) {
    bool inside = false;
    const std::size_t n = ring.size();
    for (std::size_t k = 0; k < n; ++k) {
        const Vec3& a = vertices[ring[k]];
        const Vec3& b = vertices[ring[(k + 1) % n]];
        if ((a.y <= py) == (b.y <= py)) continue;
        const double x = a.x + (b.x - a.x) * (py - a.y) / (b.y - a.y);
        if (x > px) inside = !inside;
    }
    return inside;
}

using Box = std::array<double, 6>;  // min x, max x, min y, max y, min z, max z

Box box_of(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    Box b{kInf, -kInf, kInf, -kInf, kInf, -kInf};
    for (std::size_t i : ring) {
        const Vec3& p = vertices[i];
        b[0] = std::min(b[0], p.x);
        b[1] = std::max(b[1], p.x);
        b[2] = std::min(b[2], p.y);
        b[3] = std::max(b[3], p.y);
        b[4] = std::min(b[4], p.z);
        b[5] = std::max(b[5], p.z);
    }
    return b;
}

// Whether ring a lies inside ring b: most of a's points (up to 64 of them, evenly spread) are
// inside b. A vote rather than one point, because the pieces of a split keyhole touch each other.
bool ring_inside(std::span<const Vec3> vertices, std::span<const std::size_t> a, std::span<const std::size_t> b,
                 const Box& ba, const Box& bb) {
    if (!(ba[0] >= bb[0] && ba[1] <= bb[1] && ba[2] >= bb[2] && ba[3] <= bb[3])) return false;
    const std::size_t n = is_closed(a) ? a.size() - 1 : a.size();
    if (n == 0) return false;
    const std::size_t samples = std::min<std::size_t>(n, 64);
    std::size_t in = 0;
    for (std::size_t s = 0; s < samples; ++s) {
        const Vec3& p = vertices[a[s * n / samples]];
        if (point_in_ring(vertices, b, p.x, p.y)) ++in;
    }
    return 2 * in > samples;
}

}  // namespace

// ---- Mesh measures -----------------------------------------------------------------------------

Vec3 Mesh::contour_normal(unsigned min_points) const {
    Vec3 sum{};
    bool any = false;
    std::vector<std::size_t> idx;
    for (const Ring& ring : lines) {
        idx.assign(ring.begin(), ring.end());
        std::sort(idx.begin(), idx.end());
        idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
        const std::size_t n = idx.size();
        if (n <= std::max<std::size_t>(min_points, 2)) continue;
        Vec3 c{};
        for (std::size_t i : idx) c += vertices[i];
        c = c / static_cast<double>(n);
        M3 a{};
        for (std::size_t i : idx) {
            const Vec3 d = vertices[i] - c;
            const double dv[3] = {d.x, d.y, d.z};
            for (int r = 0; r < 3; ++r)
                for (int s = 0; s < 3; ++s) a[r][s] += dv[r] * dv[s];
        }
        const M3 v = jacobi(a);
        int k = 0;
        if (total_less(a[1][1], a[0][0])) k = 1;
        if (total_less(a[2][2], a[k][k])) k = 2;
        Vec3 normal{v[0][k], v[1][k], v[2][k]};
        if (sum.dot(normal) < 0) normal = -normal;
        sum += normal;
        any = true;
    }
    const double ss = sum.dot(sum);
    if (any && ss != 0.0) return sum / std::sqrt(ss);
    return {};
}

double Mesh::spacing_between_lines() const {
    if (lines.size() < 2) return default_spacing;
    std::vector<double> gaps;
    double prev = level_of(vertices, lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const double level = level_of(vertices, lines[i]);
        const double d = std::abs(prev - level);
        if (d > 0.01) gaps.push_back(d);
        prev = level;
    }
    if (gaps.empty()) return default_spacing;
    const double m = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    double sum = 0.0;
    std::size_t count = 0;
    for (double d : gaps) {
        if (m / 10 > std::abs(d - m)) {
            sum += d;
            ++count;
        }
    }
    return count ? sum / static_cast<double>(count) : m;
}

void Mesh::sort_contours() {
    std::vector<double> keys(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) keys[i] = level_of(vertices, lines[i]);
    std::vector<std::size_t> order(lines.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return total_less(keys[a], keys[b]); });
    std::vector<Ring> sorted;
    sorted.reserve(lines.size());
    for (std::size_t i : order) sorted.push_back(std::move(lines[i]));
    lines = std::move(sorted);
}

// ---- caps ----------------------------------------------------------------------------------------

Ring Mesh::straight_cap(std::span<const std::size_t> ring, double offset) {
    Ring out;
    out.reserve(ring.size());
    for (std::size_t i : ring) {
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
    const double cx = (dx > 0 && dy > 0) ? std::min(dx, 1.0) : 1.0;
    const double cy = (dx > 0 && dy > 0) ? std::min(dy, 1.0) : 1.0;
    const double ox = min_x - 2 * cx;
    const double oy = min_y - 2 * cy;
    CapRaster raster;
    raster.nx = sat_i64(std::ceil(((max_x + 2 * cx) - ox) / cx));
    raster.ny = sat_i64(std::ceil(((max_y + 2 * cy) - oy) / cy));

    std::vector<std::vector<std::size_t>> chains;
    std::vector<Vec3> node_pos;
    if (raster.nx > 0 && raster.ny > 0 && raster.nx <= kMaxCapNodes && raster.ny <= kMaxCapNodes &&
        raster.nx * raster.ny <= kMaxCapNodes) {
        std::vector<Vec3> g(n);
        for (std::size_t k = 0; k < n; ++k) g[k] = {(pts[k].x - ox) * (1 / cx), (pts[k].y - oy) * (1 / cy), 0.0};
        rasterise(g, raster);
        erode(raster);
        const Traced traced = marching_squares(raster);
        node_pos.reserve(traced.nodes.size());
        for (const auto& nd : traced.nodes)
            node_pos.push_back(r32(Vec3{ox + static_cast<double>(nd[0]) * cx, oy + static_cast<double>(nd[1]) * cy, z0}));
        const auto linked = link_chains(traced);
        for (const auto& c : linked) {
            if (c.size() >= 3 && (c.size() == 3 || c[0] != c[2])) {
                chains.push_back(c);
            } else if (linked.size() == 1 && c.size() > 3 && c[0] == c[2]) {
                chains.emplace_back(c.begin() + 1, c.end() - 1);
            }
        }
        const double ratio = static_cast<double>(chains.size() * n + 1) /
                             static_cast<double>(std::max<std::size_t>(node_pos.size(), 1));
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
        if (orientation_sum(node_pos, c) > 0) std::reverse(c.begin(), c.end());
        Ring ring;
        ring.reserve(c.size() + 1);
        for (std::size_t node : c) {
            vertices.push_back({node_pos[node].x, node_pos[node].y, z});
            ring.push_back(vertices.size() - 1);
        }
        ring.push_back(ring.front());
        result.push_back(std::move(ring));
    }
    return result;
}

// ---- keyholes --------------------------------------------------------------------------------------

namespace {

// For every point, the ascending positions of the points within `radius` of it (itself
// included): a sweep over the points in order of x, so that only pairs closer than the radius in x
// are measured. Points with a NaN coordinate touch nothing.
std::vector<std::vector<std::size_t>> within_radius(std::span<const Vec3> points, double radius) {
    const double r2 = radius * radius;
    std::vector<std::vector<std::size_t>> out(points.size());
    std::vector<std::size_t> order;
    order.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vec3& p = points[i];
        if (!std::isnan(p.x) && !std::isnan(p.y) && !std::isnan(p.z)) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return points[a].x != points[b].x ? points[a].x < points[b].x : a < b;
    });
    for (std::size_t s = 0; s < order.size(); ++s) {
        const std::size_t p = order[s];
        out[p].push_back(p);
        for (std::size_t t = s + 1; t < order.size() && points[order[t]].x - points[p].x <= radius; ++t) {
            const std::size_t q = order[t];
            if (dist2(points[p], points[q]) <= r2) {
                out[p].push_back(q);
                out[q].push_back(p);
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
            const std::int64_t sep = std::min(sq - sp, (static_cast<std::int64_t>(n) - 1 - sq) + sp);
            if (sep >= 4) {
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
        Ring& piece = pieces[stack[std::min(depth, stack.size() - 1)]];
        if (mark[i] == kNone) {
            piece.push_back(v);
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
    cell_ = e > 0 ? e / std::sqrt(static_cast<double>(std::max<std::size_t>(n_, 1))) : 1.0;
    columns_ = std::max<std::int64_t>(sat_i64(std::floor(ex / cell_)) + 1, 1);
    rows_ = std::max<std::int64_t>(sat_i64(std::floor(ey / cell_)) + 1, 1);
    std::vector<std::size_t> bucket(n_);
    std::vector<std::size_t> counts(static_cast<std::size_t>(columns_ * rows_) + 1, 0);
    for (std::size_t k = 0; k < n_; ++k) {
        const Vec3& p = vertices[ring[k]];
        const std::int64_t cx = std::clamp<std::int64_t>(sat_i64(std::floor((p.x - min_x_) / cell_)), 0, columns_ - 1);
        const std::int64_t cy = std::clamp<std::int64_t>(sat_i64(std::floor((p.y - min_y_) / cell_)), 0, rows_ - 1);
        bucket[k] = static_cast<std::size_t>(cx + cy * columns_);
        ++counts[bucket[k] + 1];
    }
    std::partial_sum(counts.begin(), counts.end(), counts.begin());
    starts_ = counts;
    positions_.resize(n_);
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
            const std::int64_t y0 = std::max(w - r + 1, std::int64_t{0});
            const std::int64_t y1 = std::min(w + r - 1, rows_ - 1);
            for (std::int64_t y = y0; y <= y1; ++y) {
                visit(t - r, y);
                visit(t + r, y);
            }
        }
        if (r >= r1) break;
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
    auto next_u = [&](std::size_t i) { return i + 1 < m ? i + 1 : (closed_u ? 1 % m : 0); };
    std::vector<std::size_t> q(m);
    q[0] = a[0] < m ? a[0] : 0;  // no nearest entry only with NaN coordinates
    for (std::size_t c = 1; c < m; ++c) q[c] = next_u(q[c - 1]);

    auto d = [&](std::size_t r, std::size_t c) { return dist2(vertices[lower[r]], vertices[upper[q[c]]]); };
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
    for (std::size_t j = 0; j < k; ++j)
        if (own[j] == partner || (j > 0 && own[j - 1] == partner)) part.push_back(ring[j]);
    if (part.size() > 1 && is_closed(ring) && part.front() != part.back()) part.push_back(part.front());
    return part;
}

// ---- end caps ------------------------------------------------------------------------------------

void Mesh::end_capping(std::vector<Triangle>& triangles, std::span<const std::uint8_t> has_band_below,
                       std::span<const std::uint8_t> has_band_above, std::span<const std::uint8_t> hole,
                       double spacing, std::uint8_t cap_mode) {
    const std::size_t rings = std::min({lines.size(), has_band_below.size(), has_band_above.size()});
    auto cap_side = [&](std::size_t index, double offset, bool top) {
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
        std::vector<Nearest> indexes;
        indexes.reserve(polys.size());
        for (const Ring& p : polys) indexes.emplace_back(vertices, p);
        std::vector<std::size_t> own;
        if (polys.size() >= 2) {
            std::vector<std::size_t> cands(polys.size());
            std::iota(cands.begin(), cands.end(), 0);
            own = owners(vertices, ring, cands, indexes);
        }
        for (std::size_t j = 0; j < polys.size(); ++j) {
            const Ring part = divide(ring, polys.size() >= 2 ? &own : nullptr, j);
            if (top)
                triangulate_between(vertices, part, polys[j], triangles);
            else
                triangulate_between(vertices, polys[j], part, triangles);
        }
    };
    for (std::size_t i = 0; i < rings; ++i) {
        if (!has_band_below[i]) cap_side(i, -spacing, false);
        if (!has_band_above[i]) cap_side(i, spacing, true);
    }
}

// ---- enclosed volume -----------------------------------------------------------------------------

std::optional<double> mass_properties_volume(std::span<const Vec3> vertices, std::span<const Triangle> triangles) {
    if (triangles.empty()) return std::nullopt;
    enum { X, Y, Z, XYZ, XY, XZ, YZ };
    std::array<double, 7> count{};
    double vx = 0.0, vy = 0.0, vz = 0.0;
    for (const Triangle& t : triangles) {
        const Vec3& p0 = vertices[t[0]];
        const Vec3& p1 = vertices[t[1]];
        const Vec3& p2 = vertices[t[2]];
        const Vec3 u = (p1 - p0).cross(p2 - p0);
        const double uu = u.dot(u);
        const Vec3 nrm = uu != 0.0 ? u / std::sqrt(uu) : Vec3{};
        const double ax = std::abs(nrm.x), ay = std::abs(nrm.y), az = std::abs(nrm.z);
        if (ax > ay && ax > az)
            ++count[X];
        else if (ay > ax && ay > az)
            ++count[Y];
        else if (az > ax && az > ay)
            ++count[Z];
        else if (ax == ay && ay == az)
            ++count[XYZ];
        else if (ax == ay && ax > az)
            ++count[XY];
        else if (ax == az && ax > ay)
            ++count[XZ];
        else if (ay == az && az > ax)
            ++count[YZ];
        else
            return std::nullopt;
        const double a = (p2 - p0).length();
        const double b = (p1 - p0).length();
        const double c = (p2 - p1).length();
        const double s = (a + b + c) * 0.5;
        const double area = std::sqrt(std::abs(s * (s - a) * (s - b) * (s - c)));
        vx += area * nrm.x * (p0.x + p1.x + p2.x) / 3;
        vy += area * nrm.y * (p0.y + p1.y + p2.y) / 3;
        vz += area * nrm.z * (p0.z + p1.z + p2.z) / 3;
    }
    const double nt = static_cast<double>(triangles.size());
    const double kx = (count[X] + count[XYZ] / 3 + (count[XY] + count[XZ]) / 2) / nt;
    const double ky = (count[Y] + count[XYZ] / 3 + (count[XY] + count[YZ]) / 2) / nt;
    const double kz = (count[Z] + count[XYZ] / 3 + (count[XZ] + count[YZ]) / 2) / nt;
    return std::abs(kx * vx + ky * vy + kz * vz);
}

// ---- the closed surface --------------------------------------------------------------------------

namespace {

// Closes every open boundary loop by a fan around its centroid; returns the fans' area.
double close_seams(Mesh& mesh, std::vector<Triangle>& triangles) {
    // Edge balance: +1 for an edge run from its smaller to its larger index, -1 the other way,
    // gathered per smaller index (a counting sort) and summed per larger index.
    const std::size_t nv = mesh.vertices.size();
    std::vector<std::size_t> first(nv + 1, 0);
    for (const Triangle& t : triangles)
        for (int e = 0; e < 3; ++e) {
            const std::size_t u = t[e], v = t[(e + 1) % 3];
            if (u != v) ++first[std::min(u, v) + 1];
        }
    std::partial_sum(first.begin(), first.end(), first.begin());
    std::vector<std::pair<std::size_t, int>> ends(first[nv]);
    {
        std::vector<std::size_t> fill(first.begin(), first.end() - 1);
        for (const Triangle& t : triangles)
            for (int e = 0; e < 3; ++e) {
                const std::size_t u = t[e], v = t[(e + 1) % 3];
                if (u == v) continue;
                const std::size_t lo = std::min(u, v);
                ends[fill[lo]++] = {std::max(u, v), u < v ? 1 : -1};
            }
    }
    std::vector<std::vector<std::size_t>> links(nv);
    std::vector<std::size_t> starts;
    for (std::size_t u = 0; u < nv; ++u) {
        const auto b = ends.begin() + static_cast<std::ptrdiff_t>(first[u]);
        const auto e = ends.begin() + static_cast<std::ptrdiff_t>(first[u + 1]);
        std::sort(b, e, [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto it = b; it != e;) {
            const std::size_t v = it->first;
            int count = 0;
            for (; it != e && it->first == v; ++it) count += it->second;
            for (int k = 0; k < std::abs(count); ++k) {
                const std::size_t from = count > 0 ? u : v;
                links[from].push_back(count > 0 ? v : u);
                starts.push_back(from);
            }
        }
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    double area = 0.0;
    std::vector<std::size_t> loop;
    for (std::size_t start : starts) {
        while (!links[start].empty()) {
            loop.assign(1, start);
            std::size_t cur = start;
            while (!links[cur].empty()) {
                const std::size_t next = links[cur].back();
                links[cur].pop_back();
                if (next == start) break;
                loop.push_back(next);
                cur = next;
            }
            const std::size_t k = loop.size();
            if (k < 3) continue;
            Vec3 c{};
            for (std::size_t i : loop) c += mesh.vertices[i] / static_cast<double>(k);
            mesh.vertices.push_back(c);
            const std::size_t ci = mesh.vertices.size() - 1;
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t a = loop[i];
                const std::size_t b = loop[(i + 1) % k];
                triangles.push_back({ci, b, a});
                const Vec3 cr = (mesh.vertices[a] - c).cross(mesh.vertices[b] - c);
                area += cr.length() / 2;
            }
        }
    }
    return area;
}

struct PairBands {
    std::vector<Triangle> triangles;
    std::vector<std::size_t> joined_up;
    std::vector<std::size_t> joined_down;
};

bool boxes_overlap(const Box& a, const Box& b) { return b[1] > a[0] && a[1] > b[0] && b[3] > a[2] && a[3] > b[2]; }

}  // namespace

std::optional<Surface> surface_mesh(std::span<const PointList> contours, std::uint8_t cap_mode,
                                    double default_spacing) {
    Surface out;
    Mesh& mesh = out.mesh;
    mesh.default_spacing = default_spacing;

    // Intake: x and y negated, every coordinate in single precision.
    for (const PointList& pts : contours) {
        if (pts.empty()) continue;
        Ring ring;
        ring.reserve(pts.size() + 1);
        for (const Vec3& p : pts) {
            mesh.vertices.push_back(r32(Vec3{-p.x, -p.y, p.z}));
            ring.push_back(mesh.vertices.size() - 1);
        }
        ring.push_back(ring.front());
        mesh.lines.push_back(std::move(ring));
    }
    if (mesh.vertices.size() <= 1 || mesh.lines.empty()) return std::nullopt;

    // Turn the contour planes onto planes of constant z.
    Vec3 nrm = mesh.contour_normal(6);
    if (nrm == Vec3{}) nrm = mesh.contour_normal(0);
    const double angle = std::acos(std::clamp(nrm.z, -1.0, 1.0));
    if (angle != 0.0 && !(nrm.x == 0.0 && nrm.y == 0.0)) {
        const double r = std::sqrt(nrm.x * nrm.x + nrm.y * nrm.y);
        const double w = std::cos(angle / 2);
        const double s = std::sin(angle / 2);
        const double qx = nrm.y * s / r;
        const double qy = -nrm.x * s / r;
        const M3 rot{{{w * w + qx * qx - qy * qy, 2 * qx * qy, 2 * w * qy},
                      {2 * qx * qy, w * w - qx * qx + qy * qy, -2 * w * qx},
                      {-2 * w * qy, 2 * w * qx, w * w - qx * qx - qy * qy}}};
        for (Vec3& v : mesh.vertices) {
            v = r32(Vec3{rot[0][0] * v.x + rot[0][1] * v.y + rot[0][2] * v.z,
                         rot[1][0] * v.x + rot[1][1] * v.y + rot[1][2] * v.z,
                         rot[2][0] * v.x + rot[2][1] * v.y + rot[2][2] * v.z});
        }
    }

    mesh.sort_contours();

    auto pieces = par::map(mesh.lines, [&](const Ring& ring) { return Mesh::fix_keyholes(mesh.vertices, ring); });
    mesh.lines.clear();
    for (auto& list : pieces)
        for (Ring& piece : list) mesh.lines.push_back(std::move(piece));

    // Every ring counter-clockwise seen from +z for now; holes are turned below.
    for (Ring& ring : mesh.lines)
        if (ring.size() >= 2 && orientation_sum(mesh.vertices, ring) > 0) std::reverse(ring.begin(), ring.end());

    std::vector<Triangle>& triangles = out.triangles;
    const std::size_t nrings = mesh.lines.size();
    if (nrings > 0) {
        const double spacing = mesh.spacing_between_lines();
        const double tol = 0.1 * spacing;
        std::vector<double> keys(nrings);
        for (std::size_t i = 0; i < nrings; ++i) keys[i] = level_of(mesh.vertices, mesh.lines[i]);
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        for (std::size_t i = 0; i < nrings;) {
            std::size_t j = i + 1;
            while (j < nrings && std::abs(keys[j] - keys[i]) < tol) ++j;
            groups.push_back({i, j - i});
            i = j;
        }
        std::vector<Box> boxes(nrings);
        for (std::size_t i = 0; i < nrings; ++i) boxes[i] = box_of(mesh.vertices, mesh.lines[i]);

        // Rings inside an odd number of rings of their plane are holes: they run clockwise, so
        // their bands and caps face into the cavity and its volume is taken away.
        std::vector<std::uint8_t> hole(nrings, 0);
        for (const auto& [g0, gc] : groups) {
            if (gc < 2) continue;
            for (std::size_t a = g0; a < g0 + gc; ++a) {
                std::size_t depth = 0;
                for (std::size_t b = g0; b < g0 + gc; ++b)
                    if (a != b && ring_inside(mesh.vertices, mesh.lines[a], mesh.lines[b], boxes[a], boxes[b])) ++depth;
                hole[a] = depth % 2;
            }
        }
        for (std::size_t i = 0; i < nrings; ++i)
            if (hole[i]) std::reverse(mesh.lines[i].begin(), mesh.lines[i].end());

        std::vector<std::uint8_t> band_below(nrings, 0), band_above(nrings, 0);
        {
            const auto indexes = par::map_index(nrings, [&](std::size_t i) { return Nearest(mesh.vertices, mesh.lines[i]); });
            const std::size_t npairs = groups.empty() ? 0 : groups.size() - 1;
            const auto bands = par::map_index(npairs, [&](std::size_t gi) {
                PairBands res;
                const auto [l0, lc] = groups[gi];
                const auto [u0, uc] = groups[gi + 1];
                std::vector<std::vector<std::size_t>> up(lc), down(uc);
                for (std::size_t a = l0; a < l0 + lc; ++a)
                    for (std::size_t b = u0; b < u0 + uc; ++b)
                        if (hole[a] == hole[b] && boxes_overlap(boxes[a], boxes[b])) {
                            up[a - l0].push_back(b);
                            down[b - u0].push_back(a);
                        }
                std::vector<std::vector<std::size_t>> own_up(lc), own_down(uc);
                for (std::size_t a = 0; a < lc; ++a)
                    if (up[a].size() >= 2) own_up[a] = owners(mesh.vertices, mesh.lines[l0 + a], up[a], indexes);
                for (std::size_t b = 0; b < uc; ++b)
                    if (down[b].size() >= 2) own_down[b] = owners(mesh.vertices, mesh.lines[u0 + b], down[b], indexes);
                for (std::size_t a = 0; a < lc; ++a) {
                    for (std::size_t b : up[a]) {
                        const Ring lower = divide(mesh.lines[l0 + a], up[a].size() >= 2 ? &own_up[a] : nullptr, b);
                        const std::size_t bi = b - u0;
                        const Ring upper =
                            divide(mesh.lines[b], down[bi].size() >= 2 ? &own_down[bi] : nullptr, l0 + a);
                        if (lower.size() > 1 && upper.size() > 1) {
                            res.joined_up.push_back(l0 + a);
                            res.joined_down.push_back(b);
                            triangulate_between(mesh.vertices, lower, upper, res.triangles);
                        }
                    }
                }
                return res;
            });
            for (const PairBands& pb : bands) {
                triangles.insert(triangles.end(), pb.triangles.begin(), pb.triangles.end());
                for (std::size_t a : pb.joined_up) band_above[a] = 1;
                for (std::size_t b : pb.joined_down) band_below[b] = 1;
            }
        }

        if (cap_mode != 0) mesh.end_capping(triangles, band_below, band_above, hole, mesh.spacing_between_lines(), cap_mode);
    }

    const auto first = mass_properties_volume(mesh.vertices, triangles);
    if (!first) return std::nullopt;
    const double patch = close_seams(mesh, triangles);
    double final_volume = *first;
    if (patch > 0) final_volume = mass_properties_volume(mesh.vertices, triangles).value_or(*first);
    out.volumes = {*first, final_volume, patch};
    return out;
}

std::optional<SurfaceVolumes> build_surface(std::span<const PointList> contours, std::uint8_t cap_mode,
                                            double default_spacing) {
    auto s = surface_mesh(contours, cap_mode, default_spacing);
    if (!s) return std::nullopt;
    return s->volumes;
}

namespace {
std::vector<PointList> point_lists(const std::vector<std::vector<Vec3>>& contours) {
    return {contours.begin(), contours.end()};
}
std::vector<PointList> point_lists(std::span<const rtstruct::Contour> contours) {
    std::vector<PointList> out;
    out.reserve(contours.size());
    for (const auto& c : contours) out.emplace_back(c.points);
    return out;
}
}  // namespace

std::optional<SurfaceVolumes> build_surface(std::span<const rtstruct::Contour> contours, std::uint8_t cap_mode,
                                            double default_spacing) {
    return build_surface(point_lists(contours), cap_mode, default_spacing);
}

std::optional<SurfaceVolumes> build_surface(const std::vector<std::vector<Vec3>>& contours, std::uint8_t cap_mode,
                                            double default_spacing) {
    return build_surface(point_lists(contours), cap_mode, default_spacing);
}

std::optional<double> surface_volume_cm3(std::span<const PointList> contours, double spacing) {
    // The image spacing to six significant digits, so that 0.6999999999 counts as 0.7.
    double ds = 0.0;
    if (spacing != 0.0 && std::isfinite(spacing)) {
        const std::string text = fmt::format("{:.5e}", spacing);
        std::from_chars(text.data(), text.data() + text.size(), ds);
    }
    const auto v = build_surface(contours, 1, ds);
    if (!v) return std::nullopt;
    return v->final_volume / 1000.0;
}

std::optional<double> surface_volume_cm3(const std::vector<std::vector<Vec3>>& contours, double spacing) {
    return surface_volume_cm3(point_lists(contours), spacing);
}

std::optional<double> surface_volume_cm3(const rtstruct::Roi& roi, double spacing) {
    return surface_volume_cm3(point_lists(roi.contours), spacing);
}

}  // namespace qrv::rt_surface
