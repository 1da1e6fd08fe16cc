// What the slice views read and write of the viewer: the workspaces and their open flags, the
// display window and theme, the display switches of the views (dose wash, isodoses, outlines,
// fusion, vector field, cross-hair, labels), the active registration and the revisions that key the
// views' caches, the pointer and hand modes, the rows of panes, their rectangles and the maximised
// pane, the drawing tools' state and the status line. Built from the viewer in one place
// (frame/contexts.cpp); the views' units see nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/model/pane_rect.hpp"
#include "app/model/registration.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "registration/field.hpp"
#include "store/settings.hpp"

namespace qrv::app::editor {
struct StructTools;
}  // namespace qrv::app::editor
namespace qrv::app::auto_tools {
struct AutoTools;
}  // namespace qrv::app::auto_tools
namespace qrv::app::playback {
struct Modules;
}  // namespace qrv::app::playback

namespace qrv::app::views {

// The parts of the viewer the slice views use, read-only where `Const`.
template <bool Const>
struct ViewingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    // The viewer's own steps the views ask for (none in a read-only view).
    [[no_unique_address]] CallsIf<Const> calls;
    Shell* shell = nullptr;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Ref<Model> model;
    Ref<std::pair<float, float>> window;
    const settings::Theme& theme;
    const int& reg_view_mode;
    const std::vector<IsodoseLevel>& isodose_levels;
    Ref<int> dose_display;
    const float& dose_opacity;
    const float& dose_threshold;
    const bool& show_contours;
    const bool& show_orientation_labels;
    const bool& show_isocenters;
    Ref<bool> show_crosshair;
    const bool& sync_workspaces;
    Ref<bool> hand_mode;
    Ref<bool> pane_buttons;
    Ref<int> pointer_workspace;
    Ref<PanePointer> pane_pointer;
    Ref<std::optional<std::pair<int, settings::PaneKind>>> maximised;
    Ref<std::array<std::vector<settings::PaneKind>, kWorkspaces>> view_rows;
    Ref<std::vector<PaneRect>> pane_rects;
    Ref<std::array<std::optional<std::pair<Vec2, Vec2>>, kWorkspaces>> row_rects;
    Ref<std::uint8_t> fusion_side;
    const float& fusion_blend;
    const bool& field_show;
    Ref<registration::dvf::FieldStyle> field_style;
    const float& field_arrow_scale;
    const bool& field_colour;
    const double& field_spacing_mm;
    Ref<std::map<std::string, std::array<float, 4>>> item_rects;
    Ref<editor::StructTools> struct_tools;
    Ref<auto_tools::AutoTools> auto_tools;
    Ref<playback::Modules> playback;

    bool both_volumes() const { return model.both_volumes(); }
    void choose(std::string title, pick::Ask ask, pick::Then then) const {
        calls.choose(std::move(title), std::move(ask), std::move(then));
    }
    void start_load(int ws, std::filesystem::path folder) const { calls.start_load(ws, std::move(folder)); }
    void close_workspace(int ws) const { calls.close_workspace(ws); }
    void persist_settings() const { calls.persist_settings(); }
};
using Viewing = ViewingOf<false>;
using ViewingView = ViewingOf<true>;

// What a pane's input and drawing reach: the views' context and the structure editor's, made once
// by the caller for the pane. Not explicit: a caller that holds the viewer passes it as it is.
struct Site {
    Site(ViewerApp& app);
    Site(Viewing view, editor::Editing edit) : view(view), edit(edit) {}

    Viewing view;
    editor::Editing edit;
};

}  // namespace qrv::app::views
