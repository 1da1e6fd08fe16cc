// The quality of a registration: the Jacobian determinant and displacements of its mapping on a
// lattice of fixed-image points, the rigid motion that best explains it, and the image Dice of
// the tissue of both images before and through the mapping.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "geometry/volume.hpp"
#include "registration/region.hpp"
#include "registration/stats.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration::analysis {

using geometry::Vec3;

struct ImageOverlap {
    double dice_before = 0.0;
    double dice_after = 0.0;
    double threshold_hu = 0.0;  // the fixed image's tissue threshold
    std::size_t samples = 0;
};

// The least-squares rigid motion between paired points: translation (mm), rotation angles about
// x, y, z (degrees, R = Rz·Ry·Rx about the source centroid) and the rms residual (mm).
struct RigidFit {
    Vec3 translation;
    Vec3 rotation_deg;
    double residual = 0.0;
};

struct DeformationAnalysis {
    std::optional<ImageOverlap> overlap;  // filled by the caller from `overlap`
    RigidFit rigid;
    VectorStats displacement;
    Vec3 mean_displacement;
    JacobianStats jacobian;
    std::size_t points = 0;
    double step_mm = 0.0;  // mean voxel spacing × stride
};

// The measuring lattice: the region's box or the whole volume, one stride on all axes (1 up to
// 120,000 voxels, else ⌈∛(N / 120000)⌉).
struct MeasureBox {
    std::array<std::size_t, 3> lo{0, 0, 0};
    std::array<std::size_t, 3> hi{0, 0, 0};  // inclusive
    std::size_t stride = 1;
    bool empty = true;
};
MeasureBox measure_box(const std::array<std::size_t, 3>& dims, const RegionMask* region);

DeformationAnalysis analyse(const volume::Volume& fixed, const Transform3& transform, const RegionMask* region);

std::optional<ImageOverlap> overlap(const volume::Volume& fixed, const volume::Volume& moving,
                                    const Transform3& transform, const RegionMask* region);

RigidFit fit_rigid(std::span<const Vec3> from, std::span<const Vec3> to);

std::pair<VectorStats, Vec3> stats_over_points(const Transform3& transform, std::span<const Vec3> points);

// The tissue threshold of an image: −300 when its minimum is below −499, else min + ¼ range.
double tissue_threshold(const volume::Volume& v);

}  // namespace qrv::registration::analysis
