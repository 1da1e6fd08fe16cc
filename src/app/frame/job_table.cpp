#include "app/frame/job_table.hpp"

#include <functional>
#include <optional>
#include <string>

#include "app/autotools/autotools.hpp"
#include "app/autotools/models_win.hpp"
#include "app/d3/state.hpp"
#include "app/dispatch/dispatch.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/playback/play.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/run.hpp"
#include "app/structure/section/combine.hpp"
#include "app/structure/section/derived_app.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer_app.hpp"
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

// One kind of job: where its slot is, how the frame polls it (nothing for the kinds whose own
// window polls them) and how the slot is emptied when its result is stale.
struct Row {
    JobKind kind;
    Stage stage;
    void (*poll)(ViewerApp&);
    std::function<void(ViewerApp&, Entries&)> each;
    std::function<void(ViewerApp&)> drop;
};

// A row over a plain slot, `slot(app)` giving the optional job.
template <class Get>
Row slot_row(JobKind kind, Stage stage, void (*poll)(ViewerApp&), Get slot) {
    return Row{kind, stage, poll,
               [kind, slot](ViewerApp& app, Entries& out) {
                   if (const auto& s = slot(app)) out.push_back(entry_of(kind, *s));
               },
               [slot](ViewerApp& app) { slot(app).reset(); }};
}

// The table, in the frame's order.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = [] {
        using K = JobKind;
        constexpr Stage kStart = Stage::Start;
        std::vector<Row> r;
        r.push_back(slot_row(
            K::Loading, kStart, [](ViewerApp& app) { app.poll_loading(); },
            [](ViewerApp& app) -> auto& { return app.load_job; }));
        r.push_back(slot_row(K::Simulation, kStart, &modules::poll_simulation,
                             [](ViewerApp& app) -> auto& { return app.modules_ui.sim.job; }));
        r.push_back(slot_row(K::Export, kStart, &export_win::poll_export_job,
                             [](ViewerApp& app) -> auto& { return app.windows.export_.job; }));
        r.push_back(slot_row(K::TestdataGeneration, kStart, &dispatch::poll_generation,
                             [](ViewerApp& app) -> auto& { return app.dialogs.gen_job; }));
        r.push_back(slot_row(K::TestdataDownload, kStart, &testdata_win::poll_testdata_job,
                             [](ViewerApp& app) -> auto& { return app.windows.testdata.job; }));
        r.push_back(slot_row(K::ModelDownload, kStart, &models_win::poll_model_fetch,
                             [](ViewerApp& app) -> auto& { return app.auto_tools.models.job; }));
        r.push_back(slot_row(K::Autoseg, kStart, &auto_tools::poll_autoseg,
                             [](ViewerApp& app) -> auto& { return app.auto_tools.autoseg_job; }));
        r.push_back(slot_row(K::SlicePropagation, kStart, &auto_tools::poll_medsam2,
                             [](ViewerApp& app) -> auto& { return app.auto_tools.medsam2_job; }));
        r.push_back(slot_row(K::PromptSegmentation, kStart, &auto_tools::poll_segvol,
                             [](ViewerApp& app) -> auto& { return app.auto_tools.segvol_job; }));
        r.push_back(slot_row(K::BodyContour, kStart, &auto_tools::poll_body,
                             [](ViewerApp& app) -> auto& { return app.auto_tools.body_job; }));
        r.push_back(slot_row(K::Combine, kStart, &structedit::poll_combine,
                             [](ViewerApp& app) -> auto& { return app.struct_tools.combine_job; }));
        r.push_back(slot_row(K::Derived, kStart, &structedit::poll_derived,
                             [](ViewerApp& app) -> auto& { return app.struct_tools.derived_job; }));
        r.push_back(slot_row(K::DoseEstimation, kStart, &dose_est::poll_dose_est,
                             [](ViewerApp& app) -> auto& { return app.dose_table_job; }));
        r.push_back(
            slot_row(K::Dvh, kStart, &dvh_win::poll_dvh_job, [](ViewerApp& app) -> auto& { return app.dvh_job; }));
        r.push_back(slot_row(K::Motion, kStart, &motion_win::poll_motion_job,
                             [](ViewerApp& app) -> auto& { return app.windows.motion.job; }));
        r.push_back(slot_row(K::Registration, kStart, &reg::poll_registration,
                             [](ViewerApp& app) -> auto& { return app.reg.reg_job; }));
        r.push_back(slot_row(K::Archive, kStart, &pacs_win::poll_pacs_job,
                             [](ViewerApp& app) -> auto& { return app.windows.pacs_job; }));
        r.push_back(slot_row(K::Drr, kStart, &drr_win::poll_drr, [](ViewerApp& app) -> auto& { return app.drr_job; }));
        r.push_back(slot_row(K::Propagation, kStart, &reg::poll_propagation,
                             [](ViewerApp& app) -> auto& { return app.prop.prop_job; }));
        r.push_back(Row{K::PhasesCopy, kStart, &editor::poll_phases_copy,
                        [](ViewerApp& app, Entries& out) {
                            if (app.phases_copy) out.push_back(entry_of(K::PhasesCopy, app.phases_copy->second));
                        },
                        [](ViewerApp& app) { app.phases_copy.reset(); }});
        r.push_back(slot_row(K::PhaseRead, kStart, &play::poll_phase_cache,
                             [](ViewerApp& app) -> auto& { return app.playback.play.job; }));
        r.push_back(Row{K::VectorField, Stage::AfterSnapshots, &reg::poll_field,
                        [](ViewerApp& app, Entries& out) {
                            if (app.reg.field_job) out.push_back(entry_of(K::VectorField, app.reg.field_job->second));
                        },
                        [](ViewerApp& app) { app.reg.field_job.reset(); }});
        // Polled by the anonymiser dialog (the scan) and at the start of the frame (the rewrite,
        // whether or not the dialog is open).
        r.push_back(
            slot_row(K::Scan, kStart, nullptr, [](ViewerApp& app) -> auto& { return app.dialogs.anon_scan_job; }));
        r.push_back(slot_row(K::Anonymize, kStart, &dispatch::poll_rewrite,
                             [](ViewerApp& app) -> auto& { return app.dialogs.anon_apply_job; }));
        // The 3D windows poll their own meshing jobs.
        r.push_back(Row{K::Meshing, kStart, nullptr,
                        [](ViewerApp& app, Entries& out) {
                            for (const D3Window& w : app.d3_windows)
                                for (const auto* s : {&w.mesh_job, &w.seg_job, &w.reg_job, &w.iso_job})
                                    if (*s) out.push_back(entry_of(K::Meshing, **s));
                            for (const D3Window& w : app.d3_windows)
                                if (w.phase_job) out.push_back(entry_of(K::Meshing, *w.phase_job));
                        },
                        [](ViewerApp&) {}});
        return r;
    }();
    return table;
}

}  // namespace

