// The viewer's job table: the frame's order of polls, the stale-result rule over every kind that
// reads a workspace's study, Cancel and quitting through the table, the interpolation preview that
// lives only while the editor is drawn, and a harness run that ends while an export writes.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>
#include <variant>

#include <dcmtk/dcmdata/dctk.h>
#include <fmt/format.h>

#include "app/dvh/window.hpp"
#include "app/frame/job_table.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/dying_job.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/drr_win.hpp"
#include "app/windows/export_win.hpp"
#include "base/fsio.hpp"
#include "study/export_identity.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using JobTableTest = ViewerTest;
using namespace std::chrono_literals;

std::string terminated(std::string_view kind) { return fmt::format("{} thread terminated unexpectedly", kind); }

// Two jobs that die before the same frame: both report, and the status keeps the text of the one
// the frame polls later. The frame's order puts "Export" before "DRR", "Model download" before
// "Auto-segmentation", "Registration" before "Archive" and "Vector field" after every other job.
TEST_F(JobTableTest, TheFramePollsInTheTablesOrder) {
    const struct {
        std::function<void(ViewerApp&)> first, second;
        std::string later;
    } cases[] = {
        {[](ViewerApp& a) { dying(a.model.jobs[export_win::kExportJob]); },
         [](ViewerApp& a) { dying(a.model.jobs[drr_win::kDrrJob]); }, "DRR"},
        {[](ViewerApp& a) { dying(a.model.jobs[auto_tools::kModelFetchJob]); },
         [](ViewerApp& a) { dying(a.model.jobs[auto_tools::kAutosegJob]); }, "Auto-segmentation"},
        {[](ViewerApp& a) { dying(a.model.jobs[reg::kRegJob]); },
         [](ViewerApp& a) { dying(a.model.jobs[pacs_win::kArchiveJob]); }, "Archive"},
        {[](ViewerApp& a) { dying(a.model.jobs[reg::kPropJob]); },
         [](ViewerApp& a) {
             dying(a.model.jobs[reg::kFieldJob]);
             a.features.reg.field_made_at = a.model.reg_revision;
         },
         "Vector field"},
    };
    for (const auto& c : cases) {
        h.start();
        ViewerApp& a = h.app();
        // Set up in both orders: what decides is the table, not the start.
        for (const bool swap : {false, true}) {
            a.model.status.reset();
            (swap ? c.second : c.first)(a);
            (swap ? c.first : c.second)(a);
            EXPECT_EQ(jobs::running(a).size(), 2u) << c.later;
            h.frame();
            EXPECT_EQ(a.model.status, terminated(c.later)) << swap;
            EXPECT_TRUE(jobs::running(a).empty()) << c.later;
        }
    }
}

