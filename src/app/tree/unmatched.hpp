// The workspace's objects that are not laid over its displayed image: another patient's dose,
// structure set or plan, or one on a frame of reference that no registration relates to the
// image's. They stay in their lists; this section says why they are not drawn and lets the user
// draw them all the same.
#pragma once

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::tree {

void unmatched_section(ViewerApp& app, int ws);

}  // namespace qrv::app::tree
