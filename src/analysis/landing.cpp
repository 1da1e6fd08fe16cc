/*
 * Turns per-phase masks into objects of a study, as segmentation series or as contoured ROIs in a
 * structure set, and copies structures onto phases by lattice alone. The segmentation route builds
 * a series and hands it back, while the ROI route changes the study it is given, contouring first
 * so that a run with nothing to file leaves it untouched. Plain copying loads one phase at a time
 * and keeps the grid and the masks made on it. New structure sets draw their UIDs from one
 * process-wide counter, which is the only state shared between calls.
 */
#include "analysis/landing.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace qrv::workflow::group {

namespace {

// The highest number handed out so far in this process. It is atomic so that concurrent callers
// cannot receive the same one.
std::atomic<std::uint64_t> last_set_number{0};

segmentation::Dims dims_of(const volume::Grid& g) { return {g.dims[0], g.dims[1], g.dims[2]}; }

bool has_name(const rtstruct::StructureSet& set, std::string_view name) {
    return std::any_of(set.rois.begin(), set.rois.end(), [&](const rtstruct::Roi& r) { return r.name == name; });
}

// The largest ROI number of the set plus 1 (1 for an empty set). Past the largest 32-bit number
// the smallest unused positive number is taken instead of overflowing.
std::int32_t next_roi_number(const rtstruct::StructureSet& set) {
    if (set.rois.empty()) return 1;
    std::int32_t top = set.rois.front().number;
    for (const auto& r : set.rois) top = std::max(top, r.number);
    if (top < std::numeric_limits<std::int32_t>::max()) return top + 1;
    // Sorting lets one pass find the first gap: with 1, 2, 4 and 2147483647 in use, n stops at 3.
    // Duplicates and numbers below 1 never equal n, so they are passed over.
    std::vector<std::int32_t> used;
    used.reserve(set.rois.size());
    for (const auto& r : set.rois) used.push_back(r.number);
    std::sort(used.begin(), used.end());
    std::int32_t n = 1;
    for (const std::int32_t u : used)
        if (u == n) ++n;
    return n;
}

// Draws one number for both UIDs, so the instance and its series stay recognisably paired. The set
// references the image series and takes its frame of reference from the grid; the reference is
// what lets a later landing find this set again.
rtstruct::StructureSet new_set(std::string_view label, std::string_view series_uid, std::string_view study_uid,
                               const volume::Grid& grid) {
    rtstruct::StructureSet s;
    const std::uint64_t n = next_set_number();
    s.label = std::string(label);
    s.frame_of_reference_uid = grid.frame_of_reference_uid;
    s.sop_instance_uid = fmt::format("2.25.{}", n);
    s.series_instance_uid = fmt::format("2.25.{}.1", n);
    s.study_instance_uid = std::string(study_uid);
    s.referenced_series_uid = std::string(series_uid);
    s.file_name = std::string(kLandedSetFile);
    s.approved = false;
    return s;
}

}  // namespace

std::uint64_t next_set_number() {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock before the epoch counts as 0; cast directly, a negative value would wrap to a huge
    // number and push up all later ones.
    const std::uint64_t ms = now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0;
    std::uint64_t last = last_set_number.load();
    std::uint64_t next = 0;
    // A failed exchange reloads `last`, so the candidate is recomputed against the newest number.
    // With the clock at 1000 and `last` already 1000, the result is 1001.
    do {
        next = std::max(ms, last + 1);
    } while (!last_set_number.compare_exchange_weak(last, next));
    return next;
}

std::optional<dicomseg::SegSeries> PhaseOutcome::seg_series(std::string_view prefix, std::string_view from) const {
    auto series = dicomseg::SegSeries::make(fmt::format("{} {}", prefix, phase), grid, series_uid, study_uid);
    for (const auto& p : propagated) {
        if (p.landed_voxels == 0) continue;
        series.segments.push_back(
            segmentation::Segmentation::from_label_map(p.name, p.colour, dims_of(grid), p.mask, 1));
        series.segments.back().description = rtstruct::copy_description(from);
    }
    if (series.segments.empty()) return std::nullopt;
    series.file_name = std::string(kLandedSetFile);
    return series;
}

