// The state of the structure auto tools that the viewer holds in one field
// (`ViewerApp::auto_tools`): the workspace the tools work on, the organ and body forms, their job
// slots, the pending organ result and the identity records that travel with every tool result.
// Plain data, so the application object can hold it without depending on the tools' code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/landing.hpp"
#include "app/model/job.hpp"
#include "app/state/autotools/output.hpp"
#include "app/state/autotools/prompt_state.hpp"
#include "autoseg/autoseg.hpp"
#include "bodymask/bodymask.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "nn/device.hpp"
#include "store/models.hpp"
#include "study/loader.hpp"

namespace qrv::app::seg_engines {

// The identity of one series a tool ran on; every tool result travels paired with one.
struct PhaseInfo {
    std::string label;       // the phase label; empty for a run on the displayed series
    std::string series_uid;  // the series the tool ran on
    std::string study_uid;
    volume::Grid grid;                 // the lattice of the volume the tool ran on
    std::optional<std::string> group;  // the 4D group of a run over its phases

    // The displayed series of a loaded study: no label, no group; empty UIDs when the displayed
    // index lies past the series list.
    static PhaseInfo displayed(const loader::LoadedStudy& study);
    // The filing record of this phase with its segments and notes (the group name is dropped).
    workflow::group::PhaseCopy copy(std::vector<segmentation::Segmentation> segments,
                                    std::vector<std::string> notes) const;
};

// One phase to run on: its series, its label and, for the displayed phase only, the workspace's
// already loaded volume.
struct PhaseInput {
    loader::SeriesInfo series;
    std::string label;
    std::shared_ptr<const volume::Volume> volume;
};

// Whether the workspace study still displays the series a result was computed on, on the same
// lattice (dimensions, spacing, orientation) and in the same frame of reference.
bool still_displays(const loader::LoadedStudy& study, const PhaseInfo& info);

}  // namespace qrv::app::seg_engines

namespace qrv::app::auto_tools {

template <class R>
using PhaseResults = std::vector<std::pair<seg_engines::PhaseInfo, R>>;

// The organ tool's form.
struct AutosegDialog {
    seg_engines::ToolOutput output;
    int workspace = 0;
    autoseg::PartFlags parts{true, true, true, true, true};
    autoseg::Variant variant = autoseg::Variant::Fast;
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
};

// What an organ job sends: the workspace and its results (one per volume segmented) or the error.
struct AutosegDone {
    int ws = 0;
    Result<PhaseResults<autoseg::AutosegResult>> result;
};

// A finished organ run waiting to be filed from the results window.
struct AutosegPending {
    seg_engines::ToolOutput tool_output;
    PhaseResults<autoseg::AutosegResult> results;  // never empty
    std::vector<autoseg::OrganHit> organs;         // merged over the results, largest first
    std::vector<bool> selected;
    int workspace = 0;
};

// The body tool's form.
struct BodyDialog {
    seg_engines::ToolOutput tool_output;
    std::string name = "BODY";
    bodymask::BodyOptions options;  // the method, the rule, the numbers, the switches, model, device
    float last_fraction = 0.12f;    // the fraction the slider brings back after Otsu
    std::string modality;           // upper case; the defaults were chosen for it
    std::optional<std::string> outcome;
    int workspace = 0;
};

struct BodyDone {
    int ws = 0;
    Result<PhaseResults<bodymask::BodyResult>> result;
};

// The downloaded-models window: the last scan of the models folder, when it was made, the outcome
// line of the last action or fetch, and the fetch job (its value is the outcome line).
struct ModelsWindow {
    std::vector<std::pair<models::ModelAsset, models::AssetStatus>> rows;
    double scan_time = 0.0;
    std::optional<std::string> note;
    bool was_open = false;
};
// The model download's slot in the job table (the root the files went to, or why not).
inline constexpr JobKind kModelFetchKind{.rank = 60, .name = "Model download", .writes_files = true};
inline constexpr JobSlot<Result<std::string>> kModelFetchJob{kModelFetchKind};

struct SegVolDone {
    int ws = 0;
    Result<PhaseResults<prompt_seg::SegVolResult>> result;
};

// The auto tools' slots in the job table.
inline constexpr JobKind kAutosegKind{.rank = 70, .name = "Auto-segmentation"};
inline constexpr JobSlot<AutosegDone> kAutosegJob{kAutosegKind};
inline constexpr JobKind kBodyKind{.rank = 100, .name = "Body contour"};
inline constexpr JobSlot<BodyDone> kBodyJob{kBodyKind};
inline constexpr JobKind kSegvolKind{.rank = 90, .name = "Prompt segmentation"};
inline constexpr JobSlot<SegVolDone> kSegvolJob{kSegvolKind};
inline constexpr JobKind kMedsam2Kind{.rank = 80, .name = "Slice propagation"};
inline constexpr JobSlot<box_seg::Medsam2Finished> kMedsam2Job{kMedsam2Kind};

struct AutoTools {
    int seg_workspace = 0;
    std::optional<AutosegDialog> autoseg;
    int autoseg_job_workspace = 0;
    std::optional<AutosegPending> autoseg_pending;
    std::optional<BodyDialog> body;
    int body_job_workspace = 0;
    std::optional<prompt_seg::SegVolDialog> segvol;
    int segvol_job_workspace = 0;
    box_seg::Medsam2State medsam2;
    // The position in the rotation of eight segment colours of the prompt and propagation results.
    std::uint64_t auto_color_index = 0;
    ModelsWindow models;
};

// The rows of the results window: the hits of all results merged by class label in the order first
// met, voxel count (whole-number division) and volume each divided by the number of results that
// found the class, then sorted by voxel count, largest first, ties in first-met order.
std::vector<autoseg::OrganHit> merge_hits(const PhaseResults<autoseg::AutosegResult>& results);

}  // namespace qrv::app::auto_tools
