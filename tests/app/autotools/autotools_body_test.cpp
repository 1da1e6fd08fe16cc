// The body contour tool: the defaults by modality, the classical run on the phantom filed as an
// EXTERNAL structure and a segment, the outcome lines, the empty body, the workspace that moved on
// and the landing over the phases of a group.
#include <chrono>
#include <thread>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/playback/play.hpp"
#include "app/state/autotools/state.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/support/editing_fixture.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

namespace at = auto_tools;
namespace se = seg_engines;

// Drives the body contour tool in two ways: real jobs on loaded images, and hand-made results
// passed straight to the landing function. A real run starts with start_body and goes on while
// frames are drawn, until its job slot is empty. Landing then files segments or structures into
// the study of slot 0 and reports through the dialog's outcome line, the model's status or the
// study's warnings. The tests read that same study and dialog back, so each step builds on what
// earlier steps filed.
class AutotoolsBodyTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    // Checking the slot right after the start catches a refused start, which the wait alone would
    // take for a finished job. A failed ASSERT leaves only this helper, so callers still check
    // status and outcome themselves.
    void run_body() {
        at::start_body(auto_tools::tooling(a()));
        ASSERT_TRUE(a().model.jobs[auto_tools::kBodyJob]);
        run_body_wait();
    }
    // The wait draws frames because the job is collected from the frame loop; sleeping alone would
    // never empty the slot. The 600 second limit turns a hung job into a failure.
    void run_body_wait() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        while (a().model.jobs[auto_tools::kBodyJob] && std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(a().model.jobs[auto_tools::kBodyJob]);
    }
    // The dialog state is created on first use, writing both segments and structures. Later calls
    // return the same object, so settings changed by a test stay in force for its next run.
    at::BodyDialog& dialog() {
        if (!a().features.auto_tools.body) {
            a().features.auto_tools.body.emplace();
            a().features.auto_tools.body->tool_output.output = se::kBoth;
        }
        return *a().features.auto_tools.body;
    }
};

TEST_F(AutotoolsBodyTest, ClassicalRunOnThePhantomFilesBodyBesideTheExistingOne) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    auto& st = *a().model.slots[0].study;
    ASSERT_FALSE(st.structure_sets.empty());
    const std::size_t shown = a().model.slots[0].set;
    auto& set = st.structure_sets[shown];
    ASSERT_TRUE(std::any_of(set.rois.begin(), set.rois.end(), [](const auto& r) { return r.name == "BODY"; }));
    // The phantom's set already has a BODY, so the new contour must be added under another name
    // and leave the count exactly one higher.
    const std::size_t before = set.rois.size();
    auto& d = dialog();
    d.tool_output.target_set = shown;
    d.name = "  ";  // blank runs as "BODY"
    // The run's figures, computed the way the command-line driver does.
    progress::Progress p;
    // Uses the same volume and the CT defaults, so its voxel count and volume are the expected
    // values for the run through the dialog.
    const auto direct = bodymask::contour_body(*st.volume, bodymask::default_options("CT"), {}, p);
    ASSERT_TRUE(direct) << fmt::format("{:#}", direct.error());
    ASSERT_GT(direct->voxels, 0u);
    run_body();
    ASSERT_FALSE(a().model.status) << *a().model.status;
    // The set is looked up again by index, because filing may have moved or replaced what the
    // earlier reference pointed to.
    const auto& after = st.structure_sets[shown];
    ASSERT_EQ(after.rois.size(), before + 1);
    EXPECT_EQ(after.rois.back().name, "BODY (2)");
    EXPECT_EQ(after.rois.back().interpreted_type, "EXTERNAL");
    const auto& segs = st.seg_series.at(a().model.slots[0].seg_series).segments;
    ASSERT_FALSE(segs.empty());
    // Only the ROI had to avoid an existing BODY; the segment keeps the plain name.
    EXPECT_EQ(segs.back().name, "BODY");
    EXPECT_EQ(segs.back().color, (segmentation::Color{230, 230, 220}));
    EXPECT_EQ(segs.back().voxel_count(), direct->voxels);
    ASSERT_TRUE(d.outcome);
    // rfind with position 0 tests for a prefix. The text after it holds the elapsed seconds, which
    // differ from run to run.
    EXPECT_EQ(d.outcome->rfind(fmt::format("✔ BODY: {:.2f} cm³ in ", direct->volume_cm3), 0), 0u) << *d.outcome;
    EXPECT_NE(d.outcome->find(" cm³ of couch, chair, immobilisation and stray objects left out"), std::string::npos);
    EXPECT_EQ(d.outcome->find(" on "), std::string::npos);  // no network, no device

    // A new set with no name is called "Body".
    d.tool_output.target_set.reset();
    d.tool_output.set_name.clear();
    d.name = "Outline";
    run_body();
    EXPECT_EQ(st.structure_sets.back().label, "Body");
    EXPECT_EQ(st.structure_sets.back().rois.at(0).name, "Outline");

    // Cancel files nothing and says nothing.
    const std::size_t sets = st.structure_sets.size();
    at::start_body(auto_tools::tooling(a()));
    // No frame is drawn before run_body, so the cancelled job still holds the slot when start_body
    // is called again. That second call must not begin a new run: with no target set chosen, its
    // result would add a set and change the count.
    a().model.jobs[auto_tools::kBodyJob]->progress->cancel();
    run_body();
    EXPECT_FALSE(a().model.status);
    EXPECT_EQ(st.structure_sets.size(), sets);
}

