// The state of the viewer's playback and image-information modules: the one playback run with
// its parked ▶4D target, the phase caches of the four workspaces and their reading job, the
// section's choices, and the per-workspace cache of image-information reports. Nothing of it is
// saved when the viewer closes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "app/state/record/record.hpp"
#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "study/imginfo.hpp"

namespace qrv::app::play {

// What a run plays; stored as its number.
enum class RunKind : std::uint8_t { Slices = 0, Phases = 1, DynamicLog = 2 };

// What every play button hands to `toggle_play`: the kind, the workspace (0-3) and, for
// `Slices`, the plane view (0 axial, 1 sagittal, 2 coronal).
struct PlayTarget {
    RunKind kind = RunKind::Slices;
    int ws = 0;
    int pane = 0;
    bool operator==(const PlayTarget&) const = default;
};

// What a run does at either end of its sequence.
enum class EndMode : std::uint8_t { Loop = 0, Bounce = 1, Once = 2 };

// The active run: its target, the input-clock time of its last step and its direction (±1).
struct Run {
    PlayTarget target;
    double last_step = 0.0;
    int direction = 1;
};

// Every phase of one 4D group held in memory; entry i of each list describes phase i. A displayed
// phase shares its volume object with the cache.
struct PhaseCache {
    std::string group;
    std::vector<std::string> uids;
    std::vector<std::string> labels;
    std::vector<std::shared_ptr<const volume::Volume>> volumes;
    std::vector<std::pair<float, float>> windows;  // (centre, width)
};

// The value of the phase-read job: the workspace it was read for and the cache or the failure.
struct PhaseRead {
    int ws = 0;
    Result<PhaseCache> result;
};

// The Dose estimation module's move log as the Dynamic log run sees it. That module provides it;
// the run only counts the entries, reads the step shown and asks for another one.
class MoveLog {
public:
    virtual ~MoveLog() = default;
    // The workspace the module works on.
    virtual int workspace() const = 0;
    // Its "Dynamic" switch.
    virtual bool dynamic() const = 0;
    virtual std::size_t entries() const = 0;
    // The log step shown; nothing for the present state.
    virtual std::optional<std::size_t> shown() const = 0;
    // Puts the structures into the state of a log step.
    virtual bool show_log_step(std::size_t step) = 0;
};

// (workspace, kind of pane) of the view whose own play button started the run; the pane kind is
// a plane view's byte 0-2 or 255 for the 3D scene.
struct RunOrigin {
    int ws = 0;
    std::uint8_t pane = 0;
    bool operator==(const RunOrigin&) const = default;
};

struct PlayState {
    std::optional<Run> run;
    std::optional<PlayTarget> pending;  // a ▶4D run parked until its phase caches are read
    std::optional<RunOrigin> run_origin;
    std::array<std::optional<PhaseCache>, 4> caches{};
    int section_slot = 0;
    int section_pane = 0;
    std::uint32_t slice_step = 1;  // 1..20
    std::uint32_t budget_mb = 4096;
    std::uint64_t frames_shown = 0;
    std::array<float, 3> speeds{10.0f, 4.0f, 2.0f};  // slices/s, phases/s, steps/s
    bool carry_structures = true;
    bool carry_segmentations = true;
    bool carry_dose = true;
    EndMode end_mode = EndMode::Loop;
    // Set by the recording capture while it waits for the picture of the frame just shown: the
    // run takes no step until it has arrived.
    bool capture_waiting = false;
    // The Dose estimation module's log, while that module offers one.
    std::shared_ptr<MoveLog> move_log;
};

// The phase reading's slot in the job table.
inline constexpr JobKind kPhaseReadKind{.rank = 210, .name = "Reading the phases"};
inline constexpr JobSlot<PhaseRead> kPhaseReadJob{kPhaseReadKind};

}  // namespace qrv::app::play

namespace qrv::app::img_info {

// One workspace's cached report, keyed by the series' UID and the identity of the volume object
// it was made for (held weakly, so a freed volume whose address is reused never matches).
struct InfoEntry {
    std::string series_uid;
    std::weak_ptr<const volume::Volume> volume;
    imginfo::ImageInfo info;
};

struct InfoState {
    int workspace = 0;
    std::array<std::optional<InfoEntry>, 4> entries{};
    bool compare = false;
    std::optional<int> against;
};

}  // namespace qrv::app::img_info

namespace qrv::app::playback {

// The playback and image-information modules' state, one field of the viewer.
struct Modules {
    play::PlayState play;
    img_info::InfoState info;
    record::Recorder rec;
};

}  // namespace qrv::app::playback
