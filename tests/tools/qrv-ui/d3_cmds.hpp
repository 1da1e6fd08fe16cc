// The 3D view's harness commands, each answered with one JSON line where it prints:
//   d3 open WS             open the workspace's 3D view (as the top bar's 3D button does)
//   d3 close WS            clear the floating window's open switch
//   d3 wait WS             frames until every mesh job of the view is idle (by time, at most 180 s)
//   d3 set WS SWITCH on|off     isodose, registered, arrows or dose (dose on the surfaces)
//   d3 print WS [painter]  the state: keys, generations, camera, surfaces (structures, segments,
//                          registered, isodose), jobs, frame keys and
//                          the summary; with `painter`, the painter vertices (x, y, r, g, b, a)
//                          far to near, three per triangle
//   d3 camera WS YAW PITCH ZOOM   set the camera
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "app/d3/state.hpp"
#include "qrv-ui/harness.hpp"

namespace qrv::ui {

// Sets one switch of a view: isodose, registered, arrows or dose (dose on the surfaces), from
// "on" or "off". Throws on any other word.
void set_d3_switch(app::D3Window& view, const std::string& name, const std::string& value);

// Runs a `d3 …` command and answers true; false for any other command. Throws on bad arguments.
bool d3_command(Harness& h, const std::vector<std::string>& words, std::ostream& out);

}  // namespace qrv::ui
