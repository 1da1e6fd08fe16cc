/*
 * Converts between outlines and rasters. Going to rasters, rings are scan-converted into a 0/1
 * mask, and two exact distance transforms of that mask and its complement give a signed distance
 * field. Going back, a padded field is traced either along its 0.5 iso-line, whose loose segments
 * are stitched into loops by their end nodes, or along the edges of its cells with a
 * direction-following walk. Both tracers rely on the zero border to close outlines at the raster's
 * edge, and both thin the result with the same collinear-point filter.
 */
#include "contours/contours.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include "base/par.hpp"
#include "contours/contours_internal.hpp"
#include "geometry/distance.hpp"

namespace qrv::contours {

using namespace detail;

namespace {

// Exact squared Euclidean distance of every sample of a row-major raster to the nearest feature
// sample (+inf where there is none), by separable lower envelopes of parabolas.
std::vector<float> squared_distance_2d(std::span<const std::uint8_t> feature, std::size_t w, std::size_t h) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Samples start at infinity, and with no feature sample in the raster they stay there through
    // both passes.
    std::vector<float> d(w * h, inf);
    if (w == 0 || h == 0) return d;
    // One line of the transform: f holds n values (+inf for none), g receives the result.
    struct Scratch {
        std::vector<double> f, g, bounds;
        std::vector<std::size_t> apex;
    };
    // The caller fills f with n values beforehand; the other buffers are sized here and reused
    // from line to line. There is one more bound than there are samples.
    auto line = [](Scratch& s, std::size_t n) {
        s.g.resize(n);
        s.apex.resize(n);
        s.bounds.resize(n + 1);
        geometry::envelope_line<double>(s.f.data(), s.g.data(), n, false, 1.0, s.apex.data(), s.bounds.data());
    };
    // Columns first, then rows; each pass splits its lines over the pool with one scratch per chunk.
    par::for_each_range(w, 16, [&](std::size_t b, std::size_t e) {
        // A scratch belongs to one chunk, and chunks write different columns, so the parallel
        // lines share nothing they modify.
        Scratch s;
        s.f.resize(h);
        for (std::size_t x = b; x < e; ++x) {
            for (std::size_t y = 0; y < h; ++y)
                s.f[y] = feature[y * w + x] ? 0.0 : std::numeric_limits<double>::infinity();
            line(s, h);
            // After this pass a sample holds the squared distance to the nearest feature in its
            // own column. The row pass adds the horizontal part: for a lone feature at (0, 0), row
            // 4 of column 0 holds 16, and sample (3, 4) ends at 16 + 9 = 25.
            for (std::size_t y = 0; y < h; ++y) d[y * w + x] = static_cast<float>(s.g[y]);
        }
    });
    par::for_each_range(h, 16, [&](std::size_t b, std::size_t e) {
        Scratch s;
        s.f.resize(w);
        for (std::size_t y = b; y < e; ++y) {
            // The row is copied out first because the result overwrites the same row of d.
            for (std::size_t x = 0; x < w; ++x) s.f[x] = d[y * w + x];
            line(s, w);
            for (std::size_t x = 0; x < w; ++x) d[y * w + x] = static_cast<float>(s.g[x]);
        }
    });
    return d;
}

}  // namespace

// ---- loops and rasters ------------------------------------------------------------------------

