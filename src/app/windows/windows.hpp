// The landing of the export, archive and test-data windows' jobs in the per-frame update.
#pragma once

#include "app/windows/state.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::windows {

// Polls the export, test-data and archive jobs and applies what arrived; whether or not their
// windows are open.
void poll_jobs(ViewerApp& app);

}  // namespace qrv::app::windows
