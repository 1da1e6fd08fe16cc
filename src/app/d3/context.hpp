// What the 3D views read and write of the viewer: the workspaces, the job table and the status
// line, the 3D windows and the edit watch, the run of the playback (its ▶4D button), where named
// items were drawn, the panes' button strip and the maximised pane, the orientation-label switch
// and the isodose table, with the viewer's settings save and playback's start through the calls
// handle. Made from the viewer in frame/contexts.cpp; the 3D units see nothing else of it.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/d3/state.hpp"
#include "app/model/model.hpp"
#include "app/state/playback/state.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "store/settings.hpp"

namespace qrv::app::d3 {

struct D3Ctx {
    // Names the parts of `app` (implicit: a caller that holds the viewer passes it as it is).
    D3Ctx(ViewerApp& app);

    // The viewer's settings save and playback's start and stop.
    ViewerCalls calls;
    Shell* shell = nullptr;
    // The workspaces, registration, revisions, job table and status.
    Model& model;
    std::vector<D3Window>& windows;
    D3EditWatch& edit_watch;
    play::PlayState& play;
    std::map<std::string, std::array<float, 4>>& item_rects;
    // The panes' button strip (one switch for every pane, saved) and the pane shown alone.
    bool& pane_buttons;
    std::optional<std::pair<int, settings::PaneKind>>& maximised;
    const bool& show_orientation_labels;
    const std::vector<IsodoseLevel>& isodose_levels;
};

}  // namespace qrv::app::d3
