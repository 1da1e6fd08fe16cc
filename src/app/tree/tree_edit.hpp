// Copying, moving and removing data-tree rows (a patient, a study, one series or several) with
// everything that belongs to them, between the workspaces.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/tree/context.hpp"
#include "study/loader.hpp"

namespace qrv::app::tree {

// Patient ID, else patient name, else "?".
std::string patient_key(const loader::SeriesInfo& s);

// Which series, structure sets, segmentation series, doses and plans belong to a row.
struct SubsetMasks {
    std::vector<bool> series, sets, segs, doses, plans;
    bool all_series = false;
    bool whole = false;  // all series, and the row is a patient or a study
};

std::vector<bool> tree_sel_mask(const TreeAction::Row& row, const std::vector<loader::SeriesInfo>& series);
SubsetMasks subset_masks(const TreeAction::Row& row, const loader::LoadedStudy& study);
// The part of a study that the masks select, as a study of its own; the anchor series becomes
// its displayed series, and its volume is shared when `share_volume`.
loader::LoadedStudy build_subset(const loader::LoadedStudy& study, const SubsetMasks& m,
                                 std::optional<std::size_t> anchor, bool share_volume);
// Applies a taken tree action.
void tree_transfer(const TreeCtx& ctx, const TreeAction& a);
// The indices of the ticked series of a workspace, in tick order.
std::vector<std::size_t> picked_series(int ws, const std::vector<std::pair<int, std::string>>& picked,
                                       const std::vector<loader::SeriesInfo>& series);

}  // namespace qrv::app::tree
