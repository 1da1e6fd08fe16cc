// What the frame does with the values of the simulation, export, test-data, archive, DRR, body
// contour, combine, DVH and motion jobs: each value is delivered by a real job on its own thread and
// installed by real frames, with the texts the windows and the status line show, the windows' lists
// reset, a result for a closed window dropped without a word, and a result for a workspace that
// changed meanwhile discarded.
#include <chrono>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "analysis/motion_run.hpp"
#include "app/autotools/state.hpp"
#include "app/dispatch/dialogs.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/structure/section/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/dvh/dialog.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/pacs_win.hpp"
#include "app/windows/state.hpp"
#include "editing_fixture.hpp"

namespace qrv::app::testing {
namespace {

// A job whose worker hands back `value`.
template <class T>
Job<T> deliver(T value) {
    // The closure owns the value, and `mutable` lets the worker move it out again. Without it the
    // captured member would be const, and the return would need a copy constructor, so move-only
    // values could not be delivered.
    return Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [v = std::move(value)](progress::Progress&) mutable { return std::move(v); });
}

// A job whose worker ends without a value.
template <class T>
Job<T> vanish() {
    // The written return type is needed: a body that just throws would deduce void, which does not
    // fit a job of T. Since nothing is returned, T needs no default value.
    return Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [](progress::Progress&) -> T { throw std::runtime_error("lost"); });
}

// Builds an error with one level of context. The messages checked below put the outer text first:
// chain("HTTP 404", "download a.dcm") reads "download a.dcm: HTTP 404". The kind is given to the
// inner error, before the context is added.
Error chain(std::string inner, std::string outer, ErrorKind kind = ErrorKind::Failed) {
    return std::move(Error(std::move(inner), kind)).context(outer);
}

// A study just complete enough for the DRR test: one CT series and a 16 x 16 x 8 volume, 2048
// voxels of value 100. The voxel count must match dims, and update_range() comes after the fill.
// All of this happens before the pointer is moved into the study, because `v` is empty from then
// on.
loader::LoadedStudy ct_study() {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {16, 16, 8};
    v->voxels.assign(16 * 16 * 8, 100);
    v->update_range();
    loader::LoadedStudy st;
    st.volume = std::move(v);
    st.series.resize(1);
    st.series[0].modality = "CT";
    return st;
}

// The studies are default-made; just their number matters, for the totals in the status line and
// for whether a selected study index still exists.
archive::PatientEntry patient(std::string id, std::size_t studies) {
    archive::PatientEntry p;
    p.id = std::move(id);
    p.studies.resize(studies);
    return p;
}

// A flat image whose pixel count follows from its size. `max` is set by hand to the fill value
// 0.5, so the two must be changed together.
drr::DrrImage image(std::size_t cols, std::size_t rows) {
    drr::DrrImage i;
    i.cols = cols;
    i.rows = rows;
    i.pixels.assign(cols * rows, 0.5f);
    i.pixel_mm = {1.0, 1.0};
    i.max = 0.5f;
    return i;
}

// Common ground of the tests below: the viewer is already running when a test body begins. A test
// puts a job into the slot the app itself watches, runs frames until that slot is empty, then
// reads the state the frame left behind.
class ModulesResultsTest : public ViewerTest {
protected:
    // The base fixture is set up first, then the app is started, so test bodies can use a() and
    // run frames at once.
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    ViewerApp& a() { return h.app(); }
    // Frames until `running` says the slot is empty (by wall time).
    template <class F>
    bool until_empty(F running, double seconds = 60.0) {
        // The limit uses the steady clock, so a change of the system time can neither cut the wait
        // short nor stretch it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The slot is asked before each frame, so an already empty slot returns true without
        // running one. The deadline is looked at between frames and does not interrupt a frame. If
        // a landing puts a follow-up job into the same slot within its frame, the loop waits for
        // that one too.
        while (running()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h.frame();
        }
        return true;
    }
};

