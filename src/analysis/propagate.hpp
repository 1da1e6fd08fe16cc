// Carrying structures through a registration from one image lattice onto another: every
// destination voxel near the structure gets a fractional occupancy from sub-samples mapped back
// into the source mask, and exactly round(sum of occupancies) voxels land, the most occupied
// first. A structure can also travel as a rigid body: the best rigid fit of the mapping over its
// own voxels. The result does not depend on the number of threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/transform3.hpp"

namespace qrv::propagate {

using geometry::Vec3;
using Colour = std::array<std::uint8_t, 3>;
// A patient point of one image to a patient point of another; called from several threads.
using PointMap = std::function<Vec3(const Vec3&)>;

// One structure to carry: a mask on the source lattice (one byte per voxel, 0 outside).
struct Subject {
    std::optional<double> surface_cm3;  // volume of the contour surface, copied into the result
    std::string name;
    std::vector<std::uint8_t> mask;
    bool keep_shape = false;  // carry as a rigid body
    Colour colour{0, 0, 0};
};

// One carried structure: a mask on the destination lattice (1 landed, 0 not).
struct Propagated {
    std::optional<double> surface_cm3;
    std::optional<double> deformation_left_out_mm;  // rms residual of the rigid fit, keep_shape only
    std::string name;
    std::vector<std::uint8_t> mask;
    std::size_t landed_voxels = 0;
    double volume_before_cm3 = 0.0;
    double volume_after_cm3 = 0.0;
    double occupancy_cm3 = 0.0;  // the volume the landing aims at
    Colour colour{0, 0, 0};

    // "GTV: 12.50 cm³ ▶ 11.25 cm³ (-10.00 %)", with ", carried rigidly, 2.3 mm of deformation
    // left out" after it for a structure carried rigidly.
    std::string summary() const;
    // What a landing that does not look like its source says, checked without the truth: nothing
    // landed ("'GTV' landed empty: 53.30 cm³ mapped to no destination voxel - …"), under half or
    // over twice the source volume ("'GTV' landed with 12 % of its source volume (53.30 cm³ ▶
    // 6.40 cm³) - …"). Nothing for a landing between half and twice its source, or a source of no
    // volume.
    std::optional<std::string> warning() const;
};

// The backward mapping sampled on a coarse lattice of destination voxels (about 3 mm apart)
// over one structure's destination box; sub-samples interpolate between the nodes.
struct MapCache {
    std::vector<Vec3> points;  // source position of node (i, j, k) at (k·ny + j)·nx + i
    std::array<std::size_t, 3> lo{0, 0, 0};
    std::array<std::size_t, 3> step{1, 1, 1};
    std::array<std::size_t, 3> nodes{2, 2, 2};

    // Maps the patient position of destination voxel lo + (i, j, k)·step for every node (node
    // planes in parallel). Every node count must be at least 2.
    static MapCache build(const volume::Grid& destination, const std::array<std::size_t, 3>& lo,
                          const std::array<std::size_t, 3>& step, const std::array<std::size_t, 3>& nodes,
                          const PointMap& backward);

    // The trilinear interpolation of the nodes at a continuous destination voxel index; below lo
    // an axis clamps to the first node.
    Vec3 sample(double ux, double uy, double uz) const;

    // The lower node and the fraction towards the next one along axis a for a continuous
    // destination index u: t = max((u − lo) / step, 0), cell = min(⌊t⌋, nodes − 2), f = t − cell.
    void locate(int a, double u, std::size_t& cell, double& f) const;
};

// Node spacing along an axis of the given voxel spacing: max(1, round(3 / spacing)) voxels.
std::size_t node_step(double spacing_mm);

// Sub-sample offsets along one axis (destination voxel units) for a destination spacing over a
// source spacing: n = round(ratio) clamped to 1 … 4, offsets (k + 0.5)/n − 0.5.
std::vector<double> sub_sample_offsets(double destination_spacing, double source_spacing);

struct RigidFitOver {
    registration::RigidTransform rigid;  // destination → source (the backward mapping)
    double residual_mm = 0.0;
};

// The best rigid motion over a structure: at most 4000 of its set voxels (the first, then every
// ⌈n / 4000⌉-th in index order) carried by `forward`. Nothing when the mask has no set voxel or
// does not hold one byte per source voxel.
std::optional<RigidFitOver> rigid_fit_over(std::span<const std::uint8_t> mask, const volume::Grid& source,
                                           const PointMap& forward);

// Lands candidates (destination index, occupancy > 0): exactly round(Σ occupancy) of them, the
// most occupied first, the smaller index first on equal occupancy. Returns the landed count and
// Σ occupancy; `mask` must be zero and hold every candidate index.
struct Landed {
    std::size_t voxels = 0;
    double total = 0.0;
};
Landed land(std::vector<std::pair<std::uint32_t, float>> candidates, std::span<std::uint8_t> mask);

// Carries every subject from `source` onto `destination` through `transform`. `to_moving` is
// true when the source is the registration's fixed image. Reports "Propagating {} ({}/{})" per
// subject and "done" at the end; polls the cancel flag before every subject ("cancelled").
// Subjects whose mask is empty or of the wrong length are skipped (no entry). Fails with
// "nothing selected to propagate" for an empty list.
Result<std::vector<Propagated>> propagate(const volume::Grid& source, const volume::Grid& destination,
                                          const registration::Transform3& transform, bool to_moving,
                                          std::span<const Subject> subjects, progress::ProgressSink& progress);
// The same for a braced list (`{subject}`, `{}`).
inline Result<std::vector<Propagated>> propagate(const volume::Grid& source, const volume::Grid& destination,
                                                 const registration::Transform3& transform, bool to_moving,
                                                 std::initializer_list<Subject> subjects,
                                                 progress::ProgressSink& progress) {
    return propagate(source, destination, transform, to_moving, std::span<const Subject>(subjects), progress);
}

// One subject carried as `propagate` carries it, landed into `mask`, a buffer of the caller's
// holding zeros on the destination lattice (the entry's own mask is left empty). Nothing for a
// subject that is empty or of the wrong length; fails as `propagate` for the destination, and for
// a mask of another size.
Result<std::optional<Propagated>> propagate_into(const volume::Grid& source, const volume::Grid& destination,
                                                 const registration::Transform3& transform, bool to_moving,
                                                 const Subject& subject, std::span<std::uint8_t> mask);

// Post-processing of a landed mask: closing of gaps by a radius and slice-by-slice filling.
struct Finish {
    double close_mm = 0.0;  // 0 or less: no closing
    bool fill = false;

    // Replaces the mask and recounts landed_voxels and volume_after_cm3 on `grid`; an entry with
    // nothing landed, or a Finish with nothing to do, is left untouched.
    void apply(Propagated& entry, const volume::Grid& grid, progress::ProgressSink& progress) const;
};

}  // namespace qrv::propagate
