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
#include "app/dvh/dialog.hpp"
#include "app/modules/simulation.hpp"
#include "app/modules/state.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/section_state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/motion_win.hpp"
#include "app/windows/pacs_win.hpp"

namespace qrv::app::testing {
namespace {

// A job whose worker hands back `value`.
template <class T>
Job<T> deliver(T value) {
    // The lambda is mutable so that it can move its captured value out as the result. That leaves
    // the capture spent, so the closure is good for one run only.
    return Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [v = std::move(value)](progress::Progress&) mutable { return std::move(v); });
}

// A job whose worker ends without a value.
template <class T>
Job<T> vanish() {
    // The return type has to be spelled out: the body only throws, so deduction would give void
    // and the job would not be a Job<T>. The exception leaves the worker with no T at all, which
    // is a different ending from a Result that carries an Error.
    return Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [](progress::Progress&) -> T { throw std::runtime_error("lost"); });
}

// Builds an error with one layer of context. The outer text comes first when it is shown, so
// chain("HTTP 404", "download a.dcm") reads "download a.dcm: HTTP 404". The kind stays Failed
// unless given, even when the inner text speaks of cancelling, and several tests rely on that
// difference.
Error chain(std::string inner, std::string outer, ErrorKind kind = ErrorKind::Failed) {
    return std::move(Error(std::move(inner), kind)).context(outer);
}

// A uniform CT of 16 x 16 x 8 = 2048 voxels. The voxel count must match dims, and update_range()
// runs after the fill because it has to see the final values. All of this happens before the
// pointer is moved into the study, since v is null afterwards.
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

// The studies are default-made: the archive test needs only how many there are, for the totals in
// the status text and for deciding whether a selected study index still exists.
archive::PatientEntry patient(std::string id, std::size_t studies) {
    archive::PatientEntry p;
    p.id = std::move(id);
    p.studies.resize(studies);
    return p;
}

// A flat image whose max is set by hand to the value of its pixels. Two images made here can
// differ only in size, so the size alone decides whether the DRR window gets a comparison.
drr::DrrImage image(std::size_t cols, std::size_t rows) {
    drr::DrrImage i;
    i.cols = cols;
    i.rows = rows;
    i.pixels.assign(cols * rows, 0.5f);
    i.pixel_mm = {1.0, 1.0};
    i.max = 0.5f;
    return i;
}

// Each test puts a job into its slot in model.jobs and then runs frames until the frame has taken
// the result and emptied the slot. The checks come after that, on the state the frame left behind.
// A job assigned without frames run afterwards changes nothing in the windows.
class ModulesResultsTest : public ViewerTest {
protected:
    // The base fixture is set up first and the harness started after it, so a() is ready to use
    // from the first line of each test.
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    ViewerApp& a() { return h.app(); }
    // Frames until `running` says the slot is empty (by wall time).
    template <class F>
    bool until_empty(F running, double seconds = 60.0) {
        // The limit is wall time and not a number of frames, because the worker runs on its own
        // thread and may need any number of frames to finish. The steady clock keeps a change of
        // the system time from cutting the wait short.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The slot is asked before the clock, so a job collected by the last frame before the
        // limit still counts as done, and an already empty slot returns true without running a
        // frame. On a timeout the result is false, which the callers turn into a fatal assertion
        // instead of a hang.
        while (running()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h.frame();
        }
        return true;
    }
};

