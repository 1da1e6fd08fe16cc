// Simulated studies: the parameter text, the known mapping, the generator on the phantom and on
// small built studies, writing through the toolkit (checked by dciodvfy and read back), and the
// qrv-dev commands.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "dicom/dicom_export.hpp"
#include "registration/field.hpp"
#include "registration/simulate.hpp"
#include "rt/extras.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::simulate {
namespace {

using geometry::Vec3;

// Checks that a study moved by a known rigid shift, rotation and Gaussian bump carries its voxels,
// contours, isocentres and dose along together. The early tests cover the parameter text and the
// point mapping alone. The later ones run generate_transformed_study on a hand-built study, an
// empty one and the phantom, and compare the result with its source. Images and doses are looked
// up backwards, from a new grid point to its source point, while contours and isocentres move
// forwards, so a shift of +5 mm reads five 1 mm columns back. The last two tests write results to
// disk, check them with outside tools, load them again and drive the command-line program.
TEST(SimParams, Describe) {
    SimParams p;
    EXPECT_EQ(p.describe(), "t=(0.0,0.0,0.0)mm r=(0.0,0.0,0.0)deg");
    p.bump_mm = {0, 0, 5};
    // A bump needs both an amplitude and a width: with sigma still 0 it counts as absent, and
    // describe() leaves its text out.
    EXPECT_FALSE(p.bump_active());  // σ = 0
    EXPECT_EQ(p.describe(), "t=(0.0,0.0,0.0)mm r=(0.0,0.0,0.0)deg");
    p.sigma_mm = 20;
    p.bump_centre_mm = {10.4, -3.6, 0};
    p.rotation_deg = {-2, 0, 0};
    // Shift, angles and amplitude print with one decimal, but the centre is rounded to whole
    // millimetres: 10.4 becomes 10 and -3.6 becomes -4.
    EXPECT_EQ(p.describe(), "t=(0.0,0.0,0.0)mm r=(-2.0,0.0,0.0)deg bump=(0.0,0.0,5.0)mm sigma=20 at (10,-4,0)");
    // The two amplitudes bracket the cut-off for an active bump, which lies somewhere from 5e-10
    // to 2e-9 mm. Sigma is still 20 here, so the amplitude alone decides.
    p.bump_mm = {5e-10, 0, 0};
    EXPECT_FALSE(p.bump_active());
    p.bump_mm = {2e-9, 0, 0};
    EXPECT_TRUE(p.bump_active());
}

// Goes from a target point to its source and back again, with shift, three-axis rotation and bump
// all active, so an error in how the parts are combined shows up as a distance from the starting
// point.
TEST(SimMapping, InverseUndoesForward) {
    SimParams p;
    p.translation_mm = {4, -3, 2};
    p.rotation_deg = {5, -7, 20};
    p.bump_mm = {3, 2, -4};
    p.bump_centre_mm = {10, 0, 5};
    p.sigma_mm = 25;
    // The second argument is not zero, so the round trip also covers a mapping built around a
    // point other than the origin.
    const SimMapping f(p, {1, 2, 3});
    // Covers 17 x values by 9 y values, 153 points on the plane z = 4, close to the bump's centre
    // at z = 5 and far enough out for the bump to fade. The limit of 1e-3 mm leaves room for a
    // numerical inverse.
    for (double x = -60; x <= 60; x += 7.5)
        for (double y = -40; y <= 40; y += 10)
            EXPECT_LT((f.forward(f.inverse({x, y, 4})) - Vec3{x, y, 4}).length(), 1e-3);
    // At the bump's centre the full bump applies on top of the rigid part.
    SimParams q;
    q.bump_mm = {0, 0, 5};
    q.sigma_mm = 10;
    q.bump_centre_mm = {1, 1, 1};
    // The Gaussian weight is exp(0) = 1 at the centre, so z goes from 1 to 1 + 5 = 6 with no
    // rounding and an exact comparison holds.
    EXPECT_EQ(SimMapping(q, {}).forward({1, 1, 1}), (Vec3{1, 1, 6}));
}

// A small CT-like study on 1 mm voxels: a box of tissue with a value ramp inside, a contour
// around it, a plan with an isocentre and a dose.
loader::LoadedStudy small_study() {
    loader::LoadedStudy s;
    auto v = std::make_shared<volume::Volume>();
    v->dims = {40, 30, 20};
    v->spacing = {1, 1, 1};
    // The origin is the centre of the first voxel, so with 1 mm spacing the centres run from -20
    // to 19 in x, -15 to 14 in y and -10 to 9 in z.
    v->origin = {-20, -15, -10};
    v->frame_of_reference_uid = "1.2.3.4";
    v->voxels.resize(40 * 30 * 20);
    // Voxels are stored with x running fastest, then y, then z. Inside the box the largest value
    // is 10*34 + 24 + 100*2 = 564 and the smallest 10*5 + 5 = 55. The k % 3 term makes
    // neighbouring slices differ, so a slip along z is noticed too.
    for (std::size_t k = 0; k < 20; ++k)
        for (std::size_t j = 0; j < 30; ++j)
            for (std::size_t i = 0; i < 40; ++i)
                v->voxels[(k * 30 + j) * 40 + i] = static_cast<int16_t>(
                    (i >= 5 && i < 35 && j >= 5 && j < 25) ? 10 * int(i) + int(j) + 100 * int(k % 3) : -1000);
    // The stored minimum and maximum have to be refreshed after the voxels are filled, because the
    // tests compare them and the minimum is the value shown outside the image.
    v->update_range();
    s.volume = v;
    s.meta.patient_name = "Sim^Test";
    s.meta.patient_id = "SIM1";
    loader::SeriesInfo si;
    si.series_instance_uid = "1.2.3.5";
    si.modality = "CT";
    si.study_instance_uid = "1.2.3.6";
    si.study_date = "20240102";
    s.series.push_back(si);
    rtstruct::StructureSet set;
    set.label = "Plan";
    set.sop_instance_uid = "1.2.3.7";
    // Approval, and the ROI description set below, are filled in so that a test can see them
    // cleared in the simulated copy.
    set.approved = true;
    rtstruct::Roi roi;
    roi.name = "BOX";
    roi.number = 1;
    roi.description = "recipe";
    roi.contours.push_back({{{-10, -5, 0}, {10, -5, 0}, {10, 5, 0}, {-10, 5, 0}}, "CLOSED_PLANAR"});
    set.rois.push_back(roi);
    s.structure_sets.push_back(set);
    rtplan::PlanInfo plan;
    plan.label = "P1";
    plan.sop_instance_uid = "1.2.3.8";
    plan.referenced_structure_set_uid = "1.2.3.7";
    rtplan::BeamInfo beam;
    beam.isocenter = Vec3{1, 2, 3};
    plan.beams.push_back(beam);
    // A second beam without an isocentre covers the case where there is no point to move.
    plan.beams.push_back(rtplan::BeamInfo{});
    s.plans.push_back(plan);
    // The dose grid is coarser than the image: 2 mm spacing, with points from -19 to 19 in x, -14
    // to 14 in y and -9 to 9 in z. Its value depends on column and row but not on frame.
    rtdose::DoseGrid d;
    d.cols = 20;
    d.rows = 15;
    d.frames = 10;
    d.spacing = {2, 2};
    d.origin = {-19, -14, -9};
    d.row_dir = {1, 0, 0};
    d.col_dir = {0, 1, 0};
    d.normal = {0, 0, 1};
    d.units = "GY";
    d.label = "D";
    d.referenced_plan_uid = "1.2.3.8";
    d.sop_instance_uid = "1.2.3.9";
    for (std::size_t f = 0; f < 10; ++f) d.frame_offsets.push_back(2.0 * double(f));
    for (std::size_t f = 0; f < 10; ++f)
        for (std::size_t r = 0; r < 15; ++r)
            for (std::size_t c = 0; c < 20; ++c) d.dose.push_back(float(c) + 0.5f * float(r));
    // The largest value is at the last column and row: 19 + 0.5 * 14 = 26. The field is set by
    // hand here, not computed from the array.
    d.max_dose = 26;
    s.doses.push_back(d);
    s.window = {40, 400};
    return s;
}

// At most 64 characters of dot-separated numbers, none empty and none with a leading zero.
bool valid_uid(const std::string& u) {
    if (u.empty() || u.size() > 64) return false;
    std::size_t start = 0;
    while (true) {
        // When no dot is left, find returns npos, and min turns that into the end of the string,
        // so the last part goes through the same checks. A trailing dot, as in "1.", leaves an
        // empty last part and is rejected.
        const std::size_t end = std::min(u.find('.', start), u.size());
        const std::string part = u.substr(start, end - start);
        // A lone "0" is a legal part; only longer parts such as "01" fail on the leading zero.
        if (part.empty() || (part.size() > 1 && part[0] == '0')) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (end == u.size()) return true;
        start = end + 1;
    }
}

TEST(Simulate, ShiftMovesEverythingByFiveMillimetres) {
    const auto src = small_study();
    SimParams p;
    p.translation_mm = {5, 0, 0};
    progress::Progress progress;
    const auto sim = generate_transformed_study(src, p, progress);
    EXPECT_EQ(progress.get(), "done");
    const auto& v = *sim.volume;
    // The sizes must agree before the loops below index both volumes with the same numbers.
    ASSERT_EQ(v.dims, src.volume->dims);
    // Every voxel whose source point lies on the lattice (the last slice, row and column included)
    // shows the source five columns back, exactly.
    for (std::size_t k = 0; k < 20; ++k)
        for (std::size_t j = 0; j < 30; ++j)
            for (std::size_t i = 5; i < 40; ++i) EXPECT_EQ(v.at(i, j, k), src.volume->at(i - 5, j, k)) << i;
    // Voxels whose source lies outside the image read the source minimum.
    EXPECT_EQ(v.at(0, 10, 10), -1000);
    // The range belongs to the new voxels. Five source columns move out of the image on the right,
    // but they held only -1000, so both limits stay the same.
    EXPECT_EQ(v.min_value, -1000);
    EXPECT_EQ(v.max_value, src.volume->max_value);  // 564 at source column 34, now column 39
    const auto& c = sim.structure_sets[0].rois[0].contours[0].points;
    EXPECT_EQ(c[0], (Vec3{-5, -5, 0}));
    EXPECT_EQ(c[2], (Vec3{15, 5, 0}));
    // Shifts x from 1 to 6. The second beam must stay without an isocentre and not gain one at
    // some default position.
    EXPECT_EQ(sim.plans[0].beams[0].isocenter, std::optional<Vec3>(Vec3{6, 2, 3}));
    EXPECT_FALSE(sim.plans[0].beams[1].isocenter);
    // The dose moves too: value at column c now sits at column c + 2.5 (5 mm at 2 mm spacing).
    EXPECT_FLOAT_EQ(sim.doses[0].dose[3 * 20 + 10], 7.5f + 1.5f);
    // Column 0 would read source column -2.5. Outside its grid the dose is 0, unlike the image,
    // which takes the source minimum there.
    EXPECT_EQ(sim.doses[0].dose[0], 0.0f);  // read from outside the source grid
    // The maximum is the largest value written (the source's 26 Gy corner now lies beyond the grid).
    EXPECT_EQ(sim.doses[0].max_dose, *std::max_element(sim.doses[0].dose.begin(), sim.doses[0].dose.end()));
    // The last column reads source column 19 - 2.5 = 16.5, and the last row adds 0.5 * 14 = 7,
    // which makes 23.5.
    EXPECT_FLOAT_EQ(sim.doses[0].max_dose, 23.5f);

    // Labels, texts and the one warning.
    EXPECT_EQ(sim.structure_sets[0].label, "Plan (sim)");
    // The copy must not inherit the approval given to the source's contours.
    EXPECT_FALSE(sim.structure_sets[0].approved);
    EXPECT_EQ(sim.structure_sets[0].rois[0].description, "");
    EXPECT_EQ(sim.structure_sets[0].rois[0].name, "BOX");
    EXPECT_EQ(sim.plans[0].label, "P1 (sim)");
    EXPECT_EQ(sim.doses[0].label, "D (sim)");
    const std::string text = "t=(5.0,0.0,0.0)mm r=(0.0,0.0,0.0)deg";
    EXPECT_EQ(sim.meta.study_description, "Study [simulated: " + text + "]");
    // Comparing the whole vector also proves that there is no second warning.
    EXPECT_EQ(sim.warnings, std::vector<std::string>{"Simulated workspace - ground truth: " + text});
    ASSERT_EQ(sim.series.size(), 1u);
    EXPECT_EQ(sim.series[0].description, "Simulated [" + text + "]");
    EXPECT_EQ(sim.series[0].modality, "CT");
    EXPECT_EQ(sim.series[0].study_description, "Simulated");
    EXPECT_EQ(sim.series[0].study_date, "20240102");
    EXPECT_EQ(sim.series[0].patient_name, "Sim^Test");

    // Every object has new, valid UIDs, and the references follow them.
    const std::vector<std::string> uids{sim.series[0].series_instance_uid,
                                        sim.series[0].study_instance_uid,
                                        v.frame_of_reference_uid,
                                        sim.structure_sets[0].sop_instance_uid,
                                        sim.structure_sets[0].series_instance_uid,
                                        sim.plans[0].sop_instance_uid,
                                        sim.doses[0].sop_instance_uid,
                                        sim.doses[0].series_instance_uid};
    std::set<std::string> distinct;
    for (const auto& u : uids) {
        EXPECT_TRUE(valid_uid(u)) << u;
        // All the source's UIDs start with 1.2.3., so finding that prefix would mean an old
        // identifier had been carried over.
        EXPECT_EQ(u.find("1.2.3."), std::string::npos) << u;
        distinct.insert(u);
    }
    // A set drops duplicates, so equal sizes mean that no two objects were given the same UID.
    EXPECT_EQ(distinct.size(), uids.size());
    EXPECT_EQ(sim.structure_sets[0].referenced_series_uid, sim.series[0].series_instance_uid);
    EXPECT_EQ(sim.plans[0].referenced_structure_set_uid, sim.structure_sets[0].sop_instance_uid);
    EXPECT_EQ(sim.doses[0].referenced_plan_uid, sim.plans[0].sop_instance_uid);
    EXPECT_EQ(sim.doses[0].frame_of_reference_uid, v.frame_of_reference_uid);
}

// Tries the last voxel with a negative shift and the first with a positive one. With -0.4 mm in x,
// column 39 reads source position 39.4, which is still within half a voxel of the last centre and
// is clamped to 39.
TEST(Simulate, EdgeVoxelsWithinHalfAVoxelShowTheSourcesEdge) {
    // Shifts under half a voxel carry the edge voxels' points just outside the first or last
    // centre: they show the source's edge value (clamped), never the fill value.
    const auto src = small_study();
    const auto& s = *src.volume;
    struct Case {
        Vec3 shift;  // mm (1 mm voxels)
        int axis;
        bool last;
    };
    // The tissue box runs through all the slices, so the z cases meet values well away from the
    // fill: at k = 19, i = 5, j = 5 the voxel holds 50 + 5 + 100 = 155, against -1000 outside.
    for (const Case& c : {Case{{-0.4, 0, 0}, 0, true}, Case{{0, -0.3, 0}, 1, true}, Case{{0, 0, -0.45}, 2, true},
                          Case{{0.4, 0, 0}, 0, false}, Case{{0, 0, 0.3}, 2, false}}) {
        SimParams p;
        p.translation_mm = c.shift;
        progress::Progress progress;
        const auto sim = generate_transformed_study(src, p, progress);
        const auto& v = *sim.volume;
        const std::size_t n = s.dims[c.axis], at = c.last ? n - 1 : 0;
        std::size_t checked = 0;
        for (std::size_t k = 0; k < 20; ++k)
            for (std::size_t j = 0; j < 30; ++j)
                for (std::size_t i = 0; i < 40; ++i) {
                    const std::size_t idx[3] = {i, j, k};
                    // Looks only at the face of the volume that the shift carries past the edge,
                    // picked by axis and by first or last index.
                    if (idx[c.axis] != at) continue;
                    // Along the shifted axis the point sits on the edge centre after clamping.
                    EXPECT_EQ(v.at(i, j, k), s.at(i, j, k)) << c.axis << " " << i << "," << j << "," << k;
                    ++checked;
                }
        // Guards against a test that passes because the filter matched no voxels.
        EXPECT_GT(checked, 0u);
    }
}

TEST(Simulate, QuarterTurnAboutTheVolumeCentre) {
    auto src = small_study();
    // A square in-plane lattice so the quarter turn maps the image onto itself.
    auto v = std::make_shared<volume::Volume>(*src.volume);
    v->dims = {30, 30, 4};
    v->voxels.resize(30 * 30 * 4);
    // 37 and 2000 share no factor, so any 2000 voxels in a row have different values, and a
    // 900-voxel slice has no repeats: a wrong index cannot match by chance. The subtraction is
    // done in unsigned arithmetic and wraps below 1000, and the cast to int16_t restores the
    // negative value, so n = 0 gives -1000.
    for (std::size_t n = 0; n < v->voxels.size(); ++n) v->voxels[n] = static_cast<int16_t>((n * 37) % 2000 - 1000);
    // With the centre at (114.5, 64.5, 1.5), a rotation about the patient origin would throw the
    // image off its own grid, so this also tests the choice of rotation centre.
    v->origin = {100, 50, 0};  // far from the patient origin
    v->update_range();
    src.volume = v;
    SimParams p;
    p.rotation_deg = {0, 0, 90};
    progress::Progress progress;
    const auto sim = par::with_threads(1, [&] { return generate_transformed_study(src, p, progress); });
    // New voxel (i, j) shows the source at c + (b, −a) for P = c + (a, b): source (j, 29 − i).
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 29; ++j)
            for (std::size_t i = 1; i < 30; ++i)
                ASSERT_EQ(sim.volume->at(i, j, k), v->at(j, 29 - i, k)) << i << "," << j;
    // Repeats the run with eight threads. The voxels must be identical to the single-threaded
    // ones, so the result may not depend on how the work is divided.
    const auto many = par::with_threads(8, [&] { return generate_transformed_study(src, p, progress); });
    EXPECT_TRUE(std::equal(sim.volume->voxels.begin(), sim.volume->voxels.end(), many.volume->voxels.begin()));
}

