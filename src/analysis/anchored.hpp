// The anchored workflow: structures of a source series carried onto every phase of a 4D group,
// each phase aligned on one structure (the anchor) contoured on the source and on that phase.
// Per phase a rigid registration restricted to the anchor's neighbourhood and started from the
// offset of the two anchor centroids, an optional deformable refinement in the same region, the
// propagation of the structures and of the anchor, and a check of the carried anchor against the
// phase's own. The anchor drives the registration by intensity (the images) or by contours (signed
// distance maps of the two anchor masks).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/group.hpp"
#include "analysis/motion.hpp"
#include "analysis/propagate.hpp"
#include "analysis/select.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/reg_params.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::anchored {

// One destination phase with the anchor as contoured on it.
struct AnchoredPhase {
    loader::SeriesInfo series;
    std::string phase;
    select::Structure anchor;
};

struct AnchoredRequest {
    // A Modality either stage leaves empty is taken from the series, as in the group run: the fixed
    // image's from each phase's own, the moving image's from the source phase's when the source is
    // one of `phases`. By contours both are the phase's: the two images are distance maps alike.
    registration::RegParams rigid;                  // the rigid stage
    std::optional<registration::RegParams> refine;  // the deformable refinement; absent: rigid only
    select::Structure anchor;                       // as contoured on the source
    std::vector<propagate::Subject> subjects;       // masks on the source lattice
    std::vector<AnchoredPhase> phases;
    std::string group_name;
    std::string source_uid;
    std::optional<std::string> anchor_name;  // name of the carried anchor; absent or blank: "{}_prop"
    propagate::Finish finish;                // for the carried structures, never the anchor
    bool keep_shape = false;
    std::shared_ptr<const volume::Volume> source_volume;
    double margin_mm = 0.0;  // around the phase's anchor; negative counts as 0
    std::size_t group_index = 0;
    std::size_t source_slot = 0;
    std::optional<select::Colour> anchor_colour;
    bool by_intensity = false;
    // How the phases' files are read (see loader::OpenFile); empty: by their paths.
    loader::OpenFile open;
};

// The anchor check of one phase.
struct AnchorQa {
    std::string phase;
    std::string anchor;  // the anchor's name as contoured on the phase
    std::string rigid;   // summary line of the rigid stage
    std::optional<std::string> deformable;
    double initial_shift_mm = 0.0;  // source anchor centroid to phase anchor centroid
    std::optional<double> displacement_p95_mm;
    std::optional<double> folded_fraction;
    std::optional<::qrv::motion::Overlap> overlap;  // carried anchor (a) against the phase's (b)
};

struct AnchoredOutcome {
    group::GroupOutcome outcome;
    std::vector<AnchorQa> checks;  // one per phase, in phase order
};

// The settings with the rigid method, automatic start, no region and no start transform.
registration::RegParams default_rigid(const registration::RegParams& settings);
// The settings with a deformable method (kept when it is one, else rigid + B-spline), automatic
// start, no region and no start transform.
registration::RegParams default_deformable(const registration::RegParams& settings);

// The signed distance map of the mask on the volume's lattice in hundredths of a millimetre,
// negative inside, clamped to ±40 mm (±4000).
volume::Volume distance_volume(const volume::Volume& volume, std::span<const std::uint8_t> mask);

// The phases with the anchor as drawn on each phase's own image series. Fails with
// "phase '{}' has no '{}' of its own" for the first phase without one: a phase is never checked
// against a contour drawn on another series.
Result<std::vector<AnchoredPhase>> phases_with_anchor(
    const loader::LoadedStudy& study, std::string_view anchor,
    const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases);

// Runs every phase in order: loading 15 %, rigid 30 % (60 % without refinement), refinement 30 %,
// propagation 25 % of each phase's share. Any failure ends the run; nothing partial is returned.
Result<AnchoredOutcome> run(AnchoredRequest request, progress::Progress& progress);

}  // namespace qrv::workflow::anchored