TEST_F(AutotoolsBodyTest, LandingRefusalsAndPhaseOutcome) {
    h.start();
    auto study = one_series_study("1.1");
    // Series 1.2 and 1.3 serve as the other phases in the three-phase landing further down.
    study.series.push_back(series_info("1.2"));
    study.series.push_back(series_info("1.3"));
    a().model.slots[0].study = std::move(study);
    auto& st = *a().model.slots[0].study;
    auto& d = dialog();
    d.tool_output.output = se::kSegments;
    // Builds a result that matches the given phase in dimensions and frame of reference, with the
    // first n voxels set. At 8 mm³ per voxel, n = 40 gives 40 * 8 / 1000 = 0.32 cm³; n = 0 gives
    // an empty body.
    auto result_for = [&](const se::PhaseInfo& info, std::size_t n) {
        bodymask::BodyResult r;
        r.name = "BODY";
        r.dims = info.grid.dims;
        r.frame_of_reference = info.grid.frame_of_reference_uid;
        r.mask.assign(info.grid.voxel_count(), 0);
        for (std::size_t i = 0; i < n; ++i) r.mask[i] = 1;
        r.voxels = n;
        r.volume_cm3 = static_cast<double>(n) * 8.0 / 1000.0;
        // The piece volumes are fixed and do not follow from n; they are there for the outcome
        // text.
        r.pieces = {{n / 2, 1.5}, {n / 2, 0.25}};
        r.thin_kept_voxels = 125;
        r.seconds = 2.0;
        return r;
    };
    // The phase is captured when the lambda is called, so a workspace change made between this
    // call and the landing shows up as a mismatch.
    auto one = [&](std::size_t n) {
        at::PhaseResults<bodymask::BodyResult> l;
        const auto info = se::PhaseInfo::displayed(st);
        l.emplace_back(info, result_for(info, n));
        return at::BodyDone{0, std::move(l)};
    };

    // The outcome line with separate bodies and thin anatomy (2 mm voxels: 8 mm³).
    at::on_body_done(auto_tools::tooling(a()), one(40));
    ASSERT_TRUE(d.outcome);
    // Thin anatomy is 125 voxels * 8 mm³ = 1.00 cm³. The left-out volume reads 0.00 because
    // result_for does not set it.
    EXPECT_EQ(*d.outcome,
              "✔ BODY: 0.32 cm³, 2 separate bodies (1.50 + 0.25) cm³ in 2.0 s - 0.00 cm³ of couch, chair, "
              "immobilisation and stray objects left out, 1.00 cm³ of thin anatomy kept");

    // Empty: the text, the outcome kept.
    at::on_body_done(auto_tools::tooling(a()), one(0));
    EXPECT_EQ(a().model.status, "The body contour came out empty - lower the threshold, or reduce the opening radius.");
    // The one segment is from the 40-voxel landing; the empty result added none.
    EXPECT_EQ(st.seg_series.at(0).segments.size(), 1u);

    // Same dimensions, another frame of reference: discarded.
    a().model.status.reset();
    // Must be built before the volume is swapped, or it would carry the new frame of reference and
    // be accepted.
    auto moved = one(10);
    auto v = std::make_shared<volume::Volume>(*st.volume);
    v->frame_of_reference_uid = "7.7";
    st.volume = v;
    at::on_body_done(auto_tools::tooling(a()), std::move(moved));
    EXPECT_EQ(a().model.status,
              "Body contour finished, but the workspace changed while it was running - the result was discarded.");
    EXPECT_EQ(st.seg_series.at(0).segments.size(), 1u);

    // Over three phases, one empty.
    a().model.status.reset();
    at::PhaseResults<bodymask::BodyResult> phases;
    for (int i = 0; i < 3; ++i) {
        se::PhaseInfo info = se::PhaseInfo::displayed(st);
        // Gives 1.1, 1.2 and 1.3, the series in the study, so each phase finds its target. The
        // labels become 00%, 10% and 20%, and the empty one is 10%.
        info.series_uid = fmt::format("1.{}", i + 1);
        info.label = fmt::format("{}0%", i);
        info.group = "Breathing";
        phases.emplace_back(info, result_for(info, i == 1 ? 0 : 12));
    }
    at::on_body_done(auto_tools::tooling(a()), at::BodyDone{0, std::move(phases)});
    // One empty phase does not fail the whole landing: it is counted in the outcome and named in
    // the warnings, while the status stays clear.
    EXPECT_FALSE(a().model.status);
    EXPECT_EQ(*d.outcome, "✔ BODY on 2 of 3 phases of Breathing - 1 came out empty");
    ASSERT_EQ(st.warnings.back(), "phase 10%: the body contour came out empty");

    // Nothing reached any phase.
    at::PhaseResults<bodymask::BodyResult> none;
    se::PhaseInfo gone = se::PhaseInfo::displayed(st);
    // No series in the study has this UID. As it is the only phase, nothing can be filed and the
    // reason goes to the status instead of the warnings.
    gone.series_uid = "4.4";
    gone.label = "0%";
    gone.group = "Breathing";
    none.emplace_back(gone, result_for(gone, 5));
    at::on_body_done(auto_tools::tooling(a()), at::BodyDone{0, std::move(none)});
    EXPECT_EQ(a().model.status, "phase 0%: its image series is no longer in the workspace");
}

