// A registration's displacement sampled on a regular lattice of nodes.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "geometry/geometry.hpp"

namespace qrv::registration::dvf {

struct VectorField {
    // One displacement (mm) per node; node (i, j, k) is at index i + nx·(j + ny·k).
    std::vector<geometry::Vec3> displacements;
    // The region's label when the field was sampled inside a region.
    std::optional<std::string> label;
    std::array<std::size_t, 3> dims{0, 0, 0};  // nx, ny, nz
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // node spacing in mm along each axis
    geometry::Vec3 origin;  // patient position of node (0, 0, 0)
    // Unit directions of the node axes: the image's row, column and normal.
    std::array<geometry::Vec3, 3> axes{geometry::Vec3{1, 0, 0}, geometry::Vec3{0, 1, 0}, geometry::Vec3{0, 0, 1}};
    double max_length = 0.0;  // the largest displacement length in mm
};

}  // namespace qrv::registration::dvf
