// The end of the frame: the tree, set, object-removal, item, 4D and rename actions recorded while
// drawing, each taken out of its field and applied once, in that order. Also the 4D-group edits
// and the removal of doses, plans, planar images, registrations and treatment records.
#pragma once

#include "app/edits/context.hpp"
#include "app/model/actions.hpp"

namespace qrv::app::deferred {

// 4D-group edits leave `model_revision` alone.
void apply_fourd_action(const edits::Steps& steps, FourDAction a);
void remove_object(const edits::Steps& steps, ObjectRemoval r);
// Applies every pending action of the frame in the fixed order.
void apply_end_of_frame(const edits::Steps& steps);

}  // namespace qrv::app::deferred