TEST_F(ModulesResultsTest, ExportAndGeneratedStudy) {
    // Taken by reference, so the checks below read what the frames have written since, not a copy
    // from before the job landed.
    auto& ex = a().features.windows.export_;
    struct Case {
        std::vector<std::string> notes;
        std::string want;
    };
    // The three cases cover the three forms of the suffix: none for zero notes, the singular for
    // one, the plural for two. The file count stays 3 throughout, so only the notes change the
    // text.
    for (const auto& c :
         {Case{{}, "✔ 3 DICOM file(s) written to /out"}, Case{{"n1"}, "✔ 3 DICOM file(s) written to /out  (1 note)"},
          Case{{"n1", "n2"}, "✔ 3 DICOM file(s) written to /out  (2 notes)"}}) {
        // A line from an earlier export is planted so that the comparison with c.notes proves the
        // log is replaced. Were the new notes appended, "old" would still be there, and with no
        // notes the log must end up empty.
        ex.log = {"old"};
        a().model.jobs[export_win::kExportJob] =
            deliver(Result<export_::ExportSummary>(export_::ExportSummary{"/out", c.notes, 3}));
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[export_win::kExportJob].has_value(); }));
        EXPECT_EQ(ex.status, c.want);
        EXPECT_EQ(ex.log, c.notes);
    }
    // A stopped export is reported like any failure.
    a().model.jobs[export_win::kExportJob] =
        deliver(Result<export_::ExportSummary>(std::unexpected(chain("cancelled by the user", "write /out"))));
    // The error has the default kind Failed although its text says "cancelled", and the whole
    // chain appears behind the prefix, outer context first.
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[export_win::kExportJob].has_value(); }));
    EXPECT_EQ(a().model.status, "Export failed: write /out: cancelled by the user");

    auto& d = a().features.dialogs;
    // With the tick off, landing the result may only write the window's own status: the generator
    // window stays open and no load job appears.
    d.gen_load_when_done = false;
    a().open.show_generator = true;
    a().model.jobs[dispatch::kGenerationJob] = deliver(Result<dispatch::GenDone>(dispatch::GenDone{12, "/gen/out"}));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[dispatch::kGenerationJob].has_value(); }));
    EXPECT_EQ(d.gen_status, "✔ 12 DICOM file(s) written to /gen/out");
    EXPECT_TRUE(a().open.show_generator);
    EXPECT_FALSE(a().model.jobs[kLoadJob]);
    // With the tick: the window closes and the folder loads into A.
    d.gen_load_when_done = true;
    // The folder is a real phantom this time, because the load that follows must succeed for slot
    // 0 to get a volume.
    a().model.jobs[dispatch::kGenerationJob] = deliver(Result<dispatch::GenDone>(dispatch::GenDone{1, phantom_dir()}));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[dispatch::kGenerationJob].has_value(); }));
    EXPECT_FALSE(a().open.show_generator);
    // The wait above covers only the generation job. Landing it starts a second job, the load, so
    // the harness has to settle before the volume can be checked.
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a().model.slots[0].has_volume());
    // Cleared so that the text checked below can only come from the failure and not from the load
    // before it.
    a().model.status.reset();
    a().model.jobs[dispatch::kGenerationJob] = deliver(Result<dispatch::GenDone>(std::unexpected(Error("cancelled"))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[dispatch::kGenerationJob].has_value(); }));
    EXPECT_EQ(a().model.status, "Test data generation failed: cancelled");
}

TEST_F(ModulesResultsTest, TestDataDownloads) {
    auto& t = a().features.windows.testdata;
    struct Case {
        const char* what;
        testdata::Summary sum;
        std::string want;
    };
    // The summary's values are, in order, the target folder, the dataset folders, the files
    // fetched, the files already there and the bytes. Megabytes are cut down to whole millions,
    // not rounded: 1'999'999 gives 1 and 999'999 gives 0. With nothing fetched, the text switches
    // to the "All 4" form and names no size.
    const Case cases[] = {
        {"1 999 999 bytes", {"/d", {}, 2, 0, 1'999'999}, "✔ 2 file(s), 1 MB downloaded to /d"},
        {"999 999 bytes", {"/d", {}, 1, 0, 999'999}, "✔ 1 file(s), 0 MB downloaded to /d"},
        {"some already there", {"/d", {}, 1, 3, 5'000'000}, "✔ 1 file(s), 5 MB downloaded to /d (3 already there)"},
        {"all already there", {"/d", {}, 0, 4, 0}, "✔ All 4 file(s) were already in /d"},
    };
    // The tick stays on for the whole test. In the table it is the empty list of dataset folders
    // that keeps a load from starting, not the tick.
    t.load_when_done = true;
    for (const auto& c : cases) {
        a().open.show_testdata = true;
        a().model.jobs[testdata_win::kTestdataJob] = deliver(Result<testdata::Summary>(c.sum));
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }));
        EXPECT_EQ(t.status, c.want) << c.what;
        // No dataset folder: the tick does nothing and the window stays.
        EXPECT_TRUE(a().open.show_testdata) << c.what;
        EXPECT_FALSE(a().model.jobs[kLoadJob]) << c.what;
    }
    // Everything already there still loads the first dataset into A.
    a().model.jobs[testdata_win::kTestdataJob] =
        deliver(Result<testdata::Summary>(testdata::Summary{"/d", {phantom_dir()}, 0, 9, 0}));
    // The summary has 0 files fetched and 9 present, so the load depends on there being a dataset
    // folder and not on anything having been downloaded.
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }));
    EXPECT_FALSE(a().open.show_testdata);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a().model.slots[0].has_volume());

    // Must be empty here, since the cancelled download below is expected to leave the status line
    // untouched and write only to the window's own status.
    a().model.status.reset();
    a().model.jobs[testdata_win::kTestdataJob] =
        deliver(Result<testdata::Summary>(std::unexpected(chain("cancelled", "download a.dcm", ErrorKind::Cancelled))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }));
    EXPECT_EQ(t.status, "Cancelled - the files fetched so far are kept");
    EXPECT_FALSE(a().model.status);
    // A failure is told by its kind, not by a word in its text.
    t.status.reset();
    a().model.jobs[testdata_win::kTestdataJob] =
        deliver(Result<testdata::Summary>(std::unexpected(chain("the cancelled mirror", "download a.dcm"))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }));
    // Only the kind separates this from the case above: the text contains "cancelled", yet it is
    // reported as a failure on the status line. Deciding by a search in the text would hide such
    // an error.
    EXPECT_EQ(a().model.status, "Test data download failed: download a.dcm: the cancelled mirror");
    a().model.status.reset();
    a().model.jobs[testdata_win::kTestdataJob] =
        deliver(Result<testdata::Summary>(std::unexpected(chain("HTTP 404", "download a.dcm"))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }));
    EXPECT_EQ(a().model.status, "Test data download failed: download a.dcm: HTTP 404");
}

