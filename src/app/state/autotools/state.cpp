/*
 * Ties tool results to the series they were computed on and condenses organ hits from several
 * results into one list. A PhaseInfo taken from the displayed series holds its UIDs and grid;
 * still_displays compares such a record with the study later, and copy turns it into a filing
 * record. merge_hits reads the hits alone, not the identity paired with each result.
 */
#include "app/state/autotools/state.hpp"

#include <algorithm>
#include <cstdint>

namespace qrv::app::seg_engines {

PhaseInfo PhaseInfo::displayed(const loader::LoadedStudy& study) {
    PhaseInfo info;
    if (study.active_series < study.series.size()) {
        info.series_uid = study.series[study.active_series].series_instance_uid;
        info.study_uid = study.series[study.active_series].study_instance_uid;
    }
    if (study.volume) info.grid = study.volume->grid();
    return info;
}

workflow::group::PhaseCopy PhaseInfo::copy(std::vector<segmentation::Segmentation> segments,
                                           std::vector<std::string> notes) const {
    workflow::group::PhaseCopy c;
    c.phase = label;
    c.series_uid = series_uid;
    c.study_uid = study_uid;
    c.grid = grid;
    c.segments = std::move(segments);
    c.notes = std::move(notes);
    return c;
}

bool still_displays(const loader::LoadedStudy& study, const PhaseInfo& info) {
    if (!study.volume || study.active_series >= study.series.size()) return false;
    if (study.series[study.active_series].series_instance_uid != info.series_uid) return false;
    const volume::Grid g = study.volume->grid();
    // The voxel count test rejects an empty grid, which could otherwise match an equally empty
    // stored one.
    return g.voxel_count() > 0 && g.dims == info.grid.dims &&
           g.frame_of_reference_uid == info.grid.frame_of_reference_uid && g.matches(info.grid);
}

}  // namespace qrv::app::seg_engines

namespace qrv::app::auto_tools {

std::vector<autoseg::OrganHit> merge_hits(const PhaseResults<autoseg::AutosegResult>& results) {
    struct Sum {
        autoseg::OrganHit hit;
        std::uint64_t voxels = 0;
        double volume = 0.0;
        std::uint64_t found = 0;
    };
    std::vector<Sum> sums;
    std::array<std::int32_t, 256> at{};
    // -1 marks a label not met yet, since 0 is already a valid position in sums.
    at.fill(-1);
    for (const auto& [info, r] : results) {
        for (const auto& h : r.hits) {
            std::int32_t& i = at[h.label];
            if (i < 0) {
                i = static_cast<std::int32_t>(sums.size());
                sums.push_back(Sum{h, 0, 0.0, 0});
            }
            Sum& s = sums[static_cast<std::size_t>(i)];
            s.voxels += h.voxels;
            s.volume += h.volume_ml;
            ++s.found;
        }
    }
    std::vector<autoseg::OrganHit> out;
    out.reserve(sums.size());
    for (auto& s : sums) {
        // found is at least 1, because an entry is created only for a hit that is then counted.
        // With 100 and 103 voxels in two of three results the row gets 203 / 2 = 101; the result
        // without the organ does not lower it.
        s.hit.voxels = s.voxels / s.found;
        s.hit.volume_ml = s.volume / static_cast<double>(s.found);
        out.push_back(std::move(s.hit));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const autoseg::OrganHit& a, const autoseg::OrganHit& b) { return a.voxels > b.voxels; });
    return out;
}

}  // namespace qrv::app::auto_tools
