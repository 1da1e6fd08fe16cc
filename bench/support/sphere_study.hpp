// The DVH benchmarks' study: a generated 512×512×200 CT with 40 spheres (circles of 128 points on
// the slice planes they cross) in a linear dose gradient of 0.1 Gy per mm along x, on a 2.5 mm
// dose grid of 200 × 200 × 200 voxels.
#pragma once

#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "geometry/geometry.hpp"
#include "support/bench_ct.hpp"
#include "support/bench_rt.hpp"

namespace qrv_bench {

inline constexpr int kSphereSlices = 200;
inline constexpr double kGradient = 0.1;  // Gy per mm along x
inline constexpr double kDoseAtZero = 50.0;

struct Sphere {
    qrv::geometry::Vec3 centre;
    double radius;
};

inline std::vector<Sphere> spheres() {
    std::vector<Sphere> out;
    for (int s = 0; s < 40; ++s) {
        const double angle = s * 2.0 * std::numbers::pi / 40.0;
        const double ring = 60.0 + 25.0 * (s % 4);
        const double radius = 8.0 + 2.0 * (s % 7);
        out.push_back({{ring * std::cos(angle), ring * std::sin(angle), -200.0 + 8.0 * s}, radius});
    }
    return out;
}

// Writes the CT slices, "RS.dcm" (the spheres "Sphere_01" … "Sphere_40") and "RD.dcm" into `dir`.
inline void write_sphere_study(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    SeriesIds ids;
    qrv::par::for_each_index(kSphereSlices, [&](std::size_t k) {
        write_ct_slice(dir / fmt::format("CT_{:03}.dcm", k), static_cast<int>(k), ids);
    });
    std::vector<qrv::rtstruct::Roi> rois;
    const auto all = spheres();
    for (std::size_t s = 0; s < all.size(); ++s) {
        qrv::rtstruct::Roi roi;
        roi.name = fmt::format("Sphere_{:02}", s + 1);
        roi.number = static_cast<int32_t>(s + 1);
        roi.color = {static_cast<uint8_t>(40 + 5 * s), 120, 200};
        roi.interpreted_type = "ORGAN";
        add_sphere(roi, all[s].centre.x, all[s].centre.y, all[s].centre.z, all[s].radius, kSphereSlices);
        rois.push_back(std::move(roi));
    }
    write_structure_set(dir / "RS.dcm", ids, std::move(rois), "Spheres");
    write_dose_grid(dir / "RD.dcm", ids, 200, [](double x, double, double) { return kDoseAtZero + kGradient * x; });
}

}  // namespace qrv_bench
