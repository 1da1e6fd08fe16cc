// The "📥 Download test data" window: the destination of the public test data, the download job
// with its progress and Cancel, and the landing of its result (a status line, and optionally the
// first study loaded into workspace A).
//
// A turn is `testdata_window(app)`: host, body (`testdata_body`), then the requests
// (`testdata_effects`) in the order browse, reset, cancel, download. `poll_testdata_job` lands the
// result once per frame, whether the window is open or not.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/model/job.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "base/progress.hpp"
#include "store/testdata.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::testdata_win {

struct TestdataRequests {
    bool browse = false;
    bool reset = false;
    bool cancel = false;
    bool download = false;
};

// One frame of the window while `show_testdata` is set.
void testdata_window(const windows::Context& app);
// The body; `progress` is the running job's (nothing while idle).
void testdata_body(const windows::Context& app, std::string& folder, bool& load_when_done,
                   const progress::Progress* progress, const std::optional<std::string>& status, TestdataRequests& req);
void testdata_effects(const windows::Context& app, TestdataRequests req);
// Starts the download into the trimmed folder text; refuses with "Choose a folder for the test
// data" when it is blank. Nothing while a download runs.
void start_testdata_download(const windows::Context& app);
// The result line of a finished download.
std::string summary_line(const testdata::Summary& s);
void poll_testdata_job(const windows::Context& app);

}  // namespace qrv::app::testdata_win