TEST_F(AutotoolsBodyTest, EveryPhaseOfTheGroupGetsItsOwnBody) {
    const auto fx = qrv::testing::make_4d_ct(tmp / "4d", 10, false);
    h.start(tmp / "4d");
    ASSERT_TRUE(h.settle());
    const auto list = play::fourd_phases(a().model.slots, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->indices.size(), 10u);
    auto& st = *a().model.slots[0].study;
    // Copied before the run, to check later that landing on ten phases leaves the displayed one
    // selected.
    const std::string shown = st.series[st.active_series].series_instance_uid;
    auto& d = dialog();
    d.tool_output.output = se::kSegments;
    d.tool_output.every_phase = true;
    run_body();
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(d.outcome);
    EXPECT_EQ(*d.outcome, fmt::format("✔ BODY on 10 of 10 phases of {}", list->group));
    // One segmentation series per phase, each on its phase's series, holding BODY.
    std::set<std::string> on;
    for (const auto& s : st.seg_series) {
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].name, "BODY");
        EXPECT_GT(s.segments[0].voxel_count(), 0u);
        on.insert(s.referenced_series_uid);
    }
    // The set drops duplicates, so ten entries mean ten different series were referenced.
    EXPECT_EQ(on.size(), 10u);
    // The displayed phase's series is the current one afterwards.
    EXPECT_EQ(st.seg_series.at(a().model.slots[0].seg_series).referenced_series_uid, shown);

    // A phase switch during a single-series run: the result is discarded with the text.
    d.tool_output.every_phase = false;
    const std::size_t before = st.seg_series.size();
    // Started without run_body so that the series can be switched before the next frame; the
    // result therefore cannot land ahead of the switch.
    at::start_body(auto_tools::tooling(a()));
    ASSERT_TRUE(a().model.jobs[auto_tools::kBodyJob]);
    // Picks a phase that is not displayed: the second if the first is active, otherwise the first.
    const std::size_t other = list->indices[0] == st.active_series ? list->indices[1] : list->indices[0];
    st.active_series = other;  // another phase of the same frame and matrix
    run_body_wait();
    EXPECT_EQ(a().model.status,
              "Body contour finished, but the workspace changed while it was running - the result was discarded.");
    EXPECT_EQ(st.seg_series.size(), before);
}

}  // namespace
}  // namespace qrv::app::testing
