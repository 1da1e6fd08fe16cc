// What the motion run and the group propagation know of their inputs and say of their readings:
// a phase's missing slice travels from its load into the group's and the run's notes, and one
// inside the target's extent leaves the phase out of the motion instead of being read as motion;
// the reference phase a run takes by default is the one the structures are drawn on; every model
// whose reading is off is named, whatever the others read; and two readings disagree on either a
// voxel or a quarter of the motion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/ranges.h>

#include "analysis/group.hpp"
#include "analysis/motion_run.hpp"
#include "motion_cases.hpp"
#include "motion_phantom.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
namespace wm = workflow::motion;
namespace sel = workflow::select;
using geometry::Vec3;
using motion::MotionModel;

// Two readings of one target's peak-to-peak motion on a lattice of a given voxel: apart by more
// than a voxel, or by more than a quarter of the larger reading, is a disagreement; either is
// enough. Below half a millimetre it is noise.
TEST(MotionNotes, ReadingsDisagreeOnAVoxelOrOnAQuarter) {
    struct Case {
        double less, more, voxel;
        bool disagree;
        const char* why;
    };
    const Case cases[] = {
        {4.0, 6.0, 3.0, true, "2 mm: under a voxel, over a quarter of 6 mm"},
        {8.0, 9.6, 1.5, true, "1.6 mm: over a voxel, under a quarter of 9.6 mm"},
        {8.0, 10.5, 2.0, true, "2.5 mm: over both"},
        {9.0, 10.0, 3.0, false, "1 mm: under a voxel and under a quarter of 10 mm"},
        {0.7, 1.1, 0.3, false, "0.4 mm: noise, over a voxel and a quarter"},
        {5.0, 5.0, 1.0, false, "no gap"},
        // The quarter is of the larger reading: 2.4 mm is under a quarter of 10.4 mm (2.6) though
        // over a quarter of 8 mm, and under a voxel of 3 mm; 2.7 mm is over a quarter of 10.7 mm.
        {8.0, 10.4, 3.0, false, "2.4 mm: under a voxel and under a quarter of 10.4 mm"},
        {8.0, 10.7, 3.0, true, "2.7 mm: over a quarter of 10.7 mm"},
        {9.1, 12.0, 2.95, false, "2.9 mm: under a voxel of 2.95 mm and a quarter of 12 mm"},
        {9.0, 12.0, 2.95, true, "3 mm: over a voxel of 2.95 mm, on a quarter of 12 mm"},
        {0.2, 0.75, 0.3, true, "0.55 mm: just over the noise, over a voxel"},
        {0.2, 0.65, 0.3, false, "0.45 mm: under the noise though over a voxel and a quarter"},
    };
    for (const auto& c : cases) EXPECT_EQ(motion::readings_disagree(c.less, c.more, c.voxel), c.disagree) << c.why;
}

