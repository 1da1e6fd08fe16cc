// The Structure comparison window: two structures of any open workspaces compared (volumes,
// centroids, Dice, HD95, surface distances and the least-squares rigid offset, or two landmarks
// by their distance) in the frame in which Compare is pressed, and its CSV file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/windows/context.hpp"

namespace qrv::app::compare_win {

// The window's state, kept among the tool windows' states (windows::ToolStates) while it is open.
struct CompareDialog {
    int workspace_a = 0;
    std::optional<std::size_t> pick_a;
    int workspace_b = 0;
    std::optional<std::size_t> pick_b;
    bool rigid_offset = true;
    std::vector<std::string> notes;
    std::vector<std::pair<std::string, std::string>> rows;
    std::string csv;  // empty: nothing to save
    // The last failure to save the comparison, shown in the window until a save succeeds.
    std::optional<std::string> error;
};

// The open window's state; nothing while it is closed.
CompareDialog* open_dialog(const windows::Context& app);

// The menu's request: a fresh record in place of any open one.
void open_compare_dialog(const windows::Context& app);
// The per-frame driver (the dispatcher's turn).
void compare_window(const windows::Context& app);
// Replaces the notes, rows and CSV by the comparison of the current picks.
void compare_now(const windows::Context& app);

}  // namespace qrv::app::compare_win
