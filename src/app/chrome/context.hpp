// What the three bars read and write of the viewer, made by the frame for each frame's bars: the
// tool bar and the status bar share one context, the menu bar has its own. Each member names the
// viewer's field it refers to; the bars' units see nothing else of the viewer.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/central/rows.hpp"
#include "app/d3/context.hpp"
#include "app/model/model.hpp"
#include "app/model/pane_rect.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/views/context.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"

namespace qrv::app::chrome {

// The tool bar's and the status bar's parts of the viewer.
struct Bars {
    // The structure editor's context: the workspaces (`edit.model`), the drawing tools
    // (`edit.struct_tools`), the shell, the Cancel clicks, and the new structure and segmentation
    // the drawing tools' row makes.
    editor::Editing edit;
    // The 3D views' context, for the "3D" buttons.
    d3::D3Ctx d3;
    // The display window in stored steps, and the preset it was set from while it still equals it.
    std::pair<float, float>& window;
    std::optional<std::size_t>& ct_preset;
    bool& show_crosshair;
    bool& sync_workspaces;
    const views::ViewRows& view_rows;
    // Where named items were drawn (for scripted clicks) and the pointer over the panes.
    std::map<std::string, std::array<float, 4>>& item_rects;
    const PanePointer& pane_pointer;
};

// The menu bar's parts of the viewer.
struct Menus {
    Shell* shell = nullptr;
    // The workspaces, their studies and open flags.
    Model& model;
    // The View menu's switches.
    bool& show_contours;
    bool& show_crosshair;
    bool& sync_workspaces;
    bool& show_orientation_labels;
    bool& show_isocenters;
    bool& tree_panel_open;
    bool& modules_panel_open;
    // The Modules menu's switches, in the settings file's order.
    std::array<bool, 8>& module_switches;
    // The settings mirrors the View and Settings menus change.
    settings::Theme& theme;
    gfx::Backend& graphics_backend;
    const std::optional<gfx::Backend>& active_backend;
    const std::optional<std::string>& settings_error;
    std::map<std::string, std::array<float, 4>>& item_rects;
    // The View layout sub-menu edits the rows of panes through the views' context; the tool
    // windows' entries, registered from their units, open them through the windows' context.
    views::Viewing viewing;
    windows::Context windows;
};

}  // namespace qrv::app::chrome
