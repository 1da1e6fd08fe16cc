// The tool windows' turns in the frame, registered from each window's own unit: a window names
// its id, its place among the windows (lower first; the place decides which window is drawn over
// which) and the turn that draws it while it is open (`const windows::Turn row{"id", place, turn};`
// at namespace scope). The windows' pass (`dispatch::modals`) draws the registered turns and its
// own in the order of their places, so it lists no window of a feature.
#pragma once

#include <vector>

#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::app::windows {

// One window's turn: it draws the window when it is open and adds its id to the frame's drawn
// windows.
struct TurnRow {
    const char* id;
    int place;
    void (*turn)(const Context&);
};

// The turns registered so far, in the order of their registration.
inline std::vector<TurnRow>& registered_turns() {
    static std::vector<TurnRow> rows;
    return rows;
}

// Registers one turn while the program starts.
struct Turn {
    Turn(const char* id, int place, void (*turn)(const Context&)) { registered_turns().push_back({id, place, turn}); }
};

}  // namespace qrv::app::windows