std::vector<std::vector<Vec3>> simple_loops(std::span<const Vec3> points) {
    // Comparing bit patterns keeps equality and hash consistent: 0.0 and −0.0 are different points
    // here, and a NaN matches another with the same bits.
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
        return Key{std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y),
                   std::bit_cast<std::uint64_t>(p.z)};
    };
    std::vector<std::vector<Vec3>> out;
    std::vector<Vec3> path;
    // Maps each point on the current path to its index there; points cut off the path must leave
    // the map too.
    std::unordered_map<Key, std::size_t, Hash> where;
    for (const Vec3& p : points) {
        const auto it = where.find(key(p));
        if (it == where.end()) {
            where.emplace(key(p), path.size());
            path.push_back(p);
            continue;
        }
        // Example: with path A B C D, a second B gives w = 1. C and D leave the map, B C D is
        // emitted as a loop, and the path shrinks to A B, ready to continue from B.
        const std::size_t w = it->second;
        // This runs before the path is cut. A stale entry would send a later visit of that point
        // to an index past the end of the path.
        for (std::size_t i = w + 1; i < path.size(); ++i) where.erase(key(path[i]));
        // Two points after the revisited one are needed for a loop of three. A spur such as A B A
        // and an immediate repeat are therefore swallowed without output.
        if (path.size() - (w + 1) >= 2) {
            std::vector<Vec3> loop;
            loop.reserve(path.size() - w);
            loop.insert(loop.end(), path.begin() + static_cast<std::ptrdiff_t>(w), path.end());
            out.push_back(std::move(loop));
        }
        path.resize(w + 1);
    }
    if (path.size() >= 3) out.push_back(std::move(path));
    return out;
}

std::vector<Outline> stitch_loops(std::span<const render::Segment> segments) {
    using Key = std::pair<std::int64_t, std::int64_t>;
    auto coord = [](float v) -> std::int64_t {
        // Doubling makes half units whole: 3.2 becomes node 6 and 3.3 becomes node 7. Nodes only
        // decide which ends meet; the outlines keep the segments' own coordinates.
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
    // Numbers the nodes densely in order of first appearance, so that counts, runs and cursors can
    // be plain arrays indexed by slot.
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
    // Prefix sums turn counts into runs: counts 2, 1, 3 give begins 0, 2, 3, 6, and slot k owns
    // the list entries from begin[k] up to, not including, begin[k + 1].
    std::vector<std::size_t> begin(count.size() + 1, 0);
    for (std::size_t k = 0; k < count.size(); ++k) begin[k + 1] = begin[k] + count[k];
    // Write positions are a separate copy because begin must still mark the runs afterwards.
    std::vector<std::size_t> fill(begin.begin(), begin.end() - 1);
    std::vector<std::size_t> list(2 * n);
    for (std::size_t s = 0; s < n; ++s) {
        list[fill[start_slot[s]]++] = s;
        list[fill[end_slot[s]]++] = s;
    }
    // Taken segments never become free again, so each key's cursor only moves forward.
    std::vector<std::size_t> cursor(begin.begin(), begin.end() - 1);
    std::vector<char> taken(n, 0);
    // Returns the lowest-numbered free segment at a node without taking it; the caller must mark
    // it. The choice at a node where several outlines meet thus follows the input order.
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
        // A segment with both ends on one node cannot start an outline, and it stays taken.
        if (end_key[s] == k0) continue;
        Outline outline{{segments[s].x0, segments[s].y0}, {segments[s].x1, segments[s].y1}};
        std::uint32_t c = end_slot[s];
        // Each round takes one more segment, so the walk ends by closing on the first node or by
        // running out. Segments of an open chain stay taken and are not tried again.
        while (true) {
            const auto t = next_free(c);
            if (!t) break;  // an open chain
            taken[*t] = 1;
            PointF next;
            std::uint32_t next_slot;
            Key next_key;
            // Segments may point either way, so the walk leaves through whichever end is not the
            // current node. The direction of a finished outline therefore depends on its first
            // segment.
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
            // The closing end is not stored, since it falls on the node of the first point. Four
            // segments round a square give the two initial points, two more from the next
            // segments, and a close on the fourth: 4 points. Two segments forth and back leave
            // only 2 and are dropped.
            if (next_key == k0) {
                if (outline.size() >= 3) out.push_back(std::move(outline));
                break;
            }
            outline.push_back(next);
        }
    }
    return out;
}

