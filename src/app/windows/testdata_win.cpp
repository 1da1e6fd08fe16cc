/*
 * Draws a tool window that fetches sample studies into a chosen folder, runs the fetch as a
 * background job and turns its result into text or a load. Drawing records clicks in a request
 * struct, and the effects step acts on them once the window is drawn, so the widgets never start
 * or cancel a job themselves. The job slot and the window's state under app.windows.testdata link
 * the frames: starting fills the slot, drawing reads its progress, and a separately registered
 * poll takes the answer. The poll does not depend on the window, so a download goes on and is
 * answered after the window is closed.
 */
#include "app/windows/testdata_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/window_common.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::app::testdata_win {

namespace fs = std::filesystem;
using windows::detail::note;

namespace {

constexpr std::string_view kJob = "Test data download";

// The text form is lossy: a path that is not valid UTF-8 cannot be rebuilt from it, so this is for
// the edit field.
std::string default_folder() { return text::lossy_utf8(settings::data_dir() / testdata::kFolder); }

}  // namespace

// A null progress means that no download runs, and this alone chooses between the progress row and
// the Download button. The folder and the checkbox are edited in place, while button clicks only
// set flags in req.
void testdata_body(const windows::Context& app, std::string& folder, bool& load_when_done,
                   const progress::Progress* progress, const std::optional<std::string>& status,
                   TestdataRequests& req) {
    const bool running = progress != nullptr;
    ImGui::Dummy(ImVec2(560.0f, 0.0f));
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(
        "Fetches the bundled patient data of the project from GitHub: TCIA 4D-Lung P102 in full - a ten-phase 4DFBCT "
        "(133 slices a phase) with an RT Structure Set per phase, and the matching ten-phase 4DCBCT (50 slices a "
        "phase). About 980 MB in 1840 files, so give it time; files already in the folder are kept, and an "
        "interrupted download continues where it stopped.");
    ImGui::PopTextWrapPos();
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.35f, 0.6f, 1.0f, 1.0f));
    widgets::text("The folder on GitHub", "The folder on GitHub");
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) app.shell->open_url(app.windows.testdata.page);
    ImGui::SameLine();
    widgets::weak_text("(CC BY 3.0, see docs/example-data.md)");
    ImGui::Dummy(ImVec2(0.0f, 6.0f));
    windows::detail::strong("Destination folder");
    // The folder is locked during a download because the job took its own copy of the destination
    // at the start; an edit now would not move it.
    if (running) ImGui::BeginDisabled();
    windows::detail::input_text("##testdata_folder", folder, "folder to write data-test into", 360.0f,
                                "testdata_folder");
    ImGui::SameLine();
    if (windows::detail::button("📂 Browse")) req.browse = true;
    ImGui::SameLine();
    if (widgets::small_tip_button("↺##testdata_reset", "Reset to the application's data folder", "↺")) req.reset = true;
    if (running) ImGui::EndDisabled();
    widgets::weak_text(fmt::format("Studies: {}/{}/4DCBCT, {}/{}/4DFBCT+RTS", testdata::kFolder, "TCIA_4D-LUNG/P102",
                                   testdata::kFolder, "TCIA_4D-LUNG/P102"));
    // Left enabled during a download: the flag is read when the job's answer arrives, so a late
    // change still counts.
    widgets::checkbox("Load the first study into workspace A when done", load_when_done, "load_when_done");
    ImGui::Dummy(ImVec2(0.0f, 8.0f));
    if (running) {
        windows::detail::spinner(ImGui::GetFrameHeight());
        ImGui::SameLine();
        using P = widgets::JobPart;
        static constexpr std::array<P, 5> kParts{P::Bar, P::SameLine, P::Text, P::SameLine, P::Cancel};
        if (widgets::job_progress_row(*progress,
                                      {.parts = kParts, .bar_width = 220.0f, .idle = {}, .cancel_name = "Cancel"}))
            req.cancel = true;
    } else {
        if (widgets::tip_button("📥 Download", "Fetches only the files that are not there yet", "📥 Download"))
            req.download = true;
    }
    if (status) {
        ImGui::Dummy(ImVec2(0.0f, 4.0f));
        widgets::text(*status);
    }
    windows::detail::error_line(app.windows.testdata.error);
}

void testdata_window(const windows::Context& app) {
    if (!app.show_testdata) return;
    auto& s = app.windows.testdata;
    TestdataRequests req;
    bool open = true;
    // A borrowed pointer into the job slot, used for drawing only. The effects, which may start a
    // job, come after its last use.
    const progress::Progress* progress =
        app.model.jobs[kTestdataJob] ? app.model.jobs[kTestdataJob]->progress.get() : nullptr;
    {
        windows::detail::RectScope rects(app.item_rects);
        detach::tool_window(*ImGui::GetCurrentContext(), "testdata", "📥 Download test data", open,
                            detach::Options{ImVec2(600.0f, 340.0f), true}, [&] {
                                testdata_body(app, app.testdata_folder, s.load_when_done, progress, s.status, req);
                            });
    }
    app.show_testdata = open;
    testdata_effects(app, req);
}

