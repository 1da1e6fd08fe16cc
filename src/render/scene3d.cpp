/*
 * Turns a scene of surface meshes into screen-space triangles drawn from far to near, and can
 * composite such triangles into an image on the CPU. build compares two hashes with those stored
 * in the Frame: order_key covers which surfaces are drawn and from what direction, and
 * picture_key, seeded with it, adds placement and colour. Vertices are projected and shaded on
 * each rebuild, but triangles are sorted again only when the order key changes. make_draw_chunks
 * then drops triangles that reach no pixel centre and packs the rest into chunks with 16-bit
 * indices. The Frame keeps the working arrays between calls, so later steps rely on what earlier
 * ones left there.
 */
#include "render/scene3d.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/par.hpp"

namespace qrv::scene3d {
namespace {

constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// Order-sensitive hash over whole 64-bit words. Floats enter by bit pattern, so 0 and −0 give
// different keys while a repeated NaN pattern gives the same one.
struct Mixer {
    std::uint64_t key;
    void word(std::uint64_t w) { key = (key ^ w) * kPrime; }
    void f32(float f) { word(std::bit_cast<std::uint32_t>(f)); }
    void flag(bool b) { word(b ? 1 : 0); }
};

// Opacity 0–1 to an alpha 0–255, truncated; NaN gives 0.
int alpha_of(float opacity) {
    const float a = opacity * 255.0f;
    if (!(a > 0.0f)) return 0;
    return a >= 255.0f ? 255 : static_cast<int>(a);
}

// Takes a value already on the 0–255 scale, maps NaN to 0 and truncates; a caller that wants
// rounding adds 0.5 first, as rasterize does.
std::uint8_t channel(float v) {
    if (!(v > 0.0f)) return 0;
    return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

// An index beyond the list counts as switched on, so a short or empty list hides nothing.
bool switch_on(std::span<const bool> switches, std::size_t i) { return i >= switches.size() || switches[i]; }

float factor_of(const Scene& s, std::size_t roi) {
    for (const auto& [index, f] : s.roi_opacity)
        if (index == roi) return f;
    return 1.0f;
}

// A factor of 0 removes the structure from the draw list instead of drawing it with alpha 0.
// order_key hashes this result, so crossing 0 causes a new sort.
bool structure_drawn(const Scene& s, const mesh3d::RoiMesh& m) {
    return switch_on(s.roi_visible, m.roi_index) && factor_of(s, m.roi_index) > 0.0f;
}

// s.segments is a flat list of four bytes per segment: the switch, then red, green and blue.
// Unlike switch_on, an index beyond the list means not drawn.
bool segment_drawn(const Scene& s, const mesh3d::RoiMesh& m) {
    const std::size_t at = m.roi_index;
    return at < s.segments.size() / 4 && s.segments[4 * at] != 0;
}

// A vertex needs both a position and a normal; triangles that refer past this count are collapsed
// in build.
std::size_t used_vertices(const mesh3d::RoiMesh& m) { return std::min(m.positions.size(), m.normals.size()); }

// One drawn surface: its mesh, base colour and alpha.
struct Drawn {
    // Points into the scene's mesh lists, so a Drawn must not outlive them.
    const mesh3d::RoiMesh* mesh;
    std::array<std::uint8_t, 3> color;
    int alpha;
    std::size_t first_vertex;
};

// The selection and its order fix the vertex offsets and triangle numbers. They must depend on
// nothing that order_key leaves out, because build pairs indices from an earlier sort with
// vertices laid out from this list.
std::vector<Drawn> drawn_surfaces(const Scene& s) {
    std::vector<Drawn> out;
    // A surface whose alpha comes out as 0 still stays in the list: opacities are not part of
    // order_key, so dropping it here would shift the vertices under a reused order.
    const int as = alpha_of(s.surface_opacity), ar = alpha_of(s.reg_opacity), ai = alpha_of(s.iso_opacity);
    // Body meshes keep 22 % of their alpha: 255 becomes 56.
    const auto dim = [](const mesh3d::RoiMesh& m, int a) { return m.body ? static_cast<int>(a * 0.22) : a; };
    if (s.meshes)
        for (const auto& m : *s.meshes) {
            if (!structure_drawn(s, m)) continue;
            const auto color = m.roi_index < s.rois.size() ? s.rois[m.roi_index].color : m.color;
            // Rounded, unlike alpha_of: a factor of 0.5 on alpha 127 gives 63.5 and then 64. The
            // clamp below covers factors above 1.
            const float a = std::nearbyint(factor_of(s, m.roi_index) * static_cast<float>(as));
            const int alpha = a >= 255.0f ? 255 : (a > 0.0f ? static_cast<int>(a) : 0);
            out.push_back({&m, color, dim(m, alpha), 0});
        }
    if (s.seg_meshes)
        for (const auto& m : *s.seg_meshes) {
            if (!segment_drawn(s, m)) continue;
            const std::size_t at = 4 * m.roi_index;
            out.push_back({&m, {s.segments[at + 1], s.segments[at + 2], s.segments[at + 3]}, as, 0});
        }
    if (s.reg_meshes)
        for (const auto& m : *s.reg_meshes)
            if (switch_on(s.other_visible, m.roi_index)) out.push_back({&m, m.color, dim(m, ar), 0});
    if (s.show_isodose && s.iso_meshes)
        for (const auto& m : *s.iso_meshes) out.push_back({&m, m.color, ai, 0});
    return out;
}

// The mean depth a sort key's upper half was made from (see `build`).
float depth_of(std::uint64_t key) {
    std::uint32_t bits = static_cast<std::uint32_t>(key >> 32);
    // The flip build applied is its own inverse, as it leaves the sign bit that selects it
    // unchanged.
    if ((bits & 0x80000000u) == 0) bits ^= 0x7fffffffu;
    return std::bit_cast<float>(bits);
}

// Ascending keys, on the pool: the keys are spread over buckets of depth (linear between the
// nearest and farthest finite depth, so the buckets stay even where the depths crowd; the
// bucket never falls as the key rises), block by block in order, then every bucket is sorted.
// The keys are unique, so the result does not depend on how the work was split.
void parallel_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch,
                   std::vector<std::uint32_t>& counts) {
    const std::size_t n = keys.size();
    if (n < 65536) {
        std::sort(keys.begin(), keys.end());
        return;
    }
    // About 256 keys a bucket and 16,384 a block, at most 4096 buckets and 64 blocks.
    const std::size_t buckets = std::clamp<std::size_t>(n / 256, 256, 4096);
    const std::size_t blocks = std::clamp<std::size_t>(n / 16384, 1, 64);
    const std::size_t step = (n + blocks - 1) / blocks;
    std::array<std::pair<float, float>, 64> range;
    par::for_each_index(blocks, [&](std::size_t k) {
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (std::size_t i = k * step, e = std::min(n, i + step); i < e; ++i) {
            const float d = depth_of(keys[i]);
            // Infinite or NaN depths are left out, as a single one would ruin the linear scale for
            // the rest.
            if (std::isfinite(d)) lo = std::min(lo, d), hi = std::max(hi, d);
        }
        range[k] = {lo, hi};
    });
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    for (std::size_t k = 0; k < blocks; ++k) lo = std::min(lo, range[k].first), hi = std::max(hi, range[k].second);
    // With equal depths, or no finite one, the scale is 0 and finite keys share bucket 0; the
    // result is still right, since that bucket gets sorted.
    const float scale = hi > lo ? float(buckets) / (hi - lo) : 0.0f;
    const auto bucket = [&](std::uint64_t key) -> std::size_t {
        const float d = depth_of(key);
        if (!std::isfinite(d)) return (key >> 63) ? buckets - 1 : 0;  // NaN and ∞ sort to an end
        // Measured down from the farthest depth because ascending keys mean descending depth.
        const float b = (hi - d) * scale;
        return b >= float(buckets - 1) ? buckets - 1 : (b > 0.0f ? static_cast<std::size_t>(b) : 0);
    };
    // One row of counters per block, so the counting tasks write to separate entries.
    counts.assign(blocks * buckets, 0);
    par::for_each_index(blocks, [&](std::size_t k) {
        std::uint32_t* c = counts.data() + k * buckets;
        for (std::size_t i = k * step, e = std::min(n, i + step); i < e; ++i) ++c[bucket(keys[i])];
    });
    // Offsets, bucket by bucket and within a bucket block by block.
    std::array<std::size_t, 4097> start{};
    // Turns the counts into write positions. If bucket 0 holds 3 keys from block 0 and 2 from
    // block 1, they start at 0 and 3, and bucket 1 starts at 5.
    std::size_t at = 0;
    for (std::size_t b = 0; b < buckets; ++b) {
        start[b] = at;
        for (std::size_t k = 0; k < blocks; ++k) {
            const std::uint32_t c = counts[k * buckets + b];
            counts[k * buckets + b] = static_cast<std::uint32_t>(at);
            at += c;
        }
    }
    start[buckets] = n;
    scratch.resize(n);
    // Blocks must be cut exactly as in the counting pass. The slots of a block and bucket are then
    // reserved for one task, and no locking is needed.
    par::for_each_index(blocks, [&](std::size_t k) {
        std::uint32_t* c = counts.data() + k * buckets;
        for (std::size_t i = k * step, e = std::min(n, i + step); i < e; ++i) scratch[c[bucket(keys[i])]++] = keys[i];
    });
    par::for_each_range(buckets, 16, [&](std::size_t b0, std::size_t b1) {
        for (std::size_t b = b0; b < b1; ++b)
            std::sort(scratch.begin() + static_cast<std::ptrdiff_t>(start[b]),
                      scratch.begin() + static_cast<std::ptrdiff_t>(start[b + 1]));
    });
    // The sorted keys end up in the caller's array, and the old storage serves as scratch space
    // next time.
    keys.swap(scratch);
}

// The draw chunks of a frame whose vertices and order are current: the triangles that show, in
// order, chunk by chunk with each chunk's vertices once. Chunks are made in parallel, a group of
// them per stamp table; a chunk's vertices come in the order its triangles first use them, so
// the result does not depend on the split.
void make_draw_chunks(Frame& f, const Rect& rect, float density) {
    // Whether each triangle shows, in the meshes' order (their vertices lie close in memory),
    // then the ones that show in depth order.
    const std::size_t count = f.triangles.size();
    f.shows_flag.resize(count);
    par::for_each_range(count, 16384, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t != e; ++t) {
            const auto& i = f.triangles[t];
            f.shows_flag[t] = shows(f.vertices[i[0]], f.vertices[i[1]], f.vertices[i[2]], rect, density);
        }
    });
    constexpr std::size_t kBlock = 16384;
    const std::size_t blocks = (count + kBlock - 1) / kBlock;
    // Block k's count goes into entry k + 1, so after the running sum entry k is where block k
    // starts writing. Counting first lets the blocks fill f.shown in parallel without changing the
    // order.
    f.block_shown.resize(blocks + 1);
    par::for_each_index(blocks, [&](std::size_t k) {
        std::size_t n = 0;
        for (std::size_t t = k * kBlock, e = std::min(count, t + kBlock); t != e; ++t)
            n += f.shows_flag[f.sort_keys[t] & 0xffffffffu];
        f.block_shown[k + 1] = n;
    });
    f.block_shown[0] = 0;
    for (std::size_t k = 0; k < blocks; ++k) f.block_shown[k + 1] += f.block_shown[k];
    const std::size_t shown = f.block_shown[blocks];
    // Holds positions in the sorted order, not triangle numbers; they index f.indices, which is
    // sorted the same way.
    f.shown.resize(shown);
    par::for_each_index(blocks, [&](std::size_t k) {
        std::size_t at = f.block_shown[k];
        for (std::size_t t = k * kBlock, e = std::min(count, t + kBlock); t != e; ++t)
            if (f.shows_flag[f.sort_keys[t] & 0xffffffffu]) f.shown[at++] = static_cast<std::uint32_t>(t);
    });
    // Indices within a chunk are 16 bits wide, so 3 · kChunkTriangles must not exceed 65,536, the
    // case where no vertex is shared.
    const std::size_t chunks = (shown + kChunkTriangles - 1) / kChunkTriangles;
    f.draw_chunks.resize(chunks);
    f.draw_indices.resize(3 * shown);
    f.sources.resize(3 * shown);
    const std::size_t nv = f.vertices.size();
    // Up to eight tables, within 64 MiB.
    const std::size_t fit = (std::size_t(64) << 20) / (sizeof(std::uint64_t) * std::max<std::size_t>(nv, 1));
    // A table takes 8 bytes a vertex: 3,000,000 vertices allow two tables. When not even one fits
    // the limit, the clamp still grants one.
    const auto tables =
        std::clamp<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(par::concurrency()), fit), 1, 8);
    const std::size_t groups = std::min(tables, chunks);
    // The table is not cleared between frames. Chunk serials keep rising, so old entries carry
    // tags that no longer match, even when nv changes and the tables move. Starting at f.serial +
    // 1 also keeps tags apart from the zeros of new entries.
    if (f.stamps.size() < groups * nv) f.stamps.resize(groups * nv, 0);
    const std::uint64_t first_serial = f.serial + 1;
    f.serial += chunks;
    par::for_each_index(groups, [&](std::size_t g) {
        std::uint64_t* stamp = f.stamps.data() + g * nv;
        // Splits the chunks into near-equal consecutive groups: 10 chunks in 4 groups give 0–1,
        // 2–4, 5–6 and 7–9.
        for (std::size_t c = chunks * g / groups, ce = chunks * (g + 1) / groups; c != ce; ++c) {
            const std::uint64_t tag = (first_serial + c) << 16;
            const std::size_t t0 = c * kChunkTriangles, t1 = std::min(shown, t0 + kChunkTriangles);
            std::uint32_t* src = f.sources.data() + 3 * t0;
            std::uint16_t* idx = f.draw_indices.data() + 3 * t0;
            std::uint32_t used = 0;
            for (std::size_t t = t0; t != t1; ++t)
                for (int k = 0; k < 3; ++k) {
                    const std::uint32_t v = f.indices[3 * std::size_t(f.shown[t]) + k];
                    // The upper 48 bits name the chunk that last used this vertex and the lower 16
                    // hold its index there. A different tag means first use in this chunk, so the
                    // vertex gets the next index and its source is noted.
                    std::uint64_t& e = stamp[v];
                    if ((e & ~std::uint64_t(0xffff)) != tag) {
                        e = tag | used;
                        src[used++] = v;
                    }
                    *idx++ = static_cast<std::uint16_t>(e & 0xffff);
                }
            // first_vertex is a placeholder until the vertex counts of the earlier chunks are
            // known; the serial loop below fills it in.
            f.draw_chunks[c] = {0, used, 3 * t0, 3 * (t1 - t0)};
        }
    });
    std::size_t vertices = 0;
    for (auto& c : f.draw_chunks) {
        c.first_vertex = vertices;
        vertices += c.vertices;
    }
    f.draw_vertices.resize(vertices);
    par::for_each_index(chunks, [&](std::size_t c) {
        const auto& ch = f.draw_chunks[c];
        // Sources were written at the chunk's index offset, which leaves room for three vertices a
        // triangle.
        const std::uint32_t* src = f.sources.data() + ch.first_index;
        Vertex* out = f.draw_vertices.data() + ch.first_vertex;
        for (std::size_t j = 0; j < ch.vertices; ++j) out[j] = f.vertices[src[j]];
    });
    // Remembered for build, which compares both before it reports a cached frame.
    f.rect = rect;
    f.density = density;
}

}  // namespace

