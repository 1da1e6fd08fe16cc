// Applying the set and item actions the data tree recorded in a frame: the set operations of
// app/structure/tools/sets, and the windows and sections that take chosen items (DVH, Combine,
// Structure propagation).
#pragma once

#include "app/edits/context.hpp"
#include "app/model/actions.hpp"

namespace qrv::app::sets {

// Applies a taken set action and a taken item action.
void apply_set_action(const edits::Steps& steps, SetAction a);
void apply_item_action(const edits::Steps& steps, ItemAction a);

}  // namespace qrv::app::sets
