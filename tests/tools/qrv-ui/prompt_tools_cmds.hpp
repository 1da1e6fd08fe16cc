// The prompt tools' commands of a scripted run on a real display, each answered with one JSON
// line where it prints:
//   prompt module     switch the "Structure auto tools" module on (headers are clicked as a user does),
//                     with the slice propagation tool's model host on a closed loopback port and its
//                     automatic preview off
//   prompt standin HUB  the slice propagation tool loads the committed stand-in network (its
//                     layer sizes, on the CPU) from the model host HUB
//   prompt box        prints {"shown", "slice", "box": [x0, y0, x1, y1] image pixels or null,
//                     "screen": the box's corners on screen or null, "pane": the axial pane of A,
//                     "job": whether a run is going on, "note", "status"}
// and, in main.cpp's loop, `prompt-wait`: until no run is going on and the tool has a note or the
// viewer a status (a preview that was asked for has ended).
#pragma once

#include <string>
#include <vector>

#include "app/viewer/viewer_app.hpp"

namespace qrv::ui {

// Runs a `prompt …` command and answers true; false for any other command.
bool prompt_display_command(app::ViewerApp& a, const std::vector<std::string>& w);
// Whether a slice propagation run asked for has not ended yet (see `prompt-wait`).
bool prompt_pending(const app::ViewerApp& a);

}  // namespace qrv::ui
