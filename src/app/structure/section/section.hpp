// The "Structure editor" section of the module panel: the workspace the editor works on and its
// three parts, Insert, Edit and Combine; and the per-frame poll of the editor's jobs.
#pragma once

#include "app/structure/tools/context_fwd.hpp"

namespace qrv::app::structedit {

// Draws the section (called once per frame by the module panel while the module is on).
void structures_editor_section(const editor::Editing& ctx);

}  // namespace qrv::app::structedit
