// What applying the edits recorded during a frame reads and writes of the viewer: the workspaces,
// the recorded edits themselves, the rename window and the data tree's keyboard focus, the ticked
// series, the planar windows, the structure editor's state, the change counter and the notice line.
// Built from the viewer by the frame (frame/edits_context.cpp); the units that apply edits see
// nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/tree/context.hpp"
#include "app/viewer/viewer_refs.hpp"

namespace qrv::app::editor {
struct StructTools;
}  // namespace qrv::app::editor

namespace qrv::app::edits {

// The parts of the viewer that applying edits uses, read-only where `Const`.
template <bool Const>
struct ApplyingOf {
    template <class T>
    using Ref = RefIf<Const, T>;

    Shell* shell = nullptr;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Ref<Model> model;
    Ref<editor::StructTools> struct_tools;
    Ref<std::optional<rename::RenameDialog>> rename;
    Ref<std::optional<rename::RenameTarget>> rename_request;
    Ref<std::optional<rename::RenameTarget>> tree_focus;
    Ref<std::vector<std::pair<int, std::string>>> picked_rows;
    Ref<std::vector<PlanarWindow>> planar_windows;
    Ref<std::map<std::string, std::array<float, 4>>> item_rects;
    Ref<bool> tree_panel_open;
    Ref<bool> modules_panel_open;
    Ref<int> dose_display;
};
using Applying = ApplyingOf<false>;
using ApplyingView = ApplyingOf<true>;

// What the recorded edits' appliers and the keys fold together: the host's steps, their own
// context and those of the features whose steps they take (the structure editor, the tool
// windows, the data tree with the registration modules).
struct Steps {
    // Names the parts of `app` (implicit: the frame passes the viewer as it is).
    Steps(ViewerApp& app);

    ViewerCalls calls;
    Applying apply;
    editor::Editing edit;
    windows::Context windows;
    tree::TreeCtx tree;
};

}  // namespace qrv::app::edits
