// The plan section of a study in the data tree ("Plans ({})"): one row per plan; under the
// workspace's current plan its details and the grid of its beams. A click makes a plan current or
// switches the marking of its isocentres; renames and removals go to the end of the frame.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/tree/context.hpp"
#include "app/tree/layout.hpp"
#include "rt/rtplan.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::tree {

// " ▶ {label, else file name}" of the first set with the UID; empty for an empty UID;
// " ▶ (structure set not loaded)" when no set has it.
std::string structset_suffix(const std::vector<rtstruct::StructureSet>& sets, const std::string& uid);
// "{label or "unnamed"}{structure set suffix}".
std::string plan_row_text(const rtplan::PlanInfo& plan, const std::vector<rtstruct::StructureSet>& sets);
// The detail lines under the current plan: "Name: {}", "Type: {}", "Fractions: {}",
// "Prescription: {:.2} Gy", "Date: {}", each only when it has a value.
std::vector<std::string> plan_details(const rtplan::PlanInfo& plan);
// The seven cells of a beam row: name, type, gantry, couch, energy, MU, control points.
std::vector<std::string> beam_cells(const rtplan::BeamInfo& beam);
// "Beam {number} · {delivery type or TREATMENT} · dose/fx {:.2} Gy or n/a".
std::string beam_tip(const rtplan::BeamInfo& beam);

inline constexpr const char* kPlanRowTip =
    "click: draw this plan's isocenters, or take them off the views\nright-click: rename or remove\nF2: rename, "
    "Delete: remove";

void plan_section(const TreeCtx& ctx, int ws, std::size_t p, std::size_t s, const StudyNode& node);

}  // namespace qrv::app::tree