// An empty study must still give a usable result: a volume object, one CT series with an empty
// date, and the warning holding the true parameters.
TEST(Simulate, EmptySourceAndBump) {
    loader::LoadedStudy empty;
    progress::Progress progress;
    SimParams p;
    p.bump_mm = {0, 0, 5};
    p.sigma_mm = 20;
    const auto sim = generate_transformed_study(empty, p, progress);
    EXPECT_EQ(sim.series[0].modality, "CT");
    EXPECT_EQ(sim.series[0].study_date, "");
    // With no voxels to look at, the range keeps its inverted start values, the int16 limits with
    // the minimum above the maximum.
    EXPECT_EQ(sim.volume->min_value, 32767);
    EXPECT_EQ(sim.volume->max_value, -32768);
    EXPECT_NE(sim.warnings[0].find("bump=(0.0,0.0,5.0)mm sigma=20 at (0,0,0)"), std::string::npos);
}

TEST(Simulate, PhantomContoursAndIsocentresMoveWithTheShift) {
    progress::Progress progress;
    auto src = loader::load_directory(testing::phantom(), progress);
    ASSERT_TRUE(src) << src.error().chain();
    SimParams p;
    p.translation_mm = {5, 0, 0};
    const auto sim = generate_transformed_study(*src, p, progress);
    ASSERT_EQ(sim.structure_sets.size(), src->structure_sets.size());
    std::size_t points = 0;
    for (std::size_t s = 0; s < sim.structure_sets.size(); ++s)
        for (std::size_t r = 0; r < sim.structure_sets[s].rois.size(); ++r)
            for (std::size_t c = 0; c < sim.structure_sets[s].rois[r].contours.size(); ++c) {
                const auto& a = src->structure_sets[s].rois[r].contours[c].points;
                const auto& b = sim.structure_sets[s].rois[r].contours[c].points;
                ASSERT_EQ(a.size(), b.size());
                // The comparison has no tolerance, so a zero rotation must not bring any rounding
                // into the moved points.
                for (std::size_t n = 0; n < a.size(); ++n, ++points) ASSERT_EQ(b[n], (a[n] + Vec3{5, 0, 0}));
            }
    // Makes sure the nested loops really compared points, since a phantom loaded without contours
    // would otherwise pass.
    EXPECT_GT(points, 1000u);
    ASSERT_FALSE(sim.plans.empty());
    for (std::size_t n = 0; n < src->plans[0].beams.size(); ++n)
        EXPECT_EQ(sim.plans[0].beams[n].isocenter,
                  std::optional<Vec3>(*src->plans[0].beams[n].isocenter + Vec3{5, 0, 0}));
    // The dose follows: its peak moves by 5 mm along x (the dose grid is 4 mm, so compare the
    // dose-weighted centres).
    auto centre_x = [](const rtdose::DoseGrid& d) {
        double w = 0, x = 0;
        for (std::size_t f = 0; f < d.frames; ++f)
            for (std::size_t r = 0; r < d.rows; ++r)
                for (std::size_t c = 0; c < d.cols; ++c) {
                    const double v = d.dose[(f * d.rows + r) * d.cols + c];
                    w += v;
                    x += v * (d.origin.x + double(c) * d.spacing[0]);
                }
        return x / w;
    };
    ASSERT_EQ(sim.doses.size(), 1u);
    EXPECT_NEAR(centre_x(sim.doses[0]) - centre_x(src->doses[0]), 5.0, 0.05);
}

