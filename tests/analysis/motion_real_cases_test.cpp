// The motion run on ten phases made from a real thorax CT (a quarter of its in-plane resolution)
// whose contoured tumour moves by a known local motion, in the ways a 4D set goes wrong in
// practice: a phase lacking the slice through the tumour, the body moving against the tumour, the
// structures drawn on the 50 % phase alone, and phases described with their breathing state. The
// run is started as every front end starts it (request_on_study); each model either reads each
// phase within a millimetre and half a slice of the truth or is named by a note, and each ITV is
// printed against the true union.
#include <gtest/gtest.h>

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

namespace wm = workflow::motion;
namespace sel = workflow::select;
using geometry::Vec3;
using motion::MotionModel;

constexpr std::size_t kPhases = 10;
constexpr std::size_t kHalf = 5;  // the 50 % phase

struct Case {
    const char* what;
    // The move of the phase at the angle θ of the cycle, about the tumour's centre `c`.
    simulate::SimParams (*move)(double theta, const Vec3& c);
    bool drawn_on_half_only = false;  // else the tumour is drawn on every phase where it lies
    bool half_loses_a_slice = false;  // the 50 % phase's slice through the tumour is removed
    bool breathing_names = false;     // 0 % is "CT 0% exhale", 50 % "CT 50% inhale"
};

simulate::SimParams bump(const Vec3& along, const Vec3& c) {
    simulate::SimParams p;
    p.bump_mm = along;
    p.bump_centre_mm = c;
    p.sigma_mm = 30.0;
    return p;
}

// From the tumour at rest on 0 % to 10 mm SI on 50 % and back.
simulate::SimParams out_and_back(double t, const Vec3& c) { return bump({0, 0, 5.0 * (1.0 - std::cos(t))}, c); }

const Case kCases[] = {
    {"one slice missing through the tumour on phase 50%",
     [](double t, const Vec3& c) { return bump({0, 0, 10.0 * std::sin(t)}, c); }, false, true, false},
    {"the body moving against its tumour",
     [](double t, const Vec3& c) {
         // The tumour's net motion is +6.25 mm where the body's is -4 mm.
         simulate::SimParams p = bump({0, 0, 10.25 * std::sin(t)}, c);
         p.translation_mm = {0, 0, -4.0 * std::sin(t)};
         return p;
     },
     false, false, false},
    {"the structures drawn on phase 50% alone", out_and_back, true, false, false},
    {"phases described exhale and inhale, drawn on the inhale phase", out_and_back, true, false, true},
};

