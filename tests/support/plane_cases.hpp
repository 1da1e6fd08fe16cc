// A seeded generator of contour stacks on a real CT's lattice whose voxels are known from the
// construction: two lesions on each slice, or a ring, with the second lesion or the hole drawn a
// little off the slice (0 to a quarter of the slice spacing along the normal), and stacks drawn
// finer than the slices (a contour on each slice with others a fraction of a millimetre above and
// below it, each a different size), where each slice is its own contour's. Every rectangle's
// edges lie between voxel centres.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include "geometry/volume.hpp"
#include "rt/rtstruct.hpp"
#include "support/paths.hpp"

namespace qrv::testing::plane_cases {

enum class Family : std::uint8_t { TwoLesions, Ring, Finer };
inline constexpr std::array<Family, 3> kFamilies{Family::TwoLesions, Family::Ring, Family::Finer};

inline std::string_view family_name(Family f) {
    switch (f) {
        case Family::TwoLesions: return "two lesions";
        case Family::Ring: return "ring";
        case Family::Finer: return "finer than slices";
    }
    return "";
}

// The lattice of an axial CT series read from its files' headers (position, spacing, size), the
// slices sorted along z; dims 0 when the folder holds none.
inline volume::Grid axial_lattice(const std::filesystem::path& folder) {
    volume::Grid g;
    std::vector<double> zs;
    double x = 0, y = 0, sx = 1, sy = 1;
    Uint16 rows = 0, cols = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        DcmFileFormat f;
        if (!e.is_regular_file() || f.loadFile(e.path().c_str()).bad()) continue;
        DcmDataset& ds = *f.getDataset();
        Float64 px = 0, py = 0, pz = 0, s0 = 1, s1 = 1;
        if (ds.findAndGetFloat64(DCM_ImagePositionPatient, px, 0).bad()) continue;
        ds.findAndGetFloat64(DCM_ImagePositionPatient, py, 1);
        ds.findAndGetFloat64(DCM_ImagePositionPatient, pz, 2);
        ds.findAndGetFloat64(DCM_PixelSpacing, s0, 0);
        ds.findAndGetFloat64(DCM_PixelSpacing, s1, 1);
        ds.findAndGetUint16(DCM_Rows, rows);
        ds.findAndGetUint16(DCM_Columns, cols);
        x = px, y = py, sx = s1, sy = s0;
        zs.push_back(pz);
    }
    if (zs.size() < 2) return g;
    std::sort(zs.begin(), zs.end());
    g.dims = {cols, rows, zs.size()};
    g.origin = {x, y, zs.front()};
    g.spacing = {sx, sy, (zs.back() - zs.front()) / static_cast<double>(zs.size() - 1)};
    return g;
}

// The lattice the cases are drawn on: the real soft-tissue CT's (51 slices of 3.27 mm).
inline const volume::Grid& real_lattice() {
    static const volume::Grid g =
        axial_lattice(std::filesystem::path(qrv::testing::real_data_dir()) / "mirp-sts003/CT/image");
    return g;
}

struct Case {
    Family family = Family::TwoLesions;
    std::string what;
    rtstruct::Roi roi;
    std::vector<std::uint8_t> truth;  // one byte per voxel of the lattice
    std::size_t voxels = 0;           // set in `truth`
};

namespace detail {

// A rectangle of voxels [i0, i1] × [j0, j1] (inclusive) on slice k, its plane `dz` mm off the
// slice's centre, its edges a random fraction of a step beyond the outer centres.
inline rtstruct::Contour rectangle(const volume::Grid& g, std::mt19937_64& rng, std::array<std::ptrdiff_t, 4> r,
                                   std::ptrdiff_t k, double dz) {
    std::uniform_real_distribution<double> out(0.1, 0.9);
    const double x0 = static_cast<double>(r[0]) - out(rng), x1 = static_cast<double>(r[1]) + out(rng);
    const double y0 = static_cast<double>(r[2]) - out(rng), y1 = static_cast<double>(r[3]) + out(rng);
    const double z = static_cast<double>(k) + dz / g.spacing.z;
    rtstruct::Contour c;
    c.points = {g.position(x0, y0, z), g.position(x1, y0, z), g.position(x1, y1, z), g.position(x0, y1, z)};
    return c;
}

}  // namespace detail

