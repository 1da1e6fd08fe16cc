// The workspace's objects that are not laid over its displayed image: another patient's dose,
// structure set or plan, or one on a frame of reference that no registration relates to the
// image's. They stay in their lists; this section says why they are not drawn and lets the user
// draw them all the same.
#pragma once

#include "app/tree/context.hpp"

namespace qrv::app::tree {

void unmatched_section(const TreeCtx& ctx, int ws);

}  // namespace qrv::app::tree
