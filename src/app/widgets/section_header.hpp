// The collapsing header of a module-panel section: its identity is derived from the window's
// identity and the section's identity source, so that the panel can read and set the open state
// the toolkit keeps for it.
#pragma once

#include <string_view>

#include <imgui.h>

namespace qrv::app::modules {

// The identity of a section header in the current window, as the toolkit's own collapsing header
// labelled `identity` would have it.
ImGuiID header_id(const char* identity);
// A standard collapsing header showing `title` under the identity `header_id(identity)`; true
// while unfolded. Every header starts folded. It records itself (widgets/rects.hpp) only under a
// `name` given.
bool section_header(const char* title, const char* identity, std::string_view name = {});

}  // namespace qrv::app::modules
