// The registration entry and the stochastic-gradient engine on simulated studies with a known
// transform: rigid accuracy, rigid then B-spline on a bump, the landmark path, start alignments,
// refinements of a start transform, the refusals, cancellation from another thread, and runs
// that repeat exactly whatever the number of threads.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "base/text.hpp"
#include "registration/elastix.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "rt/extras.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/reg_phantom.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::registration {
namespace {

using testing::moved_copy;
using testing::reg_phantom;

struct Study {
    volume::Volume fixed, moving;
    simulate::SimParams truth;
};

const volume::Volume& phantom() {
    static const volume::Volume v = reg_phantom(128, 128, 64, {2, 2, 2});
    return v;
}

Study rigid_study() {
    Study s;
    s.fixed = phantom();
    s.truth.translation_mm = {6, -4, 3};
    s.truth.rotation_deg = {0, 0, 3};
    s.moving = moved_copy(s.fixed, s.truth);
    return s;
}

// Mean and largest distance between the result and the truth over body voxels of the fixed image.
std::pair<double, double> error_against_truth(const Study& s, const Transform3& t) {
    const simulate::SimMapping truth(s.truth, simulate::lattice_centre(s.fixed));
    double sum = 0, mx = 0;
    std::size_t n = 0;
    const auto& v = s.fixed;
    for (std::size_t k = 4; k + 4 < v.dims[2]; k += 4)
        for (std::size_t j = 0; j < v.dims[1]; j += 4)
            for (std::size_t i = 0; i < v.dims[0]; i += 4) {
                if (v.at(i, j, k) < -500) continue;
                const Vec3 q =
                    v.grid().position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                const double e = (t.map(q) - truth.forward(q)).length();
                sum += e;
                mx = std::max(mx, e);
                ++n;
            }
    return {sum / static_cast<double>(n), mx};
}

RegParams rigid_params() {
    RegParams p;
    p.method = RegMethod::ElastixRigid;
    p.levels = 3;
    p.iterations = 250;
    p.samples = 3000;
    return p;
}

TEST(Register, RigidRecoversTheKnownMotion) {
    const Study s = rigid_study();
    progress::Progress prog;
    const auto r = register_images(s.fixed, s.moving, rigid_params(), prog);
    ASSERT_TRUE(r) << r.error().root();
    const auto [mean, mx] = error_against_truth(s, *r->transform);
    EXPECT_LT(mean, 0.5) << r->metric_line();
    EXPECT_LT(r->final_metric, 0.1 * r->initial_metric) << r->metric_line();
    EXPECT_EQ(r->iterations, 3u * 250u);
    EXPECT_TRUE(r->transform->warp.is_rigid_only());
    EXPECT_FALSE(r->transform->matrix);
    EXPECT_EQ(prog.get(), "done");
    EXPECT_EQ(r->method, RegMethod::ElastixRigid);
    EXPECT_FALSE(r->region);
    ASSERT_TRUE(r->analysis.overlap);
    EXPECT_GT(r->analysis.overlap->dice_after, r->analysis.overlap->dice_before);
    EXPECT_NEAR(r->analysis.rigid.rotation_deg.z, 3.0, 0.2);
    EXPECT_GT(r->elapsed_s, 0.0);
}

TEST(Register, SameResultWithOneAndManyThreads) {
    const Study s = rigid_study();
    RegParams p = rigid_params();
    p.iterations = 40;
    p.levels = 2;
    p.method = RegMethod::ElastixBSpline;
    p.grid_spacing_mm = 40;
    progress::Progress a, b;
    const auto one = par::with_threads(1, [&] { return register_images(s.fixed, s.moving, p, a); });
    const auto many = par::with_threads(8, [&] { return register_images(s.fixed, s.moving, p, b); });
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->transform->rigid.params, many->transform->rigid.params);
    const auto& ca = std::get<BSplineTransform>(one->transform->warp.kind).coefficients;
    const auto& cb = std::get<BSplineTransform>(many->transform->warp.kind).coefficients;
    EXPECT_EQ(ca, cb);
    EXPECT_EQ(one->final_metric, many->final_metric);
}