// Every kind has its poll registered from its feature's unit, once, in the frame's order, and at the
// stage where the frame polls it; only the kinds that their own windows poll have none. A feature's
// poll takes its feature's context: only the frame's own poll of the loading takes the viewer.
TEST_F(JobTableTest, EveryKindIsPolledOnceFromItsFeaturesUnit) {
    const struct {
        JobKind kind;
        std::optional<jobs::Stage> stage;  // none: its own window polls it
    } want[] = {
        {kLoadKind, jobs::Stage::Start},
        {modules::kSimulationKind, jobs::Stage::Start},
        {export_win::kExportKind, jobs::Stage::Start},
        {dispatch::kGenerationKind, jobs::Stage::Start},
        {testdata_win::kTestdataKind, jobs::Stage::Start},
        {auto_tools::kModelFetchKind, jobs::Stage::Start},
        {auto_tools::kAutosegKind, jobs::Stage::Start},
        {auto_tools::kMedsam2Kind, jobs::Stage::Start},
        {auto_tools::kSegvolKind, jobs::Stage::Start},
        {auto_tools::kBodyKind, jobs::Stage::Start},
        {editor::kCombineKind, jobs::Stage::Start},
        {editor::kDerivedKind, jobs::Stage::Start},
        {dose_est::kDoseTableKind, jobs::Stage::Start},
        {dvh_win::kDvhKind, jobs::Stage::Start},
        {motion_win::kMotionKind, jobs::Stage::Start},
        {reg::kRegKind, jobs::Stage::Start},
        {pacs_win::kArchiveKind, jobs::Stage::Start},
        {drr_win::kDrrKind, jobs::Stage::Start},
        {reg::kPropKind, jobs::Stage::Start},
        {editor::kPhasesCopyKind, jobs::Stage::Start},
        {play::kPhaseReadKind, jobs::Stage::Start},
        {reg::kFieldKind, jobs::Stage::AfterSnapshots},
        {dispatch::kScanKind, std::nullopt},
        {dispatch::kAnonymizeKind, jobs::Stage::Start},
        {kMeshKind, std::nullopt},
    };
    const auto& rows = jobs::poll_rows();
    std::vector<JobKind> order;
    for (const auto& r : rows) {
        order.push_back(r.kind);
        EXPECT_TRUE(std::visit([](auto* poll) { return poll != nullptr; }, r.poll)) << job_name(r.kind);
        EXPECT_EQ(std::holds_alternative<void (*)(ViewerApp&)>(r.poll), r.kind == kLoadKind) << job_name(r.kind);
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const auto& w : want) {
        const auto n = std::count(order.begin(), order.end(), w.kind);
        EXPECT_EQ(n, w.stage ? 1 : 0) << job_name(w.kind);
        for (const auto& r : rows) {
            if (r.kind == w.kind && w.stage) {
                EXPECT_EQ(r.stage, *w.stage) << job_name(w.kind);
            }
        }
    }
}

