// The module panel at the right edge of the main window: the optional module sections in one
// fixed order, each under a collapsing header inside one scroll area, and the memory of which
// sections are unfolded (the settings key `modules_open`), restored by "Restore last session".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/autotools/context.hpp"
#include "app/model/model.hpp"
#include "app/modules/playback_sections.hpp"
#include "app/modules/simulation.hpp"
#include "app/reg/context.hpp"
#include "app/state/windows/context.hpp"
#include "app/structure/tools/context.hpp"
#include "app/viewer/viewer_refs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/section_header.hpp"

namespace qrv::app {
class Shell;
}  // namespace qrv::app

namespace qrv::app::img_info {
struct InfoState;
}  // namespace qrv::app::img_info

namespace qrv::app::modules {

// What the panel reads and writes, and the contexts its sections draw on.
struct PanelCtx {
    // Saving the settings when the unfolded sections change.
    ViewerCalls calls;
    widgets::ItemRects& item_rects;
    // The settings' mirrors: restore the remembered sections once, the remembered list, the
    // sections' switches; and whether the panel keeps track of its unfolded sections yet.
    bool& restore_modules;
    std::vector<std::string>& modules_open;
    const std::array<bool, 8>& module_switches;
    bool& sections_tracked;
    // The Image information section's reports, over the workspaces, with the shell's clipboard.
    img_info::InfoState& info;
    const Model& model;
    Shell* shell = nullptr;
    play::SectionCtx playback;
    SimCtx simulation;
    editor::Editing editing;
    auto_tools::Tooling tooling;
    // The Dose estimation section's.
    windows::Context windows;
    // The Image registration and Structure propagation sections'.
    reg::RegCtx reg;
};

// One section of the panel.
struct Section {
    const char* title;         // the header text
    const char* identity;      // what the header's identity is derived from
    const char* key;           // its key in `modules_open`
    std::size_t switch_index;  // its switch among the viewer's `module_switches`
    // Draws the whole section, its header included; the header's identity must be
    // `header_id(identity)` in the panel's scroll area (as `section_header` makes it, header.hpp).
    void (*section)(const PanelCtx&);
    // Otherwise: the body drawn under the panel's own standard header while it is unfolded.
    void (*body)(const PanelCtx&);
};

// The eight sections in panel order. A section whose module is not built yet has neither a
// section nor a body function and shows its header only; wiring one in is one entry here.
const std::array<Section, 8>& sections();

// The panel's content: called by the frame's edge panel each frame in which the panel is shown.
void modules_panel(const PanelCtx& ctx);

// The list to remember after a frame in which the sections with keys `unfolded` (panel order)
// were unfolded, with `remembered` stored: the new list when it must be written, else nothing.
// A non-empty list sets `tracked`; an empty one is remembered only once `tracked` is set.
std::optional<std::vector<std::string>> remembered_change(const std::vector<std::string>& unfolded,
                                                          const std::vector<std::string>& remembered, bool& tracked);

}  // namespace qrv::app::modules
