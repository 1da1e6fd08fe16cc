// The central area's workspace rows: one row per open workspace, stacked top to bottom, each cut
// into equal panes of its effective row; a 2D pane is a slice view with a slice slider below.
#pragma once

#include <vector>

#include <imgui.h>

#include "app/viewer_app.hpp"

namespace qrv::app::views {

// The panes a workspace's row shows: the standard row (axial, sagittal, coronal) when the stored
// list is empty, else its first four entries.
std::vector<settings::PaneKind> effective_row(const ViewerApp& app, int ws);

// Draws one pane of workspace `ws` into [lo, hi].
void pane(ViewerApp& app, ImDrawList* dl, int ws, settings::PaneKind kind, ImVec2 lo, ImVec2 hi, bool first);

// Draws the rows of the open workspaces into the current window's content rectangle [lo, hi].
void central_rows(ViewerApp& app, ImVec2 lo, ImVec2 hi);

}  // namespace qrv::app::views