// A few seconds: the stochastic B-spline stage needs many iterations on a fine lattice.
TEST(RegisterSlow, RigidThenBSplineFollowsABump) {
    Study s;
    s.fixed = phantom();
    s.truth.translation_mm = {3, -2, 1};
    s.truth.bump_mm = {0, 6, 0};
    s.truth.bump_centre_mm = {20, 0, 0};
    s.truth.sigma_mm = 25;
    s.moving = moved_copy(s.fixed, s.truth);
    RegParams p = rigid_params();
    p.method = RegMethod::ElastixBSpline;
    p.grid_spacing_mm = 40;
    p.iterations = 1000;
    p.samples = 5000;
    progress::Progress prog;
    const auto r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    const simulate::SimMapping truth(s.truth, simulate::lattice_centre(s.fixed));
    const Vec3 c = s.truth.bump_centre_mm;
    EXPECT_LT((r->transform->map(c) - truth.forward(c)).length(), 1.5) << r->metric_line();
    EXPECT_EQ(r->analysis.jacobian.folded, 0.0);
    EXPECT_GT(r->analysis.jacobian.min, 0.0);
    EXPECT_LT(r->final_metric, 0.1 * r->initial_metric);
    // Three rigid levels and three lattice levels, the full-resolution lattice under mean squares
    // three times as long.
    EXPECT_EQ(r->iterations, 3u * 1000u + 5u * 1000u);
}

// Thick slices and four levels: the coarsest level's voxels (48 mm across the slices) are larger
// than the control spacing. A B-spline stage that fitted such levels with steps of half their
// voxels tore the full-resolution images apart, more so the longer it ran (the end metric rose
// above the rigid result's and the error against the truth grew to several mm). Now more
// iterations and more levels never end worse than fewer, nor worse than the rigid start.
TEST(RegisterSlow, LongerBSplineRunsNeverEndWorse) {
    Study s;
    s.fixed = reg_phantom(128, 128, 50, {3.92, 3.92, 6});
    s.truth.translation_mm = {5, -3, 4};
    s.truth.rotation_deg = {1, -1, 3};
    s.truth.bump_mm = {4, 5, 0};
    s.truth.bump_centre_mm = {40, 10, 0};
    s.truth.sigma_mm = 30;
    s.moving = moved_copy(s.fixed, s.truth);
    const auto run = [&](RegMethod method, std::size_t levels, std::size_t iterations) {
        RegParams p = rigid_params();
        p.method = method;
        p.levels = levels;
        p.iterations = iterations;
        p.grid_spacing_mm = 30;
        progress::Progress prog;
        auto r = register_images(s.fixed, s.moving, p, prog);
        EXPECT_TRUE(r) << r.error().root();
        return r;
    };
    const auto rigid = run(RegMethod::ElastixRigid, 4, 100);
    const auto short_run = run(RegMethod::ElastixBSpline, 4, 100);
    const auto long_run = run(RegMethod::ElastixBSpline, 4, 400);
    const auto two_levels = run(RegMethod::ElastixBSpline, 2, 100);
    ASSERT_TRUE(rigid && short_run && long_run && two_levels);
    for (const auto* r : {&short_run, &long_run, &two_levels}) {
        const double mean = error_against_truth(s, *(*r)->transform).first;
        EXPECT_LT((*r)->final_metric, rigid->final_metric) << (*r)->metric_line();
        EXPECT_LT(mean, 1.0) << (*r)->metric_line();
        EXPECT_EQ((*r)->analysis.jacobian.folded, 0.0);
    }
    EXPECT_LE(long_run->final_metric, short_run->final_metric);
    EXPECT_LE(short_run->final_metric, two_levels->final_metric * 1.02);
}

// The settings every front end starts from: the same for every method, the bending weight its
// metric's own (mean squares 0.02; mutual information 5, under which neither engine's lattice
// ends farther from a known bump than its start, as both did under 0.02, and the dense lattice
// stays within 5 mm of the truth on a real CT, as it did not under 2).
TEST(Register, FrontEndDefaultsGiveEachMetricItsOwnBendingWeight) {
    struct Case {
        Metric metric;
        double weight;
    };
    for (const Case c : {Case{Metric::MeanSquares, 0.02}, Case{Metric::MutualInformation, 5.0}})
        for (const RegMethod method : {RegMethod::ElastixRigid, RegMethod::ElastixBSpline,
                                       RegMethod::PlastimatchBSpline, RegMethod::Landmarks}) {
            const RegParams p = front_end_defaults(method, c.metric);
            const std::string what = fmt::format("{} {}", method_label(method), metric_label(c.metric));
            EXPECT_EQ(p.method, method) << what;
            EXPECT_EQ(p.metric, c.metric) << what;
            EXPECT_EQ(p.regularization, c.weight) << what;
            EXPECT_EQ(front_end_bending_weight(c.metric), c.weight) << what;
            EXPECT_EQ(p.levels, 3u) << what;
            EXPECT_EQ(p.iterations, 300u) << what;
            EXPECT_EQ(p.samples, 3000u) << what;
            EXPECT_EQ(p.grid_spacing_mm, 32.0) << what;
            EXPECT_EQ(p.min_stride, 2u) << what;
            EXPECT_EQ(p.fixed_threshold, -500.0f) << what;
            EXPECT_TRUE(std::holds_alternative<init::Auto>(p.init)) << what;
        }
}

