// The "Loading" job with the real loader and real worker threads: parking, merging, installing
// a study or a new volume, and restoring the last session.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/support/viewer_fixture.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/time_budget.hpp"

namespace qrv::app::testing {
namespace {

using LoadingTest = ViewerTest;

// fs::canonical throws when the path does not exist, so this works only for paths already on disk.
// Expected values go through it because a successful load records its folder in canonical form.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

// Runs frames until no load runs or waits; calls `each` after every frame.
template <class F>
void settle_watching(qrv::ui::Harness& h, F each) {
    // The deadline is on the steady clock, so a change of the system time cannot shorten or
    // stretch it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(qrv::testing::budget(120.0));
    for (;;) {
        h.frame();
        each();
        const ViewerApp& a = h.app();
        // All four conditions are needed: the job slot can be empty while a parked request or a
        // queued restore still waits for its turn.
        if (!a.model.jobs[kLoadJob] && !a.loading.pending_load && !a.loading.pending_files &&
            !a.loading.pending_series && a.loading.restore_queue.empty())
            return;
        // A fatal assertion leaves only the function it stands in, so after a timeout the calling
        // test goes on to its own checks. It also requires this helper to return void.
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the loads did not finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Collects only the CT images, so plan, dose and structure files in the same folder stay out. The
// sort is needed because directory iteration has no defined order, and callers take front() as a
// repeatable choice.
std::vector<fs::path> ct_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("CT_")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(LoadingTest, InstallingAStudyIntoAnEmptyWorkspace) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(a.model.jobs[kLoadJob]);
    // Planted while the load is still running, so that the install has a registration to drop; the
    // checks below expect it gone and reg_revision moved.
    a.model.registration = ActiveRegistration{};
    h.frame();  // the first frame measures the bands and asks for the next one at once
    h.frame();
    EXPECT_EQ(h.shell.repaint, 0.1);  // polled again in 100 ms while it runs
    ASSERT_TRUE(h.settle());
    const StudySlot& s = a.model.slots[0];
    ASSERT_TRUE(s.study);
    EXPECT_EQ(a.model.status, std::nullopt);
    EXPECT_EQ(s.study->volume->dims, (std::array<std::size_t, 3>{96, 96, 40}));
    EXPECT_EQ(a.display.window, s.study->window);  // the others are empty
    EXPECT_EQ(a.display.dose_display, 3);           // the study has a dose
    EXPECT_EQ(s.ref_dose, 60.0f);           // the plan's prescription
    // The cursor starts at half of each dimension: 96 / 2 = 48, 96 / 2 = 48 and 40 / 2 = 20. View
    // 0 takes its slice from the third axis, the other two from the axes of 96.
    EXPECT_EQ(s.cursor, (std::array<double, 3>{48.0, 48.0, 20.0}));
    EXPECT_EQ(s.views[0].slice, 20u);
    EXPECT_EQ(s.views[1].slice, 48u);
    EXPECT_EQ(s.views[2].slice, 48u);
    // There is one visibility flag for each ROI of the chosen structure set, so the two sizes have
    // to match after every install.
    EXPECT_EQ(s.roi_visible.size(), s.study->structure_sets.at(s.set).rois.size());
    EXPECT_FALSE(a.model.registration);
    EXPECT_EQ(a.model.reg_revision, 1u);
    EXPECT_EQ(a.model.model_revision, 1u);
    EXPECT_EQ(a.model.sources[0], (std::vector<fs::path>{fs::path(canon(phantom_dir()))}));
    EXPECT_NE(settings_text().find("session_a = " + canon(phantom_dir())), std::string::npos);
    h.frame();
    EXPECT_EQ(h.shell.repaint, std::nullopt);  // idle: no job, no repaint

    // B while A holds a study: the display window stays.
    a.display.window = {1.0f, 2.0f};
    a.start_load(1, phantom_dir(false));
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a.model.slots[1].study);
    EXPECT_TRUE(a.model.open[1]);
    EXPECT_EQ(a.display.window, (std::pair<float, float>{1.0f, 2.0f}));
}

TEST_F(LoadingTest, DoseDisplayIsSwitchedOnOnlyByAStudyWithADose) {
    h.start();
    ViewerApp& a = h.app();
    // With no dose file among the inputs the dose display stays at 0, and the reference dose falls
    // back to 1 instead of a prescription.
    a.start_load_files(0, ct_files(phantom_dir()));  // images only
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a.model.slots[0].study);
    EXPECT_TRUE(a.model.slots[0].study->doses.empty());
    EXPECT_EQ(a.display.dose_display, 0);
    EXPECT_EQ(a.model.slots[0].ref_dose, 1.0f);
    // The display is still off (0) from the first load, so this study with a dose raises it to 3.
    // The next load finds it at 1 and must leave it there.
    a.start_load(1, phantom_dir(false));
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.display.dose_display, 3);
    a.display.dose_display = 1;  // a mode the user chose stays
    a.start_load(2, phantom_dir());
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.display.dose_display, 1);
}

