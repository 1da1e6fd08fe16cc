// The tool windows' turns in the frame, registered from each window's own unit: a window names
// its id, its place among the windows (lower first; the place decides which window is drawn over
// which) and the turn that draws it while it is open (`const windows::Turn row{"id", place, turn};`
// at namespace scope). The frame's windows' pass (`frame/window_pass.cpp`) draws the registered
// turns in the order of their places, so it lists no window of a feature. A turn takes the tool
// windows' context, the auto tools', the edits' or the dialogs', which the pass makes for it.
#pragma once

#include <variant>
#include <vector>

#include "app/viewer/viewer_fwd.hpp"

namespace qrv::app::windows {

struct Context;

using TurnFn = std::variant<void (*)(const Context&), void (*)(const auto_tools::ToolingOf<false>&),
                            void (*)(const edits::Steps&), void (*)(const dispatch::DispatchCtx&)>;

// One window's turn: it draws the window when it is open and adds its id to the frame's drawn
// windows.
struct TurnRow {
    const char* id;
    int place;
    TurnFn turn;
};

// The turns registered so far, in the order of their registration.
inline std::vector<TurnRow>& registered_turns() {
    static std::vector<TurnRow> rows;
    return rows;
}

// Registers one turn while the program starts.
struct Turn {
    template <class Arg>
    Turn(const char* id, int place, void (*turn)(Arg&)) {
        registered_turns().push_back({id, place, TurnFn(turn)});
    }
};

}  // namespace qrv::app::windows