TEST(Register, LandmarksTakeTheShortPath) {
    const Study s = rigid_study();
    const simulate::SimMapping truth(s.truth, simulate::lattice_centre(s.fixed));
    RegParams p;
    p.method = RegMethod::Landmarks;
    p.fixed_threshold = 30000;  // no voxel is eligible: no matter for landmarks
    for (int i = 0; i < 8; ++i) {
        const Vec3 q{-60.0 + 17 * i, 40.0 * std::sin(i), 30.0 * std::cos(2.0 * i)};
        p.landmarks.push_back({fmt::format("L{}", i), q, truth.forward(q)});
    }
    progress::Progress prog;
    const auto r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_EQ(r->iterations, 8u);
    EXPECT_EQ(r->initial_metric, r->final_metric);
    EXPECT_LT(r->final_metric, 1e-6);
    EXPECT_EQ(prog.get(), "done");
    const auto [mean, mx] = error_against_truth(s, *r->transform);
    EXPECT_LT(mean, 1.0);
}

TEST(Register, Refusals) {
    const Study s = rigid_study();
    progress::Progress prog;
    RegParams p = rigid_params();
    p.fixed_threshold = 30000;
    auto r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "no fixed-image voxels above the sampling threshold - lower it and retry");
    std::vector<std::uint8_t> m(s.fixed.voxels.size(), 0);
    m[(32 * 128 + 64) * 128 + 64] = 1;
    p.region = std::make_shared<const RegionMask>(*RegionMask::from_mask(s.fixed, m, "GTV", 10));
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(),
              "no fixed-image voxels inside 'GTV' above the sampling threshold - lower the "
              "threshold or widen the margin");
    p = rigid_params();
    p.method = RegMethod::Given;
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "a given transform matrix is not a registration to run");
    // Images that do not overlap at the start (identity asked for).
    p = rigid_params();
    p.init = init::PointPair{{0, 0, 0}, {1000, 0, 0}};
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root().rfind("only 0 % of the fixed-image samples land inside the moving image at the "
                                     "starting alignment - the two images do not overlap there.",
                                     0),
              0u)
        << r.error().root();
    // No samples per iteration: nothing lands inside.
    p = rigid_params();
    p.samples = 0;
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().root().find("only 0 %"), std::string::npos);
    // A start matrix that scales cannot be refined.
    p = rigid_params();
    Mat4 scale;
    scale.m[0] = 1.1;
    p.start_transform = std::make_shared<const Transform3>(Transform3::of_matrix(scale));
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().root().find("scales, shears or mirrors"), std::string::npos);
}

TEST(Register, CentresOfGravityBringFarImagesTogether) {
    Study s;
    s.fixed = phantom();
    s.truth.translation_mm = {70, 0, 0};  // far more than half the body's width
    s.moving = moved_copy(s.fixed, s.truth);
    RegParams p = rigid_params();
    p.iterations = 0;  // the start alignment alone
    p.init = init::CentreOfGravity{};
    progress::Progress prog;
    const auto r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    // Part of the body left the moving image, so the centres match only roughly.
    EXPECT_NEAR(r->transform->rigid.translation.x, 70, 15);
    EXPECT_EQ(r->iterations, 0u);
    // Auto: both images share one lattice, so every sample lands inside and the start is the identity.
    p.init = init::Auto{};
    const auto a = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(a) << a.error().root();
    EXPECT_EQ(a->transform->rigid.translation, (Vec3{0, 0, 0}));
}