// Errs towards keeping: after the cheap box tests, a triangle is dropped only if it misses every
// nearby pixel centre by more than eps. Dropping too much would leave holes, while keeping too
// much only costs drawing time.
bool shows(const Vertex& a, const Vertex& b, const Vertex& c, const Rect& rect, float density) {
    const float xmin = std::min({a.x, b.x, c.x}), xmax = std::max({a.x, b.x, c.x});
    const float ymin = std::min({a.y, b.y, c.y}), ymax = std::max({a.y, b.y, c.y});
    if (!std::isfinite(xmin) || !std::isfinite(xmax) || !std::isfinite(ymin) || !std::isfinite(ymax)) return false;
    if (xmax < rect.x0 || xmin > rect.x1 || ymax < rect.y0 || ymin > rect.y1) return false;
    constexpr float eps = 1.0f / 64.0f;
    const float d = density > 0.0f && density < 1e6f ? density : 1.0f;
    // Pixel centres k + 0.5 within the box widened by eps (a float's error at screen sizes is
    // far below it).
    const float c0 = std::ceil(xmin * d - 0.5f - eps), c1 = std::floor(xmax * d - 0.5f + eps);
    const float r0 = std::ceil(ymin * d - 0.5f - eps), r1 = std::floor(ymax * d - 0.5f + eps);
    if (c0 > c1 || r0 > r1) return false;
    // In pixels relative to corner a (small numbers: a float's error stays far below eps).
    const float ax = a.x * d, ay = a.y * d;
    const float x[3] = {0.0f, b.x * d - ax, c.x * d - ax};
    const float y[3] = {0.0f, b.y * d - ay, c.y * d - ay};
    const float area = x[1] * y[2] - x[2] * y[1];
    // Also removes the malformed triangles that build collapsed onto one vertex.
    if (area == 0.0f) return false;
    if ((c1 - c0 + 1.0f) * (r1 - r0 + 1.0f) > 16.0f) return true;  // kept without looking closer
    // Each centre against the edges.
    const float s = area > 0 ? 1.0f : -1.0f;
    float ex[3], ey[3], len2[3];
    for (int k = 0; k < 3; ++k) {
        const int j = (k + 1) % 3;
        ex[k] = x[j] - x[k];
        ey[k] = y[j] - y[k];
        // The edge function is the edge length times the distance from the edge, so comparing its
        // square with this value tests for a distance of eps without a square root.
        len2[k] = (ex[k] * ex[k] + ey[k] * ey[k]) * (eps * eps);
    }
    for (float r = r0; r <= r1; ++r)
        for (float col = c0; col <= c1; ++col) {
            const float px = col + 0.5f - ax, py = r + 0.5f - ay;
            bool in = true;
            for (int k = 0; k < 3 && in; ++k) {
                // Inside, or outside by at most eps.
                const float e = s * (ex[k] * (py - y[k]) - ey[k] * (px - x[k]));
                in = e >= 0.0f || e * e <= len2[k];
            }
            if (in) return true;
        }
    return false;
}