void fill_region(std::span<const Poly> rings, std::size_t columns, std::size_t rows, std::span<std::uint8_t> mask,
                 double x0, double y0, double step) {
    if (columns == 0 || rows == 0 || rings.empty()) return;
    // Dividing avoids the overflow that columns × rows could have; columns is known to be non-zero
    // here.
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
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.ylo < b.ylo; });
    // Holds pointers into both edge vectors, so neither may be sorted or grown from here on.
    std::vector<const Edge*> active;
    active.reserve(always.size());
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
            // The half-open test counts a vertex on the scanline once: at y = 3, an edge from 1 to
            // 3 does not count and the next one from 3 to 5 does. Horizontal edges never pass, so
            // the divisor is not zero.
            if ((y >= p.y) != (y >= q.y)) xs.push_back(p.x + (y - p.y) / (q.y - p.y) * (q.x - p.x));
        }
        // A swept edge wholly at or below this scanline cannot cross a later, higher one.
        std::erase_if(active, [&](const Edge* e) { return e->swept && e->yhi <= y; });
        // Crossings of all rings are sorted together and paired, which yields the even-odd rule: a
        // hole's crossings split the outer span without special handling.
        std::sort(xs.begin(), xs.end(), before);
        std::uint8_t* row = mask.data() + j * columns;
        for (std::size_t k = 0; k + 1 < xs.size(); k += 2) {
            // Turns a span into inclusive cell numbers by their centres. With x0 = 0 and step 1,
            // crossings at 1.2 and 4.2 give ceil(0.7) = 1 and floor(3.7) = 3, the cells centred at
            // 1.5, 2.5 and 3.5.
            double i0 = std::ceil((xs[k] - x0) / step - 0.5);
            double i1 = std::floor((xs[k + 1] - x0) / step - 0.5);
            if (std::isnan(i0)) i0 = 0;
            if (std::isnan(i1)) i1 = 0;
            // Clamping must come before the conversion to an index, which is undefined for
            // negative or oversized values. A span wholly left or right of the raster ends with i1
            // < i0 and is skipped.
            i0 = std::max(i0, 0.0);
            i1 = std::min(i1, last);
            if (i1 < i0) continue;
            std::fill(row + static_cast<std::size_t>(i0), row + static_cast<std::size_t>(i1) + 1, std::uint8_t{1});
        }
    }
}

std::vector<float> sdf_of(std::span<const Poly> rings, std::size_t width, std::size_t height, double x0, double y0) {
    std::vector<std::uint8_t> mask(width * height, 0);
    // The scan conversion samples half a step in from its origin, so the origin moves back by half
    // a pixel: for x0 = 10 the first sample lies at 9.5 + 0.5 = 10.
    fill_region(rings, width, height, mask, x0 - 0.5, y0 - 0.5, 1.0);
    std::vector<float> to_inside = squared_distance_2d(mask, width, height);
    // The first transform must be finished before the mask is inverted for the second. Afterwards
    // each pixel takes its distance from the transform of the other class, so adjacent pixels on
    // either side of a border hold +1 and −1, and the sign changes midway.
    for (auto& m : mask) m = m ? 0 : 1;
    const std::vector<float> to_outside = squared_distance_2d(mask, width, height);
    // mask now marks the outside pixels.
    for (std::size_t i = 0; i < to_inside.size(); ++i)
        to_inside[i] = mask[i] ? std::sqrt(to_inside[i]) : -std::sqrt(to_outside[i]);
    return to_inside;
}

// ---- padded fields ----------------------------------------------------------------------------

PaddedField::PaddedField(std::size_t w_, std::size_t h_) : values((w_ + 2) * (h_ + 2), 0.0f), w(w_), h(h_) {}

std::vector<Outline> PaddedField::trace() const {
    // The padded size is passed, so the loops come back in padded coordinates, where sample 0 sits
    // at 1; the shift below undoes that.
    auto loops = stitch_loops(render::marching_squares(values, w + 2, h + 2, 0.5f));
    std::vector<Outline> out;
    out.reserve(loops.size());
    for (Outline& loop : loops) {
        Outline kept = drop_collinear(std::move(loop));
        if (kept.size() < 3) continue;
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
        for (const PointF& p : loop)
            ring.points.push_back({static_cast<double>(p.x) + ou, static_cast<double>(p.y) + ov});
        r.rings.push_back(std::move(ring));
    }
    // Stitched loops have no dependable direction, so normalizing is what turns outer rings
    // counter-clockwise and holes clockwise. It also drops rings of negligible area.
    r.normalize();
    return r;
}

