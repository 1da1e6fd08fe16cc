// The Dose estimation section's Dynamic log: a step after every finished structure move (the
// table as it then stood, the move texts and the contours to put the structures back), showing a
// step again, the transport row that steps through or plays the log, and the playback run's view
// of it. GUI thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "app/dose_est/table.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::app::dose_est {

// The saved state of one structure; nothing when the workspace is not loaded or an index is out
// of range.
std::optional<RoiState> roi_state(const windows::Context& app, int ws, std::size_t set, std::size_t roi);
// The states of every structure of the section workspace's shown set.
std::vector<RoiState> log_states(const windows::Context& app);
// Appends a step: the last move of the structure editor with its summary, the rows, the states.
void log_dose_state(const windows::Context& app);
// Turning Dynamic on, or "Clear log": empties the log and, with rows, logs them as step 0.
void restart_log(const windows::Context& app);
// Puts the structures and the table back to a step; false (nothing changed) beyond the log.
// Leaving "Now" keeps the shown set's present contours for `back_to_now`. A structure renamed or
// removed since, or in a locked set, is skipped.
bool show_log_step(const windows::Context& app, std::size_t step);
// "Now": the structures as they stood when the log was first left, and the last step's place.
void back_to_now(const windows::Context& app);
// Whether a dose-log run of the section's workspace plays.
bool log_playing(const windows::Context& app);
// The header row's "Dynamic" toggle and "Clear log".
void dynamic_header(const windows::Context& app);
// The transport row and the state line (drawn with rows, Dynamic on and two or more steps).
void dose_log_transport(const windows::Context& app);
// Gives the playback module the section's log (once).
void offer_log(const windows::Context& app);
// After a computation was installed: logs a step when a finished move caused it.
void log_after_computation(const windows::Context& app);
// With the table current and no computation needed: logs a step for a move that finished after
// the table's computation was started (a drag let go where its last computed position stood).
void log_finished_move(const windows::Context& app);

}  // namespace qrv::app::dose_est