// Non-finite movement is ignored because it would stay in the camera for good. When rotating, 100
// units of movement turn the view by 1 radian; pitch is limited, yaw runs on freely.
void drag(Camera& c, float dx, float dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy)) return;
    if (c.pan_mode) {
        c.pan[0] += dx;
        c.pan[1] += dy;
        return;
    }
    c.yaw += dx * 0.01f;
    c.pitch = std::clamp(c.pitch + dy * 0.01f, -kPitchLimit, kPitchLimit);
}

// Zoom changes by a factor, about 1.13 a notch, so equal steps in and out cancel unless a limit
// was hit. A gesture of 1 leaves the zoom unchanged.
void wheel(Camera& c, float notches, float gesture) {
    if (!std::isfinite(notches) || !std::isfinite(gesture) || !(gesture > 0.0f)) return;
    c.zoom = std::clamp(c.zoom * std::exp(0.12f * notches) * gesture, kZoomMin, kZoomMax);
}

// At zoom 1 the camera sphere's radius takes 45 % of the shorter side: 270 units in an 800 × 600
// rect. The radius is a divisor and must not be 0; volume_sphere returns at least 10.
Projection Projection::of(const Camera& c, const Rect& rect) {
    Projection p;
    p.yaw = c.yaw;
    p.pitch = c.pitch;
    p.scale = 0.45f * std::min(rect.width(), rect.height()) / c.sphere[3] * c.zoom;
    p.sx = (rect.x0 + rect.x1) * 0.5f + c.pan[0];
    p.sy = (rect.y0 + rect.y1) * 0.5f + c.pan[1];
    p.cx = c.sphere[0];
    p.cy = c.sphere[1];
    p.cz = c.sphere[2];
    return p;
}

