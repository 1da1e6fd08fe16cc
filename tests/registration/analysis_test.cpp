// Registration quality analysis: the measuring lattice, Jacobian and displacement statistics,
// the rigid fit (against an independent SVD fit in numpy) and the image overlap.
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/par.hpp"
#include "registration/analysis.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::registration::analysis {
namespace {

// Runs the analysis on synthetic volumes and point lists whose answers follow from how they were
// built. Volumes start as zeros from one helper, and a test writes voxels only where it looks at
// tissue. Point lists get a known motion from a second helper, which turns them about their own
// centroid so that the shift put in is the translation the fit should give back. Random inputs
// come from fixed seeds, and the tests share no mutable state, so they can run in any order. The
// comparison with numpy also needs a Python interpreter and a temporary directory.
constexpr double kDeg = std::numbers::pi / 180.0;

// Fills the voxels with zeros but leaves the value range alone. A test that depends on the range
// must call update_range() after writing voxels, or set min_value and max_value itself.
volume::Volume volume_of(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 origin = {}) {
    volume::Volume v;
    v.dims = dims;
    v.spacing = spacing;
    v.origin = origin;
    v.voxels.assign(dims[0] * dims[1] * dims[2], 0);
    return v;
}

TEST(Analysis, MeasureBoxStride) {
    struct Case {
        std::array<std::size_t, 3> dims;
        std::size_t stride;
    };
    // The strides fit a limit of 120,000 points, counting a partly filled step as a point. 100 ×
    // 100 × 12 just fits at stride 1. For 512 × 512 × 200, stride 7 leaves 74 × 74 × 29 = 158,804
    // points, and stride 8 leaves 64 × 64 × 25 = 102,400.
    const Case cases[] = {
        {{100, 100, 12}, 1}, {{120001, 1, 1}, 2}, {{512, 512, 200}, 8}, {{200, 200, 24}, 2}, {{1, 1, 1}, 1}};
    for (const auto& c : cases) EXPECT_EQ(measure_box(c.dims, nullptr).stride, c.stride) << c.dims[0];
    EXPECT_TRUE(measure_box({0, 5, 5}, nullptr).empty);
    RegionMask r;
    r.box_lo = {10, 10, 10};
    r.box_hi = {59, 59, 57};  // 50 × 50 × 48 = 120,000
    EXPECT_EQ(measure_box({100, 100, 100}, &r).stride, 1u);
    // The upper corner is inclusive, so z now runs from 10 to 58. That makes 50 × 50 × 49 =
    // 122,500 points, just past the limit.
    r.box_hi[2] = 58;
    EXPECT_EQ(measure_box({100, 100, 100}, &r).stride, 2u);
}

TEST(Analysis, IdentityAndRigidMappings) {
    const auto v = volume_of({30, 25, 20}, {2, 2, 3}, {-30, -25, -30});
    const auto id = analyse(v, Transform3{}, nullptr);
    // 15,000 voxels are few enough for stride 1, so every voxel is a lattice point. The step
    // checked below is then the mean spacing, (2 + 2 + 3) / 3 mm.
    EXPECT_EQ(id.points, 30u * 25 * 20);
    EXPECT_EQ(id.jacobian.min, 1.0);
    EXPECT_EQ(id.jacobian.max, 1.0);
    EXPECT_EQ(id.jacobian.folded, 0.0);
    EXPECT_EQ(id.displacement.max, 0.0);
    EXPECT_EQ(id.rigid.residual, 0.0);
    EXPECT_EQ(id.rigid.rotation_deg, Vec3{});
    EXPECT_EQ(id.rigid.translation, Vec3{});
    EXPECT_FALSE(id.overlap);
    EXPECT_NEAR(id.step_mm, 7.0 / 3.0, 1e-15);

    std::mt19937 rng(7);
    std::uniform_real_distribution<double> a(-0.6, 0.6), t(-20, 20);
    for (int trial = 0; trial < 5; ++trial) {
        const Vec3 c{t(rng) * 5, t(rng) * 5, t(rng) * 5};
        // The parameters are three angles in radians, then the shift in mm. The random centre c
        // lies away from the lattice centroid, so the shift parameters are not the translation the
        // analysis reports.
        const auto rigid = RigidTransform::make({a(rng), a(rng), a(rng), t(rng), t(rng), t(rng)}, c);
        const auto r = analyse(v, Transform3::of_rigid(rigid), nullptr);
        EXPECT_NEAR(r.jacobian.min, 1.0, 1e-9);
        EXPECT_NEAR(r.jacobian.max, 1.0, 1e-9);
        EXPECT_LT(r.rigid.residual, 1e-9);
        // Angles within ±0.6 rad (about 34°) stay far from the 90° middle angle where the split
        // into three angles stops being unique, so they can be compared one by one.
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.rigid.rotation_deg[k], rigid.params[k] / kDeg, 1e-9);
        // The translation is that of the lattice centroid.
        const Vec3 centroid = v.grid().position(14.5, 12, 9.5);
        // Indices 0 to 29, 0 to 24 and 0 to 19 average 14.5, 12 and 9.5, which gives the centroid.
        const Vec3 want = Transform3::of_rigid(rigid).map(centroid) - centroid;
        EXPECT_LT((r.rigid.translation - want).length(), 1e-9);
    }
    // Same figures with one worker or many.
    const auto b = BSplineTransform::make(v.grid(), 15.0);
    auto bs = b;
    // Uneven coefficients make the Jacobian and displacement differ from point to point, so the
    // sums below would show a change in the order of addition.
    for (std::size_t i = 0; i < bs.coefficients.size(); ++i) bs.coefficients[i] = 2 * std::sin(0.7 * double(i));
    const Transform3 warped = Transform3::of_rigid(RigidTransform::make({0.1, 0, 0, 1, 2, 3}, {}), Warp(bs));
    const auto one = par::with_threads(1, [&] { return analyse(v, warped, nullptr); });
    const auto many = par::with_threads(8, [&] { return analyse(v, warped, nullptr); });
    // Equality is exact on purpose. Floating-point addition depends on grouping, so the partial
    // sums must not be split or joined according to the number of workers.
    EXPECT_EQ(one.jacobian.mean, many.jacobian.mean);
    EXPECT_EQ(one.displacement.rms, many.displacement.rms);
    EXPECT_EQ(one.rigid.residual, many.rigid.residual);
}

