// In-memory model of one RT Dose object: a stack of parallel dose planes (frames) on a lattice
// of its own, and trilinear sampling on that lattice.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "geometry.hpp"

namespace qrv::rtdose {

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
    std::string referenced_plan_uid;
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

    // The dose at fractional column u, fractional row v and distance w (mm along `normal`) from
    // frame 0's plane; nothing outside the lattice. Bilinear in-plane, linear between frames.
    // For a patient point p with d = p − origin: u = d·row_dir / spacing[0],
    // v = d·col_dir / spacing[1], w = d·normal. Allocates nothing.
    std::optional<float> sample_uvw(double u, double v, double w) const;
};

}  // namespace qrv::rtdose