// Orthographic: depth has no effect on size. The vertical term is subtracted because screen y
// grows downwards. build repeats this formula with the sines precomputed, so both must change
// together.
std::array<float, 2> Projection::screen(float x, float y, float z) const {
    const float dx = x - cx, dy = y - cy, dz = z - cz;
    const float cyw = std::cos(yaw), syw = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    return {(cyw * dx - syw * dy) * scale + sx, sy - (cp * dz + sp * (syw * dx + cyw * dy)) * scale};
}

// Larger values are drawn earlier. build repeats this formula as well.
float Projection::depth(float x, float y, float z) const {
    const float dx = x - cx, dy = y - cy, dz = z - cz;
    return std::cos(pitch) * (std::sin(yaw) * dx + std::cos(yaw) * dy) - std::sin(pitch) * dz;
}

// The absolute value lights both sides of a surface alike, so the result does not depend on which
// way normals point. For a unit normal it runs from 0.3 edge-on to 1 facing the viewer. build
// holds an inlined copy.
float head_light(const std::array<float, 3>& n, float yaw, float pitch) {
    return std::fabs((n[0] * std::sin(yaw) + n[1] * std::cos(yaw)) * std::cos(pitch) - n[2] * std::sin(pitch)) * 0.7f +
           0.3f;
}