TEST_F(LoadingTest, TwoStartUpPathsLoadAThenB) {
    h.start(phantom_dir(), phantom_dir(false));
    ViewerApp& a = h.app();
    // The second workspace is opened as soon as the start-up paths are taken, before its study has
    // arrived.
    EXPECT_TRUE(a.model.open[1]);
    std::vector<int> order;
    settle_watching(h, [&] {
        for (int ws : {0, 1})
            if (a.model.slots[static_cast<std::size_t>(ws)].study &&
                std::find(order.begin(), order.end(), ws) == order.end())
                order.push_back(ws);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
    EXPECT_EQ(a.model.sources[1], (std::vector<fs::path>{fs::path(canon(phantom_dir(false)))}));
}

TEST_F(LoadingTest, LoadingThePhantomTwiceIntoAMerges) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    // Slice 5 differs from the middle slice, 20, that a fresh install picks, so the later check
    // can tell a merge from a replacement.
    a.model.slots[0].views[0].slice = 5;
    a.model.slots[0].set = 0;
    const auto revision = a.model.model_revision;
    const auto series = a.model.slots[0].study->series.size();
    a.start_load(0, phantom_dir());
    ASSERT_TRUE(h.settle());
    const auto& st = *a.model.slots[0].study;
    EXPECT_EQ(st.series.size(), series);
    EXPECT_NE(
        std::find(st.warnings.begin(), st.warnings.end(), "1 series were already present and were not added again"),
        st.warnings.end());
    EXPECT_EQ(a.model.slots[0].views[0].slice, 5u);  // the views keep their slices
    // The merge counts as one model change even though it added no series.
    EXPECT_EQ(a.model.model_revision, revision + 1);
    EXPECT_EQ(a.model.sources[0].size(), 1u);  // the same canonical path once
}

// A series with a gap in a workspace, a second series added to it, and each shown in turn: the
// gap's warning is listed once, however often its series is loaded again.
TEST_F(LoadingTest, ASeriesWarningIsListedOnceAsTheWorkspaceGrowsAndSwitches) {
    const auto gapped = tmp / "gapped";
    const auto other = tmp / "other";
    fs::create_directories(gapped);
    fs::create_directories(other);
    // The step is 2.5 up to 5.0 and then 5.0, so the slice at 7.5 is missing. The other series, at
    // 2.5 * k, gives 0, 2.5, 5 and 7.5 and has no gap.
    const double zs[] = {0.0, 2.5, 5.0, 10.0};
    for (int k = 0; k < 4; ++k) {
        qrv::testing::SliceSpec s;
        s.series_uid = "1.2.826.0.1.3680043.8.498.501";
        s.position = qrv::testing::z_position(zs[k]);
        qrv::testing::write_slice(gapped / fmt::format("a{}.dcm", k), s);
        // The same spec is reused, so the two series differ only in their UID and slice positions.
        s.series_uid = "1.2.826.0.1.3680043.8.498.502";
        s.position = qrv::testing::z_position(2.5 * k);
        qrv::testing::write_slice(other / fmt::format("b{}.dcm", k), s);
    }
    // The lambda captures this pointer by reference and follows it at each call, so it must not be
    // called until the pointer is set after start.
    ViewerApp* app = nullptr;
    auto gap_warnings = [&] {
        const auto& w = app->model.slots[0].study->warnings;
        return std::count_if(w.begin(), w.end(), [](const std::string& t) { return t.starts_with("Missing slices"); });
    };
    h.start(gapped);
    ASSERT_TRUE(h.settle());
    ViewerApp& a = h.app();
    app = &a;
    ASSERT_TRUE(a.model.slots[0].study);
    EXPECT_EQ(gap_warnings(), 1);
    a.start_load(0, other);
    ASSERT_TRUE(h.settle());
    ASSERT_EQ(a.model.slots[0].study->series.size(), 2u);
    EXPECT_EQ(gap_warnings(), 1);
    // Each series is shown twice, so the one with the gap is loaded again after the other has been
    // displayed; a warning appended on each load would make the count grow.
    for (const std::size_t i : {1u, 0u, 1u, 0u}) {
        a.start_series_switch(0, i);
        ASSERT_TRUE(h.settle());
        EXPECT_EQ(a.model.slots[0].study->active_series, i);
        EXPECT_EQ(gap_warnings(), 1) << "after showing series " << i;
    }
}

TEST_F(LoadingTest, TwoFolderRequestsDuringALoadOnlyTheSecondFollows) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    // The load begun at start still holds the job slot, so both requests are parked. There is one
    // place for a parked folder, and the request for workspace 2 replaces the one for workspace 1.
    a.start_load(1, phantom_dir(false));
    a.start_load(2, phantom_dir(false));
    ASSERT_TRUE(a.loading.pending_load);
    EXPECT_EQ(a.loading.pending_load->first, 2);
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(a.model.slots[0].study);
    EXPECT_FALSE(a.model.slots[1].study);
    EXPECT_TRUE(a.model.slots[2].study);
    // A replaced request leaves no source path behind, unlike a load that ran and failed.
    EXPECT_TRUE(a.model.sources[1].empty());
}