// A result for a workspace whose study changed or closed while the job ran is dropped by the
// table with the "result was discarded" text; a job started for no workspace is never stale.
TEST_F(JobTableTest, AResultForAChangedWorkspaceIsDiscarded) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    const struct {
        const char* what;
        int owner;
        std::function<void(ViewerApp&)> meanwhile;
        std::optional<std::string> status;
    } cases[] = {
        {"unchanged", 0, [](ViewerApp&) {}, std::nullopt},
        {"another workspace emptied", 0, [](ViewerApp& app) { app.clear_slot(2); }, std::nullopt},
        {"its workspace emptied", 0, [](ViewerApp& app) { app.clear_slot(0); }, discarded_text("Combine structures")},
        {"its workspace closed", 1, [](ViewerApp& app) { app.close_workspace(1); },
         discarded_text("Combine structures")},
        {"no owner", -1, [](ViewerApp& app) { app.clear_slot(0); }, std::nullopt},
    };
    for (const auto& c : cases) {
        a.model.status.reset();
        auto release = std::make_shared<std::atomic<bool>>(false);
        using Value = std::pair<int, Result<structedit::CombineResult>>;
        const int ws = std::max(c.owner, 0);
        a.model.jobs[editor::kCombineJob] = Job<Value>::spawn(
            std::make_shared<progress::Progress>(),
            [release, ws](progress::Progress&) {
                while (!*release) std::this_thread::sleep_for(1ms);
                // A cancelled run lands without a word: any text afterwards is the table's.
                return Value{ws, Result<structedit::CombineResult>(fail(ErrorKind::Cancelled, "combine cancelled"))};
            },
            c.owner >= 0 ? a.model.study_revisions.token(c.owner) : job::Token{}, c.owner);
        h.frame();
        c.meanwhile(a);
        h.frame();
        ASSERT_TRUE(a.model.jobs[editor::kCombineJob]) << c.what;  // stays while the worker runs
        *release = true;
        ASSERT_TRUE(a.model.jobs[editor::kCombineJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
        h.frame();
        EXPECT_FALSE(a.model.jobs[editor::kCombineJob]) << c.what;
        EXPECT_EQ(a.model.status, c.status) << c.what;
    }
}

// A job held until `release` is set, then ending without a value; started with the token of
// `owners` as the study revisions stand now.
template <class T>
void parked(ViewerApp& a, std::optional<Job<T>>& slot, Owners owners, std::shared_ptr<std::atomic<bool>> release) {
    slot = Job<T>::spawn(
        std::make_shared<progress::Progress>(),
        [release](progress::Progress&) -> T {
            while (!*release) std::this_thread::sleep_for(1ms);
            throw std::runtime_error("released");
        },
        a.model.study_revisions.token(owners), owners);
}

// Every kind whose job reads a workspace's study is dropped by the one rule once a study it read
// changed, and only then: a change elsewhere leaves it to its own poll (here the worker ends
// without a value, so the poll says it terminated). A job over two workspaces is stale when either
// changed.
TEST_F(JobTableTest, EveryKindThatReadsAStudyDropsItsResultWhenTheStudyChanged) {
    h.start();
    ViewerApp& a = h.app();
    using Release = std::shared_ptr<std::atomic<bool>>;
    using Start = std::function<void(ViewerApp&, Owners, Release)>;
    using Slot = std::function<bool(ViewerApp&)>;
    const struct {
        JobKind kind;
        Owners owners;
        Start start;
        Slot occupied;
    } kinds[] = {
        {auto_tools::kAutosegKind, 0,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[auto_tools::kAutosegJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[auto_tools::kAutosegJob].has_value(); }},
        {auto_tools::kMedsam2Kind, 1,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[auto_tools::kMedsam2Job], o, r); },
         [](ViewerApp& x) { return x.model.jobs[auto_tools::kMedsam2Job].has_value(); }},
        {auto_tools::kSegvolKind, 0,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[auto_tools::kSegvolJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[auto_tools::kSegvolJob].has_value(); }},
        {auto_tools::kBodyKind, 2,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[auto_tools::kBodyJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[auto_tools::kBodyJob].has_value(); }},
        {editor::kCombineKind, 0,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[editor::kCombineJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[editor::kCombineJob].has_value(); }},
        {editor::kDerivedKind, 3,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[editor::kDerivedJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[editor::kDerivedJob].has_value(); }},
        {dose_est::kDoseTableKind, 0,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[dose_est::kDoseTableJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[dose_est::kDoseTableJob].has_value(); }},
        {dvh_win::kDvhKind, Owners(0).with(2),
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[dvh_win::kDvhJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[dvh_win::kDvhJob].has_value(); }},
        {reg::kRegKind, Owners(0).with(1),
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[reg::kRegJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[reg::kRegJob].has_value(); }},
        {drr_win::kDrrKind, 1,
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[drr_win::kDrrJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[drr_win::kDrrJob].has_value(); }},
        {reg::kPropKind, Owners(1).with(0),
         [](ViewerApp& x, Owners o, Release r) { parked(x, x.model.jobs[reg::kPropJob], o, r); },
         [](ViewerApp& x) { return x.model.jobs[reg::kPropJob].has_value(); }},
        {editor::kPhasesCopyKind, Owners(0).with(3),
         [](ViewerApp& x, Owners o, Release r) {
             parked(x, x.model.jobs[editor::kPhasesCopyJob], o, r);
             x.features.struct_tools.phases_copy = PhasesCopy{};
         },
         [](ViewerApp& x) { return x.model.jobs[editor::kPhasesCopyJob].has_value(); }},
    };
    for (const auto& k : kinds) {
        // Each workspace the job read, and one it did not read.
        std::vector<int> changes;
        int other = -1;
        for (int ws = 0; ws < kWorkspaces; ++ws) {
            if (k.owners.has(ws))
                changes.push_back(ws);
            else if (other < 0)
                other = ws;
        }
        changes.push_back(other);
        for (const int changed : changes) {
            const bool read = k.owners.has(changed);
            const std::string what = fmt::format("{} with workspace {} changed", job_name(k.kind), changed);
            a.model.status.reset();
            auto release = std::make_shared<std::atomic<bool>>(false);
            k.start(a, k.owners, release);
            const auto listed = jobs::running(a);
            ASSERT_EQ(listed.size(), 1u) << what;
            EXPECT_EQ(listed[0].kind, k.kind) << what;
            EXPECT_EQ(listed[0].owners, k.owners) << what;
            h.frame();
            a.model.study_revisions.bump(changed);
            *release = true;
            ASSERT_TRUE(listed[0].lifetime->wait_closed(std::chrono::steady_clock::now() + 10s)) << what;
            h.frame();
            EXPECT_FALSE(k.occupied(a)) << what;
            EXPECT_EQ(a.model.status, read ? discarded_text(job_name(k.kind)) : terminated(job_name(k.kind))) << what;
        }
    }
}

