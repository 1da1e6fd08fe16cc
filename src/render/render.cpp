#include "render/render.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/par.hpp"

namespace qrv::render {

using geometry::Vec3;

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
    out.assign(w * h, Rgba{0, 0, 0, 255});
    if (out.empty()) return;
    volume.extract_slice(plane, slice, values);
    // The window in stored values: the mapping is then one multiply-add a voxel.
    const double step = std::isfinite(volume.value_scale) && volume.value_scale > 0.0 ? volume.value_scale : 1.0;
    const float wp = std::max(static_cast<float>(window.width / step), 1.0f);
    const float lo = static_cast<float>(window.centre / step) - 0.5f * wp;
    const float scale = 255.0f / wp;
    par::rows(out, w, [&](std::size_t r, std::span<Rgba> row) {
        const std::size_t base = r * w;
        const std::size_t n = std::min(row.size(), values.size() > base ? values.size() - base : 0);
        const int16_t* src = values.data() + base;
        for (std::size_t c = 0; c < n; ++c) {
            const auto g =
                static_cast<std::uint8_t>(std::clamp((static_cast<float>(src[c]) - lo) * scale, 0.0f, 255.0f));
            row[c] = Rgba{g, g, g, 255};
        }
    });
}

namespace {

// Voxel indices (i, j, k) of plane cell (c, r) of slice s.
Vec3 cell_voxel(const volume::Volume& volume, std::uint8_t plane, double s, double c, double r) {
    const double top = static_cast<double>(volume.dims[2]) - 1.0;
    switch (plane) {
        case 0: return {c, r, s};
        case 1: return {s, c, top - r};
        default: return {c, s, top - r};
    }
}

// Dose-grid coordinates (u, v, w) of a patient point.
Vec3 dose_uvw(const rtdose::DoseGrid& dose, const Vec3& p) {
    const Vec3 d = p - dose.origin;
    return {d.dot(dose.row_dir) / dose.spacing[0], d.dot(dose.col_dir) / dose.spacing[1], d.dot(dose.normal)};
}

}  // namespace

void sample_dose_plane(const volume::Volume& volume, const rtdose::DoseGrid& dose, std::uint8_t plane,
                       std::size_t slice, std::vector<float>& out) {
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
    const Vec3 start = uvw_of_cell(0, 0);
    const Vec3 col_step = uvw_of_cell(1, 0) - start;
    const Vec3 row_step = uvw_of_cell(0, 1) - start;
    par::rows(out, w, [&](std::size_t r, std::span<float> row) {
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
    const float ref = std::max(reference_dose, 1e-6f);
    const float cutoff = ref * cutoff_fraction;
    // NaN opacity counts as 0.
    const float op = opacity >= 0.0f ? std::min(opacity, 1.0f) : 0.0f;
    const auto alpha = static_cast<std::uint8_t>(std::clamp(op * 255.0f, 0.0f, 255.0f));
    out.clear();
    out.resize(dose.size(), Rgba{0, 0, 0, 0});
    if (alpha == 0) return;
    const float a = static_cast<float>(alpha) / 255.0f;
    par::for_each_range(dose.size(), 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            const float d = dose[i];
            // Written so that NaN stays transparent.
            if (!(d > 0.0f) || d < cutoff) continue;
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

// Half away from zero, saturated to the 64-bit range; NaN gives 0.
std::int64_t round_i64(double x) {
    if (std::isnan(x)) return 0;
    const double r = std::round(x);
    if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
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

    std::vector<std::int64_t> levels;
    if (!axial) {
        for (const auto& c : roi.contours)
            if (!c.points.empty()) levels.push_back(round_i64(grid.index_of(c.points.front()).z));
        std::sort(levels.begin(), levels.end());
        levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    }
    auto has_level = [&](std::int64_t l) { return std::binary_search(levels.begin(), levels.end(), l); };

    std::vector<Vec3> vox;
    std::vector<double> crossings;
    for (const auto& contour : roi.contours) {
        if (contour.points.empty()) continue;
        vox.clear();
        for (const auto& p : contour.points) vox.push_back(grid.index_of(p));

        if (contour.geometric_type == "POINT" || vox.size() == 1) {
            const Vec3& v = vox.front();
            double depth = v.z;
            PlanePoint at{static_cast<float>(v.x), static_cast<float>(v.y)};
            if (sagittal) {
                depth = v.x;
                at = {static_cast<float>(v.y), static_cast<float>(top - v.z)};
            } else if (!axial) {
                depth = v.y;
                at = {static_cast<float>(v.x), static_cast<float>(top - v.z)};
            }
            if (std::fabs(depth - s) < 0.75) g.points.push_back(at);
            continue;
        }

        double sum_k = 0.0;
        for (const auto& v : vox) sum_k += v.z;
        const double mean_k = sum_k / static_cast<double>(vox.size());

        if (axial) {
            if (std::fabs(mean_k - s) <= 0.5) {
                std::vector<PlanePoint> poly;
                poly.reserve(vox.size());
                for (const auto& v : vox) poly.push_back({static_cast<float>(v.x), static_cast<float>(v.y)});
                g.polygons.push_back(std::move(poly));
            }
            continue;
        }

        crossings.clear();
        const std::size_t n = vox.size();
        for (std::size_t a = 0; a < n; ++a) {
            const Vec3& p0 = vox[a];
            const Vec3& p1 = vox[(a + 1) % n];
            const double e0 = (sagittal ? p0.x : p0.y) - s;
            const double e1 = (sagittal ? p1.x : p1.y) - s;
            if ((e0 <= 0.0 && 0.0 < e1) || (e1 <= 0.0 && 0.0 < e0)) {
                const double a0 = sagittal ? p0.y : p0.x;
                const double a1 = sagittal ? p1.y : p1.x;
                const double x = a0 + (a1 - a0) * e0 / (e0 - e1);
                if (!std::isnan(x)) crossings.push_back(x);
            }
        }
        if (crossings.size() < 2) continue;
        std::sort(crossings.begin(), crossings.end());
        const auto row = static_cast<float>(top - mean_k);
        const float y_top = row - 0.5f;
        const float y_bottom = row + 0.5f;
        const std::int64_t l = round_i64(mean_k);
        const bool above = l < std::numeric_limits<std::int64_t>::max() && has_level(l + 1);
        const bool below = l > std::numeric_limits<std::int64_t>::min() && has_level(l - 1);
        for (std::size_t q = 0; q + 1 < crossings.size(); q += 2) {
            const auto x0 = static_cast<float>(crossings[q]);
            const auto x1 = static_cast<float>(crossings[q + 1]);
            g.segments.push_back({x0, y_top, x0, y_bottom});
            g.segments.push_back({x1, y_top, x1, y_bottom});
            if (!above) g.segments.push_back({x0, y_top, x1, y_top});
            if (!below) g.segments.push_back({x0, y_bottom, x1, y_bottom});
        }
    }
    return g;
}

}  // namespace qrv::render
