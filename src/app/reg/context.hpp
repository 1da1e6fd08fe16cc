// What the image-registration and structure-propagation modules read of the viewer and change in
// it: the workspaces, the active registration and its display settings, the two modules' states,
// the revision counters and the status line. The frame makes it from the viewer where it calls into
// the modules (the conversion is made in `frame/contexts.cpp`), so the modules compile without the
// viewer's header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "registration/field.hpp"
#include "store/settings.hpp"

namespace qrv::app {
class Shell;
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::reg {

struct RegModule;
struct PropModule;

struct RegCtx {
    // Names the parts of `app` (implicit: a caller that holds the viewer passes it as it is).
    RegCtx(ViewerApp& app);

    // The viewer's own steps the modules ask for.
    ViewerCalls calls;
    // The workspaces, registration, revisions, recorded edits, status and notice.
    Model& model;
    Shell*& shell;
    RegModule& reg;
    PropModule& prop;
    CancelRequests& job_cancels;
    std::map<std::string, std::array<float, 4>>& item_rects;
    const settings::Theme& theme;
    std::array<bool, 8>& module_switches;
    bool& modules_panel_open;
    // "Sync the workspaces": a registration's cursor carries over.
    const bool& sync_workspaces;

    // How the registration is shown: views (0 side by side, 1 fused), the fused side and weight,
    // and the vector field on the fixed side's views.
    int& reg_view_mode;
    std::uint8_t& fusion_side;
    float& fusion_blend;
    bool& field_show;
    registration::dvf::FieldStyle& field_style;
    float& field_arrow_scale;
    bool& field_colour;
    double& field_spacing_mm;

    // A load or a series switch runs or waits.
    bool loading() const;
    // Switches workspace `ws` to its series `index`.
    void start_series_switch(int ws, std::size_t index) const;
};

}  // namespace qrv::app::reg
