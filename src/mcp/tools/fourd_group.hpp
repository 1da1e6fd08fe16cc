// Carrying structures onto every phase of a 4D group: the plain group run (one deformable
// registration per phase, reused by a later run for the same source and group) and the run
// anchored on one structure contoured on the source and on every phase.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/group.hpp"
#include "analysis/landing.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"
#include "registration/reg_params.hpp"
#include "study/loader.hpp"

namespace qrv::mcp::tools::fourd {

using Phases = std::vector<std::pair<std::string, loader::SeriesInfo>>;

// Absent: a segmentation series; otherwise the trimmed text "segmentation", "structure_set" or
// "rtstruct", exactly; "land must be segmentation or structure_set (got '{}')" for anything else.
Result<workflow::group::Landing> parse_landing(const std::optional<std::string>& land);

// Files one phase's carried structures into the dataset: a new segmentation series
// "{group} {phase}", or ROIs of the phase's own structure set (a new one of that label when it
// has none), marked as copies carried from `from` (see land_items_as). Returns the label of what
// received them; empty when nothing landed.
Result<std::string> file_phase(std::vector<mcp::session::Dataset>& datasets, std::string_view dataset,
                               std::string_view group_label, const workflow::group::PhaseOutcome& outcome,
                               workflow::group::Landing landing, std::string_view from);

// What the group tool resolved before an anchored run takes over.
struct AnchoredInputs {
    std::string source_dataset;
    std::size_t group_index = 0;
    Phases phases;
    std::string group_label;
    std::size_t source_series = 0;
    std::string source_uid;
    std::shared_ptr<const volume::Volume> source_volume;
    std::vector<propagate::Subject> subjects;
    registration::RegParams params;  // the base parameters, with the refinement's method
    std::string source_phase;        // the group phase the source is; empty: none
    std::string_view chosen;         // how the source was chosen ("given", "drawn on", "displayed")
};

// The anchored run: every phase registered on the anchor (centroids, rigid, optional deformable
// refinement), the structures and the anchor carried, filed, checked and kept as a group
// registration that replaces the one of the same source and group.
Result<nlohmann::json> propagate_anchored(mcp::session::Session& s, const GroupArgs& args, const StructureArg& anchor,
                                          AnchoredInputs in, progress::Progress& progress);

// "propagate_to_group": the plain group run, or the anchored one when `anchor` is given.
Result<nlohmann::json> propagate_to_group(mcp::session::Session& s, const GroupArgs& args,
                                          progress::Progress& progress);

}  // namespace qrv::mcp::tools::fourd
