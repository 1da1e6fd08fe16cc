// Slice view overlays: cache refresh (dose, structures, segmentations, vector field, fused image)
// and their painting.
#include "app/views/overlays.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "app/model/shown.hpp"
#include "app/platform/shell.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/views/context.hpp"
#include "base/par.hpp"
#include "geometry/isolines.hpp"

namespace qrv::app::views {

namespace {

// Keeps the overlays of a slice view ready and paints them over its image. refresh_view_caches and
// refresh_fusion_cache hash the inputs of an overlay into a key held in the ViewState and rebuild
// its texture, outlines or lines only when that key changes. paint_overlays draws from these
// caches and maps plane coordinates to the screen each frame, so zoom and pan rebuild nothing. The
// refresh has to run before the paint, or the overlays of the previous slice appear. A new input
// of a cached overlay must also enter its key, or the view keeps the old result.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// The pointer is borrowed from the slot's study and is null when there is no volume, which the
// callers take as nothing to do.
const volume::Volume* displayed(const StudySlot& slot) {
    return slot.has_volume() ? slot.study->volume.get() : nullptr;
}

ImU32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) { return IM_COL32(r, g, b, a); }

// The normal coordinate of a voxel position for a plane.
double normal_of(const std::array<double, 3>& ijk, int plane) { return ijk[plane == 0 ? 2 : plane == 1 ? 0 : 1]; }

// The wash and the mask overlay come premultiplied; the renderer blends straight alpha.
void unpremultiply(std::span<render::Rgba> px) {
    for (auto& p : px) {
        // Alpha 0 would divide by zero, and alpha 255 needs no change. Otherwise the colour is
        // divided by its alpha with rounding: 60 at alpha 120 gives (60 * 255 + 60) / 120 = 128.
        // The cap at 255 catches a colour larger than its alpha.
        if (p[3] == 0 || p[3] == 255) continue;
        for (int c = 0; c < 3; ++c)
            p[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(
                std::min(255u, (static_cast<unsigned>(p[static_cast<std::size_t>(c)]) * 255u + p[3] / 2u) / p[3]));
    }
}

// The shell frees by id, so the texture must be given back before the optional that holds the id
// is cleared.
void drop(Shell& shell, std::optional<Texture>& t) {
    if (t) shell.free_texture(t->id);
    t.reset();
}

// Whether the workspace's current dose, structure set and plan go on its image: they do when they
// belong to the displayed patient and frame, or when the user asked for them anyway.
bool dose_fits(const StudySlot& slot) {
    return slot.draw_unmatched ||
           dose_mismatch(*slot.study, std::min(slot.dose, slot.study->doses.size() - 1)) == Mismatch::None;
}
// The set index is not clamped as the dose index is; callers check slot.set against the number of
// sets beforehand.
bool set_fits(const StudySlot& slot) {
    return slot.draw_unmatched || set_mismatch(*slot.study, slot.set) == Mismatch::None;
}
// Needs at least one plan, for the same reason as dose_fits needs a dose.
bool plan_fits(const StudySlot& slot) {
    return slot.draw_unmatched ||
           plan_mismatch(*slot.study, std::min(slot.plan, slot.study->plans.size() - 1)) == Mismatch::None;
}

// The dose cache's applicability and key; nothing when no dose is drawn in this workspace.
template <bool Const>
std::optional<std::uint64_t> dose_key(const ViewingOf<Const>& ctx, int ws, const ViewState& vs) {
    const StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    // The test for an empty list has to come before dose_fits, which indexes the list.
    if (ctx.dose_display == 0 || slot.study->doses.empty() || !dose_fits(slot)) return std::nullopt;
    KeyHash k;
    k.add(ws).add(std::min(slot.dose, slot.study->doses.size() - 1)).add(ctx.dose_display).add(ctx.dose_threshold);
    k.add(ctx.dose_opacity).add(slot.ref_dose).add(ctx.isodose_levels.size());
    // Only the percent and the switch of a level enter the key. Its colour is read when painting,
    // so recolouring a level shows at once without sampling the dose again.
    for (const auto& l : ctx.isodose_levels) k.add(l.percent).add(l.shown);
    k.add(static_cast<std::uint64_t>(ctx.model.model_revision)).add(vs.slice);
    return k.value();
}

// Shared by refresh and paint so that both agree on when the field shows. It shows in the fixed
// workspace of the registration and nowhere else.
template <bool Const>
bool field_applies(const ViewingOf<Const>& ctx, int ws) {
    const auto& r = ctx.model.registration;
    return ctx.field_show && r && r->field && r->fixed_slot == ws &&
           r->fusion_on_slot(ws, Side::Fixed, ctx.model.slots);
}

}  // namespace

// A texture of the same size is updated in place and keeps its id; another size frees the old one
// and creates a new one. pixels must hold width * height entries of four bytes each.
void upload_texture(Shell& shell, std::optional<Texture>& texture, const std::string& name, int width, int height,
                    std::span<const render::Rgba> pixels) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pixels.data()), pixels.size() * 4);
    if (texture && texture->width == width && texture->height == height) {
        shell.update_texture(texture->id, width, height, bytes);
        return;
    }
    if (texture) shell.free_texture(texture->id);
    texture = Texture{shell.create_texture(name, width, height, bytes), width, height};
}

// Each value is mixed into the running hash, so order counts: adding 1 then 2 gives another key
// than 2 then 1. Equal keys are taken as equal inputs, with no comparison of the inputs
// themselves.
KeyHash& KeyHash::add(std::uint64_t v) {
    h_ = splitmix(h_ ^ splitmix(v));
    return *this;
}