TEST(Analysis, FoldingIsCounted) {
    // Displacement −3·(x − 10) along x on the left half: d(map)/dx = −2 there, so those points fold.
    const auto v = volume_of({20, 4, 4}, {1, 1, 1});
    auto f = std::make_shared<dvf::VectorField>();
    f->dims = {20, 4, 4};
    f->spacing = {1, 1, 1};
    // The innermost loop runs over i, so the vectors are stored with x fastest, as the voxels are.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 20; ++i) f->displacements.push_back({i < 10 ? -3.0 * double(i) : -27.0, 0, 0});
    const Transform3 t =
        Transform3::of_rigid(RigidTransform::make({}, {}), Warp(std::shared_ptr<const dvf::VectorField>(f)));
    const auto r = analyse(v, t, nullptr);
    EXPECT_LT(r.jacobian.min, 0.0);
    // A node at x = 3 goes to 3 − 9 = −6 and the one at x = 4 to −8, so order along x is reversed
    // there. From x = 9 on the displacement stays at −27 and the slope is 1 again. Nearly half the
    // points fold, and the wide bounds leave room for how the derivative is taken at the bend.
    EXPECT_GT(r.jacobian.folded, 0.3);
    EXPECT_LT(r.jacobian.folded, 0.6);
    EXPECT_NE(r.jacobian.line().find("folded at"), std::string::npos);
}

TEST(Analysis, RegionWithoutNodesGivesZeros) {
    const auto v = volume_of({10, 10, 10}, {1, 1, 1});
    RegionMask r;
    r.grid = v.grid();
    // The box holds voxels but the mask selects none of them, so the means have no points to
    // divide by and must come out as zero, not NaN.
    r.mask.assign(1000, 0);
    r.box_lo = {2, 2, 2};
    r.box_hi = {5, 5, 5};
    const auto a = analyse(v, Transform3::of_rigid(RigidTransform::make({0, 0, 0, 5, 0, 0}, {})), &r);
    EXPECT_EQ(a.points, 0u);
    EXPECT_EQ(a.step_mm, 0.0);
    EXPECT_EQ(a.displacement.max, 0.0);
    EXPECT_EQ(a.jacobian.mean, 0.0);
    // Selects voxel (3, 3, 3), index 333, which lies inside the box.
    r.mask[(3 * 10 + 3) * 10 + 3] = 1;
    const auto one = analyse(v, Transform3::of_rigid(RigidTransform::make({0, 0, 0, 5, 0, 0}, {})), &r);
    EXPECT_EQ(one.points, 1u);
    EXPECT_EQ(one.mean_displacement, (Vec3{5, 0, 0}));
}

