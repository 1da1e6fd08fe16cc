// The harness's commands and state for the tool-window dispatcher's windows.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// The dispatcher's part of the state JSON.
nlohmann::ordered_json dispatch_state(const app::ViewerApp& a);
// Runs one script line when it is one of these commands; false otherwise:
//   open generator|anonymize|save-image|export|testdata|archive   the window as its opener opens it
//   rename KIND WS INDEX                   a rename request (series, rs, seg, roi SET, dose, plan, group)
//   notice TEXT | error TEXT               a text for the "Done" or "Error" window
//   click NAME                             rest on, press and release a named item of the last frame
//   type TEXT                              characters typed into the focused text field (one frame)
//   gen-folder TEXT | anon-folder TEXT | anon-output TEXT | anon-in-place on|off | gen-load on|off
//   export-folder TEXT                     the Export DICOM window's output folder
//   answer-path PATH | answer-path-cancel  the answer of a save or file dialog
//   wait-jobs                              frames until no job of any kind runs (exports included)
//   clock                                  prints {"clock_ms": …} of the steady clock
//   no-dialogs                             no dialog service: folder requests open the in-app browser
bool dispatch_command(Harness& h, const std::vector<std::string>& w, const std::string& rest);
// The same opening commands for the real window (`open …`, `notice …`, `error …`, `export-folder …`).
bool dispatch_display_command(app::ViewerApp& a, const std::vector<std::string>& w);

}  // namespace qrv::ui