TEST_F(ModulesResultsTest, ArchiveScansAndFollowUps) {
    using pacs_win::PacsOutcome;
    using pacs_win::Selection;
    // One reference to the archive slot serves the whole test, for both delivering a job and
    // asking whether one is running.
    auto& jobs = a().model.jobs[pacs_win::kArchiveJob];
    // A failed ASSERT inside the lambda returns from the lambda only, and the test goes on with
    // the next statement. The checks after each call therefore still run after a timeout.
    auto land = [&](Result<PacsOutcome> r) {
        jobs = deliver(std::move(r));
        ASSERT_TRUE(until_empty([&] { return jobs.has_value(); }));
    };
    // With the window closed: an error still reaches the status line (cancellations included),
    // a value is dropped.
    land(std::unexpected(chain("cancelled", "scan /arch")));
    EXPECT_EQ(a().model.status, "Archive: scan /arch: cancelled");
    a().model.status.reset();
    // A value landing with no window open must not create one, nor write to the status line.
    land(PacsOutcome(pacs_win::Removed{}));
    EXPECT_FALSE(a().features.windows.pacs);
    EXPECT_FALSE(a().model.status);

    // The folder has to exist on disk because the removal at the end of the test starts a real
    // scan of it. It is left empty, so that scan finds no patients.
    const fs::path arch = tmp / "archive";
    fs::create_directories(arch);
    pacs_win::PacsWindow w;
    w.folder = arch.string();
    w.patients = std::vector<archive::PatientEntry>{};
    a().features.windows.pacs = w;
    // Refers to the window stored inside the optional, not to w, which was only copied in. It
    // stays valid as long as the window is neither closed nor made anew during the test.
    auto& win = *a().features.windows.pacs;
    struct Case {
        const char* what;
        Selection before;
        std::vector<std::size_t> studies;  // per patient of the new listing
        Selection after;
        std::string line;
    };
    // Indexes count from 0, so patient 2 in a list of two is past the end and the selection is
    // cleared. of_study(1, 1) means the second study of the second patient: it survives {1, 2},
    // but with {1, 1} that patient has only study 0. The line adds up the studies, so {1, 2} gives
    // 3.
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
        for (std::size_t i = 0; i < c.studies.size(); ++i) list.push_back(patient(fmt::format("P{}", i), c.studies[i]));
        land(PacsOutcome(pacs_win::Scanned{list}));
        EXPECT_EQ(a().features.windows.pacs->selection, c.after) << c.what;
        EXPECT_EQ(a().features.windows.pacs->status, c.line) << c.what;
        // A fatal check, because the next line dereferences the optional list.
        ASSERT_TRUE(a().features.windows.pacs->patients) << c.what;
        EXPECT_EQ(*a().features.windows.pacs->patients, list) << c.what;
        EXPECT_FALSE(jobs) << "a scan starts no new scan";
    }
    // A removal ends in a fresh scan of the (empty) archive, which then replaces the line.
    win.patients = std::vector<archive::PatientEntry>{patient("X", 1)};
    // Not sent through land(): landing the removal puts the follow-up scan into the same slot, so
    // waiting for an empty slot could run past both jobs and miss the short-lived "✔ removed"
    // text. The loop below looks at the status after each frame instead.
    jobs = deliver(Result<PacsOutcome>(PacsOutcome(pacs_win::Removed{})));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool saw_removed = false;
    while (std::chrono::steady_clock::now() < end) {
        h.frame();
        if (a().features.windows.pacs->status == "✔ removed") saw_removed = true;
        // An empty slot alone is not enough to stop; the removal text must have been seen too.
        // Only then does the empty slot mean that the follow-up scan has landed as well.
        if (saw_removed && !jobs) break;
    }
    EXPECT_TRUE(saw_removed);
    // The window listed patient X just before, so both the zero totals and the empty list must
    // come from the new scan of the folder.
    EXPECT_EQ(a().features.windows.pacs->status, "0 patient(s), 0 study(ies)");
    EXPECT_TRUE(a().features.windows.pacs->patients && a().features.windows.pacs->patients->empty());
}

