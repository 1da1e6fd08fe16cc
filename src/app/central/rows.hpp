// The central area's workspace rows: one row per open workspace, stacked top to bottom, each cut
// into equal panes of its effective row; a 2D pane is a slice view with a slice slider below.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"

namespace qrv::app {
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::views {

// The panes a workspace's row shows: the standard row (axial, sagittal, coronal) when the stored
// list is empty, else its first four entries.
std::vector<settings::PaneKind> effective_row(const ViewerApp& app, int ws);

// Whether the workspace's effective row holds the 3D scene; false above 3 and for B to D while
// closed.
bool row_shows_scene(const ViewerApp& app, int ws);

// The edits the layout menu records in one call, at most one of each kind.
struct LayoutEdits {
    struct Toggle {
        int ws = 0;
        settings::PaneKind kind = settings::PaneKind::Axial;
        bool on = false;
    };
    struct Move {
        int ws = 0;
        std::size_t position = 0;
        bool left = false;
    };
    std::optional<Toggle> toggle{};
    std::optional<int> reset{};
    std::optional<Move> move{};
};

// Applies the edits (toggle, then reset, then move) to the stored rows; clears the maximised pane
// when its kind left its row. True when a row changed.
bool apply_layout_edits(ViewerApp& app, const LayoutEdits& edits);

// The body of the "View layout" sub-menu: per open workspace its header and pane lines; the edits
// are applied at the end. True when a row changed (the caller saves the settings).
bool view_layout_menu(ViewerApp& app);

// Draws one pane of workspace `ws` into [lo, hi].
void pane(ViewerApp& app, ImDrawList* dl, int ws, settings::PaneKind kind, ImVec2 lo, ImVec2 hi, bool first);

// Draws the rows of the open workspaces into the current window's content rectangle [lo, hi].
void central_rows(ViewerApp& app, ImVec2 lo, ImVec2 hi);

}  // namespace qrv::app::views
