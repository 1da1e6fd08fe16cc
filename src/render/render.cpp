/*
 * Turns one view plane of a volume into pixels and outlines, with plane_size and one cell-to-voxel
 * mapping shared by the grey image, the dose raster and the structure graphics. The two rasters
 * are filled row by row in parallel into buffers the caller keeps, and dose_colorwash then colours
 * a dose raster without needing the volume. Structure graphics take their slices from
 * segmentation::contour_layout: axial planes copy contours, while the two side planes intersect
 * them with the view line and build bands from the sorted crossings.
 */
#include "render/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/par.hpp"
#include "masks/segmentation.hpp"

namespace qrv::render {

using geometry::Vec3;

// One zero dimension empties all three planes, even one whose own two axes are non-zero, so the
// callers' test for an empty raster is enough to stop them before they read a slice.
std::array<std::size_t, 2> plane_size(const volume::Volume& volume, std::uint8_t plane) {
    const auto [nx, ny, nz] = volume.dims;
    if (nx == 0 || ny == 0 || nz == 0) return {0, 0};
    switch (plane) {
        case 0: return {nx, ny};
        case 1: return {ny, nz};
        default: return {nx, nz};
    }
}

void grey_plane(const volume::Volume& volume, std::uint8_t plane, std::size_t slice, GreyWindow window,
                std::vector<int16_t>& values, std::vector<Rgba>& out) {
    const auto [w, h] = plane_size(volume, plane);
    // Opaque black is also what remains in cells for which the slice supplies no value.
    out.assign(w * h, Rgba{0, 0, 0, 255});
    if (out.empty()) return;
    volume.extract_slice(plane, slice, values);
    // The window in stored values: the mapping is then one multiply-add a voxel.
    const double step = std::isfinite(volume.value_scale) && volume.value_scale > 0.0 ? volume.value_scale : 1.0;
    // At least one stored step wide, which keeps the division below finite. With centre 40, width
    // 400 and value scale 2, wp is 200, lo is −80 and scale is 1.275, so stored 20 gives 127.5,
    // cut to 127.
    const float wp = std::max(static_cast<float>(window.width / step), 1.0f);
    const float lo = static_cast<float>(window.centre / step) - 0.5f * wp;
    const float scale = 255.0f / wp;
    // MONOCHROME1: the ramp runs from white down, the values staying as stored.
    const std::uint8_t flip = volume.monochrome1 ? 255 : 0;
    par::rows(out, w, [&](std::size_t r, std::span<Rgba> row) {
        const std::size_t base = r * w;
        // The size is compared before subtracting because the unsigned difference would wrap for a
        // row starting beyond the values.
        const std::size_t n = std::min(row.size(), values.size() > base ? values.size() - base : 0);
        const int16_t* src = values.data() + base;
        for (std::size_t c = 0; c < n; ++c) {
            // Clamped before the cast, since converting an out-of-range float to an integer is
            // undefined. The XOR with 255 equals 255 − g: 200 becomes 55.
            const auto g = static_cast<std::uint8_t>(
                flip ^ static_cast<std::uint8_t>(std::clamp((static_cast<float>(src[c]) - lo) * scale, 0.0f, 255.0f)));
            row[c] = Rgba{g, g, g, 255};
        }
    });
}

namespace {

// Voxel indices (i, j, k) of plane cell (c, r) of slice s.
Vec3 cell_voxel(const volume::Volume& volume, std::uint8_t plane, double s, double c, double r) {
    // Rows run downwards while k runs upwards, hence top − r: with 100 slices, row 0 is k = 99.
    const double top = static_cast<double>(volume.dims[2]) - 1.0;
    switch (plane) {
        case 0: return {c, r, s};
        case 1: return {s, c, top - r};
        default: return {c, s, top - r};
    }
}

// Dose-grid coordinates (u, v, w) of a patient point.
Vec3 dose_uvw(const rtdose::DoseGrid& dose, const Vec3& p) {
    // u and v are divided by the spacing and so count grid cells; w stays a distance along the
    // normal, which is the form sample_uvw is given.
    const Vec3 d = p - dose.origin;
    return {d.dot(dose.row_dir) / dose.spacing[0], d.dot(dose.col_dir) / dose.spacing[1], d.dot(dose.normal)};
}

}  // namespace

void sample_dose_plane(const volume::Volume& volume, const rtdose::DoseGrid& dose, std::uint8_t plane,
                       std::size_t slice, std::vector<float>& out) {
    // Clearing first makes the resize write 0 to all cells; resizing alone would keep old doses.
    out.clear();
    const auto [w, h] = plane_size(volume, plane);
    out.resize(w * h, 0.0f);
    if (out.empty()) return;
    const volume::Grid grid = volume.grid();
    const double s = static_cast<double>(slice);
    auto uvw_of_cell = [&](double c, double r) {
        const Vec3 v = cell_voxel(volume, plane, s, c, r);
        return dose_uvw(dose, grid.position(v.x, v.y, v.z));
    };
    // Three probes replace a full transform per cell. This relies on the mapping from cell to dose
    // coordinates being affine: cell (c, r) lies at start + c·col_step + r·row_step.
    const Vec3 start = uvw_of_cell(0, 0);
    const Vec3 col_step = uvw_of_cell(1, 0) - start;
    const Vec3 row_step = uvw_of_cell(0, 1) - start;
    par::rows(out, w, [&](std::size_t r, std::span<float> row) {
        // Computed from r rather than carried over from the row before, so rows can run in any
        // order and rounding builds up along one row at most.
        Vec3 p = start + row_step * static_cast<double>(r);
        for (float& cell : row) {
            cell = dose.sample_uvw(p.x, p.y, p.z).value_or(0.0f);
            p += col_step;
        }
    });
}

namespace {

std::uint8_t channel(float x) { return static_cast<std::uint8_t>(std::clamp(x * 255.0f, 0.0f, 255.0f)); }

}  // namespace

void dose_colorwash(std::span<const float> dose, std::vector<Rgba>& out, float reference_dose, float cutoff_fraction,
                    float opacity) {
    // The floor keeps d / ref defined for a reference of 0.
    const float ref = std::max(reference_dose, 1e-6f);
    const float cutoff = ref * cutoff_fraction;
    // NaN opacity counts as 0.
    const float op = opacity >= 0.0f ? std::min(opacity, 1.0f) : 0.0f;
    const auto alpha = static_cast<std::uint8_t>(std::clamp(op * 255.0f, 0.0f, 255.0f));
    out.clear();
    out.resize(dose.size(), Rgba{0, 0, 0, 0});
    // Also taken by small opacities that truncate to nothing: 0.003 · 255 = 0.765 gives alpha 0.
    if (alpha == 0) return;
    // Premultiplying uses the truncated alpha, not the requested opacity, so colour and alpha
    // agree: opacity 0.5 gives alpha 127, and a full channel of 255 becomes 127 too.
    const float a = static_cast<float>(alpha) / 255.0f;
    par::for_each_range(dose.size(), 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const float d = dose[i];
            // Written so that NaN stays transparent.
            if (!(d > 0.0f) || d < cutoff) continue;
            // Neighbouring branches meet at the same colour, so the ramp has no jumps: t = 0.25 is
            // cyan from both sides. Example: t = 0.125 gives g = 0.5 and bl = 1.
            const float t = std::min(d / ref, 1.0f);
            float r = 0, g = 0, bl = 0;
            if (t < 0.25f) {
                g = 4.0f * t;
                bl = 1.0f;
            } else if (t < 0.5f) {
                g = 1.0f;
                bl = 1.0f - 4.0f * (t - 0.25f);
            } else if (t < 0.75f) {
                r = 4.0f * (t - 0.5f);
                g = 1.0f;
            } else {
                r = 1.0f;
                g = 1.0f - 4.0f * (t - 0.75f);
            }
            Rgba c{channel(r), channel(g), channel(bl), alpha};
            if (alpha != 255) {
                for (int k = 0; k < 3; ++k)
                    c[k] = static_cast<std::uint8_t>(std::trunc(static_cast<float>(c[k]) * a + 0.5f));
            }
            out[i] = c;
        }
    });
}

