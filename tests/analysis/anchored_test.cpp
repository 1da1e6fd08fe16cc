// The anchored workflow: its refusals, the signed distance map, the per-phase anchor lookup on a
// phase's own series, and a run by contours on a generated 4D CT with known shifts.
#include <gtest/gtest.h>

#include "analysis/anchored.hpp"
#include "motion_phantom.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace anc = workflow::anchored;
namespace sel = workflow::select;
using geometry::Vec3;
using registration::RegMethod;
using select_colour = sel::Colour;

// Only the methods are set in each request, with no phase, anchor or volume, so the exact error
// text shows that the method is what the run refuses.
TEST(Anchored, RefusesWrongMethodsBeforeAnyWork) {
    struct Case {
        RegMethod rigid;
        std::optional<RegMethod> refine;
        const char* error;
    };
    // The second row pairs a valid refinement with a deformable first stage, so a good refinement
    // does not excuse a wrong rigid method. Landmarks and Given are refused too, each in the stage
    // where it is tried.
    const Case cases[] = {
        {RegMethod::ElastixBSpline, std::nullopt, "the anchored rigid stage needs a rigid method"},
        {RegMethod::PlastimatchBSpline, RegMethod::ElastixBSpline, "the anchored rigid stage needs a rigid method"},
        {RegMethod::Landmarks, std::nullopt, "the anchored rigid stage needs a rigid method"},
        {RegMethod::ElastixRigid, RegMethod::ElastixRigid, "the anchored refinement needs a deformable method"},
        {RegMethod::ElastixRigid, RegMethod::Given, "the anchored refinement needs a deformable method"},
    };
    for (const auto& c : cases) {
        anc::AnchoredRequest r;
        r.rigid.method = c.rigid;
        if (c.refine) {
            r.refine = registration::RegParams{};
            r.refine->method = *c.refine;
        }
        // A fresh Progress for each case, so that the empty text checked below belongs to this run
        // alone.
        progress::Progress p;
        auto out = anc::run(std::move(r), p);
        ASSERT_FALSE(out);
        EXPECT_EQ(fmt::format("{:#}", out.error()), c.error);
        EXPECT_EQ(p.get(), "");  // no progress message
    }
    // The defaults derived from the user's settings.
    registration::RegParams user;
    // These settings suit a deformable run: the method, the identity start and the start transform
    // must not reach the rigid stage, while the iteration count must.
    user.method = RegMethod::PlastimatchBSpline;
    user.init = registration::init::Identity{};
    user.start_transform = std::make_shared<const registration::Transform3>();
    user.iterations = 77;
    const auto rigid = anc::default_rigid(user);
    EXPECT_EQ(rigid.method, RegMethod::ElastixRigid);
    EXPECT_TRUE(std::holds_alternative<registration::init::Auto>(rigid.init));
    EXPECT_FALSE(rigid.start_transform);
    EXPECT_EQ(rigid.iterations, 77u);
    EXPECT_EQ(anc::default_deformable(user).method, RegMethod::PlastimatchBSpline);
    // Given is no deformable method, so the default falls back to the elastix B-spline; the
    // deformable method set before was kept as it was.
    user.method = RegMethod::Given;
    EXPECT_EQ(anc::default_deformable(user).method, RegMethod::ElastixBSpline);
}

TEST(Anchored, SignedDistanceMap) {
    volume::Volume v;
    v.dims = {61, 61, 61};
    // With 61 voxels of 2 mm from -60 mm, index 30 lies at 0 mm on each axis and index k at 2k -
    // 60 mm.
    v.spacing = {2, 2, 2};
    v.origin = {-60, -60, -60};
    v.frame_of_reference_uid = "1.2";
    v.voxels.assign(61 * 61 * 61, 0);
    const volume::Grid g = v.grid();
    // A ball of radius 55 mm about the centre voxel.
    std::vector<std::uint8_t> mask(g.voxel_count(), 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // The flat index runs fastest along x, then y, then z, so it is split by 61 and 61 * 61.
        // This must match the order the distance map reads the mask in, though a centred ball
        // would look the same with the axes swapped.
        const Vec3 p = g.position(double(i % 61), double(i / 61 % 61), double(i / (61 * 61)));
        mask[i] = p.length() <= 55.0 ? 1 : 0;
    }
    const auto d = anc::distance_volume(v, mask);
    EXPECT_EQ(d.frame_of_reference_uid, "1.2");
    // The map holds hundredths of a millimetre, negative inside and positive outside, clamped at
    // 40 mm: 16 mm inside is stored as -1600.
    EXPECT_EQ(d.min_value, -4000);
    EXPECT_EQ(d.max_value, 4000);
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) { return d.at(i, j, k); };
    EXPECT_EQ(at(30, 30, 30), -4000);  // 55 mm inside, clamped at 40 mm
    EXPECT_EQ(at(30, 30, 32), -4000);  // 51 mm inside
    EXPECT_EQ(at(30, 30, 10), -1600);  // z = −40 mm: the nearest outside voxel is at z = −56 mm
    const std::int16_t edge = at(30, 30, 57);  // 54 mm from the centre: the last inside voxel
    EXPECT_LT(edge, 0);
    // The next voxel up, at z = 56 mm, is outside the 55 mm ball, so the distance is about 2 mm,
    // or -200; the bound leaves room for one more millimetre.
    EXPECT_GE(edge, -300);
    // Outside the ball: a corner voxel is far beyond 40 mm.
    EXPECT_EQ(at(0, 0, 0), 4000);
    EXPECT_GT(at(30, 30, 59), 0);
}