TEST_F(ModulesResultsTest, ExportAndGeneratedStudy) {
    auto& ex = a().windows.export_;
    struct Case {
        std::vector<std::string> notes;
        std::string want;
    };
    // The three rows cover the suffix: no notes leave it out, one note gives the singular, two
    // give the plural. The file count stays 3, so the note list alone changes the text.
    for (const auto& c :
         {Case{{}, "✔ 3 DICOM file(s) written to /out"}, Case{{"n1"}, "✔ 3 DICOM file(s) written to /out  (1 note)"},
          Case{{"n1", "n2"}, "✔ 3 DICOM file(s) written to /out  (2 notes)"}}) {
        // A leftover line is planted in the log, so the comparison with c.notes fails if the
        // landing appends instead of replacing. In the first row the log must end up empty.
        ex.log = {"old"};
        ex.job = deliver(Result<export_::ExportSummary>(export_::ExportSummary{"/out", c.notes, 3}));
        ASSERT_TRUE(until_empty([&] { return ex.job.has_value(); }));
        EXPECT_EQ(ex.status, c.want);
        EXPECT_EQ(ex.log, c.notes);
    }
    // A stopped export is reported like any failure.
    ex.job = deliver(Result<export_::ExportSummary>(std::unexpected(chain("cancelled by the user", "write /out"))));
    ASSERT_TRUE(until_empty([&] { return ex.job.has_value(); }));
    EXPECT_EQ(a().status, "Export failed: write /out: cancelled by the user");

    auto& d = a().dialogs;
    // First without the tick: the result is reported, the window stays open and no load may begin.
    d.gen_load_when_done = false;
    a().show_generator = true;
    d.gen_job = deliver(Result<dispatch::GenDone>(dispatch::GenDone{12, "/gen/out"}));
    ASSERT_TRUE(until_empty([&] { return d.gen_job.has_value(); }));
    EXPECT_EQ(d.gen_status, "✔ 12 DICOM file(s) written to /gen/out");
    EXPECT_TRUE(a().show_generator);
    EXPECT_FALSE(a().load_job);
    // With the tick: the window closes and the folder loads into A.
    d.gen_load_when_done = true;
    // phantom_dir() takes the place of the made-up path because this time the folder is really
    // loaded.
    d.gen_job = deliver(Result<dispatch::GenDone>(dispatch::GenDone{1, phantom_dir()}));
    ASSERT_TRUE(until_empty([&] { return d.gen_job.has_value(); }));
    EXPECT_FALSE(a().show_generator);
    // until_empty() waits for the generator slot alone. The load that follows is another job, so
    // the app must settle before slot A can be expected to hold a volume.
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a().slots[0].has_volume());
    // Cleared so that the text checked next can come from the failing job alone.
    a().status.reset();
    d.gen_job = deliver(Result<dispatch::GenDone>(std::unexpected(Error("cancelled"))));
    ASSERT_TRUE(until_empty([&] { return d.gen_job.has_value(); }));
    EXPECT_EQ(a().status, "Test data generation failed: cancelled");
}

