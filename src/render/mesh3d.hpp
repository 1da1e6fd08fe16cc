// Triangle surfaces of structures for the 3D views: planar contours drawn into an even sample
// lattice, or down-sampled voxel masks, turned into a smooth closed surface by surface nets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/progress.hpp"
#include "geometry/geometry.hpp"
#include "masks/segmentation.hpp"
#include "rt/rtdose.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::mesh3d {

// The surface of one structure or mask, in patient millimetres.
struct RoiMesh {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;  // unit, one per vertex; zero for a vertex no triangle uses
    std::vector<std::array<std::uint32_t, 3>> triangles;
    std::size_t roi_index = 0;  // position in its structure set's ROI list (or the caller's index)
    bool body = false;          // the patient outline
    std::array<std::uint8_t, 3> color{0, 0, 0};
};

// What surface nets return: positions, normals and triangles, in the layout of RoiMesh.
struct Surface {
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<std::uint32_t, 3>> triangles;
};

// Lattice coordinates (sample (i, j, k) at (i, j, k)) to a patient point.
using LatticeMap = std::function<std::array<float, 3>(double, double, double)>;

// The surface between the true and false samples of an nx·ny·nz lattice (x fastest; non-zero is
// true): a vertex in every mixed cell, two triangles around every sign-changing lattice edge whose
// four cells exist, three Laplacian smoothing passes in patient space, area-weighted normals. The
// triangle winding carries no inside/outside meaning. Nothing when a dimension is below 3, no cell
// is mixed, or no triangle forms; a mask of another size than the dims is refused with
// std::invalid_argument. A mask with a false layer on every side gives a closed surface.
std::optional<Surface> net_surface(std::span<const std::uint8_t> mask, std::array<std::size_t, 3> dims,
                                   const LatticeMap& map);

// The surface of one ROI's planar contours (not "POINT", at least 3 points), drawn slice level by
// slice level into an even lattice of 0.8 to 4 mm cells padded so that the surface is closed.
// Nothing when the ROI has no usable contour, its box is not finite or too large for the lattice
// budget, or the surface is empty.
std::optional<RoiMesh> build_roi_mesh(std::size_t roi_index, const rtstruct::Roi& roi);

// Whether a ROI is the patient outline: interpreted type exactly "EXTERNAL", or a name that
// contains "body", "external" or "outer" in any case.
bool is_body(const rtstruct::Roi& roi);

// The meshes of every ROI that yields one, in parallel, largest triangle count first (ties in ROI
// order). Sets the progress message "Meshing structures {done}/{count}" per ROI and "done" at the
// end; never looks at the cancel flag.
std::vector<RoiMesh> build_meshes(const rtstruct::StructureSet& set, progress::Progress& progress);

// A down-sampled voxel mask over the box of its set voxels, with one false cell on every side.
// Inner cell g (1 ≤ g ≤ n − 2) on an axis covers the voxels from offset + (g − 1)·step on.
struct MaskGrid {
    std::vector<std::uint8_t> mask;  // dims[0]·dims[1]·dims[2] cells, x fastest
    std::array<std::size_t, 3> dims{0, 0, 0};
    std::array<std::size_t, 3> offset{0, 0, 0};
    std::size_t step = 1;

    static MaskGrid from(segmentation::MeshGrid grid);
    static MaskGrid from(rtdose::IsoGrid grid);
};

// The voxel lattice a mask grid indexes, in patient millimetres.
struct LatticeGeometry {
    geometry::Vec3 origin;
    geometry::Vec3 row_dir{1, 0, 0};
    geometry::Vec3 col_dir{0, 1, 0};
    geometry::Vec3 normal{0, 0, 1};
    geometry::Vec3 spacing{1, 1, 1};
};

// The surface of a mask grid: lattice coordinate g maps to voxel (g − 1)·step + offset (the first
// voxel of each block) and on to the patient point. Never marked as body; nothing when the
// surface is empty.
std::optional<RoiMesh> mesh_from_mask(std::size_t index, std::array<std::uint8_t, 3> color, MaskGrid grid,
                                      const LatticeGeometry& lattice);

}  // namespace qrv::mesh3d