// Turns the points about their centroid and then shifts them, so the centroid itself moves by
// exactly `shift`. With any other centre the rotation would add to the translation. `from` needs
// at least one point, since the centroid divides by its size.
std::vector<Vec3> rotate_about_centroid(const std::vector<Vec3>& from, Vec3 angles_deg, Vec3 shift) {
    Vec3 c;
    for (const auto& p : from) c += p;
    c = c / double(from.size());
    const auto r = RigidTransform::make(
        {angles_deg.x * kDeg, angles_deg.y * kDeg, angles_deg.z * kDeg, shift.x, shift.y, shift.z}, c);
    std::vector<Vec3> to;
    for (const auto& p : from) to.push_back(rigid_apply(r, p));
    return to;
}

TEST(FitRigid, RecoversKnownMotions) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> u(-80, 80);
    std::vector<Vec3> from;
    for (int i = 0; i < 50; ++i) from.push_back({u(rng), u(rng), u(rng)});
    const auto fit = fit_rigid(from, rotate_about_centroid(from, {10, 20, 30}, {5, -7, 2}));
    EXPECT_NEAR(fit.rotation_deg.x, 10, 1e-9);
    EXPECT_NEAR(fit.rotation_deg.y, 20, 1e-9);
    EXPECT_NEAR(fit.rotation_deg.z, 30, 1e-9);
    EXPECT_NEAR(fit.translation.x, 5, 1e-9);
    EXPECT_NEAR(fit.translation.y, -7, 1e-9);
    EXPECT_NEAR(fit.translation.z, 2, 1e-9);
    EXPECT_LT(fit.residual, 1e-9);

    // β = 90°: α carries the combined angle, γ = 0.
    const auto gimbal = fit_rigid(from, rotate_about_centroid(from, {10, 90, 30}, {}));
    // At β = 90° the first and third turns act about the same axis and only α − γ can be seen: 10
    // − 30 = −20.
    EXPECT_NEAR(gimbal.rotation_deg.x, -20, 1e-6);
    EXPECT_NEAR(gimbal.rotation_deg.y, 90, 1e-6);
    EXPECT_EQ(gimbal.rotation_deg.z, 0.0);

    // Empty and unequal lists.
    const auto none = fit_rigid({}, from);
    EXPECT_EQ(none.residual, 0.0);
    EXPECT_EQ(none.translation, Vec3{});
    auto longer = rotate_about_centroid(from, {0, 0, 0}, {1, 1, 1});
    // This point has no partner in `from`. If it entered the centroid, the translation would be
    // thousands of mm off instead of 1.
    longer.push_back({1e6, 1e6, 1e6});
    const auto paired = fit_rigid(from, longer);
    EXPECT_NEAR(paired.translation.x, 1, 1e-9);
    EXPECT_LT(paired.residual, 1e-9);
}

TEST(FitRigid, SingleSliceKeepsItsInPlaneRotation) {
    // All points on one axial slice, at the scale of a small structure (H is tiny in absolute
    // terms): the in-plane rotation is recovered.
    for (double scale : {0.001, 1.0, 100.0}) {
        std::vector<Vec3> from;
        for (int i = 0; i < 16; ++i) {
            const double a = i * std::numbers::pi / 8;
            // The uneven radius and the stretch in y keep the points from forming a symmetric
            // ring. With z constant the covariance has rank 2, and the third axis follows from the
            // other two because the result must be a proper rotation.
            from.push_back({scale * (std::cos(a) + 0.3 * (i % 3)), scale * std::sin(a) * 1.5, 42.0});
        }
        const auto fit = fit_rigid(from, rotate_about_centroid(from, {0, 0, 12}, {3, 0, 0}));
        EXPECT_NEAR(fit.rotation_deg.z, 12, 1e-6) << scale;
        EXPECT_NEAR(fit.rotation_deg.x, 0, 1e-6) << scale;
        EXPECT_NEAR(fit.translation.x, 3, 1e-9) << scale;
        EXPECT_LT(fit.residual, 1e-6 * std::max(scale, 1.0)) << scale;
    }
    // Points on a line: the rotation is not determined and reported as zero.
    std::vector<Vec3> line;
    // A turn about the line itself leaves the points where they are, so no single rotation fits
    // best. The translation is still defined, as the shift of the centroid.
    for (int i = 0; i < 5; ++i) line.push_back({double(i), 2.0 * i, 0});
    const auto fit = fit_rigid(line, rotate_about_centroid(line, {0, 0, 40}, {1, 2, 3}));
    EXPECT_EQ(fit.rotation_deg, Vec3{});
    EXPECT_NEAR(fit.translation.z, 3, 1e-12);
}

