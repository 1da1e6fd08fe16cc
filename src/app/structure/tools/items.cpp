/*
 * Turns a reference of container index, item index and kind into a structure (kind 0) or a segment
 * (kind 1), and from there into a name, label or mask. Two lookups check both indices and give
 * null for a stale reference, which the public functions pass on as an empty result.
 */
#include "app/structure/tools/items.hpp"

#include <fmt/format.h>

#include "masks/dicomseg.hpp"
#include "masks/segmentation.hpp"

namespace qrv::app::editor {

namespace {

// The pointer leads into the study's own vector, so it holds only until that list changes. A
// reference is a position: after a deletion it may name the item that moved up.
const rtstruct::Roi* roi_of(const loader::LoadedStudy& st, const ItemRef& r) {
    if (r.kind != 0 || r.container >= st.structure_sets.size()) return nullptr;
    const auto& rois = st.structure_sets[r.container].rois;
    return r.item < rois.size() ? &rois[r.item] : nullptr;
}

const segmentation::Segmentation* segment_of(const loader::LoadedStudy& st, const ItemRef& r) {
    if (r.kind != 1 || r.container >= st.seg_series.size()) return nullptr;
    const auto& segs = st.seg_series[r.container].segments;
    return r.item < segs.size() ? &segs[r.item] : nullptr;
}

}  // namespace

// With sets of two and one structures and one series of one segment, the references are {0,0,0},
// {0,1,0}, {1,0,0} and {0,0,1}.
std::vector<std::pair<ItemRef, std::string>> combine_candidates(const Slots& slots, int ws) {
    std::vector<std::pair<ItemRef, std::string>> out;
    const loader::LoadedStudy* st = study_of(slots, ws);
    if (!st) return out;
    for (std::size_t c = 0; c < st->structure_sets.size(); ++c)
        for (std::size_t i = 0; i < st->structure_sets[c].rois.size(); ++i)
            out.emplace_back(ItemRef{c, i, 0},
                             fmt::format("{} / {}", st->structure_sets[c].label, st->structure_sets[c].rois[i].name));
    for (std::size_t c = 0; c < st->seg_series.size(); ++c)
        for (std::size_t i = 0; i < st->seg_series[c].segments.size(); ++i)
            out.emplace_back(ItemRef{c, i, 1},
                             fmt::format("{} / {}", st->seg_series[c].description, st->seg_series[c].segments[i].name));
    return out;
}

std::optional<std::string> combine_item_name(const Slots& slots, int ws, const ItemRef& ref) {
    const loader::LoadedStudy* st = study_of(slots, ws);
    if (!st) return std::nullopt;
    if (const auto* r = roi_of(*st, ref)) return r->name;
    if (const auto* s = segment_of(*st, ref)) return s->name;
    return std::nullopt;
}

// Builds the full candidate list on each call and searches it, so the label is the same text the
// list shows.
std::string combine_label(const Slots& slots, int ws, const ItemRef& ref) {
    for (auto& [r, label] : combine_candidates(slots, ws))
        if (r == ref) return label;
    return "(gone)";
}

// The result is on the caller's grid, so masks of several items can be combined voxel by voxel.
std::optional<std::vector<std::uint8_t>> operand_mask(const Slots& slots, int ws, const ItemRef& ref,
                                                      const volume::Grid& grid) {
    const loader::LoadedStudy* st = study_of(slots, ws);
    if (!st) return std::nullopt;
    // A failed rasterisation comes back as nothing, just like a missing item.
    if (const auto* r = roi_of(*st, ref)) return segmentation::rasterize_roi(grid, *r);
    const auto* s = segment_of(*st, ref);
    if (!s) return std::nullopt;
    // Only the same lattice is copied as it is: a series of the same size at another position or
    // spacing is resampled, so its voxels land where they lie in the patient.
    const volume::Grid& own = st->seg_series[ref.container].grid;
    if (own.matches(grid)) return s->mask();
    return dicomseg::resample_mask(s->mask(), own, grid);
}

// A structure has no lattice of its own and needs the displayed volume; a segment brings its
// series' lattice and works without one. Masks from two calls may therefore differ in size, and
// the returned grid must be used with each.
std::optional<ItemMask> item_mask_grid(const Slots& slots, int ws, const ItemRef& ref) {
    const loader::LoadedStudy* st = study_of(slots, ws);
    if (!st) return std::nullopt;
    if (const auto* r = roi_of(*st, ref)) {
        if (!st->volume) return std::nullopt;
        const volume::Grid grid = st->volume->grid();
        auto mask = segmentation::rasterize_roi(grid, *r);
        if (!mask) return std::nullopt;
        return ItemMask{std::move(*mask), grid, r->name, r->color};
    }
    const auto* s = segment_of(*st, ref);
    if (!s) return std::nullopt;
    return ItemMask{s->mask(), st->seg_series[ref.container].grid, s->name, s->color};
}

}  // namespace qrv::app::editor