TEST(Anchored, AnchorOnEveryPhaseComesFromItsOwnSeries) {
    // Three phase series; the second has no anchor of its own, but the first's set holds one:
    // the second phase is refused instead of being checked against the first's contour.
    loader::LoadedStudy study;
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;
    volume::Grid g;
    g.dims = {4, 4, 4};
    for (int k = 0; k < 3; ++k) {
        loader::SeriesInfo s;
        s.series_instance_uid = fmt::format("1.2.{}", k);
        phases.emplace_back(fmt::format("P{}", k + 1), s);
        // The phase is already in the list at this point; only its structure set is left out,
        // which is the case under test.
        if (k == 1) continue;
        rtstruct::StructureSet set;
        set.label = fmt::format("set {}", k);
        set.referenced_series_uid = s.series_instance_uid;
        set.rois.push_back(testing::ball_roi(testing::kGtv, {0, 0, double(k)}, g));
        set.rois.back().name = "Heart";
        study.structure_sets.push_back(std::move(set));
    }
    // One phase without its own anchor refuses the whole list, and the error names that phase, so
    // no shortened list comes back unnoticed.
    auto refused = anc::phases_with_anchor(study, "Heart", phases);
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{:#}", refused.error()), "phase 'P2' has no 'Heart' of its own");
    phases.erase(phases.begin() + 1);
    // The name is asked in lower case while the contours are called "Heart": the lookup ignores
    // case, and the anchor keeps the name as stored.
    auto ok = anc::phases_with_anchor(study, "heart", phases);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 2u);
    // With P2 erased, the second entry is P3, whose series is "1.2.2"; the result keeps the order
    // of the phases given.
    EXPECT_EQ((*ok)[1].phase, "P3");
    EXPECT_EQ((*ok)[1].series.series_instance_uid, "1.2.2");
    // The third phase's own contour (its contour points lie 2 mm up).
    const auto& roi = std::get<rtstruct::Roi>((*ok)[1].anchor.geometry);
    EXPECT_EQ(roi.name, "Heart");
}