TEST_F(ModulesResultsTest, TestDataDownloads) {
    auto& t = a().windows.testdata;
    struct Case {
        const char* what;
        testdata::Summary sum;
        std::string want;
    };
    // The summary values are the folder, the dataset folders, the files fetched, the files already
    // there and the bytes fetched. Megabytes are counted in units of 1,000,000 and cut, not
    // rounded: 1,999,999 bytes show as 1 MB and 999,999 as 0 MB. With nothing fetched and 4 files
    // present, the size gives way to the "All 4 file(s)" wording.
    const Case cases[] = {
        {"1 999 999 bytes", {"/d", {}, 2, 0, 1'999'999}, "✔ 2 file(s), 1 MB downloaded to /d"},
        {"999 999 bytes", {"/d", {}, 1, 0, 999'999}, "✔ 1 file(s), 0 MB downloaded to /d"},
        {"some already there", {"/d", {}, 1, 3, 5'000'000}, "✔ 1 file(s), 5 MB downloaded to /d (3 already there)"},
        {"all already there", {"/d", {}, 0, 4, 0}, "✔ All 4 file(s) were already in /d"},
    };
    // The tick stays on for the whole test, so in the rows the missing dataset folder is the one
    // thing that holds back the load.
    t.load_when_done = true;
    for (const auto& c : cases) {
        a().show_testdata = true;
        t.job = deliver(Result<testdata::Summary>(c.sum));
        ASSERT_TRUE(until_empty([&] { return t.job.has_value(); }));
        EXPECT_EQ(t.status, c.want) << c.what;
        // No dataset folder: the tick does nothing and the window stays.
        EXPECT_TRUE(a().show_testdata) << c.what;
        // If the empty dataset list were not checked before taking its first entry, this is the
        // case that would show it.
        EXPECT_FALSE(a().load_job) << c.what;
    }
    // Everything already there still loads the first dataset into A.
    t.job = deliver(Result<testdata::Summary>(testdata::Summary{"/d", {phantom_dir()}, 0, 9, 0}));
    // Zero files fetched and 9 present, but now with a dataset folder: the load depends on the
    // folder list and not on the number of files fetched.
    ASSERT_TRUE(until_empty([&] { return t.job.has_value(); }));
    EXPECT_FALSE(a().show_testdata);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a().slots[0].has_volume());

    a().status.reset();
    // The Cancelled kind is set on the inner error and must survive the added context, since the
    // landing has to recognise it through the "download a.dcm" layer.
    t.job =
        deliver(Result<testdata::Summary>(std::unexpected(chain("cancelled", "download a.dcm", ErrorKind::Cancelled))));
    ASSERT_TRUE(until_empty([&] { return t.job.has_value(); }));
    // A cancellation is told in the window's own status, while the app's status line, cleared just
    // before, stays empty.
    EXPECT_EQ(t.status, "Cancelled - the files fetched so far are kept");
    EXPECT_FALSE(a().status);
    // A failure is told by its kind, not by a word in its text.
    t.status.reset();
    // The text contains "cancelled" but the kind is the default Failed, so it must reach the
    // status line as a failure. A landing that searched the text would take the wrong branch here.
    t.job = deliver(Result<testdata::Summary>(std::unexpected(chain("the cancelled mirror", "download a.dcm"))));
    ASSERT_TRUE(until_empty([&] { return t.job.has_value(); }));
    EXPECT_EQ(a().status, "Test data download failed: download a.dcm: the cancelled mirror");
    a().status.reset();
    t.job = deliver(Result<testdata::Summary>(std::unexpected(chain("HTTP 404", "download a.dcm"))));
    ASSERT_TRUE(until_empty([&] { return t.job.has_value(); }));
    EXPECT_EQ(a().status, "Test data download failed: download a.dcm: HTTP 404");
}

TEST_F(ModulesResultsTest, ArchiveScansAndFollowUps) {
    using pacs_win::PacsOutcome;
    using pacs_win::Selection;
    auto& jobs = a().windows.pacs_job;
    // Delivers one archive result and runs frames until it is installed. A failed ASSERT leaves
    // this lambda and not the test, so the checks after a call still run.
    auto land = [&](Result<PacsOutcome> r) {
        jobs = deliver(std::move(r));
        ASSERT_TRUE(until_empty([&] { return jobs.has_value(); }));
    };
    // With the window closed: an error still reaches the status line (cancellations included),
    // a value is dropped.
    land(std::unexpected(chain("cancelled", "scan /arch")));
    EXPECT_EQ(a().status, "Archive: scan /arch: cancelled");
    a().status.reset();
    land(PacsOutcome(pacs_win::Removed{}));
    EXPECT_FALSE(a().windows.pacs);
    EXPECT_FALSE(a().status);

    const fs::path arch = tmp / "archive";
    // The folder must really exist, because the removal at the end of the test starts a real scan.
    fs::create_directories(arch);
    pacs_win::PacsWindow w;
    w.folder = arch.string();
    w.patients = std::vector<archive::PatientEntry>{};
    a().windows.pacs = w;
    // The window was copied into the app, so changes must go through this reference and not
    // through `w`. It stays valid while the optional keeps its value.
    auto& win = *a().windows.pacs;
    struct Case {
        const char* what;
        Selection before;
        std::vector<std::size_t> studies;  // per patient of the new listing
        Selection after;
        std::string line;
    };
    // Selections are zero-based indices that must still exist in the new listing. With studies {1,
    // 2}, patient 1 is the last valid one and patient 2 is just past the end. Study (1, 1) is
    // patient 1's second study: it survives {1, 2} but not {1, 1}, where that patient has study 0
    // alone. A selection that no longer fits is cleared, not moved to a neighbour.
    const Case cases[] = {
        {"patient kept", Selection::of_patient(1), {1, 2}, Selection::of_patient(1), "2 patient(s), 3 study(ies)"},
        {"patient past the end", Selection::of_patient(2), {1, 2}, Selection{}, "2 patient(s), 3 study(ies)"},
        {"study kept", Selection::of_study(1, 1), {1, 2}, Selection::of_study(1, 1), "2 patient(s), 3 study(ies)"},
        {"study past its patient's end", Selection::of_study(1, 1), {1, 1}, Selection{}, "2 patient(s), 2 study(ies)"},
        {"empty archive", Selection::of_patient(0), {}, Selection{}, "0 patient(s), 0 study(ies)"},
    };
    for (const auto& c : cases) {
        win.selection = c.before;
        std::vector<archive::PatientEntry> list;
        // The position gives each patient a distinct id, P0, P1 and so on, so the later comparison
        // of the whole list also notices a changed order.
        for (std::size_t i = 0; i < c.studies.size(); ++i) list.push_back(patient(fmt::format("P{}", i), c.studies[i]));
        land(PacsOutcome(pacs_win::Scanned{list}));
        EXPECT_EQ(a().windows.pacs->selection, c.after) << c.what;
        EXPECT_EQ(a().windows.pacs->status, c.line) << c.what;
        ASSERT_TRUE(a().windows.pacs->patients) << c.what;
        EXPECT_EQ(*a().windows.pacs->patients, list) << c.what;
        EXPECT_FALSE(jobs) << "a scan starts no new scan";
    }
    // A removal ends in a fresh scan of the (empty) archive, which then replaces the line.
    win.patients = std::vector<archive::PatientEntry>{patient("X", 1)};
    // land() is not used here: the follow-up scan goes into the same slot, so until_empty() could
    // run on past the moment when the removal line is shown.
    jobs = deliver(Result<PacsOutcome>(PacsOutcome(pacs_win::Removed{})));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool saw_removed = false;
    while (std::chrono::steady_clock::now() < end) {
        h.frame();
        // The line is read after every frame because it stands just until the scan lands. The loop
        // ends once it has been seen and the slot is empty again; on a timeout the checks below
        // report what was missed.
        if (a().windows.pacs->status == "✔ removed") saw_removed = true;
        if (saw_removed && !jobs) break;
    }
    EXPECT_TRUE(saw_removed);
    EXPECT_EQ(a().windows.pacs->status, "0 patient(s), 0 study(ies)");
    EXPECT_TRUE(a().windows.pacs->patients && a().windows.pacs->patients->empty());
}

TEST_F(ModulesResultsTest, DrrComparisonOnlyForTwoEqualImagesAndClosedWindowDropsTheResult) {
    a().slots[0].study = ct_study();
    h.frame();
    using drr_win::DrrResult;
    // Turns (columns, rows) pairs into results with blank images of those sizes, since the choice
    // tested here depends on number and size.
    auto results = [](std::initializer_list<std::pair<std::size_t, std::size_t>> sizes) {
        std::vector<DrrResult> out;
        for (auto [c, r] : sizes) out.push_back(DrrResult{image(c, r), {}});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<DrrResult> list;
        bool comparison;
    };
    // A comparison needs exactly two images that agree in both directions: 8 x 8 with 8 x 6 shares
    // the columns but not the rows. Three equal images get none either.
    const Case cases[] = {
        {"one", results({{8, 8}}), false},
        {"two equal", results({{8, 8}, {8, 8}}), true},
        {"two sizes", results({{8, 8}, {8, 6}}), false},
        {"three", results({{8, 8}, {8, 8}, {8, 8}}), false},
    };
    for (const auto& c : cases) {
        // A new dialog for each row, so the comparison made for "two equal" cannot linger into
        // "two sizes".
        a().drr_dialog = drr_win::DrrDialog{};
        a().drr_job = deliver(Result<std::vector<DrrResult>>(c.list));
        ASSERT_TRUE(until_empty([&] { return a().drr_job.has_value(); }));
        ASSERT_TRUE(a().drr_dialog) << c.what;
        EXPECT_EQ(a().drr_dialog->comparison.has_value(), c.comparison) << c.what;
        EXPECT_EQ(a().drr_dialog->results.size(), c.list.size()) << c.what;
    }
    // Cancelled: silent; another failure: the status line.
    a().drr_job = deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("stopped", ErrorKind::Cancelled))));
    ASSERT_TRUE(until_empty([&] { return a().drr_job.has_value(); }));
    EXPECT_FALSE(a().status);
    // The same rule as for downloads: the kind decides, so this Failed error is shown although its
    // text speaks of a cancellation.
    a().drr_job = deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("the plan was cancelled"))));
    ASSERT_TRUE(until_empty([&] { return a().drr_job.has_value(); }));
    EXPECT_EQ(a().status, "DRR failed: the plan was cancelled");
    a().status.reset();
    a().drr_job = deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("no CT"))));
    ASSERT_TRUE(until_empty([&] { return a().drr_job.has_value(); }));
    EXPECT_EQ(a().status, "DRR failed: no CT");
    // The window closed meanwhile: dropped without a word.
    a().status.reset();
    // The dialog is closed before the job is started, so it is certainly gone when the result
    // lands.
    a().drr_dialog.reset();
    a().drr_job = deliver(Result<std::vector<DrrResult>>(results({{8, 8}})));
    ASSERT_TRUE(until_empty([&] { return a().drr_job.has_value(); }));
    EXPECT_FALSE(a().drr_dialog);
    EXPECT_FALSE(a().status);
}