TEST(FitRigidExt, AgreesWithNumpySvdFit) {
    testing::TempDir dir;
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> u(-100, 100), ang(-170, 170), noise(-2, 2);
    std::uniform_int_distribution<int> count(3, 40);
    std::vector<std::vector<Vec3>> froms, tos;
    std::ofstream in(dir / "sets.txt");
    // Seventeen significant digits bring a double back unchanged, so numpy fits the very same
    // points.
    in.precision(17);
    for (int s = 0; s < 100; ++s) {
        std::vector<Vec3> from;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) from.push_back({u(rng), u(rng), u(rng)});
        // Halving the middle angle keeps it within ±85°, short of the 90° case where the angles
        // are not unique.
        auto to = rotate_about_centroid(from, {ang(rng), ang(rng) / 2, ang(rng)}, {u(rng), u(rng), u(rng)});
        // The noise leaves a residual of real size, so comparing it with numpy's tests more than
        // two values near zero.
        for (auto& p : to) p += Vec3{noise(rng), noise(rng), noise(rng)};
        in << n << "\n";
        for (int i = 0; i < n; ++i)
            in << from[i].x << " " << from[i].y << " " << from[i].z << " " << to[i].x << " " << to[i].y << " "
               << to[i].z << "\n";
        froms.push_back(std::move(from));
        tos.push_back(std::move(to));
    }
    // Closing flushes the sets to disk before the script reads them.
    in.close();
    // For each set the script prints the nine matrix entries row by row, then the residual. The
    // sign d turns a best fit that would be a reflection into a proper rotation.
    std::ofstream(dir / "kabsch.py") << R"(import sys
import numpy as np
lines = open(sys.argv[1]).read().split("\n")
i = 0
out = []
while i < len(lines) and lines[i].strip():
    n = int(lines[i]); i += 1
    rows = np.array([[float(x) for x in lines[i + k].split()] for k in range(n)]); i += n
    a, b = rows[:, :3], rows[:, 3:]
    ca, cb = a.mean(axis=0), b.mean(axis=0)
    h = (b - cb).T @ (a - ca)
    u, s, vt = np.linalg.svd(h)
    d = np.sign(np.linalg.det(u @ vt))
    r = u @ np.diag([1.0, 1.0, d]) @ vt
    res = np.sqrt(np.mean(np.sum(((a - ca) @ r.T + cb - b) ** 2, axis=1)))
    out.append(" ".join(repr(float(x)) for x in list(r.flatten()) + [res]))
print("\n".join(out))
)";
    // Debian's interpreter, which carries python3-numpy (another python3 may come first on PATH).
    const auto r = testing::run_command("/usr/bin/python3 " + testing::quoted(dir / "kabsch.py") + " " +
                                        testing::quoted(dir / "sets.txt"));
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    for (std::size_t s = 0; s < froms.size(); ++s) {
        double want[10];
        for (double& x : want) ASSERT_TRUE(lines >> x) << "numpy printed too little at set " << s << ": " << r.output;
        const auto fit = fit_rigid(froms[s], tos[s]);
        // Building the matrix again from the reported angles checks the angle convention along
        // with the fit.
        const auto rot = RigidTransform::make(
            {fit.rotation_deg.x * kDeg, fit.rotation_deg.y * kDeg, fit.rotation_deg.z * kDeg, 0, 0, 0}, {});
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(rot.rotation[k], want[k], 1e-9) << "set " << s << " entry " << k;
        EXPECT_NEAR(fit.residual, want[9], 1e-9 * std::max(1.0, want[9])) << "set " << s;
    }
}

