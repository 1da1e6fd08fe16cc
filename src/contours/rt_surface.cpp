/*
 * Builds a triangle surface from stacked planar contours and measures the volume it encloses. All
 * steps work on one Mesh, whose rings are lists of vertex indexes with the first index repeated at
 * the end. The order matters: intake, turning the planes onto constant z, sorting by level,
 * splitting keyholes and fixing ring directions all come before neighbouring levels are joined by
 * bands and the ends are capped. The volume is taken once, then again if open seams had to be
 * closed. The remaining entry points convert their input to point lists and pass it on.
 */
#include "contours/rt_surface.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "base/par.hpp"
#include "contours/rt_surface_internal.hpp"

namespace qrv::rt_surface {

using namespace detail;

namespace {

// ---- symmetric 3x3 eigenvectors by cyclic Jacobi rotations ----------------------------------

using M3 = std::array<std::array<double, 3>, 3>;

// The product is built in its own array, so a caller may assign it back to one of the operands, as
// jacobi does.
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
    // v gathers the rotations. After each step the input matrix equals v · a · transposed(v), so
    // once a is diagonal, column k of v belongs to the eigenvalue a[k][k].
    M3 v{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    constexpr int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    // Zeroing one off-diagonal entry can refill another, hence repeated sweeps. The cap also ends
    // the loop for NaN input, which never passes the test below.
    for (int sweep = 0; sweep < 50; ++sweep) {
        if (std::abs(a[0][1]) + std::abs(a[0][2]) + std::abs(a[1][2]) < 1e-30) break;
        for (const auto& pq : pairs) {
            const int p = pq[0];
            const int q = pq[1];
            if (a[p][q] == 0.0) continue;
            // The rotation is chosen so that a[p][q] becomes 0, taking the smaller of the two
            // possible angles (at most 45 degrees). With a[p][p] = a[q][q] = 2 and a[p][q] = 1,
            // theta is 0, t is 1, and the diagonal turns into 1 and 3.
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

// ---- point in ring (horizontal ray to +x; an edge counts when exactly one end has y <= py) ------

bool point_in_ring(std::span<const Vec3> vertices, std::span<const std::size_t> ring, double px, double py) {
    // The repeated closing index adds at most an edge of no length. Both its ends lie on the same
    // side of py, so it cannot change the result.
    return geometry::ring_contains(
        ring.size(), [&](std::size_t k) -> const Vec3& { return vertices[ring[k]]; }, px, py);
}

using Box = std::array<double, 6>;  // min x, max x, min y, max y, min z, max z

// An empty ring leaves each minimum above its maximum, so such a box overlaps nothing.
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
    // Cheap rejection before the vote: a ring whose x-y box sticks out of the other's box cannot
    // lie inside it.
    if (!(ba[0] >= bb[0] && ba[1] <= bb[1] && ba[2] >= bb[2] && ba[3] <= bb[3])) return false;
    // The closing repeat is left out so that the start point does not get two votes.
    const std::size_t n = is_closed(a) ? a.size() - 1 : a.size();
    if (n == 0) return false;
    const std::size_t samples = std::min<std::size_t>(n, 64);
    std::size_t in = 0;
    for (std::size_t s = 0; s < samples; ++s) {
        // Integer scaling spreads the samples over the whole ring: with n = 200 and 64 samples the
        // positions run 0, 3, 6, 9 and so on up to 196. With n up to 64 every point is taken once.
        const Vec3& p = vertices[a[s * n / samples]];
        if (point_in_ring(vertices, b, p.x, p.y)) ++in;
    }
    // A strict majority is needed, so 32 of 64 is not inside.
    return 2 * in > samples;
}

}  // namespace

// ---- Mesh measures -----------------------------------------------------------------------------

Vec3 Mesh::contour_normal(unsigned min_points) const {
    // Unit vector along the summed plane normals of the rings, each ring counting equally whatever
    // its size. A ring's normal is the direction in which its points scatter least. The zero
    // vector means that no ring had enough distinct points.
    Vec3 sum{};
    bool any = false;
    std::vector<std::size_t> idx;
    for (const Ring& ring : lines) {
        // Distinct indexes only: the closing repeat would otherwise pull the centroid towards the
        // start point.
        idx.assign(ring.begin(), ring.end());
        std::sort(idx.begin(), idx.end());
        idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
        const std::size_t n = idx.size();
        // A ring needs more than min_points distinct vertices and never fewer than three:
        // min_points = 6 asks for at least 7, min_points = 0 for 3.
        if (n <= std::max<std::size_t>(min_points, 2)) continue;
        Vec3 c{};
        for (std::size_t i : idx) c += vertices[i];
        c = c / static_cast<double>(n);
        M3 a{};
        // The scatter matrix is not divided by n, since only the order of its eigenvalues matters.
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
        // An eigenvector's sign is arbitrary. Turning each normal to the side of the running sum
        // keeps parallel planes from cancelling out; the first ring counted sets the side.
        if (sum.dot(normal) < 0) normal = -normal;
        sum += normal;
        any = true;
    }
    const double ss = sum.dot(sum);
    if (any && ss != 0.0) return sum / std::sqrt(ss);
    return {};
}

// Typical distance between neighbouring levels, taken from consecutive rings, so the rings should
// already be sorted. Falls back to default_spacing when there are fewer than two rings or all lie
// on one level.
double Mesh::spacing_between_lines() const {
    if (lines.size() < 2) return default_spacing;
    std::vector<double> gaps;
    double prev = level_of(vertices, lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const double level = level_of(vertices, lines[i]);
        const double d = std::abs(prev - level);
        // Rings sharing a plane give gaps near 0, which would drag the mean down.
        if (d > 0.01) gaps.push_back(d);
        prev = level;
    }
    if (gaps.empty()) return default_spacing;
    const double m = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
    double sum = 0.0;
    std::size_t count = 0;
    for (double d : gaps) {
        // Second pass: only gaps within a tenth of the mean count, so a skipped plane does not
        // stretch the result. Nine gaps of 3 and one of 6 have mean 3.3; the 3s lie within 0.33
        // and the 6 does not, giving 3.
        if (m / 10 > std::abs(d - m)) {
            sum += d;
            ++count;
        }
    }
    // Nothing may lie near the mean: gaps of 3 and 6 have mean 4.5 and neither is within 0.45, so
    // 4.5 itself is returned.
    return count ? sum / static_cast<double>(count) : m;
}

// Orders rings by ascending level, computing each level once. Rings of equal level keep their
// previous order. Only the index lists move; the vertices stay put, so the indexes remain valid.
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

// ---- enclosed volume -----------------------------------------------------------------------------

std::optional<double> mass_properties_volume(std::span<const Vec3> vertices, std::span<const Triangle> triangles) {
    // By the divergence theorem, each axis gives its own volume estimate: the sum of area times
    // normal component times the triangle's mean coordinate. On a closed, consistently oriented
    // surface the three agree. For a box of 2 × 3 × 4 with a corner at the origin, the face at x =
    // 2 adds 12 · 2 = 24 to vx, and the face at x = 0 adds nothing.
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
        // A triangle without area gets a zero normal. It lands in the XYZ count and adds nothing
        // to the sums, but still counts in nt. Only NaN components fail every comparison below and
        // make the whole result empty.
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
        // Heron's formula; rounding can push the product of a sliver slightly below 0, hence the
        // absolute value.
        const double area = std::sqrt(std::abs(s * (s - a) * (s - b) * (s - c)));
        vx += area * nrm.x * (p0.x + p1.x + p2.x) / 3;
        vy += area * nrm.y * (p0.y + p1.y + p2.y) / 3;
        vz += area * nrm.z * (p0.z + p1.z + p2.z) / 3;
    }
    const double nt = static_cast<double>(triangles.size());
    // The weights are the shares of triangles facing mainly along each axis, ties being split
    // evenly, so kx + ky + kz is 1. They matter when the surface is open and the three estimates
    // differ.
    const double kx = (count[X] + count[XYZ] / 3 + (count[XY] + count[XZ]) / 2) / nt;
    const double ky = (count[Y] + count[XYZ] / 3 + (count[XY] + count[YZ]) / 2) / nt;
    const double kz = (count[Z] + count[XYZ] / 3 + (count[XZ] + count[YZ]) / 2) / nt;
    // The absolute value makes the result independent of whether the whole surface faces outwards
    // or inwards.
    return std::abs(kx * vx + ky * vy + kz * vz);
}

// ---- the closed surface --------------------------------------------------------------------------

namespace {

// Closes every open boundary loop by a fan around its centroid; returns the fans' area.
double close_seams(Mesh& mesh, std::vector<Triangle>& triangles) {
    // Edge balance: +1 for an edge run from its smaller to its larger index, -1 the other way,
    // gathered per smaller index (a counting sort) and summed per larger index.
    const std::size_t nv = mesh.vertices.size();
    // After the running sum, the edges whose smaller index is u occupy ends[first[u]] up to, but
    // not including, ends[first[u + 1]].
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
            // Two triangles running an edge in opposite ways cancel to 0. What remains is
            // unmatched, and is linked in the direction it was run, once per surplus.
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
        // Loops can touch at a vertex, so one start may begin several of them.
        while (!links[start].empty()) {
            loop.assign(1, start);
            std::size_t cur = start;
            // Each link is used up as it is walked. Every triangle enters a vertex as often as it
            // leaves it, so unmatched edges balance too, and a walk can only run out of links back
            // at its start.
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
            // The centroid gets an index beyond nv, which links does not cover; that is fine
            // because no loop runs through it. Growing the array may move the vertices, so they
            // are reached by index here.
            mesh.vertices.push_back(c);
            const std::size_t ci = mesh.vertices.size() - 1;
            for (std::size_t i = 0; i < k; ++i) {
                const std::size_t a = loop[i];
                const std::size_t b = loop[(i + 1) % k];
                // The fan runs the loop edge as b to a, against the a to b of the existing
                // triangle, so the edge balances and the fan faces the same way as its
                // surroundings.
                triangles.push_back({ci, b, a});
                const Vec3 cr = (mesh.vertices[a] - c).cross(mesh.vertices[b] - c);
                area += cr.length() / 2;
            }
        }
    }
    return area;
}

// Result of one pair of levels, gathered locally so that parallel tasks share no output. The
// joined lists may repeat a ring that meets several partners.
struct PairBands {
    std::vector<Triangle> triangles;
    std::vector<std::size_t> joined_up;
    std::vector<std::size_t> joined_down;
};

// Compares x and y only, since the rings lie on different levels. Boxes that merely touch do not
// overlap: x ranges 0 to 10 and 10 to 20 fail.
bool boxes_overlap(const Box& a, const Box& b) { return b[1] > a[0] && a[1] > b[0] && b[3] > a[2] && a[3] > b[2]; }

// Runs of rings on one level, as (first ring, count).
using Groups = std::vector<std::pair<std::size_t, std::size_t>>;

// Intake: x and y negated, every coordinate in single precision. A point repeating the one before
// it (and a last point repeating the first) is dropped: such zero-length edges carry no shape, and
// a contour of thousands of copies of one point would otherwise cost quadratic work downstream.
void take_contours(Mesh& mesh, std::span<const PointList> contours) {
    auto same = [](const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    for (const PointList& pts : contours) {
        if (pts.empty()) continue;
        Ring ring;
        ring.reserve(pts.size() + 1);
        for (const Vec3& p : pts) {
            const Vec3 v = r32(Vec3{-p.x, -p.y, p.z});
            // Points are compared after rounding to single precision. A ring that is not empty
            // owns the last vertex of the mesh, so back() is its previous point.
            if (!ring.empty() && same(mesh.vertices.back(), v)) continue;
            mesh.vertices.push_back(v);
            ring.push_back(mesh.vertices.size() - 1);
        }
        // The ring's vertices are still the last in the mesh, so index and vertex can be dropped
        // together. Points A, B, C, A leave three vertices and, once closed below, the ring 0, 1,
        // 2, 0.
        while (ring.size() > 1 && same(mesh.vertices[ring.back()], mesh.vertices[ring.front()])) {
            ring.pop_back();
            mesh.vertices.pop_back();
        }
        ring.push_back(ring.front());
        mesh.lines.push_back(std::move(ring));
    }
}

// Turn the contour planes onto planes of constant z.
void turn_onto_z(Mesh& mesh) {
    Vec3 nrm = mesh.contour_normal(6);
    // Rings of 7 or more points are preferred; smaller ones are consulted only if those give no
    // normal.
    if (nrm == Vec3{}) nrm = mesh.contour_normal(0);
    const double angle = std::acos(std::clamp(nrm.z, -1.0, 1.0));
    // A normal along z in either direction needs no turn, and r would be 0 below. The same test
    // leaves the mesh alone when no normal was found.
    if (angle != 0.0 && !(nrm.x == 0.0 && nrm.y == 0.0)) {
        const double r = std::sqrt(nrm.x * nrm.x + nrm.y * nrm.y);
        const double w = std::cos(angle / 2);
        const double s = std::sin(angle / 2);
        // Quaternion (w, qx, qy, 0) turning about the cross product of the normal and the z axis,
        // which carries the normal onto +z.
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
}

// Every ring split at its keyholes, in parallel.
void split_keyholes(Mesh& mesh) {
    // All pieces are collected before the ring list is cleared, because the tasks read the rings
    // in place. Pieces take their ring's position, which keeps the sorted sequence.
    auto pieces = par::map(mesh.lines, [&](const Ring& ring) { return Mesh::fix_keyholes(mesh.vertices, ring); });
    mesh.lines.clear();
    for (auto& list : pieces)
        for (Ring& piece : list) mesh.lines.push_back(std::move(piece));
}

// Every ring counter-clockwise seen from +z for now; holes are turned below.
void turn_counter_clockwise(Mesh& mesh) {
    for (Ring& ring : mesh.lines)
        if (ring.size() >= 2 && orientation_sum(mesh.vertices, ring) > 0) std::reverse(ring.begin(), ring.end());
}

// The sorted rings in runs of one level: a run goes on while a ring's level lies within a tenth
// of the line spacing of the level of the run's first ring.
Groups level_groups(const Mesh& mesh) {
    const std::size_t nrings = mesh.lines.size();
    const double spacing = mesh.spacing_between_lines();
    const double tol = 0.1 * spacing;
    std::vector<double> keys(nrings);
    for (std::size_t i = 0; i < nrings; ++i) keys[i] = level_of(mesh.vertices, mesh.lines[i]);
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t i = 0; i < nrings;) {
        // Levels are compared with the run's first ring, not the previous one, so small steps
        // cannot chain. With spacing 3 the tolerance is 0.3: levels 0, 0.2 and 0.4 give a run of
        // two and a run of one.
        std::size_t j = i + 1;
        while (j < nrings && std::abs(keys[j] - keys[i]) < tol) ++j;
        groups.push_back({i, j - i});
        i = j;
    }
    return groups;
}

// Rings inside an odd number of rings of their plane are holes: they run clockwise, so
// their bands and caps face into the cavity and its volume is taken away.
std::vector<std::uint8_t> turn_holes(Mesh& mesh, const Groups& groups, std::span<const Box> boxes) {
    const std::size_t nrings = mesh.lines.size();
    std::vector<std::uint8_t> hole(nrings, 0);
    for (const auto& [g0, gc] : groups) {
        if (gc < 2) continue;
        for (std::size_t a = g0; a < g0 + gc; ++a) {
            std::size_t depth = 0;
            for (std::size_t b = g0; b < g0 + gc; ++b)
                if (a != b && ring_inside(mesh.vertices, mesh.lines[a], mesh.lines[b], boxes[a], boxes[b])) ++depth;
            // Of three nested rings, the outer has depth 0 and is solid, the middle has depth 1
            // and is a hole, and the inner has depth 2 and is solid again.
            hole[a] = depth % 2;
        }
    }
    // Reversing a closed list keeps it closed: 0, 1, 2, 0 becomes 0, 2, 1, 0.
    for (std::size_t i = 0; i < nrings; ++i)
        if (hole[i]) std::reverse(mesh.lines[i].begin(), mesh.lines[i].end());
    return hole;
}

// The bands between the rings of each pair of neighbouring levels, in parallel per pair, and which
// rings got a band below and above them.
void join_levels(const Mesh& mesh, const Groups& groups, std::span<const Box> boxes, std::span<const std::uint8_t> hole,
                 std::vector<Triangle>& triangles, std::vector<std::uint8_t>& band_below,
                 std::vector<std::uint8_t>& band_above) {
    const std::size_t nrings = mesh.lines.size();
    const auto indexes = par::map_index(nrings, [&](std::size_t i) { return Nearest(mesh.vertices, mesh.lines[i]); });
    // Guards the unsigned subtraction, which would wrap around for no groups.
    const std::size_t npairs = groups.empty() ? 0 : groups.size() - 1;
    const auto bands = par::map_index(npairs, [&](std::size_t gi) {
        PairBands res;
        const auto [l0, lc] = groups[gi];
        const auto [u0, uc] = groups[gi + 1];
        // Candidate partners of each ring on the other level. Holes pair only with holes and
        // solids with solids, since the two kinds run in opposite directions.
        std::vector<std::vector<std::size_t>> up(lc), down(uc);
        for (std::size_t a = l0; a < l0 + lc; ++a)
            for (std::size_t b = u0; b < u0 + uc; ++b)
                if (hole[a] == hole[b] && boxes_overlap(boxes[a], boxes[b])) {
                    up[a - l0].push_back(b);
                    down[b - u0].push_back(a);
                }
        // Only a ring with two or more partners has to be shared out among them; a single partner
        // gets no owner table, and divide is then passed a null pointer.
        std::vector<std::vector<std::size_t>> own_up(lc), own_down(uc);
        for (std::size_t a = 0; a < lc; ++a)
            if (up[a].size() >= 2) own_up[a] = owners(mesh.vertices, mesh.lines[l0 + a], up[a], indexes);
        for (std::size_t b = 0; b < uc; ++b)
            if (down[b].size() >= 2) own_down[b] = owners(mesh.vertices, mesh.lines[u0 + b], down[b], indexes);
        for (std::size_t a = 0; a < lc; ++a) {
            for (std::size_t b : up[a]) {
                const Ring lower = divide(mesh.lines[l0 + a], up[a].size() >= 2 ? &own_up[a] : nullptr, b);
                const std::size_t bi = b - u0;
                const Ring upper = divide(mesh.lines[b], down[bi].size() >= 2 ? &own_down[bi] : nullptr, l0 + a);
                if (lower.size() > 1 && upper.size() > 1) {
                    res.joined_up.push_back(l0 + a);
                    res.joined_down.push_back(b);
                    triangulate_between(mesh.vertices, lower, upper, res.triangles);
                }
            }
        }
        return res;
    });
    // Merged on one thread after the parallel part, so the flags are written without contention.
    // Setting a flag twice does no harm.
    for (const PairBands& pb : bands) {
        triangles.insert(triangles.end(), pb.triangles.begin(), pb.triangles.end());
        for (std::size_t a : pb.joined_up) band_above[a] = 1;
        for (std::size_t b : pb.joined_down) band_below[b] = 1;
    }
}

}  // namespace

std::optional<Surface> surface_mesh(std::span<const PointList> contours, std::uint8_t cap_mode,
                                    double default_spacing) {
    Surface out;
    Mesh& mesh = out.mesh;
    mesh.default_spacing = default_spacing;

    take_contours(mesh, contours);
    if (mesh.vertices.size() <= 1 || mesh.lines.empty()) return std::nullopt;
    turn_onto_z(mesh);
    mesh.sort_contours();
    split_keyholes(mesh);
    turn_counter_clockwise(mesh);

    std::vector<Triangle>& triangles = out.triangles;
    // Counted after the keyhole split, which can change the number of rings. Groups, boxes and
    // flags all use these ring numbers, so the ring list must not be reordered from here on.
    const std::size_t nrings = mesh.lines.size();
    if (nrings > 0) {
        const Groups groups = level_groups(mesh);
        std::vector<Box> boxes(nrings);
        for (std::size_t i = 0; i < nrings; ++i) boxes[i] = box_of(mesh.vertices, mesh.lines[i]);

        const std::vector<std::uint8_t> hole = turn_holes(mesh, groups, boxes);
        std::vector<std::uint8_t> band_below(nrings, 0), band_above(nrings, 0);
        join_levels(mesh, groups, boxes, hole, triangles, band_below, band_above);

        // With cap_mode 0 the end rings of the bands stay open, and close_seams fans them shut
        // instead.
        if (cap_mode != 0)
            mesh.end_capping(triangles, band_below, band_above, hole, mesh.spacing_between_lines(), cap_mode);
    }

    // Measured before the seams are closed, so both volumes can be reported. No triangles at all,
    // as for a single uncapped ring, gives no surface.
    const auto first = mass_properties_volume(mesh.vertices, triangles);
    if (!first) return std::nullopt;
    const double patch = close_seams(mesh, triangles);
    double final_volume = *first;
    // Without fan area the first volume stands, and it also stands if the second measurement
    // yields nothing.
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
    // The temporary list lives until the call returns, so the span made from it stays valid
    // throughout.
    return build_surface(point_lists(contours), cap_mode, default_spacing);
}

std::optional<double> surface_volume_cm3(std::span<const PointList> contours, double spacing) {
    // The image spacing to six significant digits, so that 0.6999999999 counts as 0.7.
    double ds = 0.0;
    // A spacing of 0, infinity or NaN leaves ds at 0. The value serves only as the fallback when
    // the contours themselves yield no level distance.
    if (spacing != 0.0 && std::isfinite(spacing)) {
        const std::string text = fmt::format("{:.5e}", spacing);
        std::from_chars(text.data(), text.data() + text.size(), ds);
    }
    const auto v = build_surface(contours, 1, ds);
    if (!v) return std::nullopt;
    // Cubic millimetres to cubic centimetres for coordinates in millimetres: a cube of side 10
    // gives 1000, hence 1.
    return v->final_volume / 1000.0;
}

std::optional<double> surface_volume_cm3(const std::vector<std::vector<Vec3>>& contours, double spacing) {
    return surface_volume_cm3(point_lists(contours), spacing);
}

std::optional<double> surface_volume_cm3(const rtstruct::Roi& roi, double spacing) {
    return surface_volume_cm3(point_lists(roi.contours), spacing);
}

}  // namespace qrv::rt_surface