TEST_F(LoadingTest, AParkedFolderStartsBeforeParkedFiles) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    // The files are requested first and the folder second, so the expected order {2, 1} shows that
    // the kind of request decides, not its arrival.
    a.start_load_files(1, ct_files(phantom_dir(false)));
    a.start_load(2, phantom_dir(false));
    std::vector<int> order;
    settle_watching(h, [&] {
        // Workspace 1 is looked at first, so two studies appearing in the same frame would be
        // recorded as {1, 2} and fail the check below.
        for (int ws : {1, 2})
            if (a.model.slots[static_cast<std::size_t>(ws)].study &&
                std::find(order.begin(), order.end(), ws) == order.end())
                order.push_back(ws);
        // Never two loads at once: while the folder load runs, the files stay parked.
        if (a.model.jobs[kLoadJob] && !a.loading.pending_load && a.model.slots[2].study == std::nullopt) {
            // Here the folder has left its parking place but its study is not installed yet, so
            // the running job is the folder load itself.
            EXPECT_TRUE(a.loading.pending_files);
        }
    });
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(a.model.slots[1].study->series.size(), 1u);
    // A load of single files records each file as a source, where a folder load records just the
    // folder.
    EXPECT_EQ(a.model.sources[1].size(), ct_files(phantom_dir(false)).size());
}

TEST_F(LoadingTest, SeriesSwitchInstallsTheVolumeOrChangesNothingWhenTheWorkspaceWasEmptied) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    a.model.slots[0].views[0].slice = 3;
    a.model.registration = ActiveRegistration{};
    const auto models = a.model.model_revision;
    const auto regs = a.model.reg_revision;
    // Series 0 is already displayed, yet switching to it runs a full load and moves slice 3 back
    // to the middle, 40 / 2 = 20.
    a.start_series_switch(0, 0);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(a.model.slots[0].views[0].slice, 20u);  // views reset on the new volume
    EXPECT_FALSE(a.model.registration);
    EXPECT_EQ(a.model.reg_revision, regs + 1);
    EXPECT_EQ(a.model.model_revision, models + 1);
    EXPECT_EQ(a.model.slots[0].study->active_series, 0u);

    a.start_series_switch(0, 9);  // no such series: nothing starts
    EXPECT_FALSE(a.model.jobs[kLoadJob]);
    // The workspace is emptied while the switch is under way, so the finished volume has no study
    // to go into.
    a.start_series_switch(0, 0);
    a.clear_slot(0);
    // Read after clearing, so that any change made by clearing itself is not blamed on the late
    // result. That result must be dropped without a new revision or a status message.
    const auto after_clear = a.model.model_revision;
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(a.model.slots[0].study);
    EXPECT_EQ(a.model.model_revision, after_clear);
    EXPECT_EQ(a.model.status, std::nullopt);
}

// A segmentation series bound to the displayed series but drawn on a coarser lattice, with one
// segment, and a region grow running from the volume's centre.
void off_lattice_series_and_a_grow(ViewerApp& a) {
    StudySlot& s = a.model.slots[0];
    const volume::Volume& v = *s.study->volume;
    volume::Grid coarse = v.grid();
    // Halving the dimensions while doubling the spacing keeps the physical extent: 96 x 96 x 40
    // becomes 48 x 48 x 20 with voxels twice as wide.
    for (std::size_t k = 0; k < 3; ++k) coarse.dims[k] /= 2;
    coarse.spacing = coarse.spacing * 2.0;
    auto series = dicomseg::SegSeries::make("coarse", coarse, s.study->series[0].series_instance_uid,
                                            s.study->series[0].study_instance_uid);
    // The mask needs one byte per voxel of the coarse grid, 48 * 48 * 20 = 46080. Every voxel is
    // set, so something must remain after resampling.
    series.segments.push_back(segmentation::Segmentation::from_mask(
        "half", {255, 0, 0}, coarse.dims, std::vector<std::uint8_t>(coarse.voxel_count(), 1)));
    s.study->seg_series.push_back(std::move(series));
    ASSERT_TRUE(a.features.struct_tools.grow.seed(v, {48, 48, 20}));
    a.features.struct_tools.grow_session = editor::GrowSession{0, 1.0f, 0.0f, false};
    editor::sync_grow_preview(editor::editing(a));
    // Without a real selection and preview here, the later checks that both are empty would pass
    // without proving anything.
    ASSERT_FALSE(a.features.struct_tools.grow.selected().empty());
    ASSERT_FALSE(a.features.struct_tools.stroke_voxels.empty());
}

