// Filing the masks of a multi-phase run as objects of the destination study (contoured ROIs of
// an RT structure set, or a new segmentation series), and copying structures onto every phase of
// a 4D group by geometry alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/propagate.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "masks/dicomseg.hpp"
#include "masks/segmentation.hpp"
#include "registration/transform3.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::group {

// How the results of a phase are filed.
enum class Landing : std::uint8_t {
    Segmentation,  // a new segmentation series bound to the phase's image series
    StructureSet,  // contoured ROIs of an RT structure set of that image series
};

// The file name of a structure set or segmentation series a propagation landed (until it is
// written): no file of the study's, so its structures are copies this program made, never drawn.
inline constexpr std::string_view kLandedSetFile = "propagated";

// The figures of one phase's registration.
struct RegFigures {
    std::string metric;  // "MSD" or "−MI"
    double start = 0.0;
    double end = 0.0;
    unsigned iterations = 0;
    double seconds = 0.0;
    std::vector<std::string> warnings;  // the registration's own (no improvement, folding)
};

// One phase's result of a multi-phase propagation.
struct PhaseOutcome {
    std::string phase;
    std::string series_uid;
    std::string study_uid;
    volume::Grid grid;
    std::vector<propagate::Propagated> propagated;  // masks on `grid`
    std::string note;  // "transform reused" or the registration's summary line
    std::shared_ptr<const registration::Transform3> transform;  // phase (fixed) → source (moving)
    std::optional<RegFigures> figures;

    // "{prefix} {phase}": one segment per structure that landed a voxel, filed as kLandedSetFile,
    // each marked as a copy carried from `from` (rtstruct::copy_description); nothing when none
    // did.
    std::optional<dicomseg::SegSeries> seg_series(std::string_view prefix, std::string_view from = {}) const;
};

// What land_items_as did.
struct LandResult {
    std::string set_label;                        // the structure set the ROIs went into
    std::vector<std::optional<std::string>> names;  // per item, its landed name (absent: nothing landed)
    // Empty, or the sentence saying that the series' set is approved and was left unchanged, so
    // the ROIs went into a new set.
    std::string note;
};

// Files the items as ROIs (interpreted type `roi_type`) of the latest structure set referencing
// the series, or of a new set labelled `set_label` when there is none. An approved set is never
// changed: the ROIs then go into a new set and `note` says so. A name already in the set becomes
// "{} (2)", "{} (3)", …. Each ROI is marked as a copy carried from `from` (rtstruct::copy_description),
// so that read back from its file it never counts as drawn. Nothing, and no change, when no item
// yields a contour.
std::optional<LandResult> land_items_as(loader::LoadedStudy& study, std::string_view series_uid,
                                        std::string_view study_uid, const volume::Grid& grid,
                                        const std::vector<propagate::Propagated>& items, std::string_view set_label,
                                        std::string_view roi_type, std::string_view from = {});

// The number behind the UIDs "2.25.{n}" and "2.25.{n}.1" of a new structure set: the current
// time in whole milliseconds, raised above every number this process has handed out before.
std::uint64_t next_set_number();

// One phase's result of copy_to_phases.
struct PhaseCopy {
    std::string phase;
    std::string series_uid;
    std::string study_uid;
    volume::Grid grid;
    std::vector<segmentation::Segmentation> segments;  // the structures that landed, in order
    std::vector<std::string> notes;                    // one sentence per structure that did not

    // "{prefix} {phase}" holding copies of all segments.
    dicomseg::SegSeries seg_series(std::string_view prefix) const;
};

// Copies the structures onto every phase by geometry (no registration): ROIs rasterised, segments
// copied or resampled. Fails with "cancelled" when the cancel flag is set at the start of a phase,
// or with the phase's load error under "loading {}".
Result<std::vector<PhaseCopy>> copy_to_phases(const std::vector<select::Structure>& structures,
                                              const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                              progress::Progress& progress);

}  // namespace qrv::workflow::group
