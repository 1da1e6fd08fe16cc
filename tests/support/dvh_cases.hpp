// A seeded generator of dose and structure cases on a real CT's lattice, with the doses of a real
// RT Dose as their ground: hot spots of random size and height, point sources, gradients, the
// whole dose scaled from 1e-6 to 1e6, structures reaching past the dose grid's edges, and
// structures and doses reaching past the image's field in plane. Each
// case's dose grid lies on the image lattice's voxel centres (node (u, v, w) is image voxel
// (a0 + u, b0 + v, c0 + w)), and each structure is a stack of rectangles whose edges lie between
// voxel centres, so the voxels a structure holds and the dose of each are known from the
// construction alone: `truth` lists the dose of each of its voxels inside the dose grid.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "geometry/volume.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::testing::dvh_cases {

enum class Family : std::uint8_t { HotSpot, PointSource, Gradient, Scaling, PastTheDoseEdge, PastTheImageEdge };
inline constexpr std::array<Family, 6> kFamilies{Family::HotSpot, Family::PointSource,     Family::Gradient,
                                                 Family::Scaling, Family::PastTheDoseEdge, Family::PastTheImageEdge};

inline std::string_view family_name(Family f) {
    switch (f) {
        case Family::HotSpot: return "hot spot";
        case Family::PointSource: return "point source";
        case Family::Gradient: return "gradient";
        case Family::Scaling: return "scaling";
        case Family::PastTheDoseEdge: return "past the dose edge";
        case Family::PastTheImageEdge: return "past the image edge";
    }
    return "";
}

struct Case {
    Family family = Family::HotSpot;
    std::string what;  // the drawn parameters, for a failure's message
    rtdose::DoseGrid dose;
    rtstruct::Roi roi;
    std::vector<double> truth;  // the dose of every voxel of the structure inside the dose grid
    std::size_t outside = 0;    // the structure's voxels outside the dose grid
    std::size_t beyond_slices = 0;  // the structure's voxels before the image's first slice or past its last
    double voxel_cc = 0.0;
    double scale = 1.0;  // what the whole dose was multiplied by (the metrics' absolute floor follows it)
};

namespace detail {

inline double uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
}
inline double log_uniform(std::mt19937_64& rng, double lo, double hi) {
    return std::exp(uniform(rng, std::log(lo), std::log(hi)));
}
inline std::ptrdiff_t pick(std::mt19937_64& rng, std::ptrdiff_t lo, std::ptrdiff_t hi) {
    return std::uniform_int_distribution<std::ptrdiff_t>(lo, hi)(rng);
}

}  // namespace detail