TEST(Analysis, StatsOverPoints) {
    const auto [empty, mean0] = stats_over_points(Transform3{}, {});
    EXPECT_EQ(empty.max, 0.0);
    EXPECT_EQ(mean0, Vec3{});
    const std::vector<Vec3> pts{{0, 0, 0}, {10, 0, 0}, {0, 10, 0}};
    const auto [s, mean] = stats_over_points(Transform3::of_rigid(RigidTransform::make({0, 0, 0, 3, 4, 0}, {})), pts);
    // The shift (3, 4, 0) has length 5 at every point, so maximum and mean agree.
    EXPECT_EQ(s.max, 5.0);
    EXPECT_EQ(s.mean, 5.0);
    EXPECT_EQ(mean, (Vec3{3, 4, 0}));
}

TEST(Overlap, ThresholdsAndDice) {
    auto ct = volume_of({40, 40, 10}, {1, 1, 1});
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t j = 0; j < 40; ++j)
            for (std::size_t i = 0; i < 40; ++i) ct.voxels[(k * 40 + j) * 40 + i] = (i >= 10 && i < 30) ? 40 : -1000;
    // The threshold is read from the stored value range, so the range must be brought up to date
    // after the voxels are written.
    ct.update_range();
    EXPECT_EQ(tissue_threshold(ct), -300.0);
    auto mr = volume_of({4, 4, 4}, {1, 1, 1});
    mr.min_value = 0;
    mr.max_value = 1000;
    // 250 lies a quarter of the way up from 0 to 1000. The same rule would give −740 for the CT's
    // −1000 to 40, so its −300 comes from a different rule.
    EXPECT_EQ(tissue_threshold(mr), 250.0);

    const auto same = overlap(ct, ct, Transform3{}, nullptr);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->dice_before, 1.0);
    EXPECT_EQ(same->dice_after, 1.0);
    EXPECT_EQ(same->threshold_hu, -300.0);
    // Stored values at half a HU each: the threshold is still given in HU.
    auto halves = ct;
    // Stored values become −2000 and 80, which still fit 16 bits. In stored units the threshold
    // would be −600.
    for (auto& v : halves.voxels) v = static_cast<std::int16_t>(v * 2);
    halves.value_scale = 0.5;
    halves.update_range();
    const auto scaled = overlap(halves, halves, Transform3{}, nullptr);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->threshold_hu, -300.0);
    // Tissue that fills the image along z: a 1.5 mm error along z moves no tissue edge inside the
    // image (the slab pushed past the end is not compared), so the score stays 1. It measures
    // the cover of the two images, not the registration's error.
    const auto along_z = overlap(ct, ct, Transform3::of_rigid(RigidTransform::make({0, 0, 0, 0, 0, 1.5}, {})), nullptr);
    ASSERT_TRUE(along_z);
    EXPECT_EQ(along_z->dice_after, 1.0);
    // The moving image holds the slab 5 mm further along x; the registration that says so
    // restores the overlap.
    auto moved = ct;
    for (std::size_t k = 0; k < 10; ++k)
        for (std::size_t j = 0; j < 40; ++j)
            for (std::size_t i = 0; i < 40; ++i) moved.voxels[(k * 40 + j) * 40 + i] = (i >= 15 && i < 35) ? 40 : -1000;
    // The transform maps fixed points into the moving image, so a slab lying 5 mm further along x
    // needs +5, not −5.
    const auto o = overlap(ct, moved, Transform3::of_rigid(RigidTransform::make({0, 0, 0, 5, 0, 0}, {})), nullptr);
    ASSERT_TRUE(o);
    // Unregistered, the slabs share columns 15 to 29: 2 · 15 / (20 + 20) = 0.75.
    EXPECT_NEAR(o->dice_before, 0.75, 1e-12);
    EXPECT_EQ(o->dice_after, 1.0);
    EXPECT_LT(o->samples, 40u * 40 * 10);  // points mapped out of the moving image are not compared
    // No tissue in the moving image: Dice 0 after; in neither: absent.
    auto air = ct;
    std::fill(air.voxels.begin(), air.voxels.end(), int16_t{-1000});
    air.update_range();
    const auto none = overlap(ct, air, Transform3{}, nullptr);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->dice_after, 0.0);
    // With no tissue on either side Dice would be 0 / 0, so the result is absent rather than a
    // score.
    EXPECT_FALSE(overlap(air, air, Transform3{}, nullptr));
    EXPECT_FALSE(overlap(volume_of({0, 4, 4}, {1, 1, 1}), ct, Transform3{}, nullptr));
}

}  // namespace
}  // namespace qrv::registration::analysis