TEST(Register, StartTransformsAndRegions) {
    const Study s = rigid_study();
    progress::Progress prog;
    // A rigid start with a B-spline warp: the rigid method drops the warp.
    BSplineTransform lat = BSplineTransform::make(s.fixed.grid(), 60);
    for (double& c : lat.coefficients) c = 0.5;
    auto start = std::make_shared<const Transform3>(
        Transform3::of_rigid(RigidTransform::make({0, 0, 0.05, 6, -4, 3}, {10, 0, 0}), Warp(lat)));
    RegParams p = rigid_params();
    p.iterations = 0;
    p.start_transform = start;
    auto r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_TRUE(r->transform->warp.is_rigid_only());
    // Re-expressed about the image centre, it maps every point as the start's rigid part did.
    for (const Vec3& q : {Vec3{0, 0, 0}, Vec3{50, -30, 20}})
        EXPECT_NEAR((r->transform->map(q) - rigid_apply(start->rigid, q)).length(), 0.0, 1e-9);
    // The deformable method keeps the start's rigid part and warp and adds a lattice.
    p.method = RegMethod::ElastixBSpline;
    p.grid_spacing_mm = 50;
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    ASSERT_TRUE(std::holds_alternative<WarpChain>(r->transform->warp.kind));
    EXPECT_EQ(r->transform->rigid.params, start->rigid.params);
    // A rigid start matrix: the result is the mapping that was optimised, matrix included.
    Mat4 m;
    m.m[3] = 6;
    m.m[7] = -4;
    m.m[11] = 3;
    p.start_transform = std::make_shared<const Transform3>(Transform3::of_matrix(m));
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_NEAR((r->transform->map({5, 5, 5}) - Vec3{11, 1, 8}).length(), 0.0, 1e-9);
    EXPECT_EQ(r->final_metric, r->initial_metric) << r->metric_line();
    // A region and no start: the rigid stage is skipped and the start alignment stays.
    std::vector<std::uint8_t> mask(s.fixed.voxels.size(), 0);
    mask[(32 * 128 + 64) * 128 + 64] = 1;
    p.start_transform.reset();
    p.region = std::make_shared<const RegionMask>(*RegionMask::from_mask(s.fixed, mask, "PTV", 40));
    p.iterations = 30;
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_EQ(r->region, "PTV");
    EXPECT_EQ(r->transform->rigid.params, (std::array<double, 6>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(r->iterations, 5u * 30u);  // three lattice levels, the full-resolution one three times as long
    // With a region, CentreOfGravity gives the identity while PointPair still translates.
    p.iterations = 0;
    p.init = init::PointPair{{0, 0, 0}, {1, 2, 3}};
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_EQ(r->transform->rigid.translation, (Vec3{1, 2, 3}));
}

// A rigid start matrix turned about any one axis is a rigid start: the run takes it as it is (no
// iterations leave the mapping the matrix itself), never refusing it as a shear.
TEST(Register, TurnedStartMatricesAreRigidStarts) {
    Study s;
    s.fixed = phantom();
    s.truth.translation_mm = {4, -2, 3};
    s.moving = moved_copy(s.fixed, s.truth);
    progress::Progress prog;
    constexpr double k = 0.017453292519943295;
    for (int axis = 0; axis < 3; ++axis) {
        const double a = 8.0 * k, c = std::cos(a), sn = std::sin(a);
        Mat4 m;
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;  // the plane the turn moves
        m.m[u * 4 + u] = c;
        m.m[u * 4 + v] = -sn;
        m.m[v * 4 + u] = sn;
        m.m[v * 4 + v] = c;
        m.m[3] = 4;
        m.m[7] = -2;
        m.m[11] = 3;
        RegParams p = rigid_params();
        p.method = RegMethod::ElastixBSpline;
        p.iterations = 0;
        p.start_transform = std::make_shared<const Transform3>(Transform3::of_matrix(m));
        const auto r = register_images(s.fixed, s.moving, p, prog);
        ASSERT_TRUE(r) << "turned about axis " << axis << ": " << r.error().root();
        for (const Vec3 q : {Vec3{0, 0, 0}, Vec3{50, -30, 20}, Vec3{-40, 60, -25}})
            EXPECT_NEAR((r->transform->map(q) - p.start_transform->map(q)).length(), 0.0, 1e-6)
                << "turned about axis " << axis;
    }
}

TEST(Register, CancelFromAnotherThreadEndsWithinAnIteration) {
    const Study s = rigid_study();
    RegParams p = rigid_params();
    p.iterations = 1000000;  // would run for minutes
    p.method = RegMethod::ElastixBSpline;
    p.grid_spacing_mm = 10;
    progress::Progress prog;
    std::atomic<bool> started{false};
    std::string at_cancel;  // the report the cancel answers: "…: iter K/N …", one every 25 iterations
    std::thread canceller([&] {
        while ((at_cancel = prog.get()).find("iter") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        started = true;
        prog.cancel();
    });
    const auto r = register_images(s.fixed, s.moving, p, prog);
    canceller.join();
    ASSERT_TRUE(started);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "registration cancelled");
    EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
    // The run stopped in the stretch of iterations under way, at the same stage and level: at most
    // the one report that may have come between the canceller's look and its cancel followed.
    const std::string last = prog.get();
    const auto at = [](const std::string& text) { return text.find("iter "); };
    ASSERT_NE(at(last), std::string::npos) << last;
    EXPECT_EQ(last.substr(0, at(last)), at_cancel.substr(0, at(at_cancel))) << at_cancel << " -> " << last;
    EXPECT_LE(std::stol(last.substr(at(last) + 5)), std::stol(at_cancel.substr(at(at_cancel) + 5)) + 25)
        << at_cancel << " -> " << last;
}

// The texts a watcher sees come in the documented order (whatever subset it catches).
TEST(Register, ProgressTextsInOrder) {
    const Study s = rigid_study();
    RegParams p = rigid_params();
    p.method = RegMethod::ElastixBSpline;
    p.init = init::CentreOfGravity{};
    p.iterations = 60;
    p.grid_spacing_mm = 40;
    progress::Progress prog;
    std::atomic<bool> finished{false};
    std::vector<std::string> seen;
    std::thread watcher([&] {
        std::string last;
        while (!finished) {
            std::string now = prog.get();
            if (now != last) seen.push_back(last = std::move(now));
        }
        std::string now = prog.get();
        if (now != last) seen.push_back(now);
    });
    const auto r = register_images(s.fixed, s.moving, p, prog);
    finished = true;
    watcher.join();
    ASSERT_TRUE(r) << r.error().root();
    const auto rank = [](const std::string& t) -> int {
        if (t == "Building image pyramids") return 0;
        if (t == "Initialising: matching the centres of gravity") return 1;
        for (int l = 1; l <= 3; ++l) {
            if (t.rfind(fmt::format("Rigid L{}/3: iter ", l), 0) == 0) return 1 + l;
            if (t.rfind(fmt::format("B-spline L{}/3: iter ", l), 0) == 0) return 4 + l;
        }
        if (t == "Measuring the deformation") return 8;
        if (t == "Measuring the overlap") return 9;
        if (t == "done") return 10;
        return -1;
    };
    int before = -1;
    for (const auto& t : seen) {
        if (t.empty()) continue;
        const int k = rank(t);
        EXPECT_GE(k, before) << t;
        before = k;
    }
    EXPECT_EQ(seen.back(), "done");
}

TEST(Asgd, StepsCalibrationAndProgress) {
    // A noise-free quadratic: the descent walks to its minimum and reports every 25th pass.
    const elastix::CostFn bowl = [](std::span<const double> x, std::span<double> g, std::uint64_t& state) {
        state ^= state << 13;
        double c = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double d = x[i] - static_cast<double>(i);
            c += d * d;
            g[i] = 2 * d;
        }
        return std::pair{c, 1.0};
    };
    progress::Progress prog;
    double cost = -1;
    auto r = elastix::asgd({10, -10, 5}, bowl, {200, 20.0, 1.0, {}}, prog, "Test L1/1", cost);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->iterations, 200u);
    EXPECT_NEAR(r->params[0], 0, 1e-3);
    EXPECT_NEAR(r->params[1], 1, 1e-3);
    EXPECT_NEAR(r->params[2], 2, 1e-3);
    EXPECT_LT(cost, 1e-5);
    EXPECT_EQ(prog.get().rfind("Test L1/1: iter 175/200  MSD ", 0), 0u) << prog.get();
    // No iterations: the start comes back with count 0 and the calibration cost.
    r = elastix::asgd({3, 3, 3}, bowl, {0, 20.0, 1.0, {}}, prog, "x", cost);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->iterations, 0u);
    EXPECT_EQ(r->params, (std::vector<double>{3, 3, 3}));
    EXPECT_EQ(cost, 9 + 4 + 1);
    // Every step lands outside: all undone, count K, the start parameters kept.
    int calls = 0;
    const elastix::CostFn cliff = [&](std::span<const double> x, std::span<double> g, std::uint64_t&) {
        ++calls;
        g[0] = 1.0;
        return std::pair{x[0], calls <= 3 ? 1.0 : 0.1};
    };
    r = elastix::asgd({4}, cliff, {10, 20.0, 1.0, {}}, prog, "x", cost);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->iterations, 10u);
    EXPECT_EQ(r->params, (std::vector<double>{4}));
    EXPECT_LT(cost, 4.0);  // the last evaluation's cost, undone or not
    // Measured checkpoints (the start, every 25th pass, the last, the mean of the second half's
    // iterates): a cost that keeps falling while the measure rises ends where the measure was
    // lowest, with that measure as its cost.
    int measured = 0;
    const elastix::CostFn drift = [](std::span<const double> x, std::span<double> g, std::uint64_t&) {
        g[0] = -1.0;
        return std::pair{-x[0], 1.0};
    };
    const elastix::MeasureFn measure = [&](std::span<const double> x) {
        ++measured;
        return (x[0] - 40.0) * (x[0] - 40.0);
    };
    r = elastix::asgd({0}, drift, {100, 20.0, 1.0, measure}, prog, "x", cost);
    ASSERT_TRUE(r);
    EXPECT_EQ(measured, 6);
    EXPECT_EQ(r->iterations, 100u);
    EXPECT_NEAR(r->params[0], 52.5, 1e-9);  // pass 50 of steps 1.05: nearest 40 of 0, 26.25, 52.5, …
    EXPECT_NEAR(cost, 12.5 * 12.5, 1e-9);
}

