// What the tool windows read and change of the viewer: references to the few parts of the
// application object they use, and the handful of its operations they call. A window's function
// takes a `Context`; a `ViewerApp` converts to one where such a function is called, so the windows
// compile without the application object's header (only `context.cpp` builds it).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/job.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer_fwd.hpp"
#include "base/error.hpp"
#include "store/settings.hpp"

namespace qrv::app::windows {

// The tool windows' view of the viewer. Each member names the application object's field of the
// same name; it is made afresh for each call and never outlives the viewer it was made from.
struct Context {
    // Not explicit: a window's function is called with the viewer itself. A view made from a
    // const viewer is for the functions that only read (the queries of the windows).
    Context(ViewerApp& app);
    Context(const ViewerApp& app);

    // The viewer whole, for the few functions of other features a window calls.
    ViewerApp& viewer;
    Shell*& shell;
    Slots& slots;
    OpenFlags& open;
    std::optional<std::string>& status;
    std::optional<std::string>& notice;
    settings::Theme& theme;
    std::map<std::string, std::array<float, 4>>& item_rects;
    CancelRequests& job_cancels;
    std::uint64_t& model_revision;
    StudyRevisions& study_revisions;
    std::string& testdata_folder;
    std::string& archive_dir_text;
    bool& show_testdata;
    bool& show_pacs;
    dispatch::Dialogs& dialogs;
    windows::State& windows;
    playback::Modules& playback;
    editor::StructTools& struct_tools;
    reg::RegModule& reg;
    std::optional<dvh_win::DvhDialog>& dvh_dialog;
    bool& dvh_open;
    std::optional<Job<dvh_win::DvhDone>>& dvh_job;
    dose_est::DoseEst& dose_est;
    std::optional<Job<std::vector<dose_est::DoseRow>>>& dose_table_job;
    std::optional<stats_win::StatsDialog>& stats_dialog;
    std::optional<compare_win::CompareDialog>& compare_dialog;
    std::optional<drr_win::DrrDialog>& drr_dialog;
    std::optional<Job<Result<std::vector<drr_win::DrrResult>>>>& drr_job;
    std::optional<transfer_win::TransferDialog>& transfer;
    transfer_win::TransferMatrix& transfer_matrix;

    // The viewer's operations of the same names.
    std::vector<int> open_slots() const;
    int first_volume_slot() const;
    bool any_volume() const;
    void start_load(int ws, std::filesystem::path folder) const;
    void persist_settings() const;
    void choose(std::string title, pick::Ask ask,
                std::function<void(ViewerApp&, std::vector<std::filesystem::path>)> then) const;
};

}  // namespace qrv::app::windows