// Hashing the bits rather than the value lets a NaN setting match itself, so it does not force a
// rebuild each frame. The price is that 0 and -0 count as different.
KeyHash& KeyHash::add(float v) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return add(static_cast<std::uint64_t>(bits));
}

KeyHash& KeyHash::add(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return add(bits);
}

// Merges axis-parallel segments that touch or overlap on the same line: (5,0)-(5,1) and
// (5,1)-(5,2) become (5,0)-(5,2). Slanted segments are kept as they are and moved behind the
// merged ones, so the order of the list is not preserved.
void join_band_segments(std::vector<render::PlaneSegment>& segs) {
    if (segs.size() < 2) return;
    // (axis, fixed coordinate, low end, high end): axis 0 vertical (x fixed), 1 horizontal.
    std::vector<std::tuple<int, float, float, float>> runs;
    std::vector<render::PlaneSegment> other;
    for (const auto& s : segs) {
        // The comparison is exact, so segments join only when their fixed coordinates are the same
        // float. A segment of zero length counts as vertical.
        if (s[0] == s[2]) {
            runs.emplace_back(0, s[0], std::min(s[1], s[3]), std::max(s[1], s[3]));
        } else if (s[1] == s[3]) {
            runs.emplace_back(1, s[1], std::min(s[0], s[2]), std::max(s[0], s[2]));
        } else {
            other.push_back(s);
        }
    }
    // Sorting by axis, fixed coordinate and low end puts everything that can join side by side, so
    // one forward pass is enough.
    std::sort(runs.begin(), runs.end());
    segs.clear();
    for (std::size_t i = 0; i < runs.size();) {
        auto [axis, at, lo, hi] = runs[i];
        std::size_t j = i + 1;
        // The end grows by the maximum because a later segment may lie wholly inside the run: 0 to
        // 5, 1 to 2 and 4 to 7 give 0 to 7.
        for (; j < runs.size() && std::get<0>(runs[j]) == axis && std::get<1>(runs[j]) == at &&
               std::get<2>(runs[j]) <= hi;
             ++j)
            hi = std::max(hi, std::get<3>(runs[j]));
        segs.push_back(axis == 0 ? render::PlaneSegment{at, lo, at, hi} : render::PlaneSegment{lo, at, hi, at});
        i = j;
    }
    segs.insert(segs.end(), other.begin(), other.end());
}

std::vector<IsoSegment> isodose_segments(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::span<const IsodoseLevel> levels, float reference) {
    // Each chosen level keeps its index in the full list, by which the painter later finds its
    // colour.
    std::vector<std::pair<std::size_t, float>> chosen;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        if (!levels[i].shown) continue;
        // A level of 95 percent with a reference of 60 is drawn at 57. A zero, negative or NaN
        // result fails the test below, so without a usable reference dose there are no lines.
        const float dose = levels[i].percent / 100.0f * reference;
        if (dose > 0.0f) chosen.emplace_back(i, dose);
    }
    std::vector<IsoSegment> out;
    // A contour needs at least one cell of 2 by 2 samples, and a buffer shorter than the plane
    // would be read past its end.
    if (chosen.empty() || width < 2 || height < 2 || plane.size() < width * height) return out;
    const auto lines = par::map(chosen, [&](const std::pair<std::size_t, float>& c) {
        return render::marching_squares(plane, width, height, c.second);
    });
    std::size_t total = 0;
    for (const auto& l : lines) total += l.size();
    out.reserve(total);
    // Results are written level by level, in the order of chosen. chain_isodose depends on this,
    // as it takes neighbouring segments of equal level as one group.
    for (std::size_t n = 0; n < chosen.size(); ++n)
        for (const auto& s : lines[n]) out.push_back({chosen[n].first, {s.x0, s.y0}, {s.x1, s.y1}});
    return out;
}

