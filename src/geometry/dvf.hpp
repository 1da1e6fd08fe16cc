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

    // Trilinear displacement at a patient point; zero when a node coordinate is below 0 or above
    // n − 1 on any axis (no clamping). Reads eight nodes, allocates nothing.
    geometry::Vec3 sample_patient(const geometry::Vec3& p) const;
    // "{nx} × {ny} × {nz} nodes at {mean spacing:.0} mm · max {max_length:.3} mm[ · inside {label}]".
    std::string describe() const;
};

}  // namespace qrv::registration::dvf
