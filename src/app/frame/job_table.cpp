#include "app/frame/job_table.hpp"

#include <algorithm>
#include <string>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/models_win.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/modules/simulation.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/run.hpp"
#include "app/state/modules/state.hpp"
#include "app/state/structure/tools/struct_tools.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/dose_est/section.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/dvh/window.hpp"
#include "app/windows/export_win.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/testdata_win.hpp"

namespace qrv::app::jobs {

namespace {

static_assert(kWorkspaces == StudyRevisions::kSlots);

using Entries = std::vector<JobEntry>;

// One kind of job: where in the frame it is polled and by what (nothing for the kinds whose own
// window polls them). Its slot is in the model's job table.
struct Row {
    JobKind kind;
    Stage stage;
    void (*poll)(ViewerApp&);
};

// The table, in the frame's order (the kinds' order).
const std::vector<Row>& rows() {
    static const std::vector<Row> table = [] {
        using K = JobKind;
        constexpr Stage kStart = Stage::Start;
        return std::vector<Row>{
            {K::Loading, kStart, [](ViewerApp& app) { app.poll_loading(); }},
            {K::Simulation, kStart, &modules::poll_simulation},
            {K::Export, kStart, &export_win::poll_export_job},
            {K::TestdataGeneration, kStart, &dispatch::poll_generation},
            {K::TestdataDownload, kStart, &testdata_win::poll_testdata_job},
            {K::ModelDownload, kStart, [](ViewerApp& app) { models_win::poll_model_fetch(auto_tools::tooling(app)); }},
            {K::Autoseg, kStart, [](ViewerApp& app) { auto_tools::poll_autoseg(auto_tools::tooling(app)); }},
            {K::SlicePropagation, kStart, [](ViewerApp& app) { auto_tools::poll_medsam2(auto_tools::tooling(app)); }},
            {K::PromptSegmentation, kStart, [](ViewerApp& app) { auto_tools::poll_segvol(auto_tools::tooling(app)); }},
            {K::BodyContour, kStart, [](ViewerApp& app) { auto_tools::poll_body(auto_tools::tooling(app)); }},
            {K::Combine, kStart, [](ViewerApp& app) { structedit::poll_combine(editor::editing(app)); }},
            {K::Derived, kStart, [](ViewerApp& app) { structedit::poll_derived(editor::editing(app)); }},
            {K::DoseEstimation, kStart, &dose_est::poll_dose_est},
            {K::Dvh, kStart, &dvh_win::poll_dvh_job},
            {K::Motion, kStart, &motion_win::poll_motion_job},
            {K::Registration, kStart, &reg::poll_registration},
            {K::Archive, kStart, &pacs_win::poll_pacs_job},
            {K::Drr, kStart, &drr_win::poll_drr},
            {K::Propagation, kStart, &reg::poll_propagation},
            {K::PhasesCopy, kStart, [](ViewerApp& app) { editor::poll_phases_copy(editor::editing(app)); }},
            {K::PhaseRead, kStart, [](ViewerApp& app) { play::poll_phase_cache(play::playing(app)); }},
            {K::VectorField, Stage::AfterSnapshots, &reg::poll_field},
            // Polled by the anonymiser dialog (the scan) and at the start of the frame (the
            // rewrite, whether or not the dialog is open).
            {K::Scan, kStart, nullptr},
            {K::Anonymize, kStart, &dispatch::poll_rewrite},
            // The 3D windows poll their own meshing jobs, each window its own.
            {K::Meshing, kStart, nullptr},
        };
    }();
    return table;
}

}  // namespace

void poll(ViewerApp& app, Stage stage) {
    for (const Row& row : rows()) {
        if (row.stage != stage || row.poll == nullptr) continue;
        // A result for a workspace whose study changed or closed since the start is dropped (the
        // table's one rule, `JobTable::drop_stale`); while its worker runs the slot stays
        // occupied and the row is not polled.
        if (app.model.jobs.drop_stale(row.kind, app.model.status) == JobTable::Fate::Waiting) continue;
        row.poll(app);  // on an emptied slot it only starts what waited for it
    }
}

std::vector<JobEntry> running(ViewerApp& app) {
    Entries out = app.model.jobs.entries();
    std::stable_sort(out.begin(), out.end(), [](const JobEntry& a, const JobEntry& b) { return a.kind < b.kind; });
    return out;
}

bool cancel(ViewerApp& app, JobKind kind) {
    bool any = false;
    for (const JobEntry& e : running(app)) {
        if (e.kind != kind || !e.progress) continue;
        e.progress->cancel();
        any = true;
    }
    return any;
}

void apply_cancels(ViewerApp& app) {
    if (app.frame.job_cancels.empty()) return;
    for (const JobEntry& e : running(app))
        if (e.progress && app.frame.job_cancels.asked(e.kind)) e.progress->cancel();
    app.frame.job_cancels.clear();
}

std::vector<JobKind> quit(ViewerApp& app, std::chrono::steady_clock::duration limit, Wait wait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const Entries now = running(app);
    for (const JobEntry& e : now)
        if (e.progress) e.progress->cancel();
    std::vector<JobKind> left;
    for (const JobEntry& e : now)
        if ((wait == Wait::All || writes_files(e.kind)) && !e.lifetime->wait_closed(deadline)) left.push_back(e.kind);
    return left;
}

}  // namespace qrv::app::jobs
