// The one-line account of a carried structure: its volume before and after, and for a rigid
// carry how much deformation was left out.
#include <cmath>

#include <fmt/format.h>

#include "analysis/propagate.hpp"

namespace qrv::propagate {

std::string Propagated::summary() const {
    double change = 0.0;
    if (volume_before_cm3 > 1e-9) change = (volume_after_cm3 - volume_before_cm3) * 100.0 / volume_before_cm3;
    std::string tail;
    if (deformation_left_out_mm)
        tail = fmt::format(", carried rigidly, {:.1f} mm of deformation left out", *deformation_left_out_mm);
    return fmt::format("{}: {:.2f} cm³ ▶ {:.2f} cm³ ({:+.2f} %){}", name, volume_before_cm3, volume_after_cm3, change,
                       tail);
}

}  // namespace qrv::propagate
