// In-memory model of one RT Dose object: a stack of parallel dose planes (frames) on a lattice
// of its own, and trilinear sampling on that lattice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "geometry/geometry.hpp"

namespace qrv::rtdose {

// A coarse occupancy grid for an isodose surface: one byte per cell, 1 where some voxel of the
// cell's block reaches the level. Cell (x, y, z) is at x + dims[0]·(y + dims[1]·z); the cells
// with an index of 0 or dims − 1 form an empty border. Inner cell (1, 1, 1) starts at voxel
// `start` (column, row, frame) and every cell covers `step` voxels per axis.
struct IsoGrid {
    std::vector<uint8_t> mask;
    std::array<std::size_t, 3> dims{0, 0, 0};
    std::array<std::size_t, 3> start{0, 0, 0};
    std::size_t step = 1;
};

struct DoseGrid {
    // One value per voxel in the dose units, frame-major: frame × (rows × cols) + row × cols + column.
    std::vector<float> dose;
    // Per frame, the distance (mm) of its plane from the first frame's plane along `normal`;
    // starts at 0 and never decreases.
    std::vector<double> frame_offsets;
    std::string units;
    std::string summation_type;
    std::string dose_type;
    std::string frame_of_reference_uid;
    std::string sop_instance_uid;
    std::string series_instance_uid;
    std::string study_instance_uid;
    // The patient the file names (as stored, "" when absent): objects of several patients
    // loaded without an image series are told apart by these.
    std::string patient_name;
    std::string patient_id;
    // The study texts the file names ("" when absent): they title a study that no image series
    // of the load names.
    std::string study_description;
    std::string study_date;
    std::string study_id;
    std::string referenced_plan_uid;
    // The beam of the plan a beam dose is of (Referenced Beam Number), when the file names one.
    std::optional<int32_t> referenced_beam_number;
    std::string label;
    std::size_t cols = 0;
    std::size_t rows = 0;
    std::size_t frames = 0;
    // In-plane spacing in mm: between columns (x), then between rows (y).
    std::array<double, 2> spacing{1.0, 1.0};
    geometry::Vec3 origin;   // centre of the voxel at row 0, column 0 of frame 0
    geometry::Vec3 row_dir;  // direction in which the column index grows
    geometry::Vec3 col_dir;  // direction in which the row index grows
    geometry::Vec3 normal;   // row_dir × col_dir
    float max_dose = 0.0f;
    // The largest dose a display window or a reference should follow: max_dose, unless some
    // voxels hold values no plan gives (`saturated_voxels` of them), when it is the largest of the
    // others. Those are the voxels at a limit of the stored width (its largest value, or for
    // unsigned pixels the signed type's largest, a signed writer's saturation) far above every
    // other voxel, and in a grid of at least 1000 voxels up to 8 voxels more than 1000 times
    // every other voxel (`isolated_voxels` of them); each kind is named in `warnings`.
    float display_max = 0.0f;
    std::size_t saturated_voxels = 0;
    std::size_t isolated_voxels = 0;
    // Sentences about values read as stored that a physicist would question.
    std::vector<std::string> warnings;

    // The dose at fractional column u, fractional row v and distance w (mm along `normal`) from
    // frame 0's plane; nothing outside the lattice (a point within a millionth of a step, or of a mm
    // between frames, of its edge counts as on it). Bilinear in-plane, linear between frames.
    // For a patient point p with d = p − origin: u = d·row_dir / spacing[0],
    // v = d·col_dir / spacing[1], w = d·normal. Allocates nothing.
    std::optional<float> sample_uvw(double u, double v, double w) const;

    // The occupancy of the voxels with dose ≥ `level` over their bounding box, coarsened by the
    // smallest whole step that keeps the grid (border included) at most 6,000,000 cells.
    // Nothing when no voxel reaches the level or the grid is empty.
    std::optional<IsoGrid> iso_mesh_grid(float level) const;
};

// Reads one RT Dose file. Strict: a missing lattice attribute, pixel data that is not native,
// or too few values for the lattice fail the load. Frames come ordered by increasing offset;
// `origin` is the position of the lowest frame's first voxel.
Result<DoseGrid> load(const std::filesystem::path& path);

}  // namespace qrv::rtdose