// Joins segments that share an end point into long lines, using each segment once. The points of
// all lines lie in one flat list, and each line holds its first index and count. The segments A-B,
// B-C and C-A give one closed line of the three points A, B, C. Ends must agree exactly, since
// they are matched by their bits.
void chain_isodose(std::span<const IsoSegment> segments, std::vector<std::array<float, 2>>& points,
                   std::vector<IsoLine>& lines) {
    points.clear();
    lines.clear();
    // A point's key: the bits of both coordinates (+0 for -0, so equal values meet).
    auto key = [](const std::array<float, 2>& p) {
        std::uint32_t x = 0, y = 0;
        const float px = p[0] + 0.0f, py = p[1] + 0.0f;
        std::memcpy(&x, &px, sizeof x);
        std::memcpy(&y, &py, sizeof y);
        return static_cast<std::uint64_t>(x) << 32 | y;
    };
    // The work lists are declared outside the loop so that their memory is reused from level to
    // level.
    std::unordered_map<std::uint64_t, std::uint32_t> node;
    std::vector<std::uint32_t> end_a, end_b, count, begin, cursor, incident;
    std::vector<char> taken;
    std::vector<std::array<float, 2>> back;
    for (std::size_t run = 0; run < segments.size();) {
        const std::size_t level = segments[run].level;
        std::size_t stop = run + 1;
        while (stop < segments.size() && segments[stop].level == level) ++stop;
        const auto segs = segments.subspan(run, stop - run);
        run = stop;
        const std::size_t n = segs.size();

        // Every end's node, then each node's incident segments as one flat list.
        node.clear();
        node.reserve(2 * n);
        count.clear();
        end_a.resize(n);
        end_b.resize(n);
        auto node_of = [&](const std::array<float, 2>& p) {
            // Nodes are numbered in the order they are first met. A new node takes the current
            // size of count as its number, and the push that follows keeps the two in step.
            const auto [it, fresh] = node.try_emplace(key(p), static_cast<std::uint32_t>(count.size()));
            if (fresh) count.push_back(0);
            return it->second;
        };
        taken.assign(n, 0);
        for (std::size_t s = 0; s < n; ++s) {
            end_a[s] = node_of(segs[s].a);
            end_b[s] = node_of(segs[s].b);
            if (end_a[s] == end_b[s]) {
                taken[s] = 1;  // zero length: nothing to draw
                continue;
            }
            ++count[end_a[s]];
            ++count[end_b[s]];
        }
        // Running sums turn the counts into ranges: counts of 2, 1 and 1 give begin 0, 2, 3, 4,
        // and node k owns the entries of incident from begin[k] up to but not including begin[k +
        // 1].
        begin.assign(count.size() + 1, 0);
        for (std::size_t k = 0; k < count.size(); ++k) begin[k + 1] = begin[k] + count[k];
        // First used as the write position of each node while incident is filled, then set back to
        // the start of each range to serve as the read position.
        cursor.assign(begin.begin(), begin.end() - 1);
        incident.resize(begin.back());
        for (std::size_t s = 0; s < n; ++s) {
            if (taken[s]) continue;
            incident[cursor[end_a[s]]++] = static_cast<std::uint32_t>(s);
            incident[cursor[end_b[s]]++] = static_cast<std::uint32_t>(s);
        }
        // Taken segments never come free again, so each node's cursor only moves forward.
        cursor.assign(begin.begin(), begin.end() - 1);
        // Skipped entries are not looked at again, so all walks of a level together take time in
        // proportion to its segments. Where more than two segments meet, the first free one in the
        // list is followed.
        auto next_free = [&](std::uint32_t k) -> std::optional<std::uint32_t> {
            std::uint32_t& c = cursor[k];
            while (c < begin[k + 1] && taken[incident[c]]) ++c;
            if (c == begin[k + 1]) return std::nullopt;
            return incident[c];
        };
        // From node `at`, along free segments until none is left; the points passed go to `out`.
        auto walk = [&](std::uint32_t at, std::vector<std::array<float, 2>>& out) {
            while (const auto t = next_free(at)) {
                taken[*t] = 1;
                // Neighbouring segments may be stored in opposite directions, so the walk leaves
                // by whichever end it did not come in at.
                const bool forward = end_a[*t] == at;
                at = forward ? end_b[*t] : end_a[*t];
                out.push_back(forward ? segs[*t].b : segs[*t].a);
            }
            return at;
        };

        for (std::size_t s = 0; s < n; ++s) {
            if (taken[s]) continue;
            taken[s] = 1;
            const std::size_t first = points.size();
            points.push_back(segs[s].a);
            points.push_back(segs[s].b);
            // The walk from b stops at a node with no free segment. If that is the node of a, the
            // line is a ring and its last point repeats the first.
            const bool closed = walk(end_b[s], points) == end_a[s];
            if (closed) {
                points.pop_back();  // the start again
            } else {
                // An open line may have been entered in the middle, so it is also followed from a
                // the other way. That walk runs outwards, hence the reversed insertion: starting
                // at B-C with C-D ahead and A-B behind gives B, C, D, then A in front.
                back.clear();
                walk(end_a[s], back);
                // This line's points are the last in the list, so the insertion shifts no other
                // line and the stored first indices stay valid.
                points.insert(points.begin() + static_cast<std::ptrdiff_t>(first), back.rbegin(), back.rend());
            }
            lines.push_back({level, first, points.size() - first, closed});
        }
    }
}

// Thins a line in place, writing the kept points to the front and returning their number; the
// caller cuts off the rest. The first and last points are kept. With tolerance 0.2 the points
// (0,0), (1,0), (2,0), (2,2) become (0,0), (2,0), (2,2). A point is written only after a later one
// has been read, so unread points are not overwritten.
std::size_t thin_polyline(std::span<ImVec2> points, float tolerance) {
    if (points.size() < 3) return points.size();
    // Directions from the anchor that pass within `tolerance` of every point since it: a cone
    // from `lo` counter-clockwise to `hi` (unit vectors, never wider than half a turn).
    auto cross = [](ImVec2 a, ImVec2 b) { return a.x * b.y - a.y * b.x; };
    const float tol = std::max(tolerance, 0.0f);
    std::size_t kept = 1;
    ImVec2 anchor = points[0];
    ImVec2 last = points[0];
    ImVec2 lo{}, hi{};
    bool cone = false;
    float reach = 0.0f;  // the farthest distance from the anchor so far
    for (std::size_t i = 1; i < points.size(); ++i) {
        const ImVec2 p = points[i];
        // The second attempt tries the same point again from the new anchor. With the cone cleared
        // it either starts a new cone or lies beside the anchor, so two attempts are enough.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const ImVec2 v(p.x - anchor.x, p.y - anchor.y);
            const float d = std::sqrt(v.x * v.x + v.y * v.y);
            if (!cone && d <= tol) break;  // still beside the anchor
            // Being in the cone is not enough: a point nearer than reach means the line turns
            // back, and dropping the turning point would cut off its tip.
            const bool inside = !cone || (cross(lo, v) >= 0.0f && cross(v, hi) >= 0.0f && d >= reach);
            if (!inside) {
                // The piece ends at the last point that fitted, which anchors the next one.
                points[kept++] = last;
                anchor = last;
                cone = false;
                reach = 0.0f;
                continue;
            }
            const ImVec2 u(v.x / d, v.y / d);
            // The half angle of the cone around u has the sine tol / d, so far points allow less
            // turning than near ones. Here d exceeds tol, both for a new cone and for one whose
            // reach was already beyond it, so the division is by a positive number and the sine
            // stays below 1.
            const float sn = tol / d;
            const float cs = std::sqrt(std::max(0.0f, 1.0f - sn * sn));
            const ImVec2 a(u.x * cs + u.y * sn, u.y * cs - u.x * sn);  // u turned clockwise
            const ImVec2 b(u.x * cs - u.y * sn, u.y * cs + u.x * sn);  // and counter-clockwise
            if (!cone) {
                lo = a, hi = b, cone = true;
            } else {
                // The cone is cut down to the directions that suit both the earlier points and
                // this one, so it can only narrow.
                if (cross(lo, a) > 0.0f) lo = a;
                if (cross(b, hi) > 0.0f) hi = b;
            }
            reach = std::max(reach, d);
            break;
        }
        last = p;
    }
    points[kept++] = points.back();
    return kept;
}