TEST_F(ModulesResultsTest, DrrComparisonOnlyForTwoEqualImagesAndClosedWindowDropsTheResult) {
    a().model.slots[0].study = ct_study();
    h.frame();
    using drr_win::DrrResult;
    // Each pair is columns, then rows. The second member of DrrResult is left at its default, as
    // only the images matter here.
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
    // A comparison needs exactly two images that agree in both directions: 8 x 8 against 8 x 6 has
    // equal columns but other rows and gives none, and three equal images give none either.
    const Case cases[] = {
        {"one", results({{8, 8}}), false},
        {"two equal", results({{8, 8}, {8, 8}}), true},
        {"two sizes", results({{8, 8}, {8, 6}}), false},
        {"three", results({{8, 8}, {8, 8}, {8, 8}}), false},
    };
    for (const auto& c : cases) {
        // A fresh dialog for each case. Otherwise the comparison made for "two equal" could still
        // be there when "two sizes" is checked.
        a().features.drr_dialog = drr_win::DrrDialog{};
        a().model.jobs[drr_win::kDrrJob] = deliver(Result<std::vector<DrrResult>>(c.list));
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }));
        ASSERT_TRUE(a().features.drr_dialog) << c.what;
        EXPECT_EQ(a().features.drr_dialog->comparison.has_value(), c.comparison) << c.what;
        // The results are all kept whether or not a comparison is made from them.
        EXPECT_EQ(a().features.drr_dialog->results.size(), c.list.size()) << c.what;
    }
    // Cancelled: silent; another failure: the status line.
    a().model.jobs[drr_win::kDrrJob] =
        deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("stopped", ErrorKind::Cancelled))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }));
    // The status has not been reset in this test so far, so this also shows that the four
    // successful results above left no text on the status line.
    EXPECT_FALSE(a().model.status);
    a().model.jobs[drr_win::kDrrJob] =
        deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("the plan was cancelled"))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }));
    EXPECT_EQ(a().model.status, "DRR failed: the plan was cancelled");
    a().model.status.reset();
    a().model.jobs[drr_win::kDrrJob] = deliver(Result<std::vector<DrrResult>>(std::unexpected(Error("no CT"))));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }));
    EXPECT_EQ(a().model.status, "DRR failed: no CT");
    // The window closed meanwhile: dropped without a word.
    a().model.status.reset();
    // Closed before the job is delivered. Frames run only inside until_empty, so the landing is
    // certain to find no dialog, and it must not open one to hold the result.
    a().features.drr_dialog.reset();
    a().model.jobs[drr_win::kDrrJob] = deliver(Result<std::vector<DrrResult>>(results({{8, 8}})));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }));
    EXPECT_FALSE(a().features.drr_dialog);
    EXPECT_FALSE(a().model.status);
}