TEST_F(ModulesResultsTest, VanishedWorkersNameTheirKind) {
    // The slots hold jobs of different types, so each row wraps starting and polling in
    // std::function, which lets one loop handle them all. The lambdas capture by reference and
    // must be used within this test.
    struct Case {
        const char* kind;
        std::function<void()> start;
        std::function<bool()> running;
    };
    auto& w = a().windows;
    const Case cases[] = {
        {"Simulation", [&] { a().modules_ui.sim.job = vanish<modules::SimDone>(); },
         [&] { return a().modules_ui.sim.job.has_value(); }},
        {"Export", [&] { w.export_.job = vanish<Result<export_::ExportSummary>>(); },
         [&] { return w.export_.job.has_value(); }},
        {"Test data generation", [&] { a().dialogs.gen_job = vanish<Result<dispatch::GenDone>>(); },
         [&] { return a().dialogs.gen_job.has_value(); }},
        {"Test data download", [&] { w.testdata.job = vanish<Result<testdata::Summary>>(); },
         [&] { return w.testdata.job.has_value(); }},
        {"Archive", [&] { w.pacs_job = vanish<Result<pacs_win::PacsOutcome>>(); },
         [&] { return w.pacs_job.has_value(); }},
        {"DRR", [&] { a().drr_job = vanish<Result<std::vector<drr_win::DrrResult>>>(); },
         [&] { return a().drr_job.has_value(); }},
    };
    for (const auto& c : cases) {
        // Without this a message left by the previous row could remain, and a worker that vanished
        // silently would be harder to tell apart.
        a().status.reset();
        c.start();
        ASSERT_TRUE(until_empty(c.running)) << c.kind;
        EXPECT_EQ(a().status, fmt::format("{} thread terminated unexpectedly", c.kind));
    }
}