// A missing or unusable scale counts as 1, so callers may divide by the result.
double value_scale_of(const volume::Volume& v) {
    return std::isfinite(v.value_scale) && v.value_scale > 0.0 ? v.value_scale : 1.0;
}

// Turns the shared window into real values with the scale of the image it was set on: the volume
// of the window slot, or own when that slot is this workspace, has no volume or is not set
// (negative). Centre 40 and width 400 at a scale of 0.5 give 20 and 200.
std::pair<double, double> real_window(const Model& model, int ws, std::pair<float, float> window,
                                      const volume::Volume& own) {
    const int wws = model.window_slot();
    const auto* from = wws >= 0 && wws != ws ? &model.slots[static_cast<std::size_t>(wws)].study : nullptr;
    const double a = from && *from && (*from)->volume ? value_scale_of(*(*from)->volume) : value_scale_of(own);
    return {static_cast<double>(window.first) * a, static_cast<double>(window.second) * a};
}

// The own image fills red and blue, and green is a mix of own and other by alpha. Where both agree
// the pixel is grey; a brighter own image tends to magenta, a brighter other one to green. With
// own 200, other 100 and alpha 0.5 the pixel is (200, 150, 200). An own_slice of the wrong size
// leaves the result black.
std::vector<render::Rgba> fuse_plane(const volume::Volume& own, int plane, std::size_t slice,
                                     std::span<const int16_t> own_slice, const volume::Volume& other,
                                     const registration::Transform3& transform, bool inverse,
                                     std::pair<double, double> window, float alpha) {
    const auto [w, h] = render::plane_size(own, static_cast<std::uint8_t>(plane));
    std::vector<render::Rgba> out(w * h, render::Rgba{0, 0, 0, 255});
    if (out.empty() || own_slice.size() != w * h) return out;
    // The window in each image's voxels: its real numbers over the image's value scale.
    const auto steps = [&](const volume::Volume& v) {
        // A real window of centre 20 and width 200 on an image of scale 0.5 becomes centre 40 and
        // width 400 in voxel values: lo is -160 and each step counts 255 / 400 grey levels. The
        // least width of 1 keeps that division from running into zero.
        const double b = value_scale_of(v);
        const double width = std::max(window.second / b, 1.0);  // at least one step
        return std::pair{static_cast<float>(window.first / b - 0.5 * width), static_cast<float>(255.0 / width)};
    };
    const auto [lo, k] = steps(own);
    const auto [other_lo, other_k] = steps(other);
    // std::clamp passes a NaN through, so it is replaced before clamping.
    const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    const volume::Grid grid = own.grid();
    const double s = static_cast<double>(slice);
    // Rows of the sagittal and coronal planes run down from the highest slice: with 100 slices row
    // 0 samples index 99 and row 99 samples index 0.
    const double top = static_cast<double>(own.dims[2]) - 1.0;
    par::rows(out, w, [&](std::size_t r, std::span<render::Rgba> row) {
        const double v = static_cast<double>(r);
        for (std::size_t c = 0; c < row.size(); ++c) {
            const double u = static_cast<double>(c);
            const Vec3 p = plane == 0   ? grid.position(u, v, s)
                           : plane == 1 ? grid.position(s, u, top - v)
                                        : grid.position(u, s, top - v);
            // Both grids are compared in patient space. The transform runs from the fixed to the
            // moving image, so a view of the moving image has to go through it backwards.
            const Vec3 q = inverse ? transform.unmap(p) : transform.map(p);
            const float g = std::clamp((static_cast<float>(own_slice[r * w + c]) - lo) * k, 0.0f, 255.0f);
            // A position outside the other image counts as black there, so with full blend its
            // green is zero.
            const auto sample = other.sample_patient(q);
            const float big_g = sample ? std::clamp((*sample - other_lo) * other_k, 0.0f, 255.0f) : 0.0f;
            const float m = std::clamp(g + a * (big_g - g), 0.0f, 255.0f);
            const auto gi = static_cast<std::uint8_t>(g);
            row[c] = render::Rgba{gi, static_cast<std::uint8_t>(m), gi, 255};
        }
    });
    return out;
}