TEST_F(ModulesResultsTest, VanishedWorkersNameTheirKind) {
    // The jobs have different value types, so starting one and asking for its slot are wrapped in
    // std::function to let them share a table. `kind` is the exact start of the expected message.
    struct Case {
        const char* kind;
        std::function<void()> start;
        std::function<bool()> running;
    };
    // The simulation job hands back a plain SimDone and the others a Result. The message must be
    // the same for both, because it comes from the missing value and not from an Error inside one.
    const Case cases[] = {
        {"Simulation", [&] { a().model.jobs[modules::kSimulationJob] = vanish<modules::SimDone>(); },
         [&] { return a().model.jobs[modules::kSimulationJob].has_value(); }},
        {"Export", [&] { a().model.jobs[export_win::kExportJob] = vanish<Result<export_::ExportSummary>>(); },
         [&] { return a().model.jobs[export_win::kExportJob].has_value(); }},
        {"Test data generation",
         [&] { a().model.jobs[dispatch::kGenerationJob] = vanish<Result<dispatch::GenDone>>(); },
         [&] { return a().model.jobs[dispatch::kGenerationJob].has_value(); }},
        {"Test data download",
         [&] { a().model.jobs[testdata_win::kTestdataJob] = vanish<Result<testdata::Summary>>(); },
         [&] { return a().model.jobs[testdata_win::kTestdataJob].has_value(); }},
        {"Archive", [&] { a().model.jobs[pacs_win::kArchiveJob] = vanish<Result<pacs_win::PacsOutcome>>(); },
         [&] { return a().model.jobs[pacs_win::kArchiveJob].has_value(); }},
        {"DRR", [&] { a().model.jobs[drr_win::kDrrJob] = vanish<Result<std::vector<drr_win::DrrResult>>>(); },
         [&] { return a().model.jobs[drr_win::kDrrJob].has_value(); }},
    };
    for (const auto& c : cases) {
        // Without the reset, a text left by the case before would stay on the line if this one
        // reported nothing.
        a().model.status.reset();
        c.start();
        ASSERT_TRUE(until_empty(c.running)) << c.kind;
        EXPECT_EQ(a().model.status, fmt::format("{} thread terminated unexpectedly", c.kind));
    }
}

// The same-volume test of every segmentation landing compares the whole lattice: another
// reconstruction of the same frame and matrix (shifted origin, other spacing) is not the volume the
// tool ran on.
TEST_F(ModulesResultsTest, ASegmentationLandsOnlyOnTheLatticeItWasComputedFor) {
    a().model.slots[0].study = one_series_study();
    const auto& st = *a().model.slots[0].study;
    // The series and lattice shown now, kept as a value. It stands for what a tool noted when it
    // started, and it is used again below after the workspace has been given another study.
    const seg_engines::PhaseInfo here = seg_engines::PhaseInfo::displayed(st);
    struct Case {
        const char* what;
        volume::Vec3 origin_shift;
        double spacing_x;
        std::string series;
        bool lands;
    };
    // Each case changes one thing against the displayed study, whose x spacing is 2.0 and whose
    // series is "1.1". A shift of 1.0 in x is therefore half a voxel, and even that is too much
    // for the result to land.
    const Case cases[] = {
        {"the same lattice", {0, 0, 0}, 2.0, "1.1", true},      {"a shifted origin", {0, 0, 4.0}, 2.0, "1.1", false},
        {"a half-voxel shift", {1.0, 0, 0}, 2.0, "1.1", false}, {"another spacing", {0, 0, 0}, 2.5, "1.1", false},
        {"another series", {0, 0, 0}, 2.0, "1.9", false},
    };
    for (const Case& c : cases) {
        // Starts from the displayed values each time, so a change made for one case doesn't leak
        // into the next.
        seg_engines::PhaseInfo info = here;
        info.grid.origin = {here.grid.origin.x + c.origin_shift.x, here.grid.origin.y + c.origin_shift.y,
                            here.grid.origin.z + c.origin_shift.z};
        info.grid.spacing.x = c.spacing_x;
        info.series_uid = c.series;
        EXPECT_EQ(seg_engines::still_displays(st, info), c.lands) << c.what;
    }

    // End to end: the workspace reloaded with a series of the same frame and matrix but another
    // origin while the body contour ran; its result is discarded, nothing is filed.
    auto& t = a().features.auto_tools;
    t.body.emplace();
    bodymask::BodyResult r;
    r.dims = here.grid.dims;
    // Every voxel is set and the count agrees with it, so the result has something to file. If
    // nothing is filed, that is due to the lattice and not to an empty mask.
    r.mask.assign(here.grid.voxel_count(), 1);
    r.voxels = here.grid.voxel_count();
    auto& slot = a().model.slots[0];
    // The series UID stays "1.1" and only the origin moves, 6.0 along z. A check by UID alone
    // would accept the result.
    slot.study = one_series_study("1.1", {0.0, 0.0, 6.0});
    a().model.jobs[auto_tools::kBodyJob] =
        deliver(auto_tools::BodyDone{0, auto_tools::PhaseResults<bodymask::BodyResult>{{here, r}}});
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[auto_tools::kBodyJob].has_value(); }));
    EXPECT_EQ(a().model.status,
              "Body contour finished, but the workspace changed while it was running - the result was discarded.");
    EXPECT_TRUE(slot.study->seg_series.empty());
    EXPECT_TRUE(slot.study->structure_sets.empty());
}