// The same-volume test of every segmentation landing compares the whole lattice: another
// reconstruction of the same frame and matrix (shifted origin, other spacing) is not the volume the
// tool ran on.
TEST_F(ModulesResultsTest, ASegmentationLandsOnlyOnTheLatticeItWasComputedFor) {
    a().slots[0].study = one_series_study();
    const auto& st = *a().slots[0].study;
    // Held by value, so it goes on describing the first lattice after the slot's study is replaced
    // further down.
    const seg_engines::PhaseInfo here = seg_engines::PhaseInfo::displayed(st);
    struct Case {
        const char* what;
        volume::Vec3 origin_shift;
        double spacing_x;
        std::string series;
        bool lands;
    };
    // The x spacing of the study is 2.0, as the matching first row shows, so a shift of 1.0 is
    // half a voxel. Each other row departs from the study in a single property, so a comparison
    // that leaves that property out fails on its own row.
    const Case cases[] = {
        {"the same lattice", {0, 0, 0}, 2.0, "1.1", true},      {"a shifted origin", {0, 0, 4.0}, 2.0, "1.1", false},
        {"a half-voxel shift", {1.0, 0, 0}, 2.0, "1.1", false}, {"another spacing", {0, 0, 0}, 2.5, "1.1", false},
        {"another series", {0, 0, 0}, 2.0, "1.9", false},
    };
    for (const Case& c : cases) {
        seg_engines::PhaseInfo info = here;
        info.grid.origin = {here.grid.origin.x + c.origin_shift.x, here.grid.origin.y + c.origin_shift.y,
                            here.grid.origin.z + c.origin_shift.z};
        info.grid.spacing.x = c.spacing_x;
        info.series_uid = c.series;
        EXPECT_EQ(seg_engines::still_displays(st, info), c.lands) << c.what;
    }

    // End to end: the workspace reloaded with a series of the same frame and matrix but another
    // origin while the body contour ran; its result is discarded, nothing is filed.
    auto& t = a().auto_tools;
    t.body.emplace();
    bodymask::BodyResult r;
    // The result is complete in itself: the mask covers the grid and the voxel count agrees with
    // it. That leaves the changed workspace as the reason for discarding it.
    r.dims = here.grid.dims;
    r.mask.assign(here.grid.voxel_count(), 1);
    r.voxels = here.grid.voxel_count();
    auto& slot = a().slots[0];
    // The series UID is still "1.1" and the origin alone moves, so a check by UID would wrongly
    // accept the result.
    slot.study = one_series_study("1.1", {0.0, 0.0, 6.0});
    t.body_job = deliver(auto_tools::BodyDone{0, auto_tools::PhaseResults<bodymask::BodyResult>{{here, r}}});
    ASSERT_TRUE(until_empty([&] { return t.body_job.has_value(); }));
    EXPECT_EQ(a().status,
              "Body contour finished, but the workspace changed while it was running - the result was discarded.");
    EXPECT_TRUE(slot.study->seg_series.empty());
    EXPECT_TRUE(slot.study->structure_sets.empty());
}

