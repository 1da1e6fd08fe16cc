// A textured CT-like volume for registration tests: air around an elliptic body of soft tissue
// with a smooth intensity swell, a spine of bone, two lungs and a few small dense and fatty
// spheres, so that every axis and rotation leaves a trace in the image.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"

namespace qrv::testing {

inline volume::Volume reg_phantom(std::size_t nx, std::size_t ny, std::size_t nz, geometry::Vec3 spacing) {
    volume::Volume v;
    v.dims = {nx, ny, nz};
    v.spacing = spacing;
    const double ex = static_cast<double>(nx) * spacing.x, ey = static_cast<double>(ny) * spacing.y,
                 ez = static_cast<double>(nz) * spacing.z;
    v.origin = {-ex / 2 + spacing.x / 2, -ey / 2 + spacing.y / 2, -ez / 2 + spacing.z / 2};
    v.frame_of_reference_uid = "1.2.3.4";
    v.voxels.resize(nx * ny * nz);
    struct Ball {
        double x, y, z, r, hu;
    };
    const Ball balls[] = {{0.22, 0.05, 0.10, 0.07, 600},
                          {-0.18, -0.12, -0.15, 0.06, -120},
                          {0.05, 0.20, -0.20, 0.05, 300},
                          {-0.05, -0.22, 0.25, 0.06, 900},
                          {0.12, -0.05, 0.30, 0.05, -200}};
    par::for_each_index(nz, [&](std::size_t k) {
        for (std::size_t j = 0; j < ny; ++j)
            for (std::size_t i = 0; i < nx; ++i) {
                const geometry::Vec3 p = v.origin + geometry::Vec3{i * spacing.x, j * spacing.y, k * spacing.z};
                const double u = p.x / ex, w = p.y / ey, s = p.z / ez;  // about −0.5 .. 0.5
                double hu = -1000;
                const double body = (u / 0.42) * (u / 0.42) + (w / 0.34) * (w / 0.34) + (s / 0.46) * (s / 0.46);
                if (body < 1.0) {
                    hu = 40 + 60 * std::sin(7 * u + 2 * s) * std::cos(5 * w) +
                         50 * std::sin(31 * u + 3 * w) * std::cos(27 * w - 2 * s) * std::cos(23 * s + u);
                    const double spine = ((u) / 0.07) * ((u) / 0.07) + ((w + 0.24) / 0.06) * ((w + 0.24) / 0.06);
                    if (spine < 1.0) hu = 700 + 200 * std::sin(20 * s);
                    for (double side : {-1.0, 1.0}) {
                        const double l = ((u - side * 0.2) / 0.12) * ((u - side * 0.2) / 0.12) +
                                         ((w - 0.02) / 0.16) * ((w - 0.02) / 0.16) + (s / 0.3) * (s / 0.3);
                        if (l < 1.0) hu = -800 + 100 * std::cos(9 * s);
                    }
                    for (const Ball& b : balls) {
                        const double d = (u - b.x) * (u - b.x) + (w - b.y) * (w - b.y) + (s - b.z) * (s - b.z);
                        if (d < b.r * b.r) hu = b.hu;
                    }
                }
                v.voxels[(k * ny + j) * nx + i] = static_cast<int16_t>(std::lround(hu));
            }
    });
    v.update_range();
    return v;
}

// The volume moved through the simulated study's known mapping (rotation about the lattice's
// centre, shift, optional bump): fixed point q lies at truth.forward(q) in the result.
inline volume::Volume moved_copy(const volume::Volume& fixed, const simulate::SimParams& params) {
    loader::LoadedStudy src;
    src.volume = std::make_shared<const volume::Volume>(fixed);
    progress::Progress quiet;
    return *simulate::generate_transformed_study(src, params, quiet).volume;
}

// The first series of a folder of CT slices at a quarter of its in-plane resolution (each output
// voxel the mean of 4 × 4), slices as they are: real anatomy at a size a test can register many
// times. An empty volume when the folder holds no readable series.
inline volume::Volume quarter_in_plane(const std::filesystem::path& folder) {
    progress::Progress quiet;
    auto study = loader::load_directory(folder, quiet);
    if (!study || study->series.empty()) return {};
    auto full = loader::load_series_volume(study->series.front(), quiet);
    if (!full) return {};
    const volume::Volume& f = full->volume;
    volume::Volume out;
    out.frame_of_reference_uid = f.frame_of_reference_uid;
    out.dims = {f.dims[0] / 4, f.dims[1] / 4, f.dims[2]};
    out.spacing = {f.spacing.x * 4, f.spacing.y * 4, f.spacing.z};
    out.origin = f.origin + f.row_dir * (1.5 * f.spacing.x) + f.col_dir * (1.5 * f.spacing.y);
    out.row_dir = f.row_dir;
    out.col_dir = f.col_dir;
    out.normal = f.normal;
    out.value_scale = f.value_scale;
    out.voxels.resize(out.dims[0] * out.dims[1] * out.dims[2]);
    par::for_each_index(out.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < out.dims[1]; ++j)
            for (std::size_t i = 0; i < out.dims[0]; ++i) {
                int sum = 0;
                for (std::size_t b = 0; b < 4; ++b)
                    for (std::size_t a = 0; a < 4; ++a) sum += f.at(4 * i + a, 4 * j + b, k);
                out.voxels[(k * out.dims[1] + j) * out.dims[0] + i] = static_cast<int16_t>(sum / 16);
            }
    });
    out.update_range();
    return out;
}

}  // namespace qrv::testing