// A combination asked as an RT structure in workspaces without a selected set: each gets the set
// "Segmentations" with ROI 1, and no two of the UIDs made (in the same millisecond) agree.
TEST_F(ModulesResultsTest, CombineWithoutASetMakesSegmentationsWithItsOwnUids) {
    for (int ws : {0, 1}) {
        a().model.open[static_cast<std::size_t>(ws)] = true;
        a().model.slots[static_cast<std::size_t>(ws)].study = one_series_study();
        // The largest index can't belong to any set in the list, so the workspace counts as having
        // none selected and the landing has to make one.
        a().model.slots[static_cast<std::size_t>(ws)].set = std::numeric_limits<std::size_t>::max();
    }
    auto& t = a().features.struct_tools;
    const auto grid = a().model.slots[0].study->volume->grid();
    std::vector<std::uint8_t> mask(grid.voxel_count(), 0);
    // Sets 3 x 5 x 5 = 75 voxels, the count given to the result below. x runs fastest in the
    // index, then y, then z, with 16 voxels in each row and 16 rows in each slice: voxel (4, 4, 2)
    // is 4 + 16 * (4 + 16 * 2) = 580.
    for (std::size_t z = 2; z < 5; ++z)
        for (std::size_t y = 4; y < 9; ++y)
            for (std::size_t x = 4; x < 9; ++x) mask[x + 16 * (y + 16 * z)] = 1;
    structedit::CombineResult r{mask, 75, 0.6, 1, "Combined", "ORGAN", grid, std::nullopt, 0.1, true, {}};
    std::set<std::string> uids;
    for (int ws : {0, 1}) {
        // The workspace is given twice, here and in the delivered pair, and the two agree as they
        // would for a combination started from that workspace.
        t.combine_job_ws = ws;
        a().model.jobs[editor::kCombineJob] = deliver(std::pair<int, Result<structedit::CombineResult>>{ws, r});
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[editor::kCombineJob].has_value(); }));
        const auto& sets = a().model.slots[static_cast<std::size_t>(ws)].study->structure_sets;
        // Fatal, since the lines below index the first set.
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
    // Two workspaces with two UIDs each make four entries, and a std::set drops duplicates, so any
    // UID used twice would leave fewer than 4. An empty UID could still pass as one of the four,
    // which is why they are checked on their own as well.
    EXPECT_EQ(uids.size(), 4u);
    for (const auto& u : uids) EXPECT_FALSE(u.empty());
}