TEST(Anchored, ByContoursOnAGenerated4D) {
    testing::TempDir dir;
    const auto base = std::make_shared<const volume::Volume>(testing::motion_base());
    // The first phase has no shift, and the others move by about 5.39 mm and 5.24 mm in mixed
    // directions, so a swapped axis or a reversed sign cannot pass the checks below.
    const std::vector<Vec3> shifts = {{0, 0, 0}, {3, -2, 4}, {-2.5, 3, -3.5}};
    testing::Ball heart = testing::kGtv;
    // Renamed on a copy, so geometry and colour stay those of kGtv; the colour is compared again
    // on the carried contour.
    heart.name = "Heart";
    const auto written = testing::write_4d(dir.path(), *base, shifts, {{&heart}, {&heart}, {&heart}});
    progress::Progress lp;
    auto study = loader::load_directory(dir.path(), lp);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto phases = testing::phase_list(*study, written);
    auto anchored = anc::phases_with_anchor(*study, "Heart", phases);
    ASSERT_TRUE(anchored) << fmt::format("{:#}", anchored.error());

    anc::AnchoredRequest r;
    r.rigid = anc::default_rigid(testing::quick_rigid());
    // The anchor is drawn at its unshifted place on the base grid, while each phase's contour was
    // written with that phase's shift. The registration has to recover the difference between
    // them.
    r.anchor = sel::Structure::from_roi(testing::ball_roi(heart, {}, base->grid()));
    // The marker is carried but never registered on, which makes it an independent measure of
    // where the transform sends other structures.
    auto marker =
        sel::Structure::from_roi(testing::ball_roi(testing::kMarker, {}, base->grid())).subject_on(base->grid());
    ASSERT_TRUE(marker);
    r.subjects = {*marker};
    r.phases = std::move(*anchored);
    r.group_name = "4D";
    // This names none of the phases, so even the unshifted first one is registered and has
    // figures. With a phase's own series here, that phase would be carried through the identity
    // instead.
    r.source_uid = "9.9";
    r.finish.fill = true;
    r.source_volume = base;
    r.margin_mm = 15;
    r.anchor_name = "  ";  // blank: the default name
    progress::Progress p;
    auto out = anc::run(std::move(r), p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    ASSERT_EQ(out->checks.size(), 3u);
    ASSERT_EQ(out->outcome.phases.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const auto& qa = out->checks[k];
        const auto& po = out->outcome.phases[k];
        EXPECT_EQ(qa.anchor, "Heart");
        // The shift is measured before any registration, so it should equal the known length, 5.39
        // mm for the second phase, up to the error of contours drawn on voxels.
        EXPECT_NEAR(qa.initial_shift_mm, shifts[k].length(), 0.8) << k;
        ASSERT_TRUE(qa.overlap) << po.note;
        EXPECT_GE(qa.overlap->dice, 0.9) << po.note;
        // No refinement was requested, so the fields that describe one must stay unset.
        EXPECT_FALSE(qa.deformable);
        EXPECT_FALSE(qa.displacement_p95_mm);
        // The subjects come first and the anchor last: the marker is at index 0 and "Heart_prop",
        // the default name made from the anchor's, at the back.
        ASSERT_EQ(po.propagated.size(), 2u);
        EXPECT_EQ(po.propagated.back().name, "Heart_prop");
        EXPECT_EQ(po.propagated.back().colour, heart.colour);
        EXPECT_TRUE(po.note.starts_with("contours rigid MSD ")) << po.note;
        // The note must quote the same Dice as the check's own field, rounded to two decimals.
        EXPECT_NE(po.note.find(fmt::format(" \u00B7 Heart Dice {:.2f}", qa.overlap->dice)), std::string::npos)
            << po.note;
        ASSERT_TRUE(po.figures);
        for (const auto& w : po.figures->warnings) ADD_FAILURE() << po.phase << ": " << w;
        // The marker, carried through the anchor's registration, lands where the phase holds it.
        const auto c = motion::centroid_mm(po.propagated[0].mask, po.grid);
        ASSERT_TRUE(c);
        // The marker should lie at its centre plus the phase's shift. Left unmoved it would be
        // more than 5 mm off in the second and third phases, so the 2 mm limit does tell a working
        // transform from none.
        EXPECT_LT((*c - testing::kMarker.centre - shifts[k]).length(), 2.0) << po.note;
    }
}

// The source phase itself is carried through the identity, unregistered: its anchor lands on its
// own contour; the outcome names the phase, and the other phase registers as before.
TEST(Anchored, TheSourcePhaseIsCarriedUnregistered) {
    testing::TempDir dir;
    const auto base = std::make_shared<const volume::Volume>(testing::motion_base());
    const auto written =
        testing::write_4d(dir.path(), *base, {{0, 0, 0}, {3, -2, 4}}, {{&testing::kGtv}, {&testing::kGtv}});
    progress::Progress lp;
    auto study = loader::load_directory(dir.path(), lp);
    ASSERT_TRUE(study);
    const auto phases = testing::phase_list(*study, written);
    auto anchored = anc::phases_with_anchor(*study, "GTV", phases);
    ASSERT_TRUE(anchored);
    anc::AnchoredRequest r;
    r.rigid = anc::default_rigid(testing::quick_rigid());
    r.anchor = sel::Structure::from_roi(testing::ball_roi(testing::kGtv, {}, base->grid()));
    r.phases = std::move(*anchored);
    // Matching the first phase's series UID is what marks that phase as the source.
    r.source_uid = phases[0].second.series_instance_uid;
    r.source_volume = base;
    r.margin_mm = 15;
    progress::Progress p;
    auto out = anc::run(std::move(r), p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_EQ(out->outcome.source_phase, "0%");
    ASSERT_EQ(out->outcome.phases.size(), 2u);
    const auto& own = out->outcome.phases[0];
    EXPECT_TRUE(own.note.starts_with(workflow::group::kSourcePhaseNote)) << own.note;
    // Figures come from a registration, and none ran here; the second phase below must still have
    // them.
    EXPECT_FALSE(own.figures);
    EXPECT_EQ(out->checks[0].rigid, workflow::group::kSourcePhaseNote);
    ASSERT_TRUE(out->checks[0].overlap);
    // Stricter than the 0.9 asked of registered phases, since the identity adds no registration
    // error and the two contours coincide.
    EXPECT_GE(out->checks[0].overlap->dice, 0.99);
    EXPECT_TRUE(out->outcome.phases[1].figures);
    EXPECT_TRUE(out->outcome.phases[1].note.starts_with("contours rigid MSD ")) << out->outcome.phases[1].note;
}

TEST(Anchored, ByIntensityWithRefinement) {
    testing::TempDir dir;
    const auto base = std::make_shared<const volume::Volume>(testing::motion_base());
    // Neither phase is at rest (about 3.74 mm and 4.12 mm), so both need a real registration.
    const std::vector<Vec3> shifts = {{2, 1, -3}, {-3, 2, 2}};
    const auto written = testing::write_4d(dir.path(), *base, shifts, {{&testing::kGtv}, {&testing::kGtv}});
    progress::Progress lp;
    auto study = loader::load_directory(dir.path(), lp);
    ASSERT_TRUE(study);
    auto anchored = anc::phases_with_anchor(*study, "GTV", testing::phase_list(*study, written));
    ASSERT_TRUE(anchored);

    anc::AnchoredRequest r;
    r.rigid = anc::default_rigid(testing::quick_rigid());
    registration::RegParams refine = testing::quick_rigid();
    // The refinement starts from the quick rigid settings and only then gets a deformable method;
    // default_deformable keeps that method, as the note checked below confirms by naming the
    // elastix B-spline.
    refine.method = RegMethod::ElastixBSpline;
    refine.iterations = 30;
    refine.grid_spacing_mm = 40;
    r.refine = anc::default_deformable(refine);
    r.anchor = sel::Structure::from_roi(testing::ball_roi(testing::kGtv, {}, base->grid()));
    auto marker =
        sel::Structure::from_roi(testing::ball_roi(testing::kMarker, {}, base->grid())).subject_on(base->grid());
    ASSERT_TRUE(marker);
    r.subjects = {*marker};
    r.phases = std::move(*anchored);
    // The request shares the base volume instead of taking it over, so base can still be read
    // after the request is moved into the run.
    r.source_volume = base;
    r.margin_mm = 20;
    // The rigid stage now follows the image intensities; the anchor contours still serve for the
    // overlap check.
    r.by_intensity = true;
    r.anchor_name = "GTV carried";
    r.anchor_colour = select_colour{1, 2, 3};
    r.finish.close_mm = 4;  // grows the marker by about 2 mm; the anchor stays as landed
    progress::Progress p;
    auto out = anc::run(std::move(r), p);
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& qa = out->checks[k];
        const auto& po = out->outcome.phases[k];
        ASSERT_TRUE(qa.deformable);
        EXPECT_TRUE(qa.displacement_p95_mm);
        EXPECT_TRUE(qa.folded_fraction);
        EXPECT_TRUE(po.note.starts_with("intensity rigid MSD ")) << po.note;
        EXPECT_NE(po.note.find(" \u00B7 Deformable - rigid + B-spline FFD (elastix, ASGD) MSD "), std::string::npos)
            << po.note;
        // Iterations of both stages: 2 levels × 120, then 2 levels × 30 for each of the rigid and
        // B-spline parts of the refinement at most.
        ASSERT_TRUE(po.figures);
        // The rigid stage can account for 240 iterations at most, so a higher figure shows that
        // the refinement's were added.
        EXPECT_GT(po.figures->iterations, 240u) << po.note;
        ASSERT_TRUE(qa.overlap);
        EXPECT_GE(qa.overlap->dice, 0.85) << po.note;
        const auto& anchor = po.propagated.back();
        EXPECT_EQ(anchor.name, "GTV carried");
        EXPECT_EQ(anchor.colour, (select_colour{1, 2, 3}));
        // The volume of one voxel in cm³ (mm³ / 1000), used as the unit of both tolerances below.
        const double v = base->spacing.x * base->spacing.y * base->spacing.z / 1000.0;
        // Closing is applied to the subjects and not to the anchor: the anchor's volume may differ
        // from its occupancy by one voxel, while the marker must have grown by more than ten.
        EXPECT_NEAR(anchor.volume_after_cm3, anchor.occupancy_cm3, v);
        EXPECT_GT(po.propagated.front().volume_after_cm3, po.propagated.front().occupancy_cm3 + 10 * v);
    }
}

}  // namespace
}  // namespace qrv