// A combination asked as an RT structure in workspaces without a selected set: each gets the set
// "Segmentations" with ROI 1, and no two of the UIDs made (in the same millisecond) agree.
TEST_F(ModulesResultsTest, CombineWithoutASetMakesSegmentationsWithItsOwnUids) {
    for (int ws : {0, 1}) {
        a().open[static_cast<std::size_t>(ws)] = true;
        a().slots[static_cast<std::size_t>(ws)].study = one_series_study();
        // The largest index cannot belong to an existing set, so it stands for "none selected".
        a().slots[static_cast<std::size_t>(ws)].set = std::numeric_limits<std::size_t>::max();
    }
    auto& t = a().struct_tools;
    const auto grid = a().slots[0].study->volume->grid();
    // The mask is stored with x running fastest, then y, then z, on a 16 x 16 slice. The block is
    // 5 x 5 x 3 = 75 voxels, the count given to the result below; its first voxel (4, 4, 2) sits
    // at 4 + 16 * (4 + 16 * 2) = 580.
    std::vector<std::uint8_t> mask(grid.voxel_count(), 0);
    for (std::size_t z = 2; z < 5; ++z)
        for (std::size_t y = 4; y < 9; ++y)
            for (std::size_t x = 4; x < 9; ++x) mask[x + 16 * (y + 16 * z)] = 1;
    structedit::CombineResult r{mask, 75, 0.6, 1, "Combined", "ORGAN", grid, std::nullopt, 0.1, true, {}};
    // Declared outside the loop so that it gathers the UIDs of both workspaces.
    std::set<std::string> uids;
    for (int ws : {0, 1}) {
        // The workspace is named twice, here and in the delivered pair, and the two must agree.
        t.combine_job_ws = ws;
        t.combine_job = deliver(std::pair<int, Result<structedit::CombineResult>>{ws, r});
        ASSERT_TRUE(until_empty([&] { return t.combine_job.has_value(); }));
        const auto& sets = a().slots[static_cast<std::size_t>(ws)].study->structure_sets;
        ASSERT_EQ(sets.size(), 1u) << ws;
        EXPECT_EQ(sets[0].label, "Segmentations");
        ASSERT_EQ(sets[0].rois.size(), 1u);
        EXPECT_EQ(sets[0].rois[0].number, 1);
        EXPECT_EQ(sets[0].rois[0].name, "Combined");
        EXPECT_FALSE(sets[0].approved);
        EXPECT_EQ(sets[0].referenced_series_uid, "1.1");
        uids.insert(sets[0].sop_instance_uid);
        uids.insert(sets[0].series_instance_uid);
    }
    // Two sets with two UIDs each make four entries; a repeated UID would be swallowed by the
    // std::set and lower the count. One empty string would still count as an entry, hence the
    // separate check.
    EXPECT_EQ(uids.size(), 4u);
    for (const auto& u : uids) EXPECT_FALSE(u.empty());
}