TEST(Asgd, AMarginKeepsTheMeanOfTheIteratesAgainstAMeasureThatCannotTellThemApart) {
    // Gradients with noise about a bowl at 0, judged by a measure whose own lowest point lies 0.3
    // off (one sample set's own noise) on a large constant: the checkpoints scatter about 0 and the
    // one nearest 0.3 measures lowest, by less than a ten-thousandth of the cost. Compared plainly
    // it is handed back; with the margin the mean of the iterates is, nearer the bowl's minimum.
    const elastix::CostFn noisy = [](std::span<const double> x, std::span<double> g, std::uint64_t& state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const double noise = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
        g[0] = 2.0 * x[0] + 4.0 * noise;
        return std::pair{x[0] * x[0], 1.0};
    };
    const elastix::MeasureFn measure = [](std::span<const double> x) { return 1e4 + (x[0] - 0.3) * (x[0] - 0.3); };
    struct Case {
        double margin;
        bool mean_kept;
    };
    for (const Case c : {Case{0.0, false}, Case{1e-4, true}}) {
        elastix::AsgdOptions o{400, 20.0, 1.0, measure};
        o.mean_margin = c.margin;
        progress::Progress prog;
        double cost = 0;
        const auto r = elastix::asgd({2.0}, noisy, o, prog, "x", cost);
        ASSERT_TRUE(r);
        EXPECT_EQ(cost, measure(r->params)) << c.margin;
        if (c.mean_kept)
            EXPECT_LT(std::abs(r->params[0]), 0.1) << c.margin;
        else
            EXPECT_GT(std::abs(r->params[0]), 0.15) << c.margin;
    }
}