// Two readings of one phase compared in direction as well as size: the same length the other way,
// or turned, lies apart; readings a few tenths apart agree.
TEST(MotionNotes, PhaseReadingsCompareInDirectionAsWellAsSize) {
    struct Case {
        Vec3 a, b;
        double voxel;
        bool apart;
        const char* why;
    };
    const Case cases[] = {
        {{0, 0, 5.0}, {0, 0, -5.0}, 3.0, true, "the same size the other way"},
        {{5.0, 0, 0}, {0, 0, 5.0}, 3.0, true, "the same size, turned"},
        {{0, 0, 6.25}, {0, 0, -1.28}, 3.0, true, "the wrong direction and a fifth of the size"},
        {{0, 0, 5.0}, {0.3, 0, 5.2}, 3.0, false, "a few tenths apart"},
        {{0, 0, 10.0}, {0, 2.4, 10.0}, 3.0, false, "2.4 mm apart: under a voxel and a quarter of 10.3 mm"},
        {{0, 0, 10.0}, {0, 2.9, 10.0}, 2.5, true, "2.9 mm apart: over a voxel of 2.5 mm"},
        {{0, 0, 0.2}, {0, 0, -0.2}, 0.3, false, "0.4 mm: noise"},
        {{-0.27, 0.61, -2.43},
         {0.13, 0.13, -2.77},
         3.0,
         false,
         "0.71 mm apart on 2.8 mm: over a quarter, within 1 mm and half a voxel of each other"},
        {{0, 0, 2.0}, {0, 0, 4.6}, 3.0, true, "2.6 mm apart: over 1 mm and half a voxel, and a quarter"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(motion::readings_apart(c.a, c.b, c.voxel), c.apart) << c.why;
        EXPECT_EQ(motion::readings_apart(c.b, c.a, c.voxel), c.apart) << c.why << ", swapped";
    }
}

Vec3 sine(std::size_t k, std::size_t n, double amplitude) {
    return {0, 0, amplitude * std::sin(2.0 * std::numbers::pi * double(k) / double(n))};
}

// A five-phase set of the phantom shifted ±5 mm along SI, the GTV drawn on every phase; phase 40 %
// loses one slice. Through the target, the phase is left out of the motion with a note naming it
// (and the group propagation says what its load knew); far from it, the phase is measured and the
// load's warning is a note of the run. Either way the readings stay on the truth.
TEST(MotionNotes, AMissingSliceTravelsAndIsNeverReadAsMotion) {
    const volume::Volume base = testing::motion_base();
    struct Case {
        const char* what;
        double z;  // where the slice goes, before the phase's shift
        bool left_out;
    };
    for (const Case& c :
         {Case{"through the target", testing::kGtv.centre.z, true}, Case{"far from it", -50.0, false}}) {
        testing::TempDir dir;
        std::vector<Vec3> shifts;
        for (std::size_t k = 0; k < 5; ++k) shifts.push_back(sine(k, 5, 5.0));
        const auto written = testing::write_4d(dir.path(), base, shifts,
                                               std::vector<std::vector<const testing::Ball*>>(5, {&testing::kGtv}));
        progress::Progress p;
        {
            auto whole = loader::load_directory(dir.path(), p);
            ASSERT_TRUE(whole) << fmt::format("{:#}", whole.error());
            testing::remove_slice_nearest(testing::phase_list(*whole, written)[2].second, c.z + shifts[2].z);
        }
        auto study = loader::load_directory(dir.path(), p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        ASSERT_EQ(study->fourd_groups.size(), 1u);

        wm::StudyRun run;
        run.targets = {"GTV"};
        run.models = {MotionModel::Rigid};
        run.local_rigid_margin_mm.reset();
        run.params = testing::quick_rigid();
        run.build_itv = true;
        auto q = wm::request_on_study(*study, run);
        ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
        progress::Progress rp;
        const auto out = wm::run(std::move(*q), rp);
        ASSERT_TRUE(out) << c.what << ": " << fmt::format("{:#}", out.error());
        const auto& rep = out->report;
        const std::string notes = fmt::format("{}", fmt::join(rep.notes, "\n"));
        EXPECT_NE(notes.find("phase 40%: Missing slices: 1 of 80 planes have no slice"), std::string::npos)
            << c.what << "\n"
            << notes;
        const bool listed = std::find(rep.phases.begin(), rep.phases.end(), "40%") != rep.phases.end();
        EXPECT_EQ(listed, !c.left_out) << c.what;
        EXPECT_EQ(notes.find("phase 40% is left out of the motion: 1 plane within 30 mm of the extent of 'GTV' "
                             "has no slice (z ") != std::string::npos,
                  c.left_out)
            << c.what << "\n"
            << notes;
        ASSERT_EQ(rep.tracks.size(), 1u);
        const auto d = rep.tracks[0].displacements();
        ASSERT_EQ(d.size(), rep.phases.size());
        for (std::size_t i = 0; i < d.size(); ++i) {
            const std::size_t k = static_cast<std::size_t>(
                std::find_if(written.phases.begin(), written.phases.end(),
                             [&](const testing::WrittenPhase& w) { return w.label == rep.phases[i]; }) -
                written.phases.begin());
            ASSERT_LT(k, shifts.size());
            EXPECT_LT((d[i] - shifts[k]).length(), 1.0 + 0.5 * base.spacing.z) << c.what << " " << rep.phases[i];
        }
        EXPECT_EQ(notes.find("under-read"), std::string::npos) << c.what << "\n" << notes;

        // The group propagation: the same load's warning is a note of its outcome.
        workflow::group::StudyRun g;
        g.structures = {"GTV"};
        g.params = testing::quick_rigid();
        progress::Progress gp;
        const auto carried = workflow::group::run_on_study(*study, g, gp);
        ASSERT_TRUE(carried) << fmt::format("{:#}", carried.error());
        const auto& gn = carried->outcome.notes;
        EXPECT_TRUE(std::any_of(gn.begin(), gn.end(), [](const std::string& n) {
            return n.starts_with("phase 40%: Missing slices: 1 of 80 planes have no slice");
        })) << fmt::format("{}", fmt::join(gn, "\n"));
    }
}

// With the structures drawn on one phase only, every front end's request measures from that
// phase; drawn on every phase, from the group's default reference; the reference named by the
// user stands over both.
TEST(MotionNotes, TheDefaultReferenceIsThePhaseTheStructuresAreDrawnOn) {
    const volume::Volume base = testing::motion_base();
    testing::TempDir dir;
    std::vector<Vec3> shifts;
    // The marker is drawn on every phase, the GTV on phase 40 % alone.
    std::vector<std::vector<const testing::Ball*>> drawn(5, {&testing::kMarker});
    for (std::size_t k = 0; k < 5; ++k) shifts.push_back(sine(k, 5, 4.0));
    drawn[2] = {&testing::kGtv, &testing::kMarker};
    const auto written = testing::write_4d(dir.path(), base, shifts, drawn);
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    struct Case {
        std::vector<std::string> targets;
        std::optional<std::string> named;
        std::string reference;
    };
    const Case cases[] = {
        {{"GTV"}, std::nullopt, "40%"},
        {{"GTV", "Marker"}, std::nullopt, "40%"},
        {{"Marker"}, std::nullopt, "0%"},
        {{"Marker"}, "60%", "60%"},
    };
    const auto phases = testing::phase_list(*study, written);
    for (const auto& c : cases) {
        wm::StudyRun run;
        run.targets.assign(c.targets.begin(), c.targets.end());
        run.reference_phase = c.named;
        const auto q = wm::request_on_study(*study, run);
        ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
        EXPECT_EQ(q->phases[q->reference].first, c.reference) << fmt::format("{}", fmt::join(c.targets, ", "));
        if (!c.named) {
            EXPECT_EQ(wm::default_reference(*study, study->fourd_groups[0], q->phases, c.targets), q->reference);
        }
    }
}

// The phantom's GTV carried by a local bump of its own (the body still), its contours drawn at half
// the bump: the global rigid fit reads no motion and the contours half of it. Each model's reading
// is checked on its own, so both are named, not only the one that reads least; and a model named
// is not offered as the one to check with.
TEST(MotionNotes, EveryModelThatMisreadsIsNamed) {
    const volume::Volume base = testing::motion_base();
    testing::TempDir dir, drawn_dir;
    constexpr std::size_t kPhases = 5;
    std::vector<simulate::SimParams> moves(kPhases);
    std::vector<Vec3> half;
    for (std::size_t k = 0; k < kPhases; ++k) {
        moves[k].bump_mm = sine(k, kPhases, 6.0);
        moves[k].bump_centre_mm = testing::kGtv.centre;
        moves[k].sigma_mm = 30.0;
        half.push_back(sine(k, kPhases, 3.0));
    }
    const auto written = testing::write_4d_moves(dir.path(), base, moves, {});
    const auto contours = testing::write_4d(drawn_dir.path(), base, half,
                                            std::vector<std::vector<const testing::Ball*>>(kPhases, {&testing::kGtv}));
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    auto drawn = loader::load_directory(drawn_dir.path(), p);
    ASSERT_TRUE(study && drawn);
    const auto phases = testing::phase_list(*study, written);
    const auto drawn_phases = testing::phase_list(*drawn, contours);
    // The truth: the bump at the GTV's centroid, averaged over its voxels.
    const auto mask = testing::ball_mask(testing::kGtv, {}, base.grid());
    std::vector<Vec3> truth;
    for (const auto& m : moves)
        truth.push_back(
            testing::true_displacement(mask, base.grid(), simulate::SimMapping(m, simulate::lattice_centre(base))));

    wm::MotionRequest q;
    q.params = testing::quick_rigid();
    q.group_name = "4DCT";
    q.study_uid = written.study_uid;
    q.phases = phases;
    q.targets = {*sel::find_drawn_on(*drawn, "GTV", drawn_phases[0].second.series_instance_uid)};
    q.contoured = wm::contoured_targets(*drawn, {"GTV"}, drawn_phases);
    q.models = {MotionModel::Rigid, MotionModel::AsContoured};
    q.build_itv = true;
    progress::Progress run;
    const auto out = wm::run(std::move(q), run);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    const auto& rep = out->report;
    const std::string notes = fmt::format("{}", fmt::join(rep.notes, "\n"));
    const double allowed = 1.0 + 0.5 * base.spacing.z;
    ASSERT_EQ(rep.tracks.size(), 2u);
    for (const auto& t : rep.tracks) {
        const auto off = testing::largest_error(t, truth);
        ASSERT_TRUE(off) << "one reading per phase";
        const double worst = *off;
        const std::string label = motion::label(t.model);
        std::printf("%s: peak to peak %.2f mm, largest error %.2f mm\n", label.c_str(), t.peak_to_peak(), worst);
        ASSERT_GT(worst, allowed) << label << ": the fixture no longer makes this model misread the target";
        const std::string named = fmt::format("the {} model may under-read 'GTV': on ", label);
        EXPECT_NE(notes.find(named), std::string::npos) << label << "\n" << notes;
        // Its advice names no model that is itself named: the two readings lie apart, so the
        // motion is uncertain and no model is advised.
        for (const auto& n : rep.notes)
            if (n.starts_with(named)) {
                EXPECT_EQ(n.find("check with the"), std::string::npos) << n;
                EXPECT_NE(n.find("no two models of this run read it alike: do not size a margin from it"),
                          std::string::npos)
                    << n;
            }
        EXPECT_NE(notes.find("the motion of 'GTV' is uncertain: no two models read it alike (peak to peak "),
                  std::string::npos)
            << notes;
        const auto itv = std::find_if(rep.itvs.begin(), rep.itvs.end(),
                                      [&](const motion::ItvResult& i) { return i.model == t.model; });
        ASSERT_NE(itv, rep.itvs.end());
        EXPECT_FALSE(itv->warning.empty()) << label;
    }
}

// Structures drawn on a series described "CT exhale", which names a breathing state but no phase
// and so is left out of the group (the group's notes say so): the group propagation carries them
// from where they are drawn, registering every phase, and never from a phase they are not on.
TEST(MotionNotes, AGroupCarriesFromTheContouredSeriesOutsideIt) {
    const volume::Volume base = testing::motion_base();
    testing::TempDir dir;
    std::vector<Vec3> shifts;
    std::vector<std::vector<const testing::Ball*>> drawn(5);
    for (std::size_t k = 0; k < 5; ++k) shifts.push_back(sine(k, 5, 4.0));
    drawn[2] = {&testing::kGtv};
    const auto written = testing::write_4d(dir.path(), base, shifts, drawn);
    const auto mod = testing::run_command(fmt::format("dcmodify -nb -m \"SeriesDescription=CT exhale\" {}/CT* 2>&1",
                                                      testing::quoted(dir.path() / "P02")));
    ASSERT_EQ(mod.status, 0) << mod.output;
    progress::Progress p;
    auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    workflow::group::StudyRun g;
    g.structures = {"GTV"};
    g.params = testing::quick_rigid();
    progress::Progress gp;
    const auto carried = workflow::group::run_on_study(*study, g, gp);
    ASSERT_TRUE(carried) << fmt::format("{:#}", carried.error());
    EXPECT_EQ(carried->source_label, "CT exhale");
    EXPECT_EQ(carried->source.how, "drawn on");
    EXPECT_EQ(carried->outcome.source_uid, written.phases[2].series_uid);
    EXPECT_TRUE(carried->outcome.source_phase.empty());
    ASSERT_EQ(carried->outcome.phases.size(), 4u);
    for (const auto& ph : carried->outcome.phases) {
        EXPECT_TRUE(ph.figures.has_value()) << ph.phase << ": every phase is registered to the contoured series";
        ASSERT_EQ(ph.propagated.size(), 1u) << ph.phase;
    }
    const auto& notes = carried->outcome.notes;
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.find("'CT exhale' is not in the group") != std::string::npos;
    })) << fmt::format("{}", fmt::join(notes, "\n"));

    // The motion run measures structures on a phase of the group: drawn only outside it, the
    // refusal says where and what to do, and once carried onto the phases the run takes them.
    wm::StudyRun m;
    m.targets = {"GTV"};
    const auto refused = wm::request_on_study(*study, m);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()),
              fmt::format("'GTV' is not drawn on the reference phase {}: it is drawn on the series 'CT exhale', "
                          "outside the group; carry it onto the group's phases first (a group propagation takes it "
                          "from there), then run the motion again",
                          carried->outcome.phases[0].phase));
    for (const auto& ph : carried->outcome.phases)
        if (auto series = ph.seg_series("Propagated")) study->seg_series.push_back(std::move(*series));
    const auto taken = wm::request_on_study(*study, m);
    ASSERT_TRUE(taken) << fmt::format("{:#}", taken.error());
    ASSERT_EQ(taken->targets.size(), 1u);
    EXPECT_EQ(taken->phases.size(), 4u);
}

}  // namespace
}  // namespace qrv