namespace {

// Appends the segments of row y where exactly one of two lines' spans lies: `a` and `b` hold each
// line's sorted crossings, a point being inside where an odd number of crossings lie below it.
void span_difference(std::span<const double> a, std::span<const double> b, float y, std::vector<PlaneSegment>& out,
                     std::vector<double>& cuts) {
    // Between two neighbouring cuts neither line changes from inside to outside, so testing the
    // midpoint settles the whole interval.
    cuts.assign(a.begin(), a.end());
    cuts.insert(cuts.end(), b.begin(), b.end());
    std::sort(cuts.begin(), cuts.end());
    const auto inside = [](std::span<const double> c, double x) {
        return (std::upper_bound(c.begin(), c.end(), x) - c.begin()) % 2 == 1;
    };
    // Adjacent differing intervals merge into one segment. With a = {2, 8} and b = {5, 10} the
    // cuts are 2, 5, 8, 10 and the output is 2–5 and 8–10.
    bool open = false;
    double from = 0.0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const double mid = 0.5 * (cuts[i] + cuts[i + 1]);
        // Equal cuts form an interval of no length, which must neither close nor open a run: a =
        // {2, 8} and b = {8, 10} yield the single segment 2–10.
        const bool differ = cuts[i] < cuts[i + 1] && inside(a, mid) != inside(b, mid);
        if (differ && !open) from = cuts[i];
        if (!differ && open && cuts[i] < cuts[i + 1])
            out.push_back({static_cast<float>(from), y, static_cast<float>(cuts[i]), y});
        if (cuts[i] < cuts[i + 1]) open = differ;
    }
    if (open) out.push_back({static_cast<float>(from), y, static_cast<float>(cuts.back()), y});
}

}  // namespace

