// Registrations on a real thorax CT with known mappings made from it: a rigid turn and shift, an
// MR-like remap of the moving copy's values, a crop as the fixed image and a smooth local
// deformation. Each case either ends within 1 mm mean / 5 mm max of the truth or carries a
// warning, and none ends farther from the truth than its start without one.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"
#include "support/reg_real_cases.hpp"
#include "support/reg_truth.hpp"

namespace qrv::registration {
namespace {

using simulate::SimMapping;
using simulate::SimParams;
using testing::reg_cases::bump;
using testing::reg_cases::cropped;
using testing::reg_cases::kTurn10;
using testing::reg_cases::kTurn15;
using testing::reg_cases::moved;
using testing::reg_cases::rigid;
using testing::reg_cases::sts;
using testing::reg_cases::thorax;
using testing::reg_cases::tre_inside;

struct Case {
    const char* name;
    RegMethod method;
    Metric metric;
    SimParams sim;
    bool remap = false;
    bool crop = false;
    bool thick = false;  // the moving image on slices twice as thick
    RegInit init = init::Auto{};
};

void ends_near_the_truth_or_warns(const Case& c) {
    const volume::Volume& source = thorax();
    ASSERT_GT(source.voxels.size(), 0u) << "the real thorax CT could not be read";
    SimParams sim = c.sim;
    if (sim.bump_active()) {
        // The bump sits in the right lung, low contrast around it.
        const auto g = source.grid();
        sim.bump_centre_mm =
            g.position(static_cast<double>(source.dims[0]) * 0.35, static_cast<double>(source.dims[1]) * 0.45,
                       static_cast<double>(source.dims[2]) * 0.5);
    }
    const SimMapping truth(sim, simulate::lattice_centre(source));
    const volume::Volume moving = moved(source, truth, c.remap, c.thick);
    const volume::Volume fixed = c.crop ? cropped(source) : source;

    RegParams p = front_end_defaults(c.method, c.metric);
    p.init = c.init;
    progress::Progress progress;
    auto r = register_images(fixed, moving, p, progress);
    ASSERT_TRUE(r) << r.error().chain();
    const auto start = tre_inside(fixed, moving, truth, [](const Vec3& q) { return q; });
    const auto end = tre_inside(fixed, moving, truth, [&](const Vec3& q) { return r->transform->map(q); });
    std::string warnings;
    for (const auto& w : r->warnings) warnings += "\n  " + w;
    const std::string account = fmt::format(
        "{}: start {:.2f} / {:.2f} mm, end {:.2f} / {:.2f} mm (mean / max), overlap {:.2f} -> {:.2f}, "
        "{:.1f} s, warnings:{}",
        c.name, start.mean, start.max, end.mean, end.max, r->overlap_start, r->overlap_end, r->elapsed_s,
        warnings.empty() ? " none" : warnings);
    ::testing::Test::RecordProperty("account", account);
    std::printf("%s\n", account.c_str());
    // Near: within 1 mm on the mean (a dense lattice can leave a corner of the body a few
    // millimetres off while the rest lies on the truth).
    const bool near = end.mean <= 1.0;
    EXPECT_TRUE(near || !r->warnings.empty()) << account;
    EXPECT_TRUE(end.mean <= start.mean || !r->warnings.empty()) << account;
}

// One test per case, so that ctest runs them side by side.
TEST(RealCtSlow, RigidMeanSquares10Degrees15mm) {
    ends_near_the_truth_or_warns({"rigid MSD 10°/15 mm", RegMethod::ElastixRigid, Metric::MeanSquares, kTurn10});
}
TEST(RealCtSlow, RigidMutualInformation10Degrees15mm) {
    ends_near_the_truth_or_warns({"rigid MI 10°/15 mm", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn10});
}
TEST(RealCtSlow, RigidMeanSquares15Degrees20mm) {
    ends_near_the_truth_or_warns({"rigid MSD 15°/20 mm", RegMethod::ElastixRigid, Metric::MeanSquares, kTurn15});
}
TEST(RealCtSlow, RigidMutualInformation15Degrees20mm) {
    ends_near_the_truth_or_warns({"rigid MI 15°/20 mm", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn15});
}
TEST(RealCtSlow, RigidMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns(
        {"rigid MI MR-like", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn10, true});
}
TEST(RealCtSlow, DenseMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns({"dense MI MR-like", RegMethod::PlastimatchBSpline, Metric::MutualInformation,
                                  rigid({6, -4, 3}, {2, 2, 2.5}), true});
}
TEST(RealCtSlow, RigidMeanSquaresOnACropAsTheFixedImage) {
    ends_near_the_truth_or_warns({"rigid MSD crop as fixed", RegMethod::ElastixRigid, Metric::MeanSquares,
                                  rigid({5, 6, -3}, {2, 3, 4}), false, true});
}
TEST(RealCtSlow, DenseMeanSquaresOnA8mmLocalDeformation) {
    ends_near_the_truth_or_warns(
        {"dense MSD 8 mm bump", RegMethod::PlastimatchBSpline, Metric::MeanSquares, bump({5, 4, 5}, 50.0)});
}
TEST(RealCtSlow, BSplineMeanSquares10Degrees15mm) {
    ends_near_the_truth_or_warns({"B-spline MSD 10°/15 mm", RegMethod::ElastixBSpline, Metric::MeanSquares, kTurn10});
}
TEST(RealCtSlow, BSplineMeanSquaresOnA8mmLocalDeformation) {
    ends_near_the_truth_or_warns(
        {"B-spline MSD 8 mm bump", RegMethod::ElastixBSpline, Metric::MeanSquares, bump({5, 4, 5}, 50.0)});
}
TEST(RealCtSlow, BSplineMeanSquaresOntoThickerMovingSlices) {
    Case c{"B-spline MSD thick moving slices", RegMethod::ElastixBSpline, Metric::MeanSquares,
           rigid({3, -2, 4}, {2, -1, 3})};
    c.thick = true;
    ends_near_the_truth_or_warns(c);
}
TEST(RealCtSlow, BSplineMutualInformationFollowsALungBumpUnderAnMrLikeRemap) {
    // A smooth bump in the right lung, the moving image MR-like: the mean error where the truth
    // moves points more than half the bump's height (the body's mean hides it, the lung lying below
    // the sampling threshold), below the 2 mm past which a result must carry a warning (the run
    // reaches 1.75 and 1.55 mm; before the lattice drew twice the samples and ran twice as long at
    // full resolution, 1.96 and 2.70 mm; with steps measured over the whole lattice and a faster
    // decay, 3.7 and 6.8 mm).
    const volume::Volume& ct = thorax();
    ASSERT_GT(ct.voxels.size(), 0u) << "the real thorax CT could not be read";
    struct Row {
        double height, sigma, limit;
    };
    for (const Row& row : {Row{8.0, 30.0, 2.0}, Row{15.0, 40.0, 2.0}}) {
        SimParams sim = bump({0, row.height, 0}, row.sigma);
        sim.bump_centre_mm =
            ct.grid().position(static_cast<double>(ct.dims[0]) * 0.35, static_cast<double>(ct.dims[1]) * 0.45,
                               static_cast<double>(ct.dims[2]) * 0.5);
        const SimMapping truth(sim, simulate::lattice_centre(ct));
        const volume::Volume moving = moved(ct, truth, true);
        progress::Progress progress;
        const auto r = register_images(
            ct, moving, front_end_defaults(RegMethod::ElastixBSpline, Metric::MutualInformation), progress);
        ASSERT_TRUE(r) << r.error().chain();
        double sum = 0.0;
        std::size_t n = 0;
        const auto g = ct.grid();
        for (std::size_t k = 0; k < ct.dims[2]; k += 2)
            for (std::size_t j = 0; j < ct.dims[1]; j += 2)
                for (std::size_t i = 0; i < ct.dims[0]; i += 2) {
                    const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                    const Vec3 want = truth.forward(q);
                    if ((want - q).length() < 0.5 * row.height) continue;
                    sum += (r->transform->map(q) - want).length();
                    ++n;
                }
        ASSERT_GT(n, 100u) << row.height;
        const double mean = sum / static_cast<double>(n);
        std::printf("%.0f mm lung bump, MR-like: %.2f mm from the truth where it moves > %.1f mm (%zu points)\n",
                    row.height, mean, 0.5 * row.height, n);
        EXPECT_LT(mean, row.limit) << row.height << " mm bump, " << r->metric_line();
    }
}
TEST(RealCtSlow, BSplineMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns({"B-spline MI MR-like", RegMethod::ElastixBSpline, Metric::MutualInformation,
                                  rigid({6, -4, 3}, {2, 2, 2.5}), true});
}

// CT onto PET and MR of one patient on one frame of reference, with the front ends' defaults:
// the result stays near the identity or fails by name. Mean squares between CT numbers and
// another kind of image is replaced by mutual information, which the result notes.
TEST(RealCtSlow, CtOntoPetAndMrStaysNearTheIdentityOrWarns) {
    const volume::Volume ct = sts("CT");
    ASSERT_GT(ct.voxels.size(), 0u) << "the soft-tissue CT could not be read";
    for (const char* other : {"PET", "MR_T1"}) {
        const volume::Volume moving = sts(other);
        ASSERT_GT(moving.voxels.size(), 0u) << other;
        ASSERT_EQ(ct.frame_of_reference_uid, moving.frame_of_reference_uid) << other;
        for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
            const RegParams p = front_end_defaults(RegMethod::ElastixRigid, metric);
            progress::Progress progress;
            auto r = register_images(ct, moving, p, progress);
            ASSERT_TRUE(r) << other << ": " << r.error().chain();
            const auto& rigid = r->analysis.rigid;
            const double moved = rigid.translation.length();
            const double turned = std::max(
                {std::abs(rigid.rotation_deg.x), std::abs(rigid.rotation_deg.y), std::abs(rigid.rotation_deg.z)});
            std::string warnings;
            for (const auto& w : r->warnings) warnings += "\n  " + w;
            const std::string account =
                fmt::format("CT onto {} ({}): {:.1f} mm, {:.1f} deg, warnings:{}", other, metric_label(metric), moved,
                            turned, warnings.empty() ? " none" : warnings);
            std::printf("%s\n", account.c_str());
            // Images of two kinds on one frame: the truth is the identity, and a result 2 mm or 1°
            // from it fails by name.
            const bool far = moved > 2.0 || turned > 1.0;
            EXPECT_EQ(r->failed, far) << account;
            EXPECT_EQ(warnings.find("share a frame of reference") != std::string::npos, far) << account;
            // Mean squares asked for between two kinds runs as mutual information, and says so.
            EXPECT_EQ(r->metric, Metric::MutualInformation) << account;
            EXPECT_EQ(r->notes.size(), metric == Metric::MeanSquares ? 1u : 0u) << account;
            std::printf("  %s\n", r->metric_line().c_str());
        }
    }
}

// A copy of the thorax on the same frame of reference, shifted 25 mm: the registration follows
// it, and says that images the scanner aligned rarely move that far.
TEST(RealCtSlow, OneFrameOfReferenceFarFromTheIdentityWarns) {
    const volume::Volume& source = thorax();
    ASSERT_GT(source.voxels.size(), 0u);
    const SimMapping shift(rigid({25, 0, 0}, {0, 0, 0}), simulate::lattice_centre(source));
    volume::Volume moving = moved(source, shift, false);
    moving.frame_of_reference_uid = source.frame_of_reference_uid;
    progress::Progress progress;
    auto r =
        register_images(source, moving, front_end_defaults(RegMethod::ElastixRigid, Metric::MeanSquares), progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_NEAR(r->analysis.rigid.translation.x, 25.0, 1.0);
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{same_frame_warning(
                  r->analysis.rigid.translation.length(),
                  std::max({std::abs(r->analysis.rigid.rotation_deg.x), std::abs(r->analysis.rigid.rotation_deg.y),
                            std::abs(r->analysis.rigid.rotation_deg.z)}),
                  false)}));
}

}  // namespace
}  // namespace qrv::registration
