// elastix as a peer on the same pairs as ours: whether it is on the PATH, the MetaImage files it
// reads, and its rigid-then-B-spline run handing back its displacement at every fixed voxel.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "geometry/volume.hpp"

namespace qrv::testing::reg_peer {

inline bool elastix_on_path() { return std::system("elastix --version > /dev/null 2>&1") == 0; }

// The volume as `dir`/`name`.mhd with its voxels in `name`.raw (16-bit, as stored).
inline void write_mhd(const std::filesystem::path& dir, const std::string& name, const volume::Volume& v) {
    std::ofstream h(dir / (name + ".mhd"));
    h << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
      << fmt::format("TransformMatrix = {} {} {} {} {} {} {} {} {}\n", v.row_dir.x, v.row_dir.y, v.row_dir.z,
                     v.col_dir.x, v.col_dir.y, v.col_dir.z, v.normal.x, v.normal.y, v.normal.z)
      << fmt::format("Offset = {} {} {}\nElementSpacing = {} {} {}\nDimSize = {} {} {}\n", v.origin.x, v.origin.y,
                     v.origin.z, v.spacing.x, v.spacing.y, v.spacing.z, v.dims[0], v.dims[1], v.dims[2])
      << "ElementType = MET_SHORT\nElementDataFile = " << name << ".raw\n";
    std::ofstream r(dir / (name + ".raw"), std::ios::binary);
    r.write(reinterpret_cast<const char*>(v.voxels.data()),
            static_cast<std::streamsize>(v.voxels.size() * sizeof(int16_t)));
}

// One elastix stage's parameter file: its common settings (smoothing pyramids, adaptive stochastic
// gradient descent on fresh random samples, linear interpolation while it runs) and `own`.
inline void write_stage(const std::filesystem::path& file, bool mutual_information, std::size_t levels,
                        std::size_t samples, const std::string& own) {
    std::ofstream p(file);
    p << fmt::format(
             "(FixedInternalImagePixelType \"float\")\n(MovingInternalImagePixelType \"float\")\n"
             "(FixedImageDimension 3)\n(MovingImageDimension 3)\n(UseDirectionCosines \"true\")\n"
             "(Registration \"MultiResolutionRegistration\")\n(Interpolator \"BSplineInterpolator\")\n"
             "(BSplineInterpolationOrder 1)\n(ResampleInterpolator \"FinalBSplineInterpolator\")\n"
             "(FinalBSplineInterpolationOrder 1)\n(Resampler \"DefaultResampler\")\n"
             "(FixedImagePyramid \"FixedSmoothingImagePyramid\")\n"
             "(MovingImagePyramid \"MovingSmoothingImagePyramid\")\n"
             "(Optimizer \"AdaptiveStochasticGradientDescent\")\n(Metric \"{}\")\n(NumberOfHistogramBins 32)\n"
             "(NumberOfResolutions {})\n(NumberOfSpatialSamples {})\n(NewSamplesEveryIteration \"true\")\n"
             "(ImageSampler \"RandomCoordinate\")\n(DefaultPixelValue -1000)\n(WriteResultImage \"false\")\n"
             "(AutomaticTransformInitialization \"false\")\n(HowToCombineTransforms \"Compose\")\n",
             mutual_information ? "AdvancedMattesMutualInformation" : "AdvancedMeanSquares", levels, samples)
      << own;
}

// The Euler stage's own settings, `iterations` a level.
inline std::string euler_stage(std::size_t iterations) {
    return fmt::format(
        "(Transform \"EulerTransform\")\n(AutomaticScalesEstimation \"true\")\n(MaximumNumberOfIterations {})\n",
        iterations);
}

// elastix's Euler stage then its B-spline stage (`grid_mm` final control spacing, its own grid
// schedule, `iterations` a level) on `dir`/fixed.mhd and moving.mhd, and transformix's
// displacement of every fixed voxel (x, y, z in mm, x fastest): nothing, with the reason in `why`,
// when either fails.
inline std::optional<std::vector<float>> elastix_bspline_field(const std::filesystem::path& dir,
                                                               const volume::Volume& fixed, bool mutual_information,
                                                               std::size_t levels, std::size_t iterations,
                                                               std::size_t samples, double grid_mm, std::string& why) {
    write_stage(dir / "rigid.txt", mutual_information, levels, samples, euler_stage(iterations));
    write_stage(dir / "bspline.txt", mutual_information, levels, samples,
                fmt::format("(Transform \"BSplineTransform\")\n(FinalGridSpacingInPhysicalUnits {})\n"
                            "(MaximumNumberOfIterations {})\n",
                            grid_mm, iterations));
    const std::string d = dir.string();
    const int rc = std::system(fmt::format("elastix -f {0}/fixed.mhd -m {0}/moving.mhd -p {0}/rigid.txt -p "
                                           "{0}/bspline.txt -out {0} -threads 8 > {0}/log.txt 2>&1",
                                           d)
                                   .c_str());
    if (rc != 0) {
        why = fmt::format("elastix exited with status {} (log in {}/log.txt)", rc, d);
        return std::nullopt;
    }
    const int trc = std::system(
        fmt::format("transformix -def all -tp {0}/TransformParameters.1.txt -out {0} > {0}/tlog.txt 2>&1", d).c_str());
    if (trc != 0) {
        why = fmt::format("transformix exited with status {}", trc);
        return std::nullopt;
    }
    const std::size_t n = 3 * fixed.dims[0] * fixed.dims[1] * fixed.dims[2];
    std::ifstream in(dir / "deformationField.raw", std::ios::binary);
    std::vector<float> field(n);
    in.read(reinterpret_cast<char*>(field.data()), static_cast<std::streamsize>(n * sizeof(float)));
    if (!in || in.gcount() != static_cast<std::streamsize>(n * sizeof(float))) {
        why = "transformix wrote no displacement for every fixed voxel";
        return std::nullopt;
    }
    return field;
}

// The mapping a voxel displacement field on the fixed lattice gives a point: its nearest voxel's
// displacement added (the points a case is scored at are the fixed image's voxels), the point
// itself off the lattice.
inline geometry::Vec3 field_mapped(const volume::Volume& fixed, const std::vector<float>& field,
                                   const geometry::Vec3& q) {
    const geometry::Vec3 rel = q - fixed.origin;
    const long long at[3] = {std::llround(rel.dot(fixed.row_dir) / fixed.spacing.x),
                             std::llround(rel.dot(fixed.col_dir) / fixed.spacing.y),
                             std::llround(rel.dot(fixed.normal) / fixed.spacing.z)};
    for (int a = 0; a < 3; ++a)
        if (at[a] < 0 || at[a] >= static_cast<long long>(fixed.dims[a])) return q;
    const std::size_t i = static_cast<std::size_t>(at[0]), j = static_cast<std::size_t>(at[1]),
                      k = static_cast<std::size_t>(at[2]);
    const std::size_t v = 3 * ((k * fixed.dims[1] + j) * fixed.dims[0] + i);
    return q + geometry::Vec3{field[v], field[v + 1], field[v + 2]};
}

}  // namespace qrv::testing::reg_peer
