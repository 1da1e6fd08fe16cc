// The "🏥 PACS - patient archive" window over the local study archive, and its four jobs (scan,
// import, remove, send) that share one slot. The window does no archive work itself: it edits its
// state, raises requests, and the requests start jobs or folder loads after drawing.
//
// A turn is `pacs_window(app)` while `windows.pacs` is present: host, body (`pacs_body`), then
// `pacs_effects`. `poll_pacs_job` lands a finished job once per frame, whether the window is open
// or not.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/model/job.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "dicom/dicom_export.hpp"
#include "store/archive.hpp"
#include "study/loader.hpp"

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::pacs_win {

struct PacsRequests {
    bool close = false;
    bool committed = false;  // the folder field lost the keyboard focus
    bool rescan = false;
    bool browse = false;
    bool import = false;
    std::optional<int> send;
    std::optional<std::filesystem::path> remove;
    std::optional<std::pair<int, std::filesystem::path>> load;
    std::optional<std::optional<std::size_t>> expanded;
    std::optional<Selection> selection;
};

// What the body reads: whether a job runs (and its progress), which workspaces hold a study, and
// the workspaces a load can go to.
struct PacsView {
    const progress::Progress* progress = nullptr;
    std::array<bool, 4> loaded{};
    std::vector<int> targets;
};

// Opens the window (nothing when it is open): the folder from `archive_dir_text`, or the default
// archive folder when that is blank, and a scan.
void open_pacs_window(const windows::Context& app);
void pacs_window(const windows::Context& app);
void pacs_body(PacsWindow& w, const PacsView& view, PacsRequests& req);
void pacs_effects(const windows::Context& app, PacsRequests req, bool closing);
// The workspaces a load can go to: the open ones, then the first closed one of B to D.
std::vector<int> load_targets(const windows::Context& app);
// "{title} · {describe}" for a study index within the patient's studies, else the title.
std::string st_label(const archive::PatientEntry& p, std::size_t study);
// "{title}   {n} study(ies) · {m} file(s)".
std::string patient_row(const archive::PatientEntry& p);

// The jobs; each does nothing while an archive job runs.
void start_pacs_scan(const windows::Context& app);
void start_pacs_import(const windows::Context& app, std::filesystem::path folder);
void start_pacs_remove(const windows::Context& app, std::filesystem::path target);
// Refuses, in the viewer's status, a workspace without a study ("workspace {} is not loaded") or
// without anything to send ("workspace {} has no structure sets or segmentations to send").
void start_pacs_upload(const windows::Context& app, int ws);
// The send itself (the job's work): the derived objects written into a private staging folder
// made under `temp` (mode 0700, prefix "qrv_upload_"), filed into the archive, and the staging
// folder removed after a successful filing (only what the export wrote there; links are never
// followed). A failed send leaves the staging folder.
Result<Sent> send_study(const loader::LoadedStudy& study, const dicom_export::ExportParams& params,
                        const archive::Archive& archive, const std::filesystem::path& temp,
                        progress::Progress& progress);
void poll_pacs_job(const windows::Context& app);
// Applies a finished job's result to the window and the viewer.
void apply_outcome(const windows::Context& app, Result<PacsOutcome> outcome);

}  // namespace qrv::app::pacs_win