// The jobs started from the viewer carry the study token of the workspaces they read: a DRR and a
// DVH whose study changed while they ran land nothing and say so; unchanged, they land.
TEST_F(JobTableTest, JobsStartedOnAStudyCarryItsToken) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    a.model.study_revisions.bump(0);  // a token that differs from an empty one
    auto until_gone = [&](auto& slot) {
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (slot && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
            h.frame();
        }
        return !slot;
    };
    std::optional<ItemRef> target;
    for (const auto& [ref, label] : editor::combine_candidates(a.model.slots, 0))
        if (label.ends_with("/ TARGET")) target = ref;
    ASSERT_TRUE(target);
    const struct {
        JobKind kind;
        std::function<void(ViewerApp&)> start;
        std::function<bool()> gone;
        std::function<bool(ViewerApp&)> landed;
    } cases[] = {
        {drr_win::kDrrKind,
         [](ViewerApp& x) {
             drr_win::open_drr_dialog(x);
             drr_win::DrrDialog d = std::move(*x.features.drr_dialog);
             x.features.drr_dialog.reset();
             d.params.cols = d.params.rows = 32;
             d.run_both = false;
             d.results.clear();
             drr_win::Requests render;
             render.render = true;
             drr_win::carry_out(x, std::move(d), render, true);
         },
         [&] { return until_gone(a.model.jobs[drr_win::kDrrJob]); },
         [](ViewerApp& x) { return x.features.drr_dialog && !x.features.drr_dialog->results.empty(); }},
        {dvh_win::kDvhKind,
         [&](ViewerApp& x) {
             if (x.features.dvh_dialog) x.features.dvh_dialog->curves.clear();
             dvh_win::open_dvh_dialog(x, 0, {*target});
         },
         [&] { return until_gone(a.model.jobs[dvh_win::kDvhJob]); },
         [](ViewerApp& x) { return x.features.dvh_dialog && !x.features.dvh_dialog->curves.empty(); }},
    };
    for (const auto& c : cases) {
        for (const bool change : {true, false}) {
            const std::string what = fmt::format("{} {}", job_name(c.kind), change ? "changed" : "unchanged");
            a.model.status.reset();
            c.start(a);
            const auto listed = jobs::running(a);
            ASSERT_EQ(listed.size(), 1u) << what;
            EXPECT_EQ(listed[0].kind, c.kind) << what;
            EXPECT_EQ(listed[0].owners, Owners(0)) << what;
            EXPECT_EQ(listed[0].token, a.model.study_revisions.token(0)) << what;
            if (change) a.model.study_revisions.bump(0);
            ASSERT_TRUE(c.gone()) << what;
            EXPECT_EQ(c.landed(a), !change) << what;
            EXPECT_EQ(a.model.status, change ? std::optional(discarded_text(job_name(c.kind))) : std::nullopt) << what;
        }
    }
}