// The DVH message names the curves whose part outside the dose grid is strictly above 0.1 %.
TEST_F(ModulesResultsTest, DvhMessageCountsCurvesStrictlyAboveATenthOfAPercentOutside) {
    // The volume outside is given in cc like the volume itself, so the share outside is the one
    // divided by the other.
    auto curve = [](std::string name, double volume, double outside) {
        dvh::Dvh c;
        c.name = std::move(name);
        c.bins = {volume, 0.0};
        c.bin_width = 1.0;
        c.volume_cc = volume;
        c.outside_cc = outside;
        return c;
    };
    auto done_in_half_a_second = [](std::vector<dvh::Dvh> curves) {
        dvh_win::DvhDone d;
        d.curves = std::move(curves);
        d.seconds = 0.5;
        return d;
    };
    struct Case {
        double outside;
        std::string message;
    };
    // Curve A has 1000 cc, so 1.0 cc outside is exactly 0.1 % and is not counted, while 2.0 cc is
    // 0.2 % and is. Curve B has nothing outside, so the count after the dash is 1 although two
    // curves were computed.
    for (const Case& c : {Case{0.0, "2 curve(s) in 0.50 s"}, Case{1.0, "2 curve(s) in 0.50 s"},
                          Case{2.0, "2 curve(s) in 0.50 s - 1 extend outside the dose grid"}}) {
        a().features.dvh_dialog.emplace();
        a().features.dvh_dialog->message = "old";
        // Raised in each case so that computed_at must take the current revision when the curves
        // land. A value kept from an earlier case or left at its default would not match.
        ++a().model.model_revision;
        a().model.jobs[dvh_win::kDvhJob] =
            deliver(done_in_half_a_second({curve("A", 1000.0, c.outside), curve("B", 10.0, 0.0)}));
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[dvh_win::kDvhJob].has_value(); }));
        EXPECT_EQ(a().features.dvh_dialog->message, c.message) << c.outside;
        EXPECT_EQ(a().features.dvh_dialog->curves.size(), 2u);
        EXPECT_EQ(a().features.dvh_dialog->computed_at, a().model.model_revision);
    }
    // With the window closed meanwhile the curves go nowhere, without a word.
    a().features.dvh_dialog.reset();
    a().model.status.reset();
    a().model.jobs[dvh_win::kDvhJob] = deliver(done_in_half_a_second({curve("A", 1000.0, 0.0)}));
    ASSERT_TRUE(until_empty([&] { return a().model.jobs[dvh_win::kDvhJob].has_value(); }));
    EXPECT_FALSE(a().features.dvh_dialog);
    EXPECT_FALSE(a().model.status);
}

// A motion result whose study is gone from its workspace keeps its report and says that the
// segmentations were discarded.
TEST_F(ModulesResultsTest, AMotionResultWhoseStudyIsGoneKeepsItsReport) {
    auto& m = a().features.windows.motion;
    m.dialog.emplace();
    workflow::motion::OutSeries out;
    out.label = "ITV (motion)";
    out.grid = one_series_study().volume->grid();
    workflow::motion::MotionOutcome o;
    o.report.title = "#1 A · G · ref 0%";
    // The study the run belonged to. Neither pass below offers it: the workspace is empty in one
    // and holds "9.2" in the other.
    o.study_uid = "9.1";
    // The outcome carries both an ITV series and a phase series, so there is something to discard
    // and the empty seg_series at the end means something.
    o.itv_series = out;
    o.phase_series.push_back(out);
    for (const bool emptied : {true, false}) {
        // Emptied, or holding another study than the run's.
        a().model.slots[0].study.reset();
        if (!emptied) {
            a().model.slots[0].study = one_series_study();
            a().model.slots[0].study->series[0].study_instance_uid = "9.2";
        }
        // The number of runs before landing is also the index the new one gets, 0 in the first
        // pass and 1 in the second, so `selected` is compared with it below.
        const std::size_t runs = m.runs.size();
        a().model.jobs[motion_win::kMotionJob] = deliver(motion_win::MotionDone{0, o});
        ASSERT_TRUE(until_empty([&] { return a().model.jobs[motion_win::kMotionJob].has_value(); }));
        ASSERT_EQ(m.runs.size(), runs + 1) << emptied;
        EXPECT_EQ(m.runs.back().title, "#1 A · G · ref 0%");
        EXPECT_EQ(m.selected, runs);
        EXPECT_TRUE(m.results_open);
        if (emptied) {
            EXPECT_FALSE(m.dialog);  // the window closes with its workspace
            // Opened again for the second pass, which expects the message in a dialog that is
            // still there.
            m.dialog.emplace();
            continue;
        }
        ASSERT_TRUE(m.dialog);
        EXPECT_EQ(m.dialog->message,
                  "Motion analysis finished: #1 A · G · ref 0% The workspace changed while it ran - segmentations "
                  "were discarded.");
        // The study now in the workspace must not receive segmentations computed for another one,
        // even though its lattice is the same.
        EXPECT_TRUE(a().model.slots[0].study->seg_series.empty());
    }
}

}  // namespace
}  // namespace qrv::app::testing
