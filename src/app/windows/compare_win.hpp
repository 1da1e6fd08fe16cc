// The Structure comparison window: two structures of any open workspaces compared (volumes,
// centroids, Dice, HD95, surface distances and the least-squares rigid offset, or two landmarks
// by their distance) in the frame in which Compare is pressed, and its CSV file.
#pragma once

#include "app/windows/analysis_state.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::compare_win {

// The menu's request: a fresh record in place of any open one.
void open_compare_dialog(ViewerApp& app);
// The per-frame driver (the dispatcher's turn).
void compare_window(ViewerApp& app);
// Replaces the notes, rows and CSV by the comparison of the current picks.
void compare_now(ViewerApp& app);

}  // namespace qrv::app::compare_win