// The distance is measured in slices. A marker exactly one slice away is still fully drawn; beyond
// that it fades.
std::uint8_t isocentre_alpha(double distance) { return std::abs(distance) > 1.0 ? 80 : 255; }

// Runs from blue through cyan, green and yellow to red in four equal parts, with one channel
// moving in each. At t = 0.125 green is half way up, which gives (0, 127, 255). NaN is drawn as 0,
// and values outside 0 to 1 take the end colours.
ImU32 field_ramp(double t, std::uint8_t alpha) {
    t = std::clamp(std::isnan(t) ? 0.0 : t, 0.0, 1.0);
    double r = 0.0, g = 0.0, b = 0.0;
    if (t < 0.25) {
        g = 255.0 * 4.0 * t, b = 255.0;
    } else if (t < 0.5) {
        g = 255.0, b = 255.0 * (1.0 - 4.0 * (t - 0.25));
    } else if (t < 0.75) {
        r = 255.0 * 4.0 * (t - 0.5), g = 255.0;
    } else {
        r = 255.0, g = 255.0 * (1.0 - 4.0 * (t - 0.75));
    }
    return rgba(static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b), alpha);
}

// Each overlay is handled on its own, with its own key in the ViewState. Without a displayed
// volume nothing is touched, and paint_overlays draws nothing then either.
void refresh_view_caches(const Viewing& ctx, Shell& shell, int ws, int vi) {
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    ViewState& vs = slot.views[static_cast<std::size_t>(vi)];
    const volume::Volume* vol = displayed(slot);
    if (!vol) return;
    const auto plane = static_cast<std::uint8_t>(vi);
    const auto [w, h] = render::plane_size(*vol, plane);
    const int wi = static_cast<int>(w);
    const int hi = static_cast<int>(h);

    // Dose: the wash texture and the isodose segments, whatever the mode draws of them. A dose that
    // does not belong on this image keeps nothing cached.
    if (!slot.study->doses.empty() && !dose_fits(slot)) vs.dose_key.reset();
    // When the dose is switched off dose_key returns nothing and the cache is left alone, so
    // switching it on again with the same settings costs no new sampling. Resetting the stored key
    // is enough to hide a dose that does not fit, because the painter tests it.
    if (const auto key = dose_key(ctx, ws, vs); key && key != vs.dose_key) {
        const auto& dose = slot.study->doses[std::min(slot.dose, slot.study->doses.size() - 1)];
        // The sampled plane is kept in dose_buffer and feeds both the wash and the isodose lines,
        // so the two agree.
        render::sample_dose_plane(*vol, dose, plane, vs.slice, vs.dose_buffer);
        std::vector<render::Rgba> wash;
        render::dose_colorwash(vs.dose_buffer, wash, slot.ref_dose, ctx.dose_threshold / 100.0f, ctx.dose_opacity);
        unpremultiply(wash);
        upload_texture(shell, vs.dose_texture, fmt::format("dose{}_{}", ws, vi), wi, hi, wash);
        vs.isodose_segments = isodose_segments(vs.dose_buffer, w, h, ctx.isodose_levels, slot.ref_dose);
        chain_isodose(vs.isodose_segments, vs.isodose_points, vs.isodose_lines);
        vs.dose_key = key;
    }

    // Structures: the outlines of the visible structures of the chosen set that meet the plane.
    const auto& sets = slot.study->structure_sets;
    if (slot.set < sets.size() && !set_fits(slot)) {
        vs.roi_graphics.clear();
        vs.roi_key.reset();
    }
    if (ctx.show_contours && slot.show_structures && slot.set < sets.size() && set_fits(slot)) {
        KeyHash k;
        k.add(ws).add(slot.set + 1).add(slot.show_structures).add(slot.roi_visible.size());
        for (bool b : slot.roi_visible) k.add(b);
        k.add(static_cast<std::uint64_t>(ctx.model.model_revision)).add(vs.slice);
        if (k.value() != vs.roi_key) {
            const auto& rois = sets[slot.set].rois;
            std::vector<std::size_t> shown;
            // A structure beyond the end of roi_visible counts as shown: with five structures and
            // three flags the last two are drawn.
            for (std::size_t i = 0; i < rois.size(); ++i)
                if (i >= slot.roi_visible.size() || slot.roi_visible[i]) shown.push_back(i);
            auto graphics =
                par::map(shown, [&](std::size_t i) { return render::roi_on_plane(*vol, rois[i], plane, vs.slice); });
            vs.roi_graphics.clear();
            // The results come in the order of shown, so graphics[n] belongs to structure
            // shown[n]. Structures that do not meet the plane are left out, and the others keep
            // their index in the set so that the painter can read their current colour.
            for (std::size_t n = 0; n < shown.size(); ++n) {
                auto& g = graphics[n];
                if (g.polygons.empty() && g.segments.empty() && g.points.empty()) continue;
                join_band_segments(g.segments);
                vs.roi_graphics.emplace_back(shown[n], std::move(g));
            }
            vs.roi_key = k.value();
        }
    }

    // Segmentations: every visible segment of the chosen series, when it lies on this lattice.
    const auto segs = slot.show_segments ? slot.segs() : std::span<const segmentation::Segmentation>{};
    // The region-grow preview of a grow running in this workspace.
    const bool grow_here = ctx.struct_tools.grow_session && ctx.struct_tools.grow_session->ws == ws &&
                           ctx.struct_tools.stroke_mask.size() == vol->grid().voxel_count();
    // The texture itself has to go, not just the key: the painter draws seg_texture whenever it
    // exists.
    if (segs.empty() && !grow_here) {
        drop(shell, vs.seg_texture);
        vs.seg_key.reset();
    } else {
        KeyHash k;
        k.add(ws).add(slot.seg_series).add(static_cast<std::uint64_t>(ctx.model.model_revision)).add(segs.size());
        // Colour is part of this key, unlike that of the structures, because it is baked into the
        // texture. The revision of a segment stands for the contents of its mask.
        for (const auto& s : segs)
            k.add(static_cast<std::uint64_t>(s.revision()))
                .add(s.visible)
                .add(static_cast<std::uint64_t>(s.color[0] << 16 | s.color[1] << 8 | s.color[2]));
        k.add(vs.slice).add(grow_here);
        // Stroke changes count only while the preview shows here, so growing a region in one
        // workspace does not rebuild the segment textures of the others.
        if (grow_here) k.add(static_cast<std::uint64_t>(ctx.struct_tools.stroke_revision));
        if (k.value() != vs.seg_key) {
            // All visible segments are laid into one buffer that starts fully transparent, and the
            // grow preview goes in last.
            std::vector<std::uint32_t> px(w * h, 0u);
            for (const auto& s : segs)
                if (s.visible) segmentation::overlay_slice(s.mask(), s.dims(), plane, vs.slice, s.color, 90, px);
            if (grow_here)
                segmentation::overlay_slice(ctx.struct_tools.stroke_mask, vol->dims, plane, vs.slice, {255, 220, 0},
                                            120, px);
            std::vector<render::Rgba> as_rgba(px.size());
            std::memcpy(as_rgba.data(), px.data(), px.size() * sizeof(std::uint32_t));
            unpremultiply(as_rgba);
            upload_texture(shell, vs.seg_texture, fmt::format("seg{}_{}", ws, vi), wi, hi, as_rgba);
            vs.seg_key = k.value();
        }
    }

    // Vector field: arrows or warped grid lines on the fixed side's views.
    if (field_applies(ctx, ws)) {
        const auto& field = ctx.model.registration->field;
        KeyHash k;
        k.add(static_cast<std::uint64_t>(ctx.model.reg_revision)).add(vs.slice).add(static_cast<int>(ctx.field_style));
        // The address of the field is hashed as well, so a field replaced by another object is
        // noticed even at the same revision.
        k.add(ctx.field_spacing_mm).add(static_cast<const void*>(field.get()));
        if (k.value() != vs.field_key) {
            // Both lists are emptied first because a style fills at most one of them; what the
            // previous style left would otherwise be painted too.
            vs.field_glyphs.clear();
            vs.field_lines.clear();
            const volume::Grid grid = vol->grid();
            if (ctx.field_style == registration::dvf::FieldStyle::Arrows)
                vs.field_glyphs = registration::dvf::glyphs_on_plane(*field, grid, vi, vs.slice, ctx.field_spacing_mm);
            else if (ctx.field_style == registration::dvf::FieldStyle::DeformedGrid)
                vs.field_lines =
                    registration::dvf::deformed_grid_on_plane(*field, grid, vi, vs.slice, ctx.field_spacing_mm);
            vs.field_key = k.value();
        }
    } else {
        vs.field_glyphs.clear();
        vs.field_lines.clear();
        vs.field_key.reset();
    }
}