void poll(ViewerApp& app, Stage stage) {
    Entries entries;
    for (const Row& row : rows()) {
        if (row.stage != stage || row.poll == nullptr) continue;
        entries.clear();
        row.each(app, entries);
        // A result for a workspace whose study changed or closed since the start is dropped, only
        // once the worker has ended: while it runs the slot stays occupied, as a cancelled job's does,
        // and its row is not polled (the result may be sent a moment before the worker ends, and must
        // never land). A job that was asked to stop (by Cancel, or by the change itself) goes without
        // a word, as a cancellation does.
        const JobEntry* e = entries.empty() ? nullptr : &entries.front();
        std::optional<std::string> said;
        if (e != nullptr && !e->owners.empty() &&
            drop_stale(job_name(row.kind), e->token, app.study_revisions.now(e->owners), said)) {
            if (!e->lifetime->closed()) continue;
            if (!(e->progress && e->progress->cancelled())) app.status = std::move(said);
            row.drop(app);
        }
        row.poll(app);  // on an emptied slot it only starts what waited for it
    }
}

std::vector<JobEntry> running(ViewerApp& app) {
    Entries out;
    for (const Row& row : rows()) row.each(app, out);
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
    if (app.job_cancels.empty()) return;
    for (const JobEntry& e : running(app))
        if (e.progress && app.job_cancels.asked(e.kind)) e.progress->cancel();
    app.job_cancels.clear();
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