std::array<std::uint8_t, 3> band_color(float t) {
    // NaN and negative values become 0, which is blue. Example: t = 0.125 gives (0, 127, 255).
    t = t > 0.0f ? std::min(t, 1.0f) : 0.0f;
    float r, g, b;
    if (t < 0.25f) {
        r = 0, g = 4 * t, b = 1;
    } else if (t < 0.5f) {
        r = 0, g = 1, b = 1 - 4 * (t - 0.25f);
    } else if (t < 0.75f) {
        r = 4 * (t - 0.5f), g = 1, b = 0;
    } else {
        r = 1, g = 1 - 4 * (t - 0.75f), b = 0;
    }
    return {channel(r * 255.0f), channel(g * 255.0f), channel(b * 255.0f)};
}

std::array<std::uint8_t, 3> dose_color(const rtdose::DoseGrid& grid, float reference, const std::array<float, 3>& p) {
    const geometry::Vec3 d{double(p[0]) - grid.origin.x, double(p[1]) - grid.origin.y, double(p[2]) - grid.origin.z};
    const auto dot = [&](const geometry::Vec3& a) { return d.x * a.x + d.y * a.y + d.z * a.z; };
    const auto s =
        grid.sample_uvw(dot(grid.row_dir) / grid.spacing[0], dot(grid.col_dir) / grid.spacing[1], dot(grid.normal));
    // Points without a dose sample turn grey, a colour outside the ramp, and so stay distinct from
    // low dose, which is blue.
    if (!s) return {90, 90, 90};
    return band_color(*s / reference);
}

// Judges by the lists, not the switches: meshes that are all hidden still count as surfaces.
// Without s.meshes the answer is Nothing, whatever the other lists hold.
Content content(const Scene& s) {
    if (!s.meshes) return Content::Nothing;
    const auto empty = [](const MeshList& l) { return !l || l->empty(); };
    if (empty(s.meshes) && empty(s.seg_meshes) && empty(s.reg_meshes) && (!s.show_isodose || empty(s.iso_meshes)))
        return Content::NoSurfaces;
    return Content::Surfaces;
}

// Only yaw and pitch are taken from the camera: panning and zooming leave depths alone, and moving
// the centre shifts them all by the same amount, so the order holds. Anything that changes the
// selection in drawn_surfaces has to be mixed in here.
std::uint64_t order_key(const Scene& s) {
    Mixer m{0x243f6a8885a308d3ULL ^ s.mesh_generation};
    m.f32(s.camera.yaw);
    m.f32(s.camera.pitch);
    if (s.meshes)
        for (const auto& mesh : *s.meshes) m.flag(structure_drawn(s, mesh));
    if (s.seg_meshes) {
        // Address and key are both mixed in, so a replaced list or a changed key alone leads to a
        // new sort.
        m.word(reinterpret_cast<std::uintptr_t>(s.seg_meshes.get()));
        m.word(s.seg_key);
        for (const auto& mesh : *s.seg_meshes) {
            // A mesh without an entry hashes like one switched off, which is how segment_drawn
            // treats it; multiplying alone equals word(0).
            if (mesh.roi_index < s.segments.size() / 4)
                m.word(s.segments[4 * mesh.roi_index]);
            else
                m.key *= kPrime;
        }
    }
    if (s.reg_meshes) {
        m.word(reinterpret_cast<std::uintptr_t>(s.reg_meshes.get()));
        m.word(s.reg_key);
        for (const auto& mesh : *s.reg_meshes) m.flag(switch_on(s.other_visible, mesh.roi_index));
    }
    if (s.show_isodose && s.iso_meshes) {
        m.word(reinterpret_cast<std::uintptr_t>(s.iso_meshes.get()));
        m.word(s.iso_key);
    }
    return m.key;
}