TEST(SimulateExt, PhantomWrittenThroughToolkitPassesChecksAndReadsBack) {
    progress::Progress progress;
    auto src = loader::load_directory(testing::phantom(), progress);
    ASSERT_TRUE(src) << src.error().chain();
    SimParams p;
    p.translation_mm = {4, 0, 0};  // two voxels of the 2 mm phantom
    const auto sim = generate_transformed_study(*src, p, progress);
    // Interior voxels move by exactly two columns; isocentres by 4 mm.
    const auto& a = *src->volume;
    const auto& b = *sim.volume;
    // A whole-voxel shift needs no blending between neighbours, so the values can be compared
    // exactly. Columns 0 and 1 are skipped because their source lies outside the image, and the
    // last slice, row and column are left out as well.
    for (std::size_t k = 0; k + 1 < a.dims[2]; ++k)
        for (std::size_t j = 0; j + 1 < a.dims[1]; ++j)
            for (std::size_t i = 2; i + 1 < a.dims[0]; ++i) ASSERT_EQ(b.at(i, j, k), a.at(i - 2, j, k));
    for (std::size_t n = 0; n < src->plans[0].beams.size(); ++n) {
        ASSERT_TRUE(src->plans[0].beams[n].isocenter);
        EXPECT_EQ(*sim.plans[0].beams[n].isocenter, (*src->plans[0].beams[n].isocenter + Vec3{4, 0, 0}));
    }

    testing::TempDir dir;
    auto files = write_study(sim, dir.path());
    ASSERT_TRUE(files) << files.error().chain();
    // Expects one file for each image slice, each structure set and each dose. Plans are not part
    // of the count.
    EXPECT_EQ(*files, a.dims[2] + sim.structure_sets.size() + sim.doses.size());
    std::size_t checked = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const auto name = e.path().filename().string();
        // Checking two of the slices stands for the whole series and keeps the number of checker
        // runs low. Both names have to exist, because the total after the loop counts exactly two
        // CT files.
        if (name.rfind("CT_", 0) == 0 && name != "CT_0000.dcm" && name != "CT_0021.dcm") continue;
        // The checker aborts on the dose's 32-bit pixel data: the dose is checked without it.
        const bool dose = name.rfind("RD_", 0) == 0;
        const auto f = dose ? testing::pixelless_copy(e.path(), dir.path() / "pixelless") : e.path();
        const auto r = testing::run_command("dciodvfy " + testing::quoted(f));
        auto errors = testing::dciodvfy_lines(f, "Error");
        if (dose) {
            // Taking the pixels out of the dose copy causes errors of its own. Exactly eight of
            // them must be found and removed, so that what is left, which must be empty, concerns
            // the dose object itself.
            EXPECT_EQ(std::erase_if(errors, testing::pixelless_artifact), 8u) << name << "\n" << r.output;
        }
        EXPECT_EQ(errors, std::vector<std::string>{}) << name << "\n" << r.output;
        ++checked;
    }
    EXPECT_EQ(checked, 2 + sim.structure_sets.size() + sim.doses.size());

    // pydicom reads every kind of object written, with the generator's UIDs.
    const auto py = testing::run_command(
        "/usr/bin/python3 -c \"import pydicom,sys\n"
        "ct=pydicom.dcmread(sys.argv[1]); rs=pydicom.dcmread(sys.argv[2]); rd=pydicom.dcmread(sys.argv[3])\n"
        "print(ct.SeriesInstanceUID, ct.pixel_array.shape[0], ct.pixel_array.shape[1], rs.SOPInstanceUID, "
        "rd.SOPInstanceUID, rd.pixel_array.shape[0])\" " +
        testing::quoted(dir / "CT_0000.dcm") + " " + testing::quoted(dir / "RS_00.dcm") + " " +
        testing::quoted(dir / "RD_00.dcm"));
    ASSERT_EQ(py.status, 0) << py.output;
    // pydicom gives array shapes as rows, then columns, hence dims[1] before dims[0]. For the
    // multi-frame dose the first size is the number of frames.
    EXPECT_EQ(py.output,
              fmt::format("{} {} {} {} {} {}\n", sim.series[0].series_instance_uid, b.dims[1], b.dims[0],
                          sim.structure_sets[0].sop_instance_uid, sim.doses[0].sop_instance_uid, sim.doses[0].frames));

    // Read back: the same voxels, the moved contours, the new UIDs.
    auto back = loader::load_directory(dir.path(), progress);
    ASSERT_TRUE(back) << back.error().chain();
    // Image values must survive writing and loading bit for bit.
    EXPECT_EQ(back->volume->voxels, b.voxels);
    EXPECT_EQ(back->series[0].series_instance_uid, sim.series[0].series_instance_uid);
    EXPECT_EQ(back->series[0].study_instance_uid, sim.series[0].study_instance_uid);
    EXPECT_NE(back->series[0].study_instance_uid, src->series[0].study_instance_uid);
    EXPECT_EQ(back->volume->frame_of_reference_uid, b.frame_of_reference_uid);
    ASSERT_EQ(back->structure_sets.size(), src->structure_sets.size());
    ASSERT_EQ(back->doses.size(), 1u);
    // Dose is stored as integers times a scaling factor, so reading it back can differ by a small
    // rounding step.
    EXPECT_NEAR(back->doses[0].max_dose, sim.doses[0].max_dose, 1e-5);
    const auto& roi_src = src->structure_sets[0].rois[0];
    const auto& roi_back = back->structure_sets[0].rois[0];
    ASSERT_EQ(roi_src.name, roi_back.name);
    // Coordinates are stored as decimal text in DICOM, which is why a small distance is allowed
    // here while the in-memory comparison was exact.
    for (std::size_t n = 0; n < roi_src.contours[0].points.size(); ++n)
        EXPECT_LT((roi_back.contours[0].points[n] - roi_src.contours[0].points[n] - Vec3{4, 0, 0}).length(), 1e-5);
}

