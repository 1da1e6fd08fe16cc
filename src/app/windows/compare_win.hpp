// The Structure comparison window: two structures of any open workspaces compared (volumes,
// centroids, Dice, HD95, surface distances and the least-squares rigid offset, or two landmarks
// by their distance) in the frame in which Compare is pressed, and its CSV file.
#pragma once

#include "app/state/windows/analysis_state.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::app::compare_win {

// The menu's request: a fresh record in place of any open one.
void open_compare_dialog(const windows::Context& app);
// The per-frame driver (the dispatcher's turn).
void compare_window(const windows::Context& app);
// Replaces the notes, rows and CSV by the comparison of the current picks.
void compare_now(const windows::Context& app);

}  // namespace qrv::app::compare_win
