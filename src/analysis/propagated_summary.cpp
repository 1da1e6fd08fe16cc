// The one-line account of a carried structure: its volume before and after, and for a rigid
// carry how much deformation was left out.
#include <cmath>

#include <fmt/format.h>

#include "analysis/propagate.hpp"

namespace qrv::propagate {

std::string Propagated::summary() const {
    double change = 0.0;
    // A source of 1e-9 cm³ or less skips the division, so its change prints as +0.00 % whatever
    // landed.
    if (volume_before_cm3 > 1e-9) change = (volume_after_cm3 - volume_before_cm3) * 100.0 / volume_before_cm3;
    std::string tail;
    // Presence decides, not size: a residual of 0.0 still adds the tail.
    if (deformation_left_out_mm)
        tail = fmt::format(", carried rigidly, {:.1f} mm of deformation left out", *deformation_left_out_mm);
    return fmt::format("{}: {:.2f} cm³ ▶ {:.2f} cm³ ({:+.2f} %){}", name, volume_before_cm3, volume_after_cm3, change,
                       tail);
}

std::optional<std::string> Propagated::warning() const {
    // Written negated so that a NaN volume also leaves here, before the division below.
    if (!(volume_before_cm3 > 1e-9)) return std::nullopt;
    // Tested before the ratio, which would otherwise report an empty landing as 0 %.
    if (landed_voxels == 0)
        return fmt::format(
            "'{}' landed empty: {:.2f} cm³ mapped to no destination voxel - the registration probably does not align "
            "the images; nothing was added",
            name, volume_before_cm3);
    const double ratio = volume_after_cm3 / volume_before_cm3;
    // Both bounds are inclusive: 20 cm³ landing as 10 gives 0.5 and stays silent, as 9 gives 0.45
    // and warns with 45 %.
    if (ratio >= 0.5 && ratio <= 2.0) return std::nullopt;
    return fmt::format(
        "'{}' landed with {:.0f} % of its source volume ({:.2f} cm³ ▶ {:.2f} cm³) - check the registration and the "
        "landed structure",
        name, ratio * 100.0, volume_before_cm3, volume_after_cm3);
}

}  // namespace qrv::propagate
