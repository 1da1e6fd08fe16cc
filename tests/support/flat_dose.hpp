// A dose of 1 Gy everywhere over a box of 1000 mm a side from `corner`, on `frame`: for tests of
// what a DVH counts rather than of its doses.
#pragma once

#include <string>

#include "geometry/geometry.hpp"
#include "rt/rtdose.hpp"

namespace qrv::testing {

inline rtdose::DoseGrid flat_dose(const std::string& frame, const geometry::Vec3& corner) {
    rtdose::DoseGrid d;
    d.frame_of_reference_uid = frame;
    d.label = "flat";
    d.units = "GY";
    d.cols = d.rows = d.frames = 2;
    d.spacing = {1000.0, 1000.0};
    d.frame_offsets = {0.0, 1000.0};
    d.origin = corner;
    d.row_dir = {1, 0, 0};
    d.col_dir = {0, 1, 0};
    d.normal = {0, 0, 1};
    d.dose.assign(8, 1.0f);
    d.max_dose = d.display_max = 1.0f;
    return d;
}

}  // namespace qrv::testing