// Starts from the order key, so a changed order also changes the picture.
std::uint64_t picture_key(const Scene& s, std::uint64_t order) {
    Mixer m{order};
    const auto p = Projection::of(s.camera, s.rect);
    m.f32(p.scale);
    if (s.dose_on_surface) {
        m.flag(s.dose != nullptr);
        if (s.dose) m.f32(s.reference_dose);
    } else {
        m.word(0);
    }
    m.f32(p.sx);
    m.f32(p.sy);
    m.f32(p.cx);
    m.f32(p.cy);
    m.f32(p.cz);
    // The alpha steps are hashed rather than the opacities: 0.500 and 0.501 both give 127 and do
    // not cause a rebuild.
    m.word(static_cast<std::uint64_t>(alpha_of(s.surface_opacity)));
    m.word(static_cast<std::uint64_t>(alpha_of(s.reg_opacity)));
    if (s.show_isodose && s.iso_meshes) m.word(static_cast<std::uint64_t>(alpha_of(s.iso_opacity)));
    for (const auto& [index, f] : s.roi_opacity)
        m.word(static_cast<std::uint64_t>(index) << 32 | std::bit_cast<std::uint32_t>(f));
    for (const auto& r : s.rois) m.word(r.color[0] | std::uint32_t(r.color[1]) << 8 | std::uint32_t(r.color[2]) << 16);
    // The switch byte is skipped here because order_key has already covered it.
    for (std::size_t i = 0; i + 4 <= s.segments.size(); i += 4)
        m.word(s.segments[i + 1] | std::uint32_t(s.segments[i + 2]) << 8 | std::uint32_t(s.segments[i + 3]) << 16);
    return m.key;
}

// An empty scene leaves the frame as it was. Otherwise the result tells how much work was done:
// none, new vertices in the old order, or new vertices and a new sort.
Build build(Frame& f, const Scene& s) {
    if (content(s) != Content::Surfaces) return Build::Empty;
    const std::uint64_t ok = order_key(s);
    const std::uint64_t pk = picture_key(s, ok);
    const auto same_rect = [](const Rect& a, const Rect& b) {
        return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
    };
    // The rect and density are compared separately because the key holds just the projection's
    // scale and centre, while both also decide which triangles make_draw_chunks keeps.
    if (f.picture_key == pk && f.density == s.density && same_rect(f.rect, s.rect)) return Build::Cached;
    const bool reuse = f.order_key == ok;

    auto drawn = drawn_surfaces(s);
    std::size_t total = 0;
    for (auto& d : drawn) {
        // Meshes are laid end to end in f.vertices, and this offset turns a mesh's own indices
        // into indices of the frame.
        d.first_vertex = total;
        total += used_vertices(*d.mesh);
    }
    f.vertices.resize(total);
    f.depth.resize(total);
    const auto proj = Projection::of(s.camera, s.rect);
    const float cyw = std::cos(proj.yaw), syw = std::sin(proj.yaw), cp = std::cos(proj.pitch),
                sp = std::sin(proj.pitch);
    const bool dosed = s.dose_on_surface && s.dose != nullptr;
    for (const auto& d : drawn) {
        const auto& m = *d.mesh;
        Vertex* out = f.vertices.data() + d.first_vertex;
        float* depth = f.depth.data() + d.first_vertex;
        const auto a = static_cast<std::uint8_t>(d.alpha);
        par::for_each_range(used_vertices(m), 4096, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i != e; ++i) {
                const auto& p = m.positions[i];
                const auto& n = m.normals[i];
                // A dose colour replaces the surface's own colour but not its alpha.
                const auto base = dosed ? dose_color(*s.dose, s.reference_dose, p) : d.color;
                const float shade = std::fabs((n[0] * syw + n[1] * cyw) * cp - n[2] * sp) * 0.7f + 0.3f;
                const float dx = p[0] - proj.cx, dy = p[1] - proj.cy, dz = p[2] - proj.cz;
                const float along = syw * dx + cyw * dy;
                out[i] = {
                    (cyw * dx - syw * dy) * proj.scale + proj.sx, proj.sy - (cp * dz + sp * along) * proj.scale, 0.0f,
                    0.0f,
                    pack(channel(static_cast<float>(base[0]) * shade), channel(static_cast<float>(base[1]) * shade),
                         channel(static_cast<float>(base[2]) * shade), a)};
                depth[i] = cp * along - sp * dz;
            }
        });
    }

    // With an unchanged order key, f.indices from the last sort still refers to the right
    // vertices, as the same meshes sit at the same offsets.
    if (!reuse) {
        std::size_t count_all = 0;
        std::vector<std::size_t> first_triangle(drawn.size());
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            first_triangle[k] = count_all;
            // A mesh without usable vertices adds no triangles, since there would be no first
            // vertex to collapse a malformed one onto. The fill loop below must skip the same
            // meshes.
            if (used_vertices(*drawn[k].mesh) > 0) count_all += drawn[k].mesh->triangles.size();
        }
        f.triangles.resize(count_all);
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            const auto& d = drawn[k];
            const auto n = static_cast<std::uint32_t>(used_vertices(*d.mesh));
            if (n == 0) continue;  // no vertex to draw a triangle with
            const auto off = static_cast<std::uint32_t>(d.first_vertex);
            const auto* in = d.mesh->triangles.data();
            auto* out = f.triangles.data() + first_triangle[k];
            par::for_each_range(d.mesh->triangles.size(), 16384, [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i != e; ++i) {
                    const auto& t = in[i];
                    // A malformed triangle collapses onto the mesh's first vertex: drawn as nothing.
                    if (t[0] >= n || t[1] >= n || t[2] >= n)
                        out[i] = {off, off, off};
                    else
                        out[i] = {t[0] + off, t[1] + off, t[2] + off};
                }
            });
        }
        const std::size_t count = f.triangles.size();
        f.sort_keys.resize(count);
        par::for_each_range(count, 8192, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i != e; ++i) {
                const auto& t = f.triangles[i];
                const float mean = (f.depth[t[0]] + f.depth[t[1]] + f.depth[t[2]]) / 3.0f;
                // Makes unsigned order equal descending depth: non-negative floats have their
                // lower bits flipped, negative ones already rise with magnitude. Depth 2 gives
                // 0x3fffffff, 1 gives 0x407fffff and −1 stays 0xbf800000, so they sort as 2, 1,
                // −1.
                std::uint32_t bits = std::bit_cast<std::uint32_t>(mean);
                if ((bits & 0x80000000u) == 0) bits ^= 0x7fffffffu;
                // The triangle number in the lower half makes keys unique and settles equal depths
                // by mesh order. It has 32 bits, which bounds the triangle count.
                f.sort_keys[i] = std::uint64_t(bits) << 32 | i;
            }
        });
        parallel_sort(f.sort_keys, f.sort_scratch, f.sort_counts);
        f.indices.resize(3 * count);
        par::for_each_range(count, 8192, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i != e; ++i) {
                const auto& t = f.triangles[f.sort_keys[i] & 0xffffffffu];
                f.indices[3 * i] = t[0];
                f.indices[3 * i + 1] = t[1];
                f.indices[3 * i + 2] = t[2];
            }
        });
        // Stored once the indices match it, so that a later call may reuse them.
        f.order_key = ok;
    }
    // The same triangles as a plain list, three vertices each from far to near, which is the
    // layout rasterize reads.
    f.painter.resize(f.indices.size());
    par::for_each_range(f.indices.size(), 8192, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) f.painter[i] = f.vertices[f.indices[i]];
    });
    make_draw_chunks(f, s.rect, s.density);
    // Set last, after the vertices and chunks it vouches for are complete.
    f.picture_key = pk;
    return reuse ? Build::Vertices : Build::Sorted;
}