std::optional<LandResult> land_items_as(loader::LoadedStudy& study, std::string_view series_uid,
                                        std::string_view study_uid, const volume::Grid& grid,
                                        const std::vector<propagate::Propagated>& items, std::string_view set_label,
                                        std::string_view roi_type, std::string_view from) {
    // Indexed like `items`; an empty slot marks an item that landed nothing and later becomes an
    // absent name, so the caller can match names to items by position.
    std::vector<std::optional<rtstruct::Roi>> rois(items.size());
    bool any = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (item.landed_voxels == 0) continue;
        const auto seg =
            segmentation::Segmentation::from_label_map(item.name, item.colour, dims_of(grid), item.mask, 1);
        // The 0 is a placeholder: the real number depends on the target set, which is not chosen
        // yet.
        rtstruct::Roi roi = segmentation::mask_to_roi(seg, grid, 0);
        if (roi.contours.empty()) continue;
        roi.interpreted_type = std::string(roi_type);
        roi.generation_description = rtstruct::copy_description(from);
        rois[i] = std::move(roi);
        any = true;
    }
    if (!any) return std::nullopt;

    LandResult result;
    std::optional<std::size_t> target;
    // Searches from the back, so the latest matching set wins. Older ones are not considered, even
    // when that one turns out to be approved.
    for (std::size_t s = study.structure_sets.size(); s-- > 0;) {
        if (study.structure_sets[s].referenced_series_uid == series_uid) {
            target = s;
            break;
        }
    }
    if (target && study.structure_sets[*target].approved) {
        // An approved set is a signed-off record: it is never changed. The ROIs go into a new set.
        result.note = fmt::format(
            "the structure set '{}' is approved and was left unchanged; the structures went into "
            "the new set '{}'",
            study.structure_sets[*target].label, set_label);
        target.reset();
    }
    if (!target) {
        study.structure_sets.push_back(new_set(set_label, series_uid, study_uid, grid));
        target = study.structure_sets.size() - 1;
    }
    // Bound only after the possible push_back above, which may move the sets and would leave an
    // earlier reference dangling.
    rtstruct::StructureSet& set = study.structure_sets[*target];
    result.set_label = set.label;
    for (auto& roi : rois) {
        if (!roi) {
            result.names.emplace_back(std::nullopt);
            continue;
        }
        // Numbers and names are settled one ROI at a time, each against a set that already holds
        // the previous ones, so two items with the same name also get distinct names. If "A" and
        // "A (2)" exist, another "A" becomes "A (3)".
        roi->number = next_roi_number(set);
        if (has_name(set, roi->name)) {
            for (std::size_t k = 2;; ++k) {
                std::string candidate = fmt::format("{} ({})", roi->name, k);
                if (!has_name(set, candidate)) {
                    roi->name = std::move(candidate);
                    break;
                }
            }
        }
        result.names.emplace_back(roi->name);
        set.rois.push_back(std::move(*roi));
    }
    return result;
}

// Gives a series even when no segment landed, unlike the phase outcome's version, which returns
// nothing.
dicomseg::SegSeries PhaseCopy::seg_series(std::string_view prefix) const {
    auto series = dicomseg::SegSeries::make(fmt::format("{} {}", prefix, phase), grid, series_uid, study_uid);
    series.segments = segments;
    return series;
}

Result<std::vector<PhaseCopy>> copy_to_phases(const std::vector<select::Structure>& structures,
                                              const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                              progress::Progress& progress) {
    std::vector<PhaseCopy> out;
    // At least 1, so the divisors below cannot be zero. With four phases, the third starts at 0.5
    // and spans 0.25.
    const std::size_t n = std::max<std::size_t>(phases.size(), 1);
    for (std::size_t k = 0; k < phases.size(); ++k) {
        const auto& [label, info] = phases[k];
        progress.set_range(static_cast<float>(k) / static_cast<float>(n), 1.0f / static_cast<float>(n));
        progress.set(fmt::format("Phase {}: loading ({}/{})", label, k + 1, n));
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        auto loaded = loader::load_series_volume(info, progress);
        // One phase that fails to load ends the whole call, and the copies already made are
        // dropped.
        if (!loaded) return std::unexpected(std::move(loaded.error()).context("loading {}", label));
        PhaseCopy copy;
        copy.phase = label;
        copy.series_uid = info.series_instance_uid;
        copy.study_uid = info.study_instance_uid;
        copy.grid = loaded->volume.grid();
        // Must follow the copy of the grid; releasing the voxels here keeps image memory from
        // being held while the masks are built.
        loaded->volume.voxels = {};  // only the lattice is needed from here on
        for (const auto& s : structures) {
            auto mask = s.mask_on(copy.grid);
            if (!mask) {
                copy.notes.push_back(fmt::format("'{}' has no contour inside {}", s.name, label));
                continue;
            }
            auto seg = segmentation::Segmentation::from_mask(s.name, s.colour, dims_of(copy.grid), std::move(*mask));
            seg.description = rtstruct::copy_description({});
            // A mask may exist and still be empty on this lattice. Such a structure gets a note
            // instead of a segment, so each structure ends up in exactly one of the two lists.
            if (seg.voxel_count() == 0)
                copy.notes.push_back(fmt::format("'{}' does not overlap {}", s.name, label));
            else
                copy.segments.push_back(std::move(seg));
        }
        out.push_back(std::move(copy));
    }
    return out;
}

}  // namespace qrv::workflow::group