// Runs the program as a user would and checks its JSON output and exit codes: 0 for success, 1
// when an argument or file is bad, 2 when the arguments are missing.
TEST(SimulateExt, DevCommandsSimulateAndDescribeAField) {
    testing::TempDir dir;
    const std::string dev = qrv::testing::dev_exe();
    // Standard error is thrown away so that log lines cannot mix with the JSON parsed below.
    auto r = testing::run_command(dev + " simulate " + testing::quoted(testing::phantom()) + " " +
                                  testing::quoted(dir / "sim") + " --shift 5,0,0 --rotate 0,0,90 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["description"], "t=(5.0,0.0,0.0)mm r=(0.0,0.0,90.0)deg");
    EXPECT_EQ(j["warnings"][0], "Simulated workspace - ground truth: t=(5.0,0.0,0.0)mm r=(0.0,0.0,90.0)deg");
    EXPECT_EQ(j["files"], 42);
    // A shift needs three numbers, so "5,0" must be refused with status 1.
    EXPECT_EQ(testing::run_command(dev + " simulate " + testing::quoted(testing::phantom()) + " " +
                                   testing::quoted(dir / "x") + " --shift 5,0")
                  .status,
              1);
    EXPECT_EQ(testing::run_command(dev + " simulate").status, 2);

    // A Deformable Registration holding a translation by (1, 2, 2) mm.
    volume::Grid g;
    g.dims = {10, 8, 6};
    g.spacing = {4, 4, 5};
    g.origin = {-20, -16, -15};
    // The first three numbers are the rotation, left at zero, and the last three the translation.
    // The displacement is therefore the same everywhere, with length sqrt(1 + 4 + 4) = 3 mm, the
    // maximum reported below.
    const auto t = registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 1, 2, 2}, {}));
    const auto field = registration::dvf::sample(g, t, nullptr, 4.0);
    dicom_export::RegMeta meta;
    meta.source_for_uid = dicom_export::new_uid();
    meta.for_uid = dicom_export::new_uid();
    meta.study_uid = dicom_export::new_uid();
    meta.label = "SIM";
    meta.description = "test field";
    ASSERT_TRUE(dicom_export::write_deformable_registration(dir / "reg.dcm", field, meta));
    auto f = testing::run_command(dev + " field " + testing::quoted(dir / "reg.dcm") + " 2>/dev/null");
    ASSERT_EQ(f.status, 0) << f.output;
    const auto fj = nlohmann::json::parse(f.output);
    EXPECT_EQ(fj["describe"], "10 \u00d7 8 \u00d7 6 nodes at 4 mm \u00b7 max 3.000 mm");
    EXPECT_EQ(fj["nodes"]["max"], "3");
    // A constant displacement has no gradient, so the Jacobian determinant is 1 at all points:
    // volume is neither stretched nor squeezed, and nothing folds.
    EXPECT_EQ(fj["analysis"]["jacobian"]["line"], "det J 1.00 - 1.00 (mean 1.00), no folding");
    EXPECT_EQ(testing::run_command(dev + " field " + testing::quoted(dir / "missing.dcm")).status, 1);
}

}  // namespace
}  // namespace qrv::simulate
