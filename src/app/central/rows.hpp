// The central area's workspace rows: one row per open workspace, stacked top to bottom, each cut
// into equal panes of its effective row; a 2D pane is a slice view with a slice slider below.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include <imgui.h>

#include "app/d3/context.hpp"
#include "app/model/workspace.hpp"
#include "app/views/context.hpp"

namespace qrv::app::views {

// The stored rows of panes, by workspace (an empty one stands for the standard row).
using ViewRows = std::array<std::vector<settings::PaneKind>, kWorkspaces>;

// The panes a workspace's row shows: the standard row (axial, sagittal, coronal) when the stored
// list is empty, else its first four entries.
std::vector<settings::PaneKind> effective_row(const ViewRows& view_rows, int ws);

// Whether the workspace's effective row holds the 3D scene; false above 3 and for B to D while
// closed.
bool row_shows_scene(const OpenFlags& open, const ViewRows& view_rows, int ws);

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
bool apply_layout_edits(const Viewing& ctx, const LayoutEdits& edits);

// The body of the "View layout" sub-menu: per open workspace its header and pane lines; the edits
// are applied at the end. True when a row changed (the caller saves the settings).
bool view_layout_menu(const Viewing& ctx);

// What the rows draw with, made by the frame: the slice views' and the structure editor's
// contexts of a pane, and the 3D views' for a 3D pane.
struct Rows {
    Site site;
    d3::D3Ctx d3;
};

// Draws one pane of workspace `ws` into [lo, hi].
void pane(const Rows& ctx, ImDrawList* dl, int ws, settings::PaneKind kind, ImVec2 lo, ImVec2 hi, bool first);

// Draws the rows of the open workspaces into the current window's content rectangle [lo, hi].
void central_rows(const Rows& ctx, ImVec2 lo, ImVec2 hi);

}  // namespace qrv::app::views