// Beyond the fused view mode and a transform, this asks for the volume of the opposite side, which
// refresh_fusion_cache dereferences without a further test.
template <bool Const>
bool fusion_applies(const ViewingOf<Const>& ctx, int ws) {
    const auto& r = ctx.model.registration;
    if (ctx.reg_view_mode != 1 || !r || !r->transform) return false;
    const Side side = ctx.fusion_side == 1 ? Side::Moving : Side::Fixed;
    if (!r->fusion_on_slot(ws, side, ctx.model.slots)) return false;
    return side == Side::Fixed ? r->moving_volume != nullptr : r->fixed_volume != nullptr;
}

// The template is defined in this source file, so both kinds of context are instantiated here for
// callers elsewhere to link against.
template bool fusion_applies(const Viewing& ctx, int ws);
template bool fusion_applies(const ViewingView& ctx, int ws);

// Returns true when fusion_texture holds the fused image for the current inputs, whether it was
// just built or still matched. On false the cache is left as it was, so the caller must not draw
// from it on the strength of its existence.
bool refresh_fusion_cache(const Viewing& ctx, Shell& shell, int ws, int vi) {
    if (!fusion_applies(ctx, ws)) return false;
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    ViewState& vs = slot.views[static_cast<std::size_t>(vi)];
    const volume::Volume& own = *slot.study->volume;
    const auto& r = *ctx.model.registration;
    // The window in real values, as the panes apply it: a CT's C 40 / W 400 HU is C 40 / W 400 SUV
    // on a PET, on either side of the fusion.
    const auto window = real_window(ctx.model, ws, ctx.window, own);
    // Limited before it is hashed, so a blend of 1.2 and one of 1.0 share a key and do not cause a
    // rebuild.
    const float alpha = std::isnan(ctx.fusion_blend) ? 0.0f : std::clamp(ctx.fusion_blend, 0.0f, 1.0f);
    KeyHash k;
    k.add(static_cast<int>(ctx.fusion_side)).add(static_cast<std::uint64_t>(ctx.model.reg_revision)).add(vs.slice);
    k.add(window.first).add(window.second).add(alpha).add(static_cast<std::uint64_t>(ctx.model.model_revision));
    if (k.value() == vs.fusion_key && vs.fusion_texture) return true;
    const auto plane = static_cast<std::uint8_t>(vi);
    const auto [w, h] = render::plane_size(own, plane);
    // Only the size is tested, so a buffer of the right size is taken to hold vs.slice already.
    // Code that changes the slice has to refill the buffer before this runs.
    if (vs.slice_buffer.size() != w * h) own.extract_slice(vi, vs.slice, vs.slice_buffer);
    const bool moving_side = ctx.fusion_side == 1;
    const volume::Volume& other = moving_side ? *r.fixed_volume : *r.moving_volume;
    const auto pixels = fuse_plane(own, vi, vs.slice, vs.slice_buffer, other, *r.transform, moving_side, window, alpha);
    upload_texture(shell, vs.fusion_texture, fmt::format("fusion{}_{}", ws, vi), static_cast<int>(w),
                   static_cast<int>(h), pixels);
    vs.fusion_key = k.value();
    return true;
}