TEST(Asgd, CurvatureBoundsTheFirstStep) {
    // A steep bowl (curvature 20) started 0.25 from its minimum, nominal step 2: a first step of
    // the nominal length overshoots to the far side, higher than the start, which the descent
    // hands back; the Newton step of the curvature measured along random directions lands on the
    // minimum.
    const elastix::CostFn bowl = [](std::span<const double> x, std::span<double> g, std::uint64_t& state) {
        state ^= state << 13;
        double c = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            c += 10.0 * x[i] * x[i];
            g[i] = 20.0 * x[i];
        }
        return std::pair{c, 1.0};
    };
    const auto after_one = [&](bool curvature) {
        elastix::AsgdOptions o{1, 20.0, 2.0, {}};
        o.curvature = curvature;
        progress::Progress prog;
        double cost = 0;
        const auto r = elastix::asgd({0.1, -0.1, 0.1, -0.1, 0.1, -0.1}, bowl, o, prog, "x", cost);
        EXPECT_TRUE(r);
        return r ? r->params : std::vector<double>{};
    };
    const auto plain = after_one(false), bounded = after_one(true);
    ASSERT_EQ(plain.size(), 6u);
    ASSERT_EQ(bounded.size(), 6u);
    EXPECT_EQ(plain, (std::vector<double>{0.1, -0.1, 0.1, -0.1, 0.1, -0.1}));
    for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(bounded[i], 0.0, 1e-9) << i;
}

