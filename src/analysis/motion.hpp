// Measures of structure position, size, motion and overlap: centroids and volumes of masks,
// surface points, surface fits and surface distances, Dice, trajectories over 4D phases and the
// correlation of two motions. Pure computations on values the caller owns; where a measure
// cannot be formed the result is absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"

namespace qrv::motion {

using geometry::Vec3;

// How a run carried the structures onto the phases.
enum class MotionModel : std::uint8_t { Rigid = 0, Deformable = 1, AsContoured = 2 };

// "rigid", "deformable", "as contoured".
const char* label(MotionModel model);

// One structure on one phase.
struct PhaseSample {
    std::optional<std::array<double, 3>> grey;  // minimum, mean and maximum image value inside
    std::string phase;                          // the phase's label
    Vec3 centroid;                              // mm
    double volume = 0.0;                        // cm³
};

// The trajectory of one target under one motion model: one sample per phase, in phase order.
struct Track {
    std::string name;
    std::vector<PhaseSample> samples;
    std::size_t reference = 0;  // position of the reference phase in `samples`
    MotionModel model = MotionModel::Rigid;

    // Each sample's centroid minus the reference sample's, in sample order (empty when the
    // reference is not a sample).
    std::vector<Vec3> displacements() const;
    // The length of each displacement.
    std::vector<double> magnitudes() const;
    // The largest distance between the centroids of any two samples (0 below two samples).
    double peak_to_peak() const;
    // Per sample, this track's centroid minus the other's; none for different sample counts.
    std::optional<std::vector<Vec3>> drift_against(const Track& other) const;
};

// Below this (mm) two readings of a target's peak-to-peak motion differ by noise alone, and a
// reading is no motion at all.
inline constexpr double kNoMotionMm = 0.5;

// Whether two models' readings of one target's peak-to-peak motion (mm; `less` the smaller)
// disagree enough that the margin depends on the model: apart by more than kNoMotionMm and by
// either more than a voxel (`voxel_mm`, the lattice's largest spacing) or more than a quarter of
// the larger reading.
bool readings_disagree(double less, double more, double voxel_mm);
// The same for two readings of one target's displacement on one phase (mm, patient axes), in
// direction as well as size: the distance between them against the larger one, and never within
// 1 mm and half a voxel, what each reading of a phase is held to.
bool readings_apart(const Vec3& a, const Vec3& b, double voxel_mm);

// The correlation of one axis of a target's motion with the same axis of a reference motion.
struct AxisCorrelation {
    const char* axis = "RL";  // "RL", "AP" or "SI" for x, y and z
    double r = 0.0;           // Pearson's coefficient
    double p = 1.0;           // two-sided p value

    // "{axis}  r = {:.3}  {p text} {stars}  ({strength})".
    std::string line() const;
};

// Two masks on one grid compared.
struct Overlap {
    std::optional<Vec3> centroid_a;
    std::optional<Vec3> centroid_b;
    double volume_a = 0.0;  // cm³
    double volume_b = 0.0;
    double dice = 0.0;
    // Distances of both surfaces to the other mask, mm.
    double p95 = 0.0;
    double mean = 0.0;
    double sd = 0.0;
    double max = 0.0;
};

// The least-squares rigid offset between two structure surfaces (iterative closest points).
struct SurfaceFit {
    std::size_t points_a = 0;
    std::size_t points_b = 0;
    Vec3 translation;       // mm
    Vec3 rotation;          // degrees about x, y and z
    double residual = 0.0;  // mm, root mean square of the last fit
    double after_mean = 0.0, after_sd = 0.0, after_max = 0.0;
    double before_mean = 0.0, before_sd = 0.0, before_max = 0.0;
};

// The mean position of the set voxels' centres; none for no set voxel or an empty grid. A mask
// shorter than the grid gives none.
std::optional<Vec3> centroid_mm(std::span<const std::uint8_t> mask, const volume::Grid& grid);
// The set voxels' volume in cm³.
double volume_cm3(std::span<const std::uint8_t> mask, const volume::Grid& grid);
// The centres of the surface voxels (set, with a clear face neighbour or on the grid's faces) in
// storage order, thinned to every ⌈n / max_points⌉-th when there are more than max_points > 0.
std::vector<Vec3> surface_points(std::span<const std::uint8_t> mask, const volume::Grid& grid, std::size_t max_points);
// The rigid move that best lays the surface of a onto that of b, with the distances before and
// after; none when either surface is empty.
std::optional<SurfaceFit> surface_fit(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                      const volume::Grid& grid);
// Volumes, centroids, Dice and the pooled surface distances of two masks; none when either is
// empty or not of the grid's length.
std::optional<Overlap> overlap(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                               const volume::Grid& grid);
// 2·|A∩B| / (|A| + |B|); none for different lengths or an empty mask.
std::optional<double> dice(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Pearson's r with its two-sided p value; none below 3 values, for lists of different lengths or
// a constant list.
std::optional<std::pair<double, double>> pearson(std::span<const double> x, std::span<const double> y);
// The continued fraction of the incomplete beta function (modified Lentz).
double betacf(double a, double b, double x);

}  // namespace qrv::motion