TEST(MotionRealCasesSlow, EveryModelReadsEachPhaseOrIsNamed) {
    const testing::RealThorax thorax = testing::real_thorax();
    ASSERT_FALSE(thorax.mask.empty());
    const volume::Volume& base = thorax.base;
    const rtstruct::Roi* roi = &thorax.roi;
    const auto* mask = &thorax.mask;
    const volume::Grid g = base.grid();
    const auto centre = motion::centroid_mm(*mask, g);
    ASSERT_TRUE(centre);
    // The carried tumour moves in whole slices: half a slice on top of the millimetre.
    const double allowed = 1.0 + 0.5 * base.spacing.z;

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        std::vector<simulate::SimParams> moves;
        std::vector<simulate::SimMapping> maps;
        for (std::size_t k = 0; k < kPhases; ++k) {
            moves.push_back(c.move(2.0 * std::numbers::pi * double(k) / double(kPhases), *centre));
            maps.emplace_back(moves.back(), simulate::lattice_centre(base));
        }
        // The tumour as drawn on a phase: its contours moved with it, in whole slices along SI.
        std::vector<bool> drawn_on(kPhases, true);
        if (c.drawn_on_half_only)
            for (std::size_t k = 0; k < kPhases; ++k) drawn_on[k] = k == kHalf;
        const auto rois = testing::drawn_on_phases(*roi, *mask, g, maps, drawn_on);
        testing::TempDir dir;
        const auto written = testing::write_4d_rois(dir.path(), base, moves, rois);
        progress::Progress p;
        if (c.half_loses_a_slice) {
            auto whole = loader::load_directory(dir.path(), p);
            ASSERT_TRUE(whole) << fmt::format("{:#}", whole.error());
            const Vec3 d = testing::true_displacement(*mask, g, maps[kHalf]);
            testing::remove_slice_nearest(testing::phase_list(*whole, written)[kHalf].second, centre->z + d.z);
        }
        if (c.breathing_names)
            for (const auto& [folder, text] : {std::pair{"P00", "CT 0% exhale"}, std::pair{"P05", "CT 50% inhale"}}) {
                const auto mod =
                    testing::run_command(fmt::format("dcmodify -nb -m \"SeriesDescription={}\" {}/CT* 2>&1", text,
                                                     testing::quoted(dir.path() / folder)));
                ASSERT_EQ(mod.status, 0) << mod.output;
            }
        auto study = loader::load_directory(dir.path(), p);
        ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
        ASSERT_EQ(study->fourd_groups.size(), 1u);
        ASSERT_EQ(study->fourd_groups[0].phase_members().size(), kPhases) << "every phase joins the group";

        wm::StudyRun run;
        run.targets = {"GTV-1"};
        run.models = {MotionModel::Rigid, MotionModel::Deformable};
        if (!c.drawn_on_half_only) run.models.push_back(MotionModel::AsContoured);
        run.build_itv = true;
        auto q = wm::request_on_study(*study, run);
        ASSERT_TRUE(q) << fmt::format("{:#}", q.error());
        const std::size_t ref = c.drawn_on_half_only ? kHalf : 0;
        EXPECT_EQ(q->phases[q->reference].first, written.phases[ref].label) << "measured from where it is drawn";
        progress::Progress rp;
        const auto out = wm::run(std::move(*q), rp);
        ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
        const auto& rep = out->report;
        const std::string notes = fmt::format("{}", fmt::join(rep.notes, "\n"));
        const bool half_listed = std::find(rep.phases.begin(), rep.phases.end(), "50%") != rep.phases.end();
        EXPECT_EQ(half_listed, !c.half_loses_a_slice) << notes;
        if (c.half_loses_a_slice) {
            EXPECT_NE(notes.find("phase 50% is left out of the motion: 1 plane within 30 mm of the extent of 'GTV-1' "
                                 "has no slice"),
                      std::string::npos)
                << notes;
        }

        // The truth over the phases measured, from the tumour as drawn on the reference.
        auto drawn = sel::Structure::from_roi(rois[ref].front());
        drawn.frame_of_reference_uid = base.frame_of_reference_uid;
        const auto drawn_mask = drawn.mask_on(g);
        ASSERT_TRUE(drawn_mask);
        std::vector<Vec3> truth;
        std::vector<simulate::SimMapping> measured;
        for (const auto& label : rep.phases) {
            const auto w = std::find_if(written.phases.begin(), written.phases.end(),
                                        [&](const testing::WrittenPhase& x) { return x.label == label; });
            ASSERT_NE(w, written.phases.end()) << label;
            const auto k = static_cast<std::size_t>(w - written.phases.begin());
            truth.push_back(testing::true_reading(*drawn_mask, g, maps[ref], maps[k]));
            measured.push_back(maps[k]);
        }
        double truth_p2p = 0.0;
        for (const auto& a : truth)
            for (const auto& b : truth) truth_p2p = std::max(truth_p2p, (a - b).length());
        const auto itv_truth = testing::true_union(*mask, g, measured);
        const double truth_cm3 = double(std::count(itv_truth.begin(), itv_truth.end(), std::uint8_t{1})) *
                                 base.spacing.x * base.spacing.y * base.spacing.z / 1000.0;
        std::printf("%s (truth: peak to peak %.2f mm, ITV %.2f cm3; reference %s)\n", c.what, truth_p2p, truth_cm3,
                    rep.phases[rep.tracks.empty() ? 0 : rep.tracks[0].reference].c_str());
        for (const auto& n : rep.notes) std::printf("  note: %s\n", n.c_str());
        ASSERT_EQ(rep.tracks.size(), run.models.size());
        testing::Confusion table;  // readings named by any note; within the tolerance, by the image check
        for (const auto& t : rep.tracks) {
            const auto off = testing::largest_error(t, truth);
            ASSERT_TRUE(off) << "one reading per phase";
            const double worst = *off;
            const std::string label = motion::label(t.model);
            const bool noted = testing::names_under_reading(rep.notes, label, "GTV-1");
            const auto itv = std::find_if(rep.itvs.begin(), rep.itvs.end(),
                                          [&](const motion::ItvResult& i) { return i.model == t.model; });
            ASSERT_NE(itv, rep.itvs.end()) << label;
            std::printf(
                "  %s: peak to peak %.2f mm, largest error %.2f mm, ITV %.2f cm3 (%.0f %% of the true union)%s%s\n",
                label.c_str(), t.peak_to_peak(), worst, itv->volume_cm3, 100.0 * itv->volume_cm3 / truth_cm3,
                itv->warning.empty() ? "" : ", flagged", noted ? ", named" : "");
            EXPECT_TRUE(worst <= allowed || noted) << "the " << label << " model reads the tumour up to " << worst
                                                   << " mm from the truth and is named nowhere";
            // The image check names no reading within the tolerance.
            const bool by_check = testing::named_by_image_check(rep.notes, label, "GTV-1");
            EXPECT_TRUE(worst > allowed || !by_check)
                << "the " << label << " model reads within " << worst << " mm and the image check names it";
            table.count(worst > allowed, noted, by_check);
        }
        table.print(c.what);

        // The group propagation starts from where the tumour is drawn, whatever the series is called.
        workflow::group::StudyRun gr;
        gr.structures = {"GTV-1"};
        gr.params = testing::quick_rigid();
        progress::Progress gp;
        const auto carried = workflow::group::run_on_study(*study, gr, gp);
        ASSERT_TRUE(carried) << fmt::format("{:#}", carried.error());
        EXPECT_EQ(carried->outcome.source_uid, written.phases[ref].series_uid);
        if (c.half_loses_a_slice) {
            const auto& gn = carried->outcome.notes;
            EXPECT_TRUE(std::any_of(gn.begin(), gn.end(), [](const std::string& n) {
                return n.starts_with("phase 50%: Missing slices: 1 of");
            })) << fmt::format("{}", fmt::join(gn, "\n"));
        }
    }
}

}  // namespace
}  // namespace qrv