std::vector<Outline> PaddedField::trace_voxels() const {
    std::vector<Outline> out;
    if (w == 0 || h == 0) return out;
    const std::size_t pw = w + 2;            // padded cells per row
    const std::size_t cw = w + 3, ch = h + 3;  // corners
    auto inside = [&](std::size_t c, std::size_t r) { return values[r * pw + c] > 0.5f; };
    // Each bit at a corner stands for one boundary edge leaving it in that direction; a second
    // array of the same layout records the edges already walked.
    constexpr std::uint8_t PX = 1, PY = 2, NX = 4, NY = 8;
    std::vector<std::uint8_t> flags(cw * ch, 0), visited(cw * ch, 0);
    // Only edges between an inside cell and an outside neighbour are set, directed so that the
    // inside cell lies on their left with y pointing up. A lone cell sets one bit at each of its
    // four corners, and an edge shared by two inside cells sets none.
    for (std::size_t r = 1; r <= h; ++r) {
        for (std::size_t c = 1; c <= w; ++c) {
            if (!inside(c, r)) continue;
            if (!inside(c, r - 1)) flags[r * cw + c] |= PX;
            if (!inside(c + 1, r)) flags[r * cw + c + 1] |= PY;
            if (!inside(c, r + 1)) flags[(r + 1) * cw + c + 1] |= NX;
            if (!inside(c - 1, r)) flags[(r + 1) * cw + c] |= NY;
        }
    }
    // Directions in their cyclic order +x, +y, −x, −y.
    auto turn = [](std::uint8_t b) { return static_cast<std::uint8_t>(b == NY ? PX : b << 1); };
    // Gives the right turn, the opposite of the left turn above; both wrap round between the first
    // and last bit.
    auto back = [](std::uint8_t b) { return static_cast<std::uint8_t>(b == PX ? NY : b >> 1); };
    for (std::size_t r = 0; r < ch; ++r) {
        for (std::size_t c = 0; c < cw; ++c) {
            // A corner where two cells touch diagonally has two outgoing edges, so one corner may
            // start more than one outline.
            while (true) {
                const std::uint8_t open = flags[r * cw + c] & ~visited[r * cw + c];
                if (!open) break;
                const std::uint8_t start_dir = open & static_cast<std::uint8_t>(-open);  // lowest bit
                std::size_t cc = c, rr = r;
                std::uint8_t dir = start_dir;
                Outline loop;
                while (true) {
                    visited[rr * cw + cc] |= dir;
                    // Cell c of the padded grid is sample c − 1, and its lower edge lies half a
                    // unit below the centre: sample 0 has its corners at −0.5 and 0.5.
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
                    // Trying the left turn first keeps the walk on the cell it is following. At a
                    // diagonal contact, going right first would cross to the other cell and join
                    // outlines that must stay separate.
                    if (here & turn(dir))
                        next = turn(dir);
                    else if (here & dir)
                        next = dir;
                    else if (here & back(dir))
                        next = back(dir);
                    else
                        throw std::logic_error("an outline of cells always closes");
                    // The corner alone is not enough to stop: one outline can pass a diagonal
                    // contact twice, so the outgoing direction has to match as well.
                    if (cc == c && rr == r && next == start_dir) break;
                    dir = next;
                }
                // The walk stores a point per cell edge: two cells side by side give 6 points, of
                // which the 4 real corners remain.
                Outline kept = drop_collinear(std::move(loop));
                if (kept.size() > 2) out.push_back(std::move(kept));
            }
        }
    }
    return out;
}

}  // namespace qrv::contours
