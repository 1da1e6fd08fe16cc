// The 3D view's surfaces besides the structures: the segments of a segmentation series on the
// volume's lattice and the isodose shells of a dose grid. Pure functions, run off the GUI thread;
// the per-segment and per-level work goes to the shared pool, results in input order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "geometry/volume.hpp"
#include "render/mesh3d.hpp"
#include "rt/rtdose.hpp"

namespace qrv::scene3d {

// One segment's padded occupancy grid with its position in the series and its colour.
struct SegmentGrid {
    std::size_t index = 0;
    std::array<std::uint8_t, 3> color{0, 0, 0};
    mesh3d::MaskGrid grid;
};

// The volume's lattice as the mesher maps mask grids onto it.
mesh3d::LatticeGeometry lattice_of(const volume::Grid& grid);

// One surface per grid that yields one, on the volume's lattice (as mesh_from_mask maps it): the
// segment's position as index, its colour, never body. Grids without a surface are left out.
std::vector<mesh3d::RoiMesh> segment_surfaces(std::vector<SegmentGrid> grids, const mesh3d::LatticeGeometry& lattice);

// An enabled isodose level: its position in the viewer's level list, per cent of the reference
// dose and colour.
struct ShellLevel {
    std::size_t index = 0;
    float percent = 0.0f;
    std::array<std::uint8_t, 3> color{0, 0, 0};
};

// The distance (mm, along the dose normal) of fractional frame position f from frame 0's plane:
// linear between the frames' offsets, continued past either end with the nearest gap. A grid
// with fewer than two frames counts 1 mm a frame; a zero gap is taken as 1e-6 mm.
double frame_distance(const rtdose::DoseGrid& dose, double f);

// One closed shell per level whose voxels at or above per cent / 100 × reference (Gy) exist,
// placed through the grid's real frame offsets. Index = the level's position, its colour, never
// body; levels without a grid or surface are left out, the level order kept.
std::vector<mesh3d::RoiMesh> isodose_shells(const rtdose::DoseGrid& dose, float reference_gy,
                                            std::span<const ShellLevel> levels);

}  // namespace qrv::scene3d
