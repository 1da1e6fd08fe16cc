// The real window's commands for the registration and propagation sections:
//   sections-load WS PATH      load a folder into a workspace as "Add DICOM folder" does
//   sections-open              both modules switched on and their sections unfolded
//   sections-solo-prop         every module switched off but Structure propagation
//   sections-fusion on|off     the fusion overlay on or off
//   sections-rois WS BITS      which structures of the workspace's set are drawn ("0100": the second only)
//   sections-print             {"result_label", "held_warnings", "matrix", "tsv", "fusion_on", "field_show",
//                              "a_dims", "a_spacing", "panes": [...]} where "result_label" is the result's
//                              heading as drawn, "held_warnings" the warnings of a run held because its checks
//                              failed (null without one), "matrix" the registration matrix editor's text, "tsv"
//                              the propagation's last-run report as "📋 Copy" writes it (null without the
//                              section) and "panes" lists each drawn pane as {ws, kind, min, max} (screen points)
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// True when the line is one of these commands (applied), false otherwise.
bool reg_sections_display_command(app::ViewerApp& a, const std::vector<std::string>& w, const std::string& rest);

}  // namespace qrv::ui
