// What the data tree's sections read of the viewer and record into it: the workspaces, the display
// settings its nodes change, the item rectangles of scripted clicks, the focused row and the edits
// recorded for the end of the frame. The viewer converts to it where it calls into the tree (the
// conversion is made in frame/contexts.cpp), so the tree compiles without the viewer's header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/reg/context.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "store/settings.hpp"
#include "study/loader.hpp"

namespace qrv::app {
class ViewerApp;
namespace editor {
struct StructTools;
}  // namespace editor
}  // namespace qrv::app

namespace qrv::app::tree {

struct TreeCtx {
    // Names the parts of `app` (implicit: a caller that holds the viewer passes it as it is).
    TreeCtx(ViewerApp& app);

    // The viewer's own steps the tree asks for.
    ViewerCalls calls;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Model& model;

    const settings::Theme& theme;
    std::map<std::string, std::array<float, 4>>& item_rects;

    // The keyboard's row, and the edits the rows record for the end of the frame.
    std::optional<rename::RenameTarget>& tree_focus;
    std::optional<rename::RenameTarget>& rename_request;
    std::optional<std::pair<SetRef, std::size_t>>& last_tick;
    // The ticked series (workspace, Series Instance UID), and this frame's Cancel clicks.
    std::vector<std::pair<int, std::string>>& picked_rows;
    CancelRequests& job_cancels;

    // The "Dose display" node's settings.
    int& dose_display;
    bool& dose_display_chosen;
    float& dose_opacity;
    float& dose_threshold;
    std::vector<IsodoseLevel>& isodose_levels;

    std::vector<PlanarWindow>& planar_windows;
    bool& reg_object_invert;

    // The structure editor, opened from a structure row's menu.
    editor::StructTools& struct_tools;
    std::array<bool, 8>& module_switches;
    bool& modules_panel_open;
    // "Sync the workspaces": a point's cursor carries over.
    const bool& sync_workspaces;
    // The workspace of the motion window's latest run (its busy mark).
    const int& motion_workspace;
    // The registration module, which applies a registration object of the tree.
    reg::RegCtx reg_ctx;

    // Saves the viewer's settings.
    void persist_settings() const;
    // The viewer's workspace steps that a transfer between workspaces takes (see `ViewerApp`).
    void clear_slot(int ws) const;
    void close_workspace(int ws) const;
    void start_series_switch(int ws, std::size_t index) const;
    // Shows a series as playback does: a phase of the 4D group on display through the phases,
    // another by a series switch.
    void show_series(int ws, std::size_t index) const;
    void on_study_loaded(int ws, loader::LoadedStudy study) const;
    void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                          std::size_t index) const;
};

}  // namespace qrv::app::tree
