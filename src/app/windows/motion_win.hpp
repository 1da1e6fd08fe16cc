// The Structure motion window: choosing a 4D group, its reference phase and phases, the targets
// (structures on every phase, or any structure of the workspace), a reference structure, the
// motion models, the ITV and the registration settings; checking the choices into a motion
// request, running it as a background job, and filing its outcome when it comes back.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/motion_run.hpp"
#include "analysis/select.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/motion_state.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::motion_win {

// Replaces any open window by a fresh one for workspace `ws` (the given group, else the first).
void open_motion_dialog(const windows::Context& app, int ws, std::optional<std::size_t> group);

// The workspace's 4D groups with their phases (derived images left out), in the workspace's order.
std::vector<GroupChoice> group_choices(const windows::Context& app, int ws);

// The same-named structures on the phases of group `group`: the ones on every phase first, each
// part by name in byte order; empty for an unloaded workspace or a missing group.
std::vector<MotionGroup> motion_groups(const windows::Context& app, int ws, std::size_t group);

// The item's own name; nothing when it is gone.
std::optional<std::string> item_name(const windows::Context& app, int ws, const ItemRef& ref);

// The window's choices checked in order and assembled into a request, the structures found as
// every front end finds them (workflow::motion::structures_on_phases: a tick not drawn on the
// reference phase is refused with where it is drawn); the first problem as an error. Reads the
// viewer, changes nothing.
Result<workflow::motion::MotionRequest> build_motion_request(const windows::Context& app, const MotionDialog& d);
// The dialog's choices by name.
MotionRecipe motion_recipe_of(const windows::Context& app, const MotionDialog& d);
// Ticks the recipe's targets by name and copies its options; workspace, group, reference phase,
// phase ticks and message stay. Only structures found on every phase are ticked on the left.
void apply_recipe(const windows::Context& app, MotionDialog& d, const MotionRecipe& recipe);
// Starts the motion job for workspace `ws`.
void start_motion_run(const windows::Context& app, workflow::motion::MotionRequest request, int ws);
// Files a finished run (the GUI-thread part of the job's end).
void complete_motion(const windows::Context& app, MotionDone done);
// Polls the motion job once per frame.
void poll_motion_job(const windows::Context& app);

// Until the user picks a reference phase, the one the ticked structures are drawn on, as every
// front end takes it (workflow::motion::default_reference).
void follow_drawn_on(const windows::Context& app, MotionDialog& d);
// Per-frame repair of the dialog against the current lists (only with at least one group).
void reconcile(MotionDialog& d, const std::vector<GroupChoice>& choices, std::size_t candidates, std::size_t groups);
// The number of selected phases (the reference always counts) and of phases.
std::pair<std::size_t, std::size_t> phase_count(const MotionDialog& d, const GroupChoice& group);
// "Apply last recipe", "▶ Analyse" and the rest, as the body records them in one frame.
struct BodyRequests {
    std::optional<int> workspace;
    bool analyse = false;
    bool apply = false;
    bool close = false;
    bool cancel = false;
};
// The window's per-frame driver, called by the dispatcher every frame.
void motion_window(const windows::Context& app);
// Acts on what the body recorded (after the window was drawn); `open` is the host's flag.
void motion_requests(const windows::Context& app, const BodyRequests& req, bool open);

}  // namespace qrv::app::motion_win
