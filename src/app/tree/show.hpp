// Showing a series that the data tree names: a phase of the 4D group on screen through the
// playback's phase step (from its cache when ready, else one phase loaded), any other series by
// switching the workspace's displayed series.
#pragma once

#include <cstddef>

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::tree {

void show_series(ViewerApp& app, int ws, std::size_t series);

}  // namespace qrv::app::tree