// One case of `family` on `image` (an axial or any lattice of at least 60 × 60 × 20 voxels) over the
// doses of `real` (any RT Dose with a positive maximum), drawn from `rng`.
inline Case make(Family family, std::mt19937_64& rng, const volume::Grid& image, const rtdose::DoseGrid& real) {
    using detail::log_uniform;
    using detail::pick;
    using detail::uniform;
    const auto nx = static_cast<std::ptrdiff_t>(image.dims[0]), ny = static_cast<std::ptrdiff_t>(image.dims[1]),
               nz = static_cast<std::ptrdiff_t>(image.dims[2]);
    Case c;
    c.family = family;
    c.voxel_cc = image.spacing.x * image.spacing.y * image.spacing.z / 1000.0;

    // The dose grid: a box of the image lattice's voxels.
    const std::ptrdiff_t du = pick(rng, 16, std::min<std::ptrdiff_t>(nx, 60)),
                         dv = pick(rng, 16, std::min<std::ptrdiff_t>(ny, 60)),
                         dw = pick(rng, 6, std::min<std::ptrdiff_t>(nz, 20));
    std::ptrdiff_t a0 = pick(rng, 0, nx - du), b0 = pick(rng, 0, ny - dv), c0 = pick(rng, 0, nz - dw);
    // Past the image's edge: the dose grid straddles one side of the image's field or one end of
    // its slices, and so does the structure (within the dose grid).
    const int face_axis = static_cast<int>(pick(rng, 0, 2));
    const bool face_low = pick(rng, 0, 1) == 0;
    if (family == Family::PastTheImageEdge) {
        const std::array<std::ptrdiff_t*, 3> at{&a0, &b0, &c0};
        const std::array<std::ptrdiff_t, 3> size{du, dv, dw}, whole{nx, ny, nz};
        *at[face_axis] = face_low ? -size[face_axis] / 2 : whole[face_axis] - size[face_axis] / 2;
    }
    rtdose::DoseGrid& d = c.dose;
    d.cols = static_cast<std::size_t>(du);
    d.rows = static_cast<std::size_t>(dv);
    d.frames = static_cast<std::size_t>(dw);
    d.spacing = {image.spacing.x, image.spacing.y};
    d.row_dir = image.row_dir;
    d.col_dir = image.col_dir;
    d.normal = image.normal;
    d.origin = image.position(static_cast<double>(a0), static_cast<double>(b0), static_cast<double>(c0));
    d.units = "GY";
    d.label = "case";
    d.frame_of_reference_uid = image.frame_of_reference_uid;
    for (std::ptrdiff_t w = 0; w < dw; ++w) d.frame_offsets.push_back(static_cast<double>(w) * image.spacing.z);

    // The real dose's values laid over the box (each of its voxels a block), as a plan of 60 Gy.
    const double real_top = static_cast<double>(real.max_dose);
    const auto real_at = [&](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) {
        const auto ri = static_cast<std::size_t>(u) * real.cols / static_cast<std::size_t>(du);
        const auto rj = static_cast<std::size_t>(v) * real.rows / static_cast<std::size_t>(dv);
        const auto rk = static_cast<std::size_t>(w) * real.frames / static_cast<std::size_t>(dw);
        return static_cast<double>(real.dose[(rk * real.rows + rj) * real.cols + ri]) / real_top * 60.0;
    };
    const auto node = [&](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) {
        return geometry::Vec3{static_cast<double>(u) * image.spacing.x, static_cast<double>(v) * image.spacing.y,
                              static_cast<double>(w) * image.spacing.z};
    };
    const geometry::Vec3 centre{uniform(rng, 0.2, 0.8) * static_cast<double>(du - 1) * image.spacing.x,
                                uniform(rng, 0.2, 0.8) * static_cast<double>(dv - 1) * image.spacing.y,
                                uniform(rng, 0.2, 0.8) * static_cast<double>(dw - 1) * image.spacing.z};
    std::function<double(std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t)> value;
    switch (family) {
        case Family::HotSpot: {
            const double height = log_uniform(rng, 1.0, 1e4), sigma = uniform(rng, 1.0, 15.0);
            c.what = fmt::format("hot spot {:.4g} Gy, sigma {:.3g} mm", height, sigma);
            value = [=](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) {
                const double r2 = std::pow((node(u, v, w) - centre).length(), 2);
                return real_at(u, v, w) + height * std::exp(-r2 / (2.0 * sigma * sigma));
            };
            break;
        }
        case Family::PointSource: {
            // A source between voxel centres: its dose falls as the inverse square of the distance,
            // softened within r0 (at least 0.3 mm, so no voxel is a thousand times its neighbours).
            const double peak = log_uniform(rng, 1e2, 1e4), r0 = uniform(rng, 0.3, 2.0);
            c.what = fmt::format("point source {:.4g} Gy, core {:.3g} mm", peak, r0);
            value = [=](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) {
                const double r2 = std::pow((node(u, v, w) - centre).length(), 2);
                return 0.05 * real_at(u, v, w) + peak / (1.0 + r2 / (r0 * r0));
            };
            break;
        }
        case Family::Gradient: {
            const double gx = uniform(rng, -1, 1), gy = uniform(rng, -1, 1), gz = uniform(rng, -1, 1);
            const double slope = log_uniform(rng, 0.1, 20.0);  // Gy per mm
            c.what = fmt::format("gradient {:.3g} Gy/mm along ({:.2f}, {:.2f}, {:.2f})", slope, gx, gy, gz);
            const geometry::Vec3 g = geometry::Vec3{gx, gy, gz}.normalized() * slope;
            value = [=](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) {
                const geometry::Vec3 p = node(u, v, w) - centre;
                return std::max(0.0, 200.0 + p.dot(g)) + real_at(u, v, w);
            };
            break;
        }
        case Family::Scaling: {
            c.scale = log_uniform(rng, 1e-6, 1e6);
            c.what = fmt::format("real dose times {:.4g}", c.scale);
            const double s = c.scale;
            value = [=](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) { return s * real_at(u, v, w); };
            break;
        }
        case Family::PastTheDoseEdge:
        case Family::PastTheImageEdge: {
            c.what = "real dose";
            value = [=](std::ptrdiff_t u, std::ptrdiff_t v, std::ptrdiff_t w) { return real_at(u, v, w); };
            break;
        }
    }
    d.dose.resize(d.cols * d.rows * d.frames);
    for (std::ptrdiff_t w = 0; w < dw; ++w)
        for (std::ptrdiff_t v = 0; v < dv; ++v)
            for (std::ptrdiff_t u = 0; u < du; ++u) {
                const auto f = static_cast<float>(value(u, v, w));
                d.dose[static_cast<std::size_t>((w * dv + v) * du + u)] = f;
                d.max_dose = std::max(d.max_dose, f);
            }
    d.display_max = d.max_dose;

    // The structure: a box of image voxels inside the dose grid, or, past its edge, one reaching
    // beyond one face of it (within the image).
    std::array<std::ptrdiff_t, 3> lo{}, hi{};
    const std::array<std::ptrdiff_t, 3> start{a0, b0, c0}, size{du, dv, dw}, whole{nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
        const std::ptrdiff_t ext = pick(rng, 2, std::max<std::ptrdiff_t>(2, size[a] / 2));
        lo[a] = start[a] + pick(rng, 0, size[a] - ext);
        hi[a] = lo[a] + ext - 1;
    }
    if (family == Family::PastTheDoseEdge) {
        // Across one face the image reaches past: half of the structure or so beyond it.
        for (int tries = 0; tries < 12; ++tries) {
            const int a = static_cast<int>(pick(rng, 0, 2));
            const bool low = pick(rng, 0, 1) == 0;
            const std::ptrdiff_t ext = hi[a] - lo[a] + 1;
            if (low && start[a] - ext / 2 >= 0) {
                lo[a] = start[a] - ext / 2, hi[a] = lo[a] + ext - 1;
                c.what += fmt::format(", past the low face of axis {}", a);
                break;
            }
            if (!low && start[a] + size[a] + ext / 2 <= whole[a]) {
                hi[a] = start[a] + size[a] - 1 + ext / 2, lo[a] = hi[a] - ext + 1;
                c.what += fmt::format(", past the high face of axis {}", a);
                break;
            }
        }
    }
    if (family == Family::PastTheImageEdge) {
        const int a = face_axis;
        const std::ptrdiff_t ext = hi[a] - lo[a] + 1, face = face_low ? 0 : whole[a];
        lo[a] = face - std::max<std::ptrdiff_t>(1, ext / 2), hi[a] = lo[a] + std::max<std::ptrdiff_t>(2, ext) - 1;
        c.what += fmt::format(", past the {} face of the image's axis {}", face_low ? "low" : "high", a);
    }
    c.what += fmt::format(", box {}..{} × {}..{} × {}..{}", lo[0], hi[0], lo[1], hi[1], lo[2], hi[2]);
    c.roi.name = "BOX";
    c.roi.number = 1;
    for (std::ptrdiff_t k = lo[2]; k <= hi[2]; ++k) {
        // Edges between centres, at a random fraction of the step beyond the outer centres.
        const double x0 = static_cast<double>(lo[0]) - uniform(rng, 0.1, 0.9),
                     x1 = static_cast<double>(hi[0]) + uniform(rng, 0.1, 0.9),
                     y0 = static_cast<double>(lo[1]) - uniform(rng, 0.1, 0.9),
                     y1 = static_cast<double>(hi[1]) + uniform(rng, 0.1, 0.9);
        const auto kk = static_cast<double>(k);
        rtstruct::Contour ct;
        ct.points = {image.position(x0, y0, kk), image.position(x1, y0, kk), image.position(x1, y1, kk),
                     image.position(x0, y1, kk)};
        c.roi.contours.push_back(std::move(ct));
    }
    for (std::ptrdiff_t k = lo[2]; k <= hi[2]; ++k)
        for (std::ptrdiff_t j = lo[1]; j <= hi[1]; ++j)
            for (std::ptrdiff_t i = lo[0]; i <= hi[0]; ++i) {
                if (k < 0 || k >= nz) ++c.beyond_slices;
                const std::ptrdiff_t u = i - a0, v = j - b0, w = k - c0;
                if (u < 0 || v < 0 || w < 0 || u >= du || v >= dv || w >= dw) {
                    ++c.outside;
                    continue;
                }
                c.truth.push_back(static_cast<double>(d.dose[static_cast<std::size_t>((w * dv + v) * du + u)]));
            }
    return c;
}

}  // namespace qrv::testing::dvh_cases
