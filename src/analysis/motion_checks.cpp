#include "analysis/motion_checks.hpp"

#include <algorithm>
#include <cmath>

namespace qrv::workflow::motion {

namespace {

// Measured on every motion case of known truth held by the tests (a real thorax at 3.906 × 3.906 ×
// 3 mm with its tumour or a faint lesion moving alone, on a loop, against the body, and the whole
// thorax moving; the phantom at 3 × 3 × 1.5 mm). The shift sees a model's own error, not the
// rounding of the carried mask into whole voxels that the reading adds. Readings more than a
// millimetre and half a slice off leave shifts of 1 mm and more along SI taking away 15 % and more
// (a local rigid fit at half the motion), 2-9 mm and 35-94 % (a deformable or global fit on a
// local motion); readings within it leave up to 1.06 mm on the faint lesion, mostly in-plane or
// taking away 7 % at most (the interpolation smoothing its noise), and a contour's shift of up to
// 2.5 mm (whole slices on a body moving against its tumour).
// On 63 generated sets of that thorax (its tumour moving locally by 5-14 mm with hysteresis and
// drift, the body with or against it, gaps, a phase filed twice, the tumour leaving the scan, 6 mm
// slices), contours read within the tolerance left shifts of up to a whole slice along SI and up
// to 1.25 mm in-plane: contours are drawn in whole slices and rasterised in whole voxels on the
// reference and on the phase alike, each side off by up to half a slice and an eighth of a voxel.
// Along the slice normal the phase is sampled by interpolating between its slices, whose error
// on a texture grows as the square of the spacing: on 6 mm slices of that thorax the local rigid
// fit's readings within 1 mm of the truth (4 mm allowed) left shifts of up to 2.5 mm along SI with
// 0.75 mm in-plane, where 3 mm slices leave 1.25 mm; beyond 3 mm slices the allowance along the
// normal grows from its 0.875 mm there with the square of the spacing (3.5 mm on 6 mm slices).
constexpr double kAllowanceMm = 0.5;
constexpr double kAllowanceVoxels = 0.125;
constexpr double kNormalPerSquareMm = 0.875 / 9.0;
constexpr double kContourSlices = 1.0;
constexpr double kContourVoxels = 0.25;

}  // namespace

double miss_extent(const geometry::Vec3& shift, const volume::Grid& grid, bool contoured) {
    const double along[3] = {shift.dot(grid.row_dir), shift.dot(grid.col_dir), shift.dot(grid.normal)};
    const double spacing[3] = {grid.spacing.x, grid.spacing.y, grid.spacing.z};
    double sum = 0.0;
    for (int a = 0; a < 3; ++a) {
        const double step = std::abs(spacing[a]);
        double allowed = kAllowanceMm + kAllowanceVoxels * step;
        if (a == 2) allowed = std::max(allowed, kNormalPerSquareMm * step * step);
        if (contoured) allowed += (a == 2 ? kContourSlices : kContourVoxels) * std::abs(spacing[a]);
        sum += (along[a] / allowed) * (along[a] / allowed);
    }
    return std::sqrt(sum);
}

bool misses_target(double extent, double at_zero, double at_shift) {
    return extent > 1.0 && at_shift < at_zero && at_zero - at_shift >= kMissShare * at_zero;
}

std::optional<std::size_t> worst_miss(std::span<const std::optional<geometry::Vec3>> shifts) {
    std::optional<std::size_t> worst;
    for (std::size_t k = 0; k < shifts.size(); ++k)
        if (shifts[k] && (!worst || shifts[k]->length() > shifts[*worst]->length())) worst = k;
    return worst;
}

}  // namespace qrv::workflow::motion