std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t vertices, std::size_t limit) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    // Rounded down to a multiple of 3 so that no triangle is split. With limit 10 and 21 vertices
    // the pieces are (0, 9), (9, 9) and (18, 3); a limit below 3 gives none.
    const std::size_t step = limit / 3 * 3;
    if (step == 0) return out;
    for (std::size_t first = 0; first < vertices; first += step)
        out.emplace_back(first, std::min(step, vertices - first));
    return out;
}

// Structures are counted from the lists, hidden ones included, while the triangles are those of
// the last sort in the frame, isodose surfaces among them. Call it after build.
std::string summary(const Scene& s, const Frame& f) {
    const std::size_t structures = (s.meshes ? s.meshes->size() : 0) + (s.seg_meshes ? s.seg_meshes->size() : 0);
    const std::size_t registered = s.reg_meshes ? s.reg_meshes->size() : 0;
    return fmt::format("{} structure(s){}, {} triangles", structures,
                       registered ? fmt::format(" + {} registered", registered) : std::string(), f.triangles.size());
}

Arrows arrows(const registration::dvf::VectorField& field, const Projection& p) {
    Arrows out;
    // The floor keeps the colour division defined for a field without displacement. Arrows are
    // coloured relative to this maximum, so half of it is green.
    out.max_mm = std::max(std::isfinite(field.max_length) ? field.max_length : 0.0, 1e-6);
    for (const auto& g : registration::dvf::glyphs_3d(field)) {
        if (!std::isfinite(g.magnitude)) continue;
        Arrow a;
        a.from = p.screen(float(g.base.x), float(g.base.y), float(g.base.z));
        a.to = p.screen(float(g.tip.x), float(g.tip.y), float(g.tip.z));
        a.color = band_color(static_cast<float>(g.magnitude / out.max_mm));
        out.arrows.push_back(a);
    }
    return out;
}

std::string arrows_label(const Arrows& a, const std::string& method) {
    return fmt::format("{} field arrows · {} · max {:.1f} mm", a.arrows.size(), method, a.max_mm);
}

std::uint64_t scene_id(std::span<const std::string> texts) {
    std::uint64_t h = kFnvBasis;
    for (const auto& t : texts) {
        for (unsigned char c : t) h = (h ^ c) * kPrime;
        // A zero byte closes each text, so that {"ab", "c"} and {"a", "bc"} feed different
        // sequences into the hash.
        h = (h ^ 0u) * kPrime;
    }
    return h;
}

// The sphere is centred between the first and last voxel centres with half their distance as
// radius. The minimum of 10 covers a single voxel, where both coincide, and an empty volume gets
// radius 100 at the origin.
std::array<float, 4> volume_sphere(const volume::Volume* v) {
    if (!v || v->dims[0] == 0 || v->dims[1] == 0 || v->dims[2] == 0) return {0.0f, 0.0f, 0.0f, 100.0f};
    const auto at = [&](double i, double j, double k) {
        return v->origin + v->row_dir * (i * v->spacing.x) + v->col_dir * (j * v->spacing.y) +
               v->normal * (k * v->spacing.z);
    };
    const auto a = at(0, 0, 0);
    const auto b = at(double(v->dims[0] - 1), double(v->dims[1] - 1), double(v->dims[2] - 1));
    const auto c = (a + b) * 0.5;
    const double r = std::max((b - a).length() * 0.5, 10.0);
    return {float(c.x), float(c.y), float(c.z), float(r)};
}