RoiPlaneGraphics roi_on_plane(const volume::Volume& volume, const rtstruct::Roi& roi, std::uint8_t plane,
                              std::size_t slice) {
    RoiPlaneGraphics g;
    const volume::Grid grid = volume.grid();
    const double s = static_cast<double>(slice);
    const double top = static_cast<double>(volume.dims[2]) - 1.0;
    const bool axial = plane == 0;
    const bool sagittal = plane == 1;

    // Markers come first because the axial branch below returns early. A POINT contour yields one
    // marker, at its first point, however many points it holds.
    for (const auto& contour : roi.contours) {
        if (contour.points.empty() || (contour.geometric_type != "POINT" && contour.points.size() != 1)) continue;
        const Vec3 v = grid.index_of(contour.points.front());
        double depth = v.z;
        PlanePoint at{static_cast<float>(v.x), static_cast<float>(v.y)};
        if (sagittal) {
            depth = v.x;
            at = {static_cast<float>(v.y), static_cast<float>(top - v.z)};
        } else if (!axial) {
            depth = v.y;
            at = {static_cast<float>(v.x), static_cast<float>(top - v.z)};
        }
        // The tolerance exceeds half a slice, so a marker between two slices can show on both:
        // depth 10.3 appears on slices 10 and 11, depth 10.2 on slice 10 alone.
        if (std::fabs(depth - s) < 0.75) g.points.push_back(at);
    }

    // The outlines follow the fill: each slice shows the contours whose fill it takes, so a
    // structure contoured more coarsely than the lattice draws across the slabs between its contours.
    const segmentation::ContourLayout layout = segmentation::contour_layout(grid, roi);
    // One past the last plane index, the value in layout.covering for a slice that takes no
    // plane's fill.
    const std::size_t none = layout.planes.size();
    const std::size_t nz = layout.covering.size();
    if (axial) {
        if (slice >= nz || layout.covering[slice] == none) return g;
        for (const std::size_t c : layout.planes[layout.covering[slice]]) {
            std::vector<PlanePoint> poly;
            poly.reserve(roi.contours[c].points.size());
            for (const auto& p : roi.contours[c].points) {
                const Vec3 v = grid.index_of(p);
                poly.push_back({static_cast<float>(v.x), static_cast<float>(v.y)});
            }
            g.polygons.push_back(std::move(poly));
        }
        return g;
    }

    // Where each plane's contours cross the line, sorted: inside between the 1st and 2nd, 3rd and 4th, ….
    std::vector<std::vector<double>> spans(none);
    std::vector<bool> used(none, false);
    for (const std::size_t p : layout.covering)
        if (p != none) used[p] = true;
    for (std::size_t p = 0; p < none; ++p) {
        if (!used[p]) continue;
        std::vector<double>& crossings = spans[p];
        for (const std::size_t c : layout.planes[p]) {
            const auto& pts = roi.contours[c].points;
            const std::size_t n = pts.size();
            // Starting from the last point includes the closing edge. Contours listed in the
            // layout must therefore have at least one point.
            Vec3 p0 = grid.index_of(pts[n - 1]);
            for (std::size_t a = 0; a < n; ++a) {
                const Vec3 p1 = grid.index_of(pts[a]);
                const double e0 = (sagittal ? p0.x : p0.y) - s;
                const double e1 = (sagittal ? p1.x : p1.y) - s;
                // Half-open on purpose: a vertex lying exactly on the line counts once when the
                // contour passes through, and twice or not at all when it only touches. It also
                // rules out e0 = e1, the divisor below.
                if ((e0 <= 0.0 && 0.0 < e1) || (e1 <= 0.0 && 0.0 < e0)) {
                    const double a0 = sagittal ? p0.y : p0.x;
                    const double a1 = sagittal ? p1.y : p1.x;
                    const double x = a0 + (a1 - a0) * e0 / (e0 - e1);
                    if (!std::isnan(x)) crossings.push_back(x);
                }
                p0 = p1;
            }
        }
        std::sort(crossings.begin(), crossings.end());
        // Crossings are read in pairs from here on, so an unpaired last one is dropped.
        if (crossings.size() % 2 == 1) crossings.pop_back();
    }

    // One band per run of slices taking the same plane's fill: walls at its crossings, and along
    // its top and bottom edges the parts its neighbour (or nothing) does not share.
    std::vector<double> cuts;
    for (std::size_t k = 0; k < nz;) {
        const std::size_t p = layout.covering[k];
        std::size_t m = k + 1;
        while (m < nz && layout.covering[m] == p) ++m;
        if (p != none && !spans[p].empty()) {
            const std::vector<double>& sp = spans[p];
            // Half a voxel is added at both ends to reach the slice edges. With nz = 10 and slices
            // 4 to 6, the band runs from y = 2.5 to 5.5, covering rows 3 to 5.
            const auto y_top = static_cast<float>(top - static_cast<double>(m - 1) - 0.5);
            const auto y_bottom = static_cast<float>(top - static_cast<double>(k) + 0.5);
            // An edge between two covered runs is left to the lower one, which draws it as its top
            // edge; otherwise it would appear twice.
            const bool above = m < nz && layout.covering[m] != none;
            const bool below = k > 0 && layout.covering[k - 1] != none;
            for (std::size_t q = 0; q + 1 < sp.size(); q += 2) {
                const auto x0 = static_cast<float>(sp[q]);
                const auto x1 = static_cast<float>(sp[q + 1]);
                g.segments.push_back({x0, y_top, x0, y_bottom});
                g.segments.push_back({x1, y_top, x1, y_bottom});
                if (!above) g.segments.push_back({x0, y_top, x1, y_top});
                if (!below) g.segments.push_back({x0, y_bottom, x1, y_bottom});
            }
            if (above) span_difference(sp, spans[layout.covering[m]], y_top, g.segments, cuts);
        } else if (p != none && m < nz && layout.covering[m] != none) {
            // A band this line misses under one it crosses: the upper band's bottom edge.
            const auto y = static_cast<float>(top - static_cast<double>(m - 1) - 0.5);
            span_difference({}, spans[layout.covering[m]], y, g.segments, cuts);
        }
        k = m;
    }
    return g;
}

}  // namespace qrv::render
