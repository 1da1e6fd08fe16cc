// Playback: the one cine run of the viewer (the slices of a view, the phases of a 4D group or the
// steps of the dose-estimation move log), its start/stop rules and per-frame step, and the 4D
// phase cache that lets phases play from memory, with the structure set, segmentation and dose
// of each phase carried along on every phase change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/workspace.hpp"
#include "app/playback/context_fwd.hpp"
#include "app/state/playback/state.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::app {
struct PhaseLoaded;
}  // namespace qrv::app

namespace qrv::app::play {

// ---- runs ----

// The next index of a run over 0…count−1 and its direction, or nothing when the run ends (see
// `EndMode`). A step of 0 counts as 1.
std::optional<std::pair<std::uint64_t, std::int32_t>> advance(std::uint64_t current, std::uint64_t count,
                                                              std::uint64_t step, std::int32_t direction, EndMode mode);

// Starts, stops or parks a run: the same target stops it (a `Slices` run on another pane of the
// same workspace restarts there); ▶4D parks until its own and its synced partners' caches are
// read.
void toggle_play(const Playing& ctx, PlayTarget target, double now);
// Clears the run and the parked target.
void stop(const Playing& ctx);
// Stops a `Phases` run (current or parked) of one workspace.
void stop_phases_of(const Playing& ctx, int ws);
// A cache for workspace `s` arrived: hands a parked target waiting for it back to `toggle_play`.
void resume_pending(const Playing& ctx, int s);
// The open workspaces other than `slot` that show a 4D group, ascending.
std::vector<int> sync_phase_partners(const PlayingView& ctx, int slot);
// Once per frame: checks the run, and takes one step when it is due.
void playback_tick(const Playing& ctx);
// The extent of a workspace's volume along the normal of plane view `pane`; 0 without a volume.
std::size_t view_count(const PlayingView& ctx, int ws, int pane);

// ---- the phase cache ----

struct PhaseList {
    std::string group;
    std::vector<std::size_t> indices;  // into the study's series list, in member order
    std::vector<std::string> labels;
};

std::optional<PhaseList> fourd_phases(const Slots& slots, int slot);
// (position of the displayed series among the phases, phase count).
std::optional<std::pair<std::size_t, std::size_t>> current_phase(const Slots& slots, int slot);
// Whether the workspace's cache holds exactly the phases of the group it shows, UID by UID.
bool phase_cache_ready(const PlayingView& ctx, int slot);
// Phases × displayed voxels × 2 bytes.
std::optional<std::uint64_t> phase_cache_estimate(const PlayingView& ctx, int slot);
// Starts reading the phases on a background thread, or refuses with a status message.
void start_phase_cache(const Playing& ctx, int slot);
// The body of the phase-read thread.
Result<PhaseCache> read_phases(std::string group, const std::vector<loader::SeriesInfo>& series,
                               std::vector<std::string> labels, progress::Progress& progress);
// Once per frame: collects the phase-read job's result.
void poll_phase_cache(const Playing& ctx);
// Shows cached phase i; false when the cache cannot supply it. Callers check readiness.
bool show_phase(const Playing& ctx, int slot, std::size_t i);
// Shows phase i from the cache when it is ready, else loads that one phase on the load job.
void goto_phase(const Playing& ctx, int slot, std::size_t i);
// Shows series `series` of the workspace: through `goto_phase` when it is a phase of the 4D group
// the workspace shows, else by a series switch.
void show_series(const Playing& ctx, int slot, std::size_t series);
// What the load-job poll does with a one-phase load.
void finish_phase_switch(const Playing& ctx, PhaseLoaded& loaded);
// Puts a phase volume on a workspace and carries its structure set, segmentation and dose along.
void install_phase_volume(const Playing& ctx, int slot, std::shared_ptr<const volume::Volume> volume,
                          std::size_t series_index, const std::string& label, std::pair<float, float> window);
// Drops a workspace's cache and stops a `Phases` run of it ("Free", emptying the workspace).
void free_phase_cache(const Playing& ctx, int slot);

// Whether a dose's display name names the phase `label` as a word of its own.
bool dose_is_for_phase(std::string_view name, std::string_view label);
// "{:.0} MB" below 1024 MB, else "{:.1} GB".
std::string size_text(std::uint64_t bytes);
// The bytes a cache holds: 2 per cached voxel.
std::uint64_t cache_bytes(const PhaseCache& cache);

}  // namespace qrv::app::play
