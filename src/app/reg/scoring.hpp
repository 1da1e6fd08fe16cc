// How good the active registration is, structure by structure: the displacement of each contoured
// structure at its contour points, and the Dice of same-named structure pairs (the moving one
// carried onto the fixed image through the registration, and through the identity for "before").
// GUI thread; the scoring is synchronous and its loops run on the pool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "app/reg/state.hpp"
#include "registration/stats.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::reg {

using Rgb = std::array<std::uint8_t, 3>;

// The colour of a Dice score: green from 0.8, amber from 0.6, red-orange below (light or dark theme).
Rgb dice_colour(double dice, bool dark);
// "residual {:.2} mm - what the six numbers do not explain" above 1e-6 mm, else
// "residual 0.00 mm - the result is a rigid body".
std::string residual_text(double residual_mm);

// Every 7th contour point of a ROI across its contours, the first included.
std::vector<geometry::Vec3> thinned_points(const rtstruct::Roi& roi);

// One row of the structure displacement block.
struct DisplacementRow {
    std::string name;
    Rgb colour{0, 0, 0};
    registration::analysis::VectorStats stats;
    geometry::Vec3 mean_vector;
    std::size_t points = 0;
    // "{mean/p95/max text}\nmean ({:.2}, {:.2}, {:.2}) mm over {} contour points".
    std::string hover() const;
};
// A row per ROI of the set with at least 4 kept points, in set order.
std::vector<DisplacementRow> displacement_rows(const registration::Transform3& transform,
                                               const rtstruct::StructureSet& set);

// Pairs every structure and segment of the active registration's fixed workspace with the first
// of the same name (ASCII case ignored) on the moving workspace and scores them; the list replaces
// the active registration's scores. Pairs that cannot be scored are skipped silently.
void score_registration_structures(const RegCtx& ctx);

}  // namespace qrv::app::reg