// One case of `family` on `g` (at least 40 × 40 × 8 voxels), drawn from `rng`.
inline Case make(Family family, std::mt19937_64& rng, const volume::Grid& g) {
    const auto nx = static_cast<std::ptrdiff_t>(g.dims[0]), ny = static_cast<std::ptrdiff_t>(g.dims[1]),
               nz = static_cast<std::ptrdiff_t>(g.dims[2]);
    const auto pick = [&](std::ptrdiff_t lo, std::ptrdiff_t hi) {
        return std::uniform_int_distribution<std::ptrdiff_t>(lo, hi)(rng);
    };
    Case c;
    c.family = family;
    c.roi.name = std::string(family_name(family));
    c.roi.number = 1;
    c.truth.assign(g.voxel_count(), 0);
    const auto set = [&](std::array<std::ptrdiff_t, 4> r, std::ptrdiff_t k, std::uint8_t v) {
        for (std::ptrdiff_t j = r[2]; j <= r[3]; ++j)
            for (std::ptrdiff_t i = r[0]; i <= r[1]; ++i) c.truth[static_cast<std::size_t>((k * ny + j) * nx + i)] = v;
    };
    const std::ptrdiff_t slices = pick(2, 6), k0 = pick(1, nz - slices - 1);
    const double offset = std::uniform_real_distribution<double>(0.0, 0.25 * g.spacing.z)(rng) * (pick(0, 1) ? 1 : -1);
    const std::ptrdiff_t finer = 2 * pick(2, 4) + 1;  // 5, 7 or 9 contours a slice, none half way
    // Two rectangles side by side within the lattice, 3 to 12 voxels a side, a gap between them.
    const std::ptrdiff_t w = pick(6, 24), h = pick(3, 12), gap = pick(1, 6);
    const std::ptrdiff_t i0 = pick(3, nx - 2 * w - gap - 4), j0 = pick(3, ny - h - 4);
    const std::array<std::ptrdiff_t, 4> whole{i0, i0 + 2 * w + gap, j0, j0 + h};
    switch (family) {
        case Family::TwoLesions: c.what = fmt::format("second lesion {:.3f} mm off", offset); break;
        case Family::Ring: c.what = fmt::format("hole {:.3f} mm off", offset); break;
        case Family::Finer: c.what = fmt::format("contours every {:.3f} mm", g.spacing.z / double(finer)); break;
    }
    c.what += fmt::format(", slices {}..{}, box {}..{} × {}..{}", k0, k0 + slices - 1, whole[0], whole[1], whole[2],
                          whole[3]);
    for (std::ptrdiff_t k = k0; k < k0 + slices; ++k) {
        switch (family) {
            case Family::TwoLesions: {
                const std::array<std::ptrdiff_t, 4> a{i0, i0 + w - 1, j0, j0 + h},
                    b{i0 + w + gap, whole[1], j0, j0 + h};
                c.roi.contours.push_back(detail::rectangle(g, rng, a, k, 0.0));
                c.roi.contours.push_back(detail::rectangle(g, rng, b, k, offset));
                set(a, k, 1);
                set(b, k, 1);
                break;
            }
            case Family::Ring: {
                const std::array<std::ptrdiff_t, 4> hole{whole[0] + 2, whole[1] - 2, whole[2] + 1, whole[3] - 1};
                c.roi.contours.push_back(detail::rectangle(g, rng, whole, k, 0.0));
                set(whole, k, 1);
                if (hole[0] <= hole[1] && hole[2] <= hole[3]) {
                    c.roi.contours.push_back(detail::rectangle(g, rng, hole, k, offset));
                    set(hole, k, 0);
                }
                break;
            }
            case Family::Finer: {
                // Contours every sz / m mm across the stack, one on each slice's centre (the
                // slice's own) and the others a voxel or two larger, each plane within half a slice
                // of the slice it rounds to.
                if (k == k0) {
                    const std::ptrdiff_t m = finer, half = (m - 1) / 2;
                    for (std::ptrdiff_t j = -half; j <= (slices - 1) * m + half; ++j) {
                        const std::ptrdiff_t slice = k0 + (j + half) / m;
                        const std::ptrdiff_t rel = j - (slice - k0) * m;
                        const std::ptrdiff_t grow = rel == 0 ? 0 : 1 + (rel & 1);
                        const std::array<std::ptrdiff_t, 4> r{whole[0] - grow, whole[1] + grow, whole[2] - grow,
                                                              whole[3] + grow};
                        c.roi.contours.push_back(
                            detail::rectangle(g, rng, r, slice, static_cast<double>(rel) * g.spacing.z / double(m)));
                    }
                }
                set(whole, k, 1);
                break;
            }
        }
    }
    c.voxels = static_cast<std::size_t>(std::count(c.truth.begin(), c.truth.end(), std::uint8_t{1}));
    return c;
}

// `per_family` cases of every family on `g`, drawn in turn from one generator seeded with `seed`,
// each handed to `visit`.
template <class Visit>
void for_each_case(const volume::Grid& g, std::size_t per_family, std::uint64_t seed, Visit&& visit) {
    std::mt19937_64 rng(seed);
    for (const Family f : kFamilies)
        for (std::size_t n = 0; n < per_family; ++n) visit(make(f, rng, g));
}

}  // namespace qrv::testing::plane_cases