// A worker sends its result a moment before it ends. A stale result that has arrived while the
// worker still runs stays in its slot, unlanded and unsaid, and is dropped with the discarded text
// once the worker has ended.
TEST_F(JobTableTest, AStaleResultSentBeforeTheWorkersEndNeverLands) {
    h.start();
    ViewerApp& a = h.app();
    auto ch = std::make_shared<job::Channel<dvh_win::DvhDone>>();
    std::optional<job::Sender<dvh_win::DvhDone>> sender(std::in_place, ch);
    sender->send(dvh_win::DvhDone{});
    a.model.jobs[dvh_win::kDvhJob] = Job<dvh_win::DvhDone>{
        {ch, std::make_shared<progress::Progress>(), a.model.study_revisions.token(Owners(0))}, Owners(0)};
    a.model.study_revisions.bump(0);
    a.model.status.reset();
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_TRUE(a.model.jobs[dvh_win::kDvhJob].has_value());
    EXPECT_FALSE(a.model.status);
    sender.reset();  // the worker ends
    h.frame();
    EXPECT_FALSE(a.model.jobs[dvh_win::kDvhJob].has_value());
    EXPECT_EQ(a.model.status, discarded_text(job_name(dvh_win::kDvhKind)));
}

// A Cancel click is recorded by kind while the frame draws; at the end of the frame the table asks
// every running job of the clicked kinds, and no other, to stop, and forgets the clicks.
TEST_F(JobTableTest, CancelClicksReachTheirKindAtTheEndOfTheFrame) {
    h.start();
    ViewerApp& a = h.app();
    auto release = std::make_shared<std::atomic<bool>>(false);
    parked(a, a.model.jobs[drr_win::kDrrJob], {}, release);
    parked(a, a.model.jobs[dvh_win::kDvhJob], {}, release);
    a.frame.job_cancels.ask(drr_win::kDrrKind);
    a.frame.job_cancels.ask(export_win::kExportKind);  // none runs
    EXPECT_FALSE(a.model.jobs[drr_win::kDrrJob]->progress->cancelled());  // not while the frame draws
    jobs::apply_cancels(a);
    EXPECT_TRUE(a.model.jobs[drr_win::kDrrJob]->progress->cancelled());
    EXPECT_FALSE(a.model.jobs[dvh_win::kDvhJob]->progress->cancelled());
    EXPECT_TRUE(a.frame.job_cancels.empty());
    a.frame.job_cancels.ask(dvh_win::kDvhKind);
    h.frame();  // the frame applies them at its end
    EXPECT_TRUE(a.model.jobs[dvh_win::kDvhJob]->progress->cancelled());
    EXPECT_TRUE(a.frame.job_cancels.empty());
    *release = true;
    ASSERT_TRUE(a.model.jobs[drr_win::kDrrJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(a.model.jobs[dvh_win::kDvhJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    h.frame();
    EXPECT_FALSE(a.model.jobs[drr_win::kDrrJob]);
    EXPECT_FALSE(a.model.jobs[dvh_win::kDvhJob]);

    // A cancelled job whose study changed is dropped without a word; one that was not cancelled
    // says its result was discarded.
    for (const bool cancelled : {true, false}) {
        a.model.status.reset();
        release = std::make_shared<std::atomic<bool>>(false);
        parked(a, a.model.jobs[drr_win::kDrrJob], 0, release);
        if (cancelled) a.frame.job_cancels.ask(drr_win::kDrrKind);
        h.frame();
        a.model.study_revisions.bump(0);
        *release = true;
        ASSERT_TRUE(a.model.jobs[drr_win::kDrrJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
        h.frame();
        EXPECT_FALSE(a.model.jobs[drr_win::kDrrJob]) << cancelled;
        EXPECT_EQ(a.model.status, cancelled ? std::nullopt : std::optional(discarded_text("DRR"))) << cancelled;
    }
}

// Cancel through the table reaches the worker of that kind only; the job stays in its slot until
// the worker returns, and it ends cancelled by its error's kind.
TEST_F(JobTableTest, CancelGoesThroughTheTable) {
    h.start();
    ViewerApp& a = h.app();
    auto until_cancelled = [](progress::Progress& p) {
        while (!p.cancelled()) std::this_thread::sleep_for(1ms);
        return reg::RegMessage{0, Result<reg::RegOutcome>(fail(ErrorKind::Cancelled, "registration cancelled"))};
    };
    a.model.jobs[reg::kRegJob] = Job<reg::RegMessage>::spawn(std::make_shared<progress::Progress>(), until_cancelled);
    const auto dvh_progress = std::make_shared<progress::Progress>();
    a.model.jobs[dvh_win::kDvhJob] =
        Job<dvh_win::DvhDone>::spawn(dvh_progress, [](progress::Progress& p) -> dvh_win::DvhDone {
            while (!p.cancelled()) std::this_thread::sleep_for(1ms);
            throw std::runtime_error("stopped");
        });
    const auto listed = jobs::running(a);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].kind, dvh_win::kDvhKind);  // in the table's order, not the start's
    EXPECT_EQ(listed[1].kind, reg::kRegKind);
    EXPECT_EQ(listed[1].progress, a.model.jobs[reg::kRegJob]->progress);

    EXPECT_FALSE(jobs::cancel(a, export_win::kExportKind));  // none runs
    EXPECT_TRUE(jobs::cancel(a, reg::kRegKind));
    ASSERT_TRUE(a.model.jobs[reg::kRegJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(dvh_progress->cancelled());
    ASSERT_TRUE(a.model.jobs[reg::kRegJob]);
    std::optional<reg::RegMessage> v;
    ASSERT_EQ(a.model.jobs[reg::kRegJob]->try_receive(v), Received::Value);
    ASSERT_FALSE(v->second);
    EXPECT_TRUE(is_cancelled(v->second.error()));
    a.model.jobs[reg::kRegJob].reset();

    EXPECT_TRUE(jobs::cancel(a, dvh_win::kDvhKind));
    ASSERT_TRUE(a.model.jobs[dvh_win::kDvhJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    h.frame();
    EXPECT_FALSE(a.model.jobs[dvh_win::kDvhJob]);
}

// Quitting asks every job to stop but an export, which it lets finish, and waits for the writers
// only, up to its limit; it says of each writer whether it finished.
TEST_F(JobTableTest, QuittingWaitsForTheWritersOnly) {
    h.start();
    ViewerApp& a = h.app();
    auto stubborn = [](std::shared_ptr<std::atomic<bool>> release) {
        return [release](progress::Progress&) -> Result<export_::ExportSummary> {
            while (!*release) std::this_thread::sleep_for(1ms);
            return export_::ExportSummary{};
        };
    };
    // A writer that needs a moment (it does not look at its cancel flag), and a reader that stops
    // only when asked.
    auto late = std::make_shared<std::atomic<bool>>(false);
    a.model.jobs[export_win::kExportJob] =
        Job<Result<export_::ExportSummary>>::spawn(std::make_shared<progress::Progress>(), stubborn(late));
    std::thread([late] {
        std::this_thread::sleep_for(200ms);
        *late = true;
    }).detach();
    a.model.jobs[dvh_win::kDvhJob] = Job<dvh_win::DvhDone>::spawn(std::make_shared<progress::Progress>(),
                                                                  [](progress::Progress& p) -> dvh_win::DvhDone {
                                                                      while (!p.cancelled())
                                                                          std::this_thread::sleep_for(1ms);
                                                                      throw std::runtime_error("stopped");
                                                                  });
    const jobs::Quit done = jobs::quit(a, 30s);
    EXPECT_TRUE(done.left.empty());
    EXPECT_EQ(done.finished, std::vector<JobKind>{export_win::kExportKind});
    EXPECT_EQ(done.lines(), std::vector<std::string>{
                                "Export was running when the viewer closed and was finished first: it is whole"});
    EXPECT_TRUE(a.model.jobs[export_win::kExportJob]->finished());
    EXPECT_FALSE(a.model.jobs[export_win::kExportJob]->progress->cancelled()) << "an export is not stopped part-way";
    EXPECT_TRUE(a.model.jobs[dvh_win::kDvhJob]->progress->cancelled());

    // A writer that does not end within the limit is named; quitting does not wait beyond it.
    auto never = std::make_shared<std::atomic<bool>>(false);
    a.model.jobs[export_win::kExportJob] =
        Job<Result<export_::ExportSummary>>::spawn(std::make_shared<progress::Progress>(), stubborn(never));
    const jobs::Quit given_up = jobs::quit(a, 100ms);
    EXPECT_EQ(given_up.left, std::vector<JobKind>{export_win::kExportKind});
    EXPECT_TRUE(given_up.finished.empty());
    EXPECT_EQ(given_up.lines(), std::vector<std::string>{"Export had not finished when the viewer stopped waiting for "
                                                         "it: nothing of it was kept"});
    EXPECT_FALSE(a.model.jobs[export_win::kExportJob]->finished());  // still writing: quit did not wait for it
    *never = true;
    ASSERT_TRUE(a.model.jobs[export_win::kExportJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
}

// Closing while an export writes: the closing holds the export (never stopped) until it has
// ended or the wait ran out and then says which, asking the other jobs to stop at once; with no
// export running the viewer closes at once.
TEST_F(JobTableTest, ClosingWaitsForTheExportAndThenSaysWhich) {
    h.start();
    ViewerApp& a = h.app();
    EXPECT_FALSE(jobs::Closing::begin(a, 30s)) << "nothing to finish: the viewer closes at once";
    const auto gated = [](std::shared_ptr<std::atomic<bool>> release) {
        return [release](progress::Progress& p) -> Result<export_::ExportSummary> {
            p.report("CT: copying 1/2", 0.5f);
            while (!*release) std::this_thread::sleep_for(1ms);
            return export_::ExportSummary{};
        };
    };
    struct Case {
        const char* name;
        bool released;
        std::vector<std::string> outcome;
    };
    const Case cases[] = {
        {"the export ends",
         true,
         {"Export was running when the viewer closed and was finished first: it is whole", "The viewer closes now."}},
        {"the wait runs out",
         false,
         {"Export had not finished when the viewer stopped waiting for it: nothing of it was kept",
          "The viewer closes now."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = std::make_shared<std::atomic<bool>>(false);
        a.model.jobs[export_win::kExportJob] =
            Job<Result<export_::ExportSummary>>::spawn(std::make_shared<progress::Progress>(), gated(release));
        a.model.jobs[dvh_win::kDvhJob] = Job<dvh_win::DvhDone>::spawn(std::make_shared<progress::Progress>(),
                                                                      [](progress::Progress& p) -> dvh_win::DvhDone {
                                                                          while (!p.cancelled())
                                                                              std::this_thread::sleep_for(1ms);
                                                                          throw std::runtime_error("stopped");
                                                                      });
        auto closing = jobs::Closing::begin(a, 30s);
        ASSERT_TRUE(closing);
        EXPECT_TRUE(a.model.jobs[dvh_win::kDvhJob]->progress->cancelled());
        EXPECT_FALSE(a.model.jobs[export_win::kExportJob]->progress->cancelled()) << "an export is not stopped";
        EXPECT_FALSE(closing->outcome());
        EXPECT_EQ(closing->lines(), std::vector<std::string>{"Finishing the export before closing…"});
        if (c.released) {
            *release = true;
            ASSERT_TRUE(
                a.model.jobs[export_win::kExportJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
            closing->update(std::chrono::steady_clock::now());
        } else {
            closing->update(closing->deadline());  // the wait has run out
        }
        ASSERT_TRUE(closing->outcome());
        EXPECT_EQ(closing->lines(), c.outcome);
        *release = true;
        ASSERT_TRUE(
            a.model.jobs[export_win::kExportJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
        ASSERT_TRUE(a.model.jobs[dvh_win::kDvhJob]->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
        a.model.jobs[export_win::kExportJob].reset();
        a.model.jobs[dvh_win::kDvhJob].reset();
    }
}

// The interpolation preview is discarded in a frame that does not draw the structure editor.
TEST_F(JobTableTest, TheInterpolationPreviewGoesWhenTheEditorIsNotDrawn) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    a.prefs.module_switches.fill(false);
    a.features.struct_tools.interp = editor::InterpPreview{};
    a.features.struct_tools.shown = true;  // as the frame before left it
    h.frame();
    EXPECT_FALSE(a.features.struct_tools.interp);
    EXPECT_FALSE(a.features.struct_tools.shown);
}

// The job table's Cancel stops an export between files: the window says it was cancelled and how
// many files it wrote, and those are on disk, complete.
TEST_F(JobTableTest, CancelStopsAnExportBetweenFiles) {
    h.start(phantom_dir(false));
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.slots[0].study);
    const export_::Slots slots{&*a.model.slots[0].study, nullptr, nullptr, nullptr};
    const fs::path out = tmp / "cancelled export";
    export_win::start_export(a, export_::ExportPlan::build(slots, dicom_export::for_study(*a.model.slots[0].study)),
                             out);
    ASSERT_TRUE(jobs::cancel(a, export_win::kExportKind));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (a.model.jobs[export_win::kExportJob] && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(a.model.jobs[export_win::kExportJob]);
    const auto& status = a.features.windows.export_.status;
    ASSERT_TRUE(status);
    std::size_t files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(out, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        EXPECT_FALSE(it->path().filename().string().starts_with(".")) << it->path();
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(it->path().c_str()).good()) << it->path();
        ++files;
    }
    EXPECT_LT(files, 43u);
    EXPECT_TRUE(status->starts_with(fmt::format("⚠ Export cancelled: {} DICOM file(s) written to ", files))) << *status;
    ASSERT_FALSE(a.features.windows.export_.log.empty());
    EXPECT_TRUE(a.features.windows.export_.log.back().starts_with("The export was cancelled between files"));
}

// A harness run whose script ends while "💾 Export" writes the phantom: the program lets the
// export finish, says so, exits 0, and the folder holds the whole export (every file of the
// phantom, the structure set among them, no temporary left, each one parses).
TEST_F(JobTableTest, AHarnessRunThatEndsDuringAnExportLeavesCompleteFiles) {
    const fs::path out = tmp / "quit export";
    const fs::path script = tmp / "quit_export.ui";
    {
        std::ofstream s(script);
        s << "start " << phantom_dir().string() << "\nsettle\nopen export\nframe 3\n"
          << "export-folder " << out.string() << "\nclick 💾 Export\nframe\nprint\njobs\n";
    }
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("\"status\":null"), std::string::npos) << r.output;
    // The script ended while the export still wrote.
    EXPECT_NE(r.output.find(R"({"jobs":["Export"]})"), std::string::npos) << r.output;
    ASSERT_TRUE(fs::is_directory(out)) << r.output;
    std::size_t files = 0, structure_sets = 0;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(e.path().c_str()).good()) << e.path();
        OFString modality;
        if (ff.getDataset()->findAndGetOFString(DCM_Modality, modality).good() && modality == "RTSTRUCT")
            ++structure_sets;
        ++files;
    }
    // Quitting lets the export finish: all of the phantom's 43 files, and it says so.
    EXPECT_EQ(files, 43u);
    EXPECT_EQ(structure_sets, 1u) << "the structure set is part of the whole export";
    EXPECT_NE(r.output.find("qrv-ui: Export was running when the viewer closed and was finished first: it is whole"),
              std::string::npos)
        << r.output;

    const fs::path py = tmp / "read_all.py";
    ASSERT_TRUE(fsio::write_atomic(py, R"(import pathlib, sys
try:
    import pydicom
except ImportError:
    print("no pydicom")
    sys.exit(0)
n = 0
for p in sorted(pathlib.Path(sys.argv[1]).rglob("*")):
    if p.is_file():
        ds = pydicom.dcmread(p)
        if "PixelData" in ds:
            assert len(ds.PixelData) > 0, p
        n += 1
print(n)
)"));
    const auto read = qrv::testing::run_command(
        fmt::format("/usr/bin/python3 {} {}", qrv::testing::quoted(py), qrv::testing::quoted(out)));
    ASSERT_EQ(read.status, 0) << read.output;
    if (read.output == "no pydicom\n") GTEST_SKIP() << "pydicom is not installed: the files were read by DCMTK only";
    EXPECT_EQ(read.output, fmt::format("{}\n", files));
}

}  // namespace
}  // namespace qrv::app::testing
