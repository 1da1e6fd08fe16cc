// The module panel at the right edge of the main window: the optional module sections in one
// fixed order, each under a collapsing header inside one scroll area, and the memory of which
// sections are unfolded (the settings key `modules_open`), restored by "Restore last session".
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/widgets/section_header.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::modules {

// One section of the panel.
struct Section {
    const char* title;         // the header text
    const char* identity;      // what the header's identity is derived from
    const char* key;           // its key in `modules_open`
    std::size_t switch_index;  // its switch among the viewer's `module_switches`
    // Draws the whole section, its header included; the header's identity must be
    // `header_id(identity)` in the panel's scroll area (as `section_header` makes it, header.hpp).
    void (*section)(ViewerApp&);
    // Otherwise: the body drawn under the panel's own standard header while it is unfolded.
    void (*body)(ViewerApp&);
};

// The eight sections in panel order. A section whose module is not built yet has neither a
// section nor a body function and shows its header only; wiring one in is one entry here.
const std::array<Section, 8>& sections();

// The panel's content: called by the frame's edge panel each frame in which the panel is shown.
void modules_panel(ViewerApp& app);

// The list to remember after a frame in which the sections with keys `unfolded` (panel order)
// were unfolded, with `remembered` stored: the new list when it must be written, else nothing.
// A non-empty list sets `tracked`; an empty one is remembered only once `tracked` is set.
std::optional<std::vector<std::string>> remembered_change(const std::vector<std::string>& unfolded,
                                                          const std::vector<std::string>& remembered, bool& tracked);

}  // namespace qrv::app::modules