// Installing a study and switching the series both put the workspace's segmentation series on
// the displayed lattice and end a region grow: a seed on the old volume means nothing on the new.
TEST_F(LoadingTest, InstallingAStudyOrAVolumeRebindsTheSegmentationsAndEmptiesTheGrow) {
    h.start(phantom_dir());
    ViewerApp& a = h.app();
    ASSERT_TRUE(h.settle());
    const std::array<std::size_t, 3> lattice{96, 96, 40};
    for (const char* how : {"series switch", "study installed"}) {
        SCOPED_TRACE(how);
        off_lattice_series_and_a_grow(a);
        if (std::string_view(how) == "series switch") {
            a.start_series_switch(0, 0);
            ASSERT_TRUE(h.settle());
        } else {
            // The study lives in the slot, so it must be copied before the slot is cleared.
            // Clearing first makes the call a fresh install instead of a merge, and handing the
            // copy over directly needs no worker thread.
            loader::LoadedStudy copy = *a.model.slots[0].study;
            a.clear_slot(0);
            a.on_study_loaded(0, std::move(copy));
        }
        const auto& segs = a.model.slots[0].study->seg_series;
        ASSERT_FALSE(segs.empty());
        EXPECT_EQ(segs.back().grid.dims, lattice);
        ASSERT_EQ(segs.back().segments.size(), 1u);
        EXPECT_EQ(segs.back().segments[0].dims(), lattice);
        // A mask of the right size could still be blank; this shows that the drawing itself was
        // carried to the new lattice.
        EXPECT_GT(segs.back().segments[0].voxel_count(), 0u);
        EXPECT_FALSE(a.features.struct_tools.grow_session);
        EXPECT_TRUE(a.features.struct_tools.grow.selected().empty());
        EXPECT_TRUE(a.features.struct_tools.stroke_voxels.empty());
        // Removes the rebound series so that the next pass starts with only the one it plants.
        a.model.slots[0].study->seg_series.clear();
    }
}

TEST_F(LoadingTest, AFailedLoadShowsItsErrorAndRemembersThePathUnchanged) {
    h.start();
    ViewerApp& a = h.app();
    // The path goes through a folder that does not exist and back with "..", so any normalising
    // would change it. Paths compare by their elements, and the last check would notice.
    const fs::path missing = tmp / "no" / ".." / "nothing here";
    a.start_load(0, missing);
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(a.model.slots[0].study);
    ASSERT_TRUE(a.model.status);
    EXPECT_NE(a.model.status->find("does not exist"), std::string::npos) << *a.model.status;
    EXPECT_EQ(a.model.sources[0], (std::vector<fs::path>{missing}));
}

TEST_F(LoadingTest, RestoreLoadsABAndCOneAtATime) {
    const fs::path one_file = ct_files(phantom_dir(false)).front();
    fs::create_directories(settings_file().parent_path());
    // The temporary stream closes at the end of this statement, so the settings are fully written
    // before the application starts.
    std::ofstream(settings_file()) << "session_a = " << canon(phantom_dir()) << "\nsession_b = " << one_file.string()
                                   << "\nsession_c = " << canon(phantom_dir(false)) << "\n";
    h.start();
    ViewerApp& a = h.app();
    a.restore_last_session();
    EXPECT_EQ(a.model.status, std::nullopt);
    EXPECT_TRUE(a.model.open[1]);
    EXPECT_TRUE(a.model.open[2]);
    EXPECT_FALSE(a.model.open[3]);
    EXPECT_TRUE(a.prefs.restore_modules);
    // No frame has run since the restore was requested, so all three entries are still queued; the
    // frames below start them one after another.
    EXPECT_EQ(a.loading.restore_queue.size(), 3u);
    std::vector<int> order;
    settle_watching(h, [&] {
        for (int ws : {0, 1, 2})
            if (a.model.slots[static_cast<std::size_t>(ws)].study &&
                std::find(order.begin(), order.end(), ws) == order.end())
                order.push_back(ws);
    });
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(a.model.slots[1].study->series.size(), 1u);
    EXPECT_EQ(a.model.slots[1].study->series[0].files.size(), 1u);  // B got the one file, loaded as files
    EXPECT_EQ(a.model.sources[2], (std::vector<fs::path>{fs::path(canon(phantom_dir(false)))}));
}

}  // namespace
}  // namespace qrv::app::testing
