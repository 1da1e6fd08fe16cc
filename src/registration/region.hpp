// The sampling region of a registration: a voxel mask on the fixed image's lattice with its label
// and the inclusive voxel box of its set voxels. Built once by `from_mask`, then shared read-only
// by reference count.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geometry/volume.hpp"

namespace qrv::registration {

struct RegionMask {
    std::string label;
    std::vector<std::uint8_t> mask;  // one byte per voxel of `grid`, x fastest; non-zero inside
    volume::Grid grid;               // the fixed volume's lattice
    std::array<std::size_t, 3> box_lo{0, 0, 0};  // first set voxel index per axis
    std::array<std::size_t, 3> box_hi{0, 0, 0};  // last set voxel index per axis (inclusive)
    std::size_t count = 0;                       // number of set voxels

    // The structure's mask (one byte per voxel of `fixed`) grown by a box of half-sizes
    // round(margin / spacing) voxels per axis (a margin ≤ 0 adds nothing). Nothing when the mask
    // is empty, does not match the volume's size, or has no set voxel.
    static std::optional<RegionMask> from_mask(const volume::Volume& fixed, std::span<const std::uint8_t> mask,
                                               std::string label, double margin_mm);

    // Whether the mask voxel nearest to the patient point (indices rounded half away from zero)
    // lies on the lattice and is set.
    bool contains_nearest(const geometry::Vec3& p) const {
        const geometry::Vec3 u = grid.index_of(p);
        long long idx[3];
        for (int a = 0; a < 3; ++a) {
            const double r = std::round(u[a]);
            if (!(r >= 0.0) || r >= static_cast<double>(grid.dims[a])) return false;
            idx[a] = static_cast<long long>(r);
        }
        const std::size_t at =
            (static_cast<std::size_t>(idx[2]) * grid.dims[1] + static_cast<std::size_t>(idx[1])) * grid.dims[0] +
            static_cast<std::size_t>(idx[0]);
        return at < mask.size() && mask[at] != 0;
    }
};

// One-dimensional box dilation of a mask (x fastest, `dims` voxels) along `axis` (0 x, 1 y, 2 z)
// with radius r voxels: a voxel becomes 1 when some voxel within r positions on its line was set,
// else 0. Lines never wrap; a mask of the wrong size is left alone.
void dilate_axis(std::vector<std::uint8_t>& mask, const std::array<std::size_t, 3>& dims, int axis, std::size_t r);

}  // namespace qrv::registration
