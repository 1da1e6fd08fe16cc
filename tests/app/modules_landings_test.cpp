// What the frame does with the values of the body contour, combine, DVH and motion jobs when the
// workspace is not what the job started from, or when the value sits on a threshold: each value is
// delivered by a real job on its own thread and installed by real frames.
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "analysis/motion_run.hpp"
#include "app/autotools/state.hpp"
#include "app/dvh_win/dialog.hpp"
#include "app/structedit/state.hpp"
#include "app/windows/motion_win.hpp"
#include "editing_fixture.hpp"

namespace qrv::app::testing {
namespace {

template <class T>
Job<T> deliver(T value) {
    return Job<T>::spawn(std::make_shared<progress::Progress>(),
                         [v = std::move(value)](progress::Progress&) mutable { return std::move(v); });
}

class LandingsTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
    }
    ViewerApp& a() { return h.app(); }
    template <class F>
    bool until_empty(F running, double seconds = 60.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (running()) {
            if (std::chrono::steady_clock::now() > end) return false;
            h.frame();
        }
        return true;
    }
};

// The same-volume test of every segmentation landing compares the whole lattice: another
// reconstruction of the same frame and matrix (shifted origin, other spacing) is not the volume the
// tool ran on.
TEST_F(LandingsTest, ASegmentationLandsOnlyOnTheLatticeItWasComputedFor) {
    a().slots[0].study = one_series_study();
    const auto& st = *a().slots[0].study;
    const seg_engines::PhaseInfo here = seg_engines::PhaseInfo::displayed(st);
    struct Case {
        const char* what;
        volume::Vec3 origin_shift;
        double spacing_x;
        std::string series;
        bool lands;
    };
    const Case cases[] = {
        {"the same lattice", {0, 0, 0}, 2.0, "1.1", true},
        {"a shifted origin", {0, 0, 4.0}, 2.0, "1.1", false},
        {"a half-voxel shift", {1.0, 0, 0}, 2.0, "1.1", false},
        {"another spacing", {0, 0, 0}, 2.5, "1.1", false},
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
    r.dims = here.grid.dims;
    r.mask.assign(here.grid.voxel_count(), 1);
    r.voxels = here.grid.voxel_count();
    auto& slot = a().slots[0];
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
TEST_F(LandingsTest, CombineWithoutASetMakesSegmentationsWithItsOwnUids) {
    for (int ws : {0, 1}) {
        a().open[static_cast<std::size_t>(ws)] = true;
        a().slots[static_cast<std::size_t>(ws)].study = one_series_study();
        a().slots[static_cast<std::size_t>(ws)].set = std::numeric_limits<std::size_t>::max();
    }
    auto& t = a().struct_tools;
    const auto grid = a().slots[0].study->volume->grid();
    std::vector<std::uint8_t> mask(grid.voxel_count(), 0);
    for (std::size_t z = 2; z < 5; ++z)
        for (std::size_t y = 4; y < 9; ++y)
            for (std::size_t x = 4; x < 9; ++x) mask[x + 16 * (y + 16 * z)] = 1;
    structedit::CombineResult r{mask, 75, 0.6, 1, "Combined", "ORGAN", grid, std::nullopt, 0.1, true};
    std::set<std::string> uids;
    for (int ws : {0, 1}) {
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
    EXPECT_EQ(uids.size(), 4u);
    for (const auto& u : uids) EXPECT_FALSE(u.empty());
}

// The DVH message names the curves whose part outside the dose grid is strictly above 0.1 %.
TEST_F(LandingsTest, DvhMessageCountsCurvesStrictlyAboveATenthOfAPercentOutside) {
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
    for (const Case& c : {Case{0.0, "2 curve(s) in 0.50 s"}, Case{1.0, "2 curve(s) in 0.50 s"},
                          Case{2.0, "2 curve(s) in 0.50 s - 1 extend outside the dose grid"}}) {
        a().dvh_dialog.emplace();
        a().dvh_dialog->message = "old";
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
TEST_F(LandingsTest, AMotionResultWhoseStudyIsGoneKeepsItsReport) {
    auto& m = a().windows.motion;
    m.dialog.emplace();
    workflow::motion::OutSeries out;
    out.label = "ITV (motion)";
    out.grid = one_series_study().volume->grid();
    workflow::motion::MotionOutcome o;
    o.report.title = "#1 A · G · ref 0%";
    o.study_uid = "9.1";
    o.itv_series = out;
    o.phase_series.push_back(out);
    for (const bool emptied : {true, false}) {
        // Emptied, or holding another study than the run's.
        a().slots[0].study.reset();
        if (!emptied) {
            a().slots[0].study = one_series_study();
            a().slots[0].study->series[0].study_instance_uid = "9.2";
        }
        const std::size_t runs = m.runs.size();
        m.job = deliver(motion_win::MotionDone{0, o});
        ASSERT_TRUE(until_empty([&] { return m.job.has_value(); }));
        ASSERT_EQ(m.runs.size(), runs + 1) << emptied;
        EXPECT_EQ(m.runs.back().title, "#1 A · G · ref 0%");
        EXPECT_EQ(m.selected, runs);
        EXPECT_TRUE(m.results_open);
        if (emptied) {
            EXPECT_FALSE(m.dialog);  // the window closes with its workspace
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
