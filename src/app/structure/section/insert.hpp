// The Insert part of the structure editor: an empty structure, a point of interest at the
// crosshair, or a structure generated from grey levels, a shape, the dose or the field of view.
#pragma once

#include "app/structure/tools/context_fwd.hpp"

namespace qrv::app::structedit {

// "POI {n}" (MARKER) holding one point at the crosshair of the editor's workspace.
void add_point_of_interest(const editor::Editing& ctx, int ws);
// Runs the generator of the form and files its result; failures go to the error message.
void create_from_form(const editor::Editing& ctx, int ws);
// Switches the SUV reading of the bounds on or off (the bounds follow the series' factor).
void set_suv(const editor::Editing& ctx, int ws, bool on);
// The part's body.
void insert_section(const editor::Editing& ctx);

}  // namespace qrv::app::structedit