// The DVH message names the curves whose part outside the dose grid is strictly above 0.1 %.
TEST_F(ModulesResultsTest, DvhMessageCountsCurvesStrictlyAboveATenthOfAPercentOutside) {
    // The outside part is given in cc, not in percent, so the share depends on the volume passed
    // beside it.
    auto curve = [](std::string name, double volume, double outside) {
        dvh::Dvh c;
        c.name = std::move(name);
        c.bins = {volume, 0.0};
        c.bin_width = 1.0;
        c.volume_cc = volume;
        c.outside_cc = outside;
        return c;
    };
    struct Case {
        double outside;
        std::string message;
    };
    // Curve A has 1000 cc, so 1.0 cc outside is exactly 0.1 % and is not counted, while 2.0 cc is
    // 0.2 % and is. Curve B has nothing outside, so the count stays at 1.
    for (const Case& c : {Case{0.0, "2 curve(s) in 0.50 s"}, Case{1.0, "2 curve(s) in 0.50 s"},
                          Case{2.0, "2 curve(s) in 0.50 s - 1 extend outside the dose grid"}}) {
        a().dvh_dialog.emplace();
        a().dvh_dialog->message = "old";
        // Raised before each delivery, so a computed_at left at zero or at an earlier revision
        // cannot match.
        ++a().model_revision;
        a().dvh_job = deliver(dvh_win::DvhDone{{curve("A", 1000.0, c.outside), curve("B", 10.0, 0.0)}, 0.5});
        ASSERT_TRUE(until_empty([&] { return a().dvh_job.has_value(); }));
        EXPECT_EQ(a().dvh_dialog->message, c.message) << c.outside;
        EXPECT_EQ(a().dvh_dialog->curves.size(), 2u);
        EXPECT_EQ(a().dvh_dialog->computed_at, a().model_revision);
    }
    // With the window closed meanwhile the curves go nowhere, without a word.
    a().dvh_dialog.reset();
    a().status.reset();
    a().dvh_job = deliver(dvh_win::DvhDone{{curve("A", 1000.0, 0.0)}, 0.5});
    ASSERT_TRUE(until_empty([&] { return a().dvh_job.has_value(); }));
    EXPECT_FALSE(a().dvh_dialog);
    EXPECT_FALSE(a().status);
}

// A motion result whose study is gone from its workspace keeps its report and says that the
// segmentations were discarded.
TEST_F(ModulesResultsTest, AMotionResultWhoseStudyIsGoneKeepsItsReport) {
    auto& m = a().windows.motion;
    m.dialog.emplace();
    workflow::motion::OutSeries out;
    out.label = "ITV (motion)";
    out.grid = one_series_study().volume->grid();
    workflow::motion::MotionOutcome o;
    o.report.title = "#1 A · G · ref 0%";
    o.study_uid = "9.1";
    // Both kinds of series are filled, so the run really has segmentations that could be filed by
    // mistake.
    o.itv_series = out;
    o.phase_series.push_back(out);
    for (const bool emptied : {true, false}) {
        // Emptied, or holding another study than the run's.
        a().slots[0].study.reset();
        if (!emptied) {
            a().slots[0].study = one_series_study();
            // Differs from the run's "9.1", so the workspace is occupied but by a foreign study.
            a().slots[0].study->series[0].study_instance_uid = "9.2";
        }
        // The size before the landing is also the index the new report will get, which is why
        // `selected` is compared with it.
        const std::size_t runs = m.runs.size();
        m.job = deliver(motion_win::MotionDone{0, o});
        ASSERT_TRUE(until_empty([&] { return m.job.has_value(); }));
        ASSERT_EQ(m.runs.size(), runs + 1) << emptied;
        EXPECT_EQ(m.runs.back().title, "#1 A · G · ref 0%");
        EXPECT_EQ(m.selected, runs);
        EXPECT_TRUE(m.results_open);
        if (emptied) {
            EXPECT_FALSE(m.dialog);  // the window closes with its workspace
            // The next pass needs an open window again, because the message it checks is written
            // there. The emptied pass stops here, having neither a dialog nor a study left to look
            // at.
            m.dialog.emplace();
            continue;
        }
        ASSERT_TRUE(m.dialog);
        EXPECT_EQ(m.dialog->message,
                  "Motion analysis finished: #1 A · G · ref 0% The workspace changed while it ran - segmentations "
                  "were discarded.");
        EXPECT_TRUE(a().slots[0].study->seg_series.empty());
    }
}

}  // namespace
}  // namespace qrv::app::testing