// Later parts cover earlier ones. From the bottom up these are the dose wash, the segmentations,
// the isodose lines, the structure outlines, the vector field, the isocentres and the crosshair.
void paint_overlays(const Viewing& ctx, ImDrawList* dl, int ws, int vi, const PlaneGeometry& g, ImVec2 lo, ImVec2 hi) {
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    ViewState& vs = slot.views[static_cast<std::size_t>(vi)];
    const volume::Volume* vol = displayed(slot);
    if (!vol) return;
    auto to_screen = [&](const std::array<float, 2>& p) { return g.plane_to_screen(p[0], p[1]); };
    const bool dose_on = ctx.dose_display != 0 && !slot.study->doses.empty() && vs.dose_key && dose_fits(slot);

    // Display mode 1 draws the wash, 2 the isodose lines and 3 both.
    if (dose_on && (ctx.dose_display == 1 || ctx.dose_display == 3) && vs.dose_texture)
        dl->AddImage(vs.dose_texture->id, g.image_min, g.image_max);
    if (vs.seg_texture) dl->AddImage(vs.seg_texture->id, g.image_min, g.image_max);
    if (dose_on && (ctx.dose_display == 2 || ctx.dose_display == 3)) {
        // One stroke a line, through the draw list's own path (no allocation); the half-pixel
        // offset is the one AddLine puts on its ends.
        for (const auto& l : vs.isodose_lines) {
            if (l.level >= ctx.isodose_levels.size()) continue;
            const auto& c = ctx.isodose_levels[l.level].rgba;
            for (std::size_t i = l.first; i < l.first + l.count; ++i) {
                const ImVec2 p = to_screen(vs.isodose_points[i]);
                dl->PathLineToMergeDuplicate(ImVec2(p.x + 0.5f, p.y + 0.5f));
            }
            auto& path = dl->_Path;
            // Thinning happens in screen points, so the detail kept follows the zoom: a line loses
            // more points when zoomed out. The tolerance of 0.2 keeps the change below what a 1.6
            // wide stroke shows.
            path.resize(static_cast<int>(thin_polyline({path.Data, static_cast<std::size_t>(path.Size)}, 0.2f)));
            // On a closed line the stroke draws the edge from the last point to the first itself,
            // so a last point equal to the first would add an edge of zero length. The bit casts
            // compare both coordinates at once.
            if (l.closed && path.Size > 2 &&
                std::bit_cast<std::uint64_t>(path[0]) == std::bit_cast<std::uint64_t>(path[path.Size - 1]))
                path.pop_back();
            const bool closed = l.closed && path.Size > 2;
            // PathStroke also empties the draw list's path, which the next line relies on when it
            // starts adding points.
            dl->PathStroke(rgba(c[0], c[1], c[2], c[3]), closed ? ImDrawFlags_Closed : ImDrawFlags_None, 1.6f);
        }
    }

    // Structure outlines.
    const auto& sets = slot.study->structure_sets;
    if (ctx.show_contours && slot.show_structures && slot.set < sets.size() && vs.roi_key && set_fits(slot)) {
        const auto& rois = sets[slot.set].rois;
        std::vector<ImVec2> path;
        for (const auto& [index, gr] : vs.roi_graphics) {
            if (index >= rois.size()) continue;
            const auto& c = rois[index].color;
            const ImU32 col = rgba(c[0], c[1], c[2], 255);
            const float width = 1.8f;
            for (const auto& poly : gr.polygons) {
                path.clear();
                for (const auto& p : poly) path.push_back(to_screen(p));
                if (path.size() >= 2) dl->AddPolyline(path.data(), static_cast<int>(path.size()), col, true, width);
            }
            for (const auto& s : gr.segments)
                dl->AddLine(g.plane_to_screen(s[0], s[1]), g.plane_to_screen(s[2], s[3]), col, width);
            for (const auto& p : gr.points) {
                const ImVec2 q = to_screen(p);
                dl->AddLine(ImVec2(q.x - 4.0f, q.y), ImVec2(q.x + 4.0f, q.y), col, width);
                dl->AddLine(ImVec2(q.x, q.y - 4.0f), ImVec2(q.x, q.y + 4.0f), col, width);
            }
        }
    }

    // Vector field.
    if (field_applies(ctx, ws)) {
        // The lower bound keeps the divisions below from hitting zero when the field is zero
        // everywhere.
        const double m = std::max(ctx.model.registration->field->max_length, 0.000001);
        for (const auto& gl : vs.field_glyphs) {
            // The arrow is stretched from its base, so the scale changes its length but not the
            // place it belongs to. The colour still comes from the unscaled magnitude.
            const std::array<float, 2> tip{gl.base[0] + (gl.tip[0] - gl.base[0]) * ctx.field_arrow_scale,
                                           gl.base[1] + (gl.tip[1] - gl.base[1]) * ctx.field_arrow_scale};
            const ImVec2 a = to_screen(gl.base);
            const ImVec2 b = to_screen(tip);
            const ImU32 col = ctx.field_colour ? field_ramp(gl.magnitude / m, 235) : rgba(255, 235, 130, 215);
            const float dx = b.x - a.x;
            const float dy = b.y - a.y;
            const float len = std::sqrt(dx * dx + dy * dy);
            // An arrow too short on the screen becomes a dot, which grows with the movement out of
            // the plane: half the maximum gives a radius of 1.5 + 1.75 = 3.25, and the largest is
            // 5. Leaving here also keeps the division by len away from zero.
            if (len < 1.5f) {
                const double r = 1.5 + std::min(3.5 * std::abs(gl.out_of_plane) / m, 3.5);
                dl->AddCircleFilled(a, static_cast<float>(r), col);
                continue;
            }
            dl->AddLine(a, b, col, 1.3f);
            // The head takes 32 percent of the arrow, so 3.2 at a length of 10, and stops growing
            // at 7.
            const float head = std::min(0.32f * len, 7.0f);
            const float ux = dx / len;
            const float uy = dy / len;
            const ImVec2 back(b.x - ux * head, b.y - uy * head);
            dl->AddLine(b, ImVec2(back.x - uy * 0.45f * head, back.y + ux * 0.45f * head), col, 1.3f);
            dl->AddLine(b, ImVec2(back.x + uy * 0.45f * head, back.y - ux * 0.45f * head), col, 1.3f);
        }
        const ImU32 grid_col = ctx.field_colour ? rgba(51, 255, 0, 170) : rgba(255, 235, 130, 160);
        std::vector<ImVec2> path;
        for (const auto& line : vs.field_lines) {
            path.clear();
            for (const auto& p : line) path.push_back(to_screen(p));
            if (path.size() >= 2) dl->AddPolyline(path.data(), static_cast<int>(path.size()), grid_col, false, 1.0f);
        }
    }

    // Plan isocentres.
    if (ctx.show_isocenters && slot.show_plans && !slot.study->plans.empty() && plan_fits(slot)) {
        const auto& plan = slot.study->plans[std::min(slot.plan, slot.study->plans.size() - 1)];
        // Beams often share an isocentre, and drawing a faded marker several times would make it
        // look more solid. Positions are compared after scaling by 10 and dropping the fraction,
        // so 12.34 and 12.38 both give 123 and are drawn once.
        std::set<std::tuple<long long, long long, long long>> seen;
        const volume::Grid grid = vol->grid();
        for (const auto& beam : plan.beams) {
            if (!beam.isocenter) continue;
            const Vec3& p = *beam.isocenter;
            // Converting NaN or an infinite value to an integer is undefined, so such points are
            // skipped first; the clamp below keeps huge finite values within the range of long
            // long.
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
            const auto lattice = std::tuple{static_cast<long long>(std::clamp(p.x * 10.0, -1e15, 1e15)),
                                            static_cast<long long>(std::clamp(p.y * 10.0, -1e15, 1e15)),
                                            static_cast<long long>(std::clamp(p.z * 10.0, -1e15, 1e15))};
            if (!seen.insert(lattice).second) continue;
            const Vec3 v = grid.index_of(p);
            const std::array<double, 3> ijk{v.x, v.y, v.z};
            const ImVec2 c = g.voxel_to_screen(ijk);
            // The margin of 20 exceeds the marker's arms of 9, so a marker whose centre lies just
            // outside the pane still shows the part that reaches in.
            if (c.x < lo.x - 20.0f || c.x > hi.x + 20.0f || c.y < lo.y - 20.0f || c.y > hi.y + 20.0f) continue;
            const ImU32 col = rgba(255, 230, 40, isocentre_alpha(normal_of(ijk, vi) - static_cast<double>(vs.slice)));
            dl->AddCircle(c, 6.0f, col, 0, 1.5f);
            dl->AddLine(ImVec2(c.x - 9.0f, c.y), ImVec2(c.x + 9.0f, c.y), col, 1.5f);
            dl->AddLine(ImVec2(c.x, c.y - 9.0f), ImVec2(c.x, c.y + 9.0f), col, 1.5f);
        }
    }

    // Crosshair.
    if (ctx.show_crosshair) {
        const ImVec2 c = g.voxel_to_screen(slot.cursor);
        const ImU32 col = IM_COL32(120, 255, 120, 110);
        // Each line is tested on its own, so when the cursor is off the pane in one direction the
        // other line still shows.
        if (c.y >= lo.y && c.y <= hi.y) dl->AddLine(ImVec2(lo.x, c.y), ImVec2(hi.x, c.y), col, 1.0f);
        if (c.x >= lo.x && c.x <= hi.x) dl->AddLine(ImVec2(c.x, lo.y), ImVec2(c.x, hi.y), col, 1.0f);
    }
}

}  // namespace qrv::app::views
