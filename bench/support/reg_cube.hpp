// The registration benches' cube: the analytic phantom on N³ voxels over a 256 mm cube under a
// small rigid motion (rotation (1,-1,3) degrees, shift (5,-3,4) mm) and a 7 mm bump, with edges as
// wide as its lattice carries.
#pragma once

#include <cstddef>

#include "../../tests/support/reg_truth.hpp"

namespace qrv::bench {

inline testing::truth::Pair cube_pair(std::size_t n) {
    testing::truth::Mapping m = testing::truth::rigid({1, -1, 3}, {5, -3, 4});
    m.bump = {3.5, -2.5, 5.5};
    m.bump_centre = {-25, -8, 6};
    m.sigma = 24;
    const double sp = 256.0 / static_cast<double>(n);
    const geometry::Vec3 spacing{sp, sp, sp};
    return testing::truth::make_pair({n, n, n}, spacing, m, false, testing::truth::edge_width(spacing));
}

}  // namespace qrv::bench