// The driver: the phantom against a shifted copy made by `simulate`, the error against the truth
// read back from the copy, and the Deformable Registration written, re-read and checked.
TEST(RegisterExt, DevCommandRegistersASimulatedCopy) {
    ::qrv::testing::TempDir dir;
    const std::string dev = qrv::testing::dev_exe();
    const auto ph = ::qrv::testing::quoted(::qrv::testing::phantom());
    auto r = ::qrv::testing::run_command(dev + " simulate " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                         " --shift 4,-2,0 --rotate 0,0,0 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    r = ::qrv::testing::run_command(dev + " register " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                    " --method rigid --out " + ::qrv::testing::quoted(dir / "reg.dcm") + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j["method"], "Rigid - Euler 6-DOF (elastix, ASGD)");
    EXPECT_EQ(j["progress"], "done");
    EXPECT_EQ(j["truth"]["truth"], "t=(4.0,-2.0,0.0)mm r=(0.0,0.0,0.0)deg");
    const auto& fit = j["analysis"]["rigid_fit"]["translation"];
    EXPECT_NEAR(std::stod(fit[0].get<std::string>()), 4.0, 0.3) << r.output;
    EXPECT_NEAR(std::stod(fit[1].get<std::string>()), -2.0, 0.3) << r.output;
    EXPECT_LT(std::stod(j["truth"]["error_mm"]["mean"].get<std::string>()), 0.3) << r.output;
    EXPECT_GT(std::stod(j["analysis"]["overlap"]["dice_after"].get<std::string>()),
              std::stod(j["analysis"]["overlap"]["dice_before"].get<std::string>()));
    // The written field re-reads as the registration's displacement.
    const auto back = extras::load_reg(dir / "reg.dcm");
    ASSERT_TRUE(back) << back.error().root();
    ASSERT_TRUE(back->deformation);
    const auto& f = *back->deformation;
    const Vec3 t{std::stod(j["analysis"]["mean_displacement"][0].get<std::string>()),
                 std::stod(j["analysis"]["mean_displacement"][1].get<std::string>()),
                 std::stod(j["analysis"]["mean_displacement"][2].get<std::string>())};
    EXPECT_LT((f.displacements[f.displacements.size() / 2] - t).length(), 0.5);
    const auto v = ::qrv::testing::run_command("dciodvfy " + ::qrv::testing::quoted(dir / "reg.dcm") + " 2>&1");
    ASSERT_FALSE(v.output.empty());
    ASSERT_NE(v.status, -1);
    EXPECT_TRUE(::qrv::testing::dciodvfy_lines(dir / "reg.dcm", "Error").empty()) << v.output;
    // The dense engine with mutual information: the same figures on a second run.
    const std::string dense = dev + " register " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                              " --method dense --metric mi --levels 2 --iterations 20 --grid 40 2>&1";
    const auto d1 = ::qrv::testing::run_command(dense), d2 = ::qrv::testing::run_command(dense);
    ASSERT_EQ(d1.status, 0) << d1.output;
    ASSERT_EQ(d2.status, 0) << d2.output;
    const auto j1 = nlohmann::json::parse(d1.output), j2 = nlohmann::json::parse(d2.output);
    EXPECT_EQ(j1["method"], std::string(method_label(RegMethod::PlastimatchBSpline)));
    EXPECT_EQ(j1["metric_line"].get<std::string>().rfind("\u2212MI ", 0), 0u) << d1.output;
    EXPECT_LT(std::stod(j1["final_metric"].get<std::string>()), std::stod(j1["initial_metric"].get<std::string>()));
    EXPECT_EQ(j1["final_metric"], j2["final_metric"]);
    EXPECT_EQ(j1["analysis"], j2["analysis"]);
    EXPECT_EQ(j1["truth"], j2["truth"]);
    // The command starts from the settings the viewer and the server start from for the method and
    // the metric (the bending weight the metric's): the library run with them ends on its figures.
    {
        progress::Progress prog;
        const auto fixed = loader::load_directory(::qrv::testing::phantom(), prog);
        const auto moving = loader::load_directory(dir / "sim", prog);
        ASSERT_TRUE(fixed && moving);
        RegParams p = front_end_defaults(RegMethod::PlastimatchBSpline, Metric::MutualInformation);
        p.levels = 2;
        p.iterations = 20;
        p.grid_spacing_mm = 40.0;
        const auto lib = register_images(*fixed->volume, *moving->volume, p, prog);
        ASSERT_TRUE(lib) << lib.error().root();
        EXPECT_EQ(j1["initial_metric"], text::plain(lib->initial_metric));
        EXPECT_EQ(j1["final_metric"], text::plain(lib->final_metric)) << d1.output;
        EXPECT_EQ(j1["iterations"], lib->iterations);
    }
    // Usage and refusals.
    EXPECT_EQ(::qrv::testing::run_command(dev + " register " + ph).status, 2);
    EXPECT_EQ(::qrv::testing::run_command(dev + " register " + ph + " " + ph + " --metric ncc 2>/dev/null").status, 1);
    EXPECT_EQ(::qrv::testing::run_command(dev + " register " + ph + " " + ph + " --method warp 2>/dev/null").status, 1);
    EXPECT_EQ(::qrv::testing::run_command(dev + " register " + ph + " " + ph + " --threshold 40000 2>/dev/null").status,
              1);
}

// The phantom's body is a cylinder through every slice and only its sphere (100 HU above the
// body) pins z, while the resampled edges of the body leave a mean squared difference in the
// thousands at the truth: the difference rises by 7 for a pose 0.75 mm off along z and by 55 at
// 2.75 mm. With the defaults the run recovers a shift with a rotation, and a shift along z alone,
// to a few tenths of a millimetre. (A shift of +1.5 mm along z leaves the copy's first slice
// beyond the half voxel the simulation clamps, so it holds air where the source holds body: the
// images then match best 0.5 mm higher, where the fixed samples leave that slice, and the run
// ends there.)
TEST(RegisterExt, DevCommandRecoversAShiftWithARotationOfTheSyntheticStudy) {
    ::qrv::testing::TempDir dir;
    const std::string dev = qrv::testing::dev_exe();
    const auto ph = ::qrv::testing::quoted(::qrv::testing::phantom());
    struct Case {
        const char *shift, *rotate;
    };
    for (const Case& c : {Case{"3,-1.5,2", "0,0,1"}, Case{"0,0,2", "0,0,0"}, Case{"-2,1,-1.5", "0,0,-1.5"}}) {
        const auto sim = ::qrv::testing::quoted(dir / fmt::format("sim_{}_{}", c.shift, c.rotate));
        auto r = ::qrv::testing::run_command(
            fmt::format("{} simulate {} {} --shift {} --rotate {} 2>/dev/null", dev, ph, sim, c.shift, c.rotate));
        ASSERT_EQ(r.status, 0) << r.output;
        r = ::qrv::testing::run_command(fmt::format("{} register {} {} --method rigid 2>&1", dev, ph, sim));
        ASSERT_EQ(r.status, 0) << r.output;
        const auto j = nlohmann::json::parse(r.output);
        ASSERT_TRUE(j.contains("truth")) << r.output;
        EXPECT_LT(std::stod(j["truth"]["error_mm"]["mean"].get<std::string>()), 0.3)
            << c.shift << " " << c.rotate << ": " << r.output;
        EXPECT_TRUE(j["warnings"].empty()) << r.output;
        EXPECT_EQ(j["failed"], false) << r.output;
    }
}

// A bump's parameters pass the 64 characters of the series description: the truth is read whole
// from the written images, and a run that does not improve prints its warning.
TEST(RegisterExt, DevCommandReadsTheWholeTruthAndPrintsWarnings) {
    ::qrv::testing::TempDir dir;
    const std::string dev = qrv::testing::dev_exe();
    const auto ph = ::qrv::testing::quoted(::qrv::testing::phantom());
    auto r = ::qrv::testing::run_command(dev + " simulate " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                         " --shift 3,-1.5,2 --rotate 0,0,1 --bump 0,0,6 --bump-at 10,-20,30"
                                         " --sigma 25 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    r = ::qrv::testing::run_command(dev + " register " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                    " --method rigid --iterations 0 --levels 1 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    const std::string want = "t=(3.0,-1.5,2.0)mm r=(0.0,0.0,1.0)deg bump=(0.0,0.0,6.0)mm sigma=25 at (10,-20,30)";
    ASSERT_GT(want.size() + std::string("Simulated [").size(), 64u);
    EXPECT_EQ(j["truth"]["truth"], want) << r.output;
    // No iterations are raised to one a level, as every front end raises them, and said in a note;
    // the other notes say where the result was checked from.
    ASSERT_FALSE(j["notes"].empty()) << r.output;
    EXPECT_EQ(j["notes"][0], "iterations 0 raised to 1 a level") << r.output;
    for (std::size_t i = 1; i < j["notes"].size(); ++i)
        EXPECT_TRUE(j["notes"][i].get<std::string>().starts_with("the result was checked from ")) << r.output;
    EXPECT_EQ(j["verdict"], j["failed"] == true ? "failed" : "sound") << r.output;
    // The start from one structure's centroids on both images: the simulated copy moved the TARGET
    // with the image, so its centroids differ by about the known shift (the bump is far from it).
    r = ::qrv::testing::run_command(dev + " register " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                    " --method rigid --iterations 0 --levels 1 --init structure:TARGET 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto s = nlohmann::json::parse(r.output);
    const auto& t = s["rigid"]["translation"];
    EXPECT_NEAR(std::stod(t[0].get<std::string>()), 3.0, 1.5) << r.output;
    EXPECT_NEAR(std::stod(t[1].get<std::string>()), -1.5, 1.5) << r.output;
    EXPECT_EQ(::qrv::testing::run_command(dev + " register " + ph + " " + ::qrv::testing::quoted(dir / "sim") +
                                          " --init structure:NOPE 2>/dev/null")
                  .status,
              1);
}

}  // namespace
}  // namespace qrv::registration