std::vector<std::uint8_t> rasterize(std::span<const Vertex> painter, const Rect& rect, int width, int height) {
    if (width <= 0 || height <= 0) return {};
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> img(w * h * 4, 0);
    // The blending below writes three channels only, so the picture stays opaque.
    for (std::size_t i = 3; i < img.size(); i += 4) img[i] = 255;
    const float px = rect.width() / float(width), py = rect.height() / float(height);
    // Written so that NaN also returns the black picture, before any division by the pixel size.
    if (!(px > 0.0f) || !(py > 0.0f)) return img;
    // Each row band is composited by one task, triangles in painter order: the picture does not
    // depend on the split.
    par::for_each_range(h, 8, [&](std::size_t rb, std::size_t re) {
        // Each band walks the complete list and clips to its own rows, so blending order holds
        // within a pixel. One or two leftover vertices at the end are ignored.
        for (std::size_t t = 0; t + 2 < painter.size(); t += 3) {
            // Pixel-space corners and their colours (straight, 0–255).
            float x[3], y[3], rgba[3][4];
            for (int k = 0; k < 3; ++k) {
                x[k] = (painter[t + k].x - rect.x0) / px;
                y[k] = (painter[t + k].y - rect.y0) / py;
                const std::uint32_t col = painter[t + k].col;
                // Bytes are read from the lowest up and the fourth is taken as alpha, so this must
                // agree with the layout pack produces.
                for (int ch = 0; ch < 4; ++ch) rgba[k][ch] = float((col >> (8 * ch)) & 255u);
            }
            float area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
            if (!(std::fabs(area) > 0.0f) || !std::isfinite(area)) continue;
            if (area < 0) {  // one winding for the edge functions
                std::swap(x[1], x[2]);
                std::swap(y[1], y[2]);
                std::swap(rgba[1], rgba[2]);
                area = -area;
            }
            const float ymin = std::min({y[0], y[1], y[2]}), ymax = std::max({y[0], y[1], y[2]});
            const float xmin = std::min({x[0], x[1], x[2]}), xmax = std::max({x[0], x[1], x[2]});
            // Limits are clamped as floats before the cast, since a far-off corner might not fit a
            // long. A row counts if its centre lies inside: y from 2.2 to 4.6 gives rows 2 to 4.
            const float lo_r = std::max(float(rb), std::ceil(ymin - 0.5f)),
                        hi_r = std::min(float(re) - 1, std::floor(ymax - 0.5f));
            const float lo_c = std::max(0.0f, std::ceil(xmin - 0.5f)),
                        hi_c = std::min(float(width - 1), std::floor(xmax - 0.5f));
            if (!(lo_r <= hi_r) || !(lo_c <= hi_c)) continue;
            const long r0 = static_cast<long>(lo_r), r1 = static_cast<long>(hi_r);
            const long c0 = static_cast<long>(lo_c), c1 = static_cast<long>(hi_c);
            // Edge k runs from corner k to corner k + 1; its function is positive inside and is the
            // weight of the corner opposite it. Pixels on an edge belong to its top or left side.
            float ex[3], ey[3], ec[3];
            bool owns[3];
            for (int k = 0; k < 3; ++k) {
                const int j = (k + 1) % 3;
                ex[k] = y[k] - y[j];
                ey[k] = x[j] - x[k];
                ec[k] = x[k] * y[j] - x[j] * y[k];
                // Two triangles sharing an edge see it in opposite directions, with both signs
                // reversed, so exactly one owns the pixels on it. Otherwise translucent surfaces
                // would show seams, blended twice or not at all.
                owns[k] = (ex[k] == 0.0f && ey[k] < 0.0f) || ex[k] > 0.0f;
            }
            for (long r = r0; r <= r1; ++r) {
                const float cy = float(r) + 0.5f;
                std::uint8_t* row = img.data() + static_cast<std::size_t>(r) * w * 4;
                for (long c = c0; c <= c1; ++c) {
                    const float cx = float(c) + 0.5f;
                    float e[3];
                    bool in = true;
                    for (int k = 0; k < 3 && in; ++k) {
                        e[k] = ex[k] * cx + ey[k] * cy + ec[k];
                        in = e[k] > 0.0f || (e[k] == 0.0f && owns[k]);
                    }
                    if (!in) continue;
                    // Corner k's weight is the function of the edge opposite it, edge k + 1.
                    const float w0 = e[1] / area, w1 = e[2] / area, w2 = e[0] / area;
                    float src[4];
                    for (int ch = 0; ch < 4; ++ch) src[ch] = w0 * rgba[0][ch] + w1 * rgba[1][ch] + w2 * rgba[2][ch];
                    const float a = std::clamp(src[3] / 255.0f, 0.0f, 1.0f);
                    std::uint8_t* d = row + static_cast<std::size_t>(c) * 4;
                    // Blends over what is already there, which is why far triangles must come
                    // first. With source 200, a = 0.5 and 100 beneath, the sum is 150.5 including
                    // the rounding half, stored as 150.
                    for (int k = 0; k < 3; ++k) d[k] = channel(src[k] * a + float(d[k]) * (1.0f - a) + 0.5f);
                }
            }
        }
    });
    return img;
}

}  // namespace qrv::scene3d