// Reset comes before download, so a request holding both would start with the default folder.
// Browsing only asks: the answer arrives in the callback, which works on the context it is handed
// and captures nothing.
void testdata_effects(const windows::Context& app, TestdataRequests req) {
    auto& s = app.windows.testdata;
    if (req.browse)
        app.calls.choose_for(&Host::tool_windows, "Select a folder for the test data", pick::Ask{pick::Ask::Folder{}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 // The text must be made before the next statement moves the path
                                 // out of the list.
                                 a.testdata_folder = text::lossy_utf8(paths.back());
                                 a.windows.testdata.picked = std::move(paths.back());
                             });
    if (req.reset) {
        app.testdata_folder = default_folder();
        // The picked path belongs to the text it was shown as, so it goes when the text is
        // replaced.
        s.picked.reset();
    }
    if (req.cancel) app.job_cancels.ask(testdata_win::kTestdataKind);
    if (req.download) start_testdata_download(app);
}

void start_testdata_download(const windows::Context& app) {
    auto& s = app.windows.testdata;
    // One download at a time: a second request is dropped without a message while the slot is
    // taken.
    if (app.model.jobs[kTestdataJob]) return;
    const std::string folder(text::trim(app.testdata_folder));
    if (folder.empty()) {
        windows::detail::report(s.error, app.model.refusal, "Choose a folder for the test data");
        return;
    }
    // The picked path wins as long as the field still shows its text, since it keeps characters
    // the lossy text may have replaced. Once the user types something else, the two differ and the
    // typed text is used.
    fs::path dest = s.picked && text::lossy_utf8(*s.picked) == folder ? *s.picked : fs::path(folder);
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The job owns its destination and service, so later edits in the window cannot reach it. The
    // progress object is shared with the slot, where the window reads it.
    app.model.jobs.start(
        kTestdataJob, {},
        [dest = std::move(dest), service = s.service](progress::Progress& p) {
            return testdata::download(dest, p, service);
        },
        progress);
    // Clears the last run's outcome, so that it does not stand beside the new progress bar.
    s.status.reset();
    s.error.reset();
}

// Megabytes are decimal: 1800 files of 980,000,000 bytes with 40 present give "1800 file(s), 980
// MB downloaded to" the folder, then "(40 already there)". With nothing downloaded, only the
// present count is told.
std::string summary_line(const testdata::Summary& s) {
    const std::string folder = text::lossy_utf8(s.folder);
    if (s.downloaded == 0) return fmt::format("✔ All {} file(s) were already in {}", s.present, folder);
    const std::string suffix = s.present > 0 ? fmt::format(" ({} already there)", s.present) : std::string();
    return fmt::format("✔ {} file(s), {} MB downloaded to {}{}", s.downloaded, s.bytes / 1'000'000, folder, suffix);
}

void poll_testdata_job(const windows::Context& app) {
    if (app.shell == nullptr) return;
    auto& s = app.windows.testdata;
    std::optional<std::string> gone;
    // Two layers: an empty optional means there is no answer to handle in this frame, while a
    // filled one holds either a summary or an error.
    auto value = poll_job(*app.shell, app.model.jobs[kTestdataJob], kJob, gone);
    if (gone) windows::detail::report(s.error, app.model.status, std::move(*gone));
    if (!value) return;
    if (!*value) {
        // Cancelling is the user's own choice, so it becomes a status line and not an error.
        if (is_cancelled(value->error())) {
            s.status = "Cancelled - the files fetched so far are kept";
        } else {
            windows::detail::report(s.error, app.model.status,
                                    fmt::format("Test data download failed: {:#}", value->error()));
        }
        return;
    }
    const testdata::Summary& sum = **value;
    s.status = summary_line(sum);
    // Only the first dataset is loaded, into workspace 0, which the checkbox calls A. Without the
    // tick or without datasets the window keeps its state and shows the summary.
    if (s.load_when_done && !sum.datasets.empty()) {
        app.show_testdata = false;
        app.start_load(0, sum.datasets.front());
    }
}

}  // namespace qrv::app::testdata_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_testdata_row{testdata_win::kTestdataKind, jobs::Stage::Start, &testdata_win::poll_testdata_job};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The check keeps a closed window's name out of the list of drawn dialogs.
void testdata_turn(const windows::Context& ctx) {
    if (!ctx.show_testdata) return;
    ctx.dialogs.drawn.emplace_back("testdata");
    testdata_win::testdata_window(ctx);
}
const windows::Turn testdata_turn_row{"testdata", 20, &testdata_turn};
// The entry only raises the flag; the window's turn does the drawing.
const windows::MenuEntry testdata_menu{windows::MenuRow{
    "Tools", 210, "📥 Download test data",
    "Fetch the bundled patient data (a ten-phase 4DFBCT with structure sets and the matching 4DCBCT, 980 MB) from "
    "the project's GitHub repository into a folder of your choice",
    nullptr, [](const windows::Context& c) { c.show_testdata = true; }}};
}  // namespace
}  // namespace qrv::app
