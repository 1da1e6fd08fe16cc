// Registrations scored against a known answer: pairs rendered from the asymmetric analytic phantom
// through known rigid and deformable mappings (no resampling), with the default settings unless a
// case says otherwise: rigid with both metrics, the B-spline methods of both engines; how well a
// pair out of step with its lattice matches at the truth; the centre-of-gravity start of an image
// onto itself; the warnings and the progress of a run.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/par.hpp"
#include "registration/elastix.hpp"
#include "registration/reg_image.hpp"
#include "registration/register.hpp"
#include "support/reg_phantom.hpp"
#include "support/reg_truth.hpp"

namespace qrv::registration {
namespace {

namespace truth = ::qrv::testing::truth;
using geometry::Vec3;

// Small enough for a test, fine enough for sub-millimetre errors: 3 mm voxels, 2.5 mm slices.
constexpr std::array<std::size_t, 3> kDims{72, 60, 52};
const Vec3 kSpacing{3.0, 3.0, 2.5};

truth::Tre tre_of(const truth::Pair& pair, const Transform3& t) {
    return truth::tre(pair.fixed, pair.truth, [&](const Vec3& q) { return t.map(q); });
}

// The moving copy is another acquisition (its own frame of reference): a moved copy on the fixed
// image's frame is a case of the frame checks, tested apart.
Result<RegistrationResult> run(const truth::Pair& pair, const RegParams& p) {
    progress::Progress prog;
    volume::Volume moving = pair.moving;
    moving.frame_of_reference_uid += ".2";
    return register_images(pair.fixed, moving, p, prog);
}

TEST(KnownMotion, PhantomBoneRodEndsAtItsCaps) {
    // The rod runs along z from −55 to 45 mm (axis x = 6, y = 40 − 0.15·z): bone on its axis
    // inside the caps, none beyond them, and nothing of it in the air above and below the body.
    struct Case {
        Vec3 p;
        double lo, hi;
    };
    const auto axis = [](double z) { return Vec3{6.0, 40.0 - 0.15 * z, z}; };
    for (const Case& c :
         {Case{axis(-5), 700, 800}, Case{axis(40), 700, 800}, Case{axis(-50), 700, 800}, Case{axis(49), -20, 120},
          Case{{6, 0, -58}, -20, 120}, Case{{-100, -85, 58}, -1001, -999}, Case{{90, 80, -62}, -1001, -999}}) {
        const double v = truth::phantom_value(c.p, false, truth::kSharpEdge);
        EXPECT_GE(v, c.lo) << c.p.x << " " << c.p.y << " " << c.p.z;
        EXPECT_LE(v, c.hi) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
}

TEST(KnownMotion, RigidRecoversMotionsUpTo10mmAnd5Degrees) {
    struct Case {
        Vec3 deg, t;
        bool remap;
        double limit;
    };
    for (const Case& c : {Case{{0, 0, 0}, {4, -3, 2}, false, 0.3}, Case{{3, -2, 5}, {10, 0, -6}, false, 0.3},
                          Case{{-5, 4, -3}, {-7, 8, 5}, false, 0.3}, Case{{2, 3, -4}, {6, -5, 4}, true, 0.5}}) {
        const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid(c.deg, c.t), c.remap);
        RegParams p;
        if (c.remap) p.metric = Metric::MutualInformation;
        const auto r = run(pair, p);
        ASSERT_TRUE(r) << r.error().root();
        const auto e = tre_of(pair, *r->transform);
        const auto start = truth::tre(pair.fixed, pair.truth, [](const Vec3& q) { return q; });
        EXPECT_LT(e.mean, c.limit) << fmt::format("{} {} remap {}: {} (start {:.2f} mm)", c.deg.z, c.t.x, c.remap,
                                                  r->metric_line(), start.mean);
        EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
    }
}

TEST(KnownMotion, GaussNewtonStepsReachTheTruthFromAnOffsetPose) {
    // Mean squares on a fixed sample set of the full-resolution pair, from poses off the truth by
    // millimetres and degrees (one of them only along z): the damped steps end within a few
    // hundredths of a millimetre of the truth, never at a higher difference than they started.
    const Vec3 deg{1, -1, 2}, t{3, -2, 2};
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid(deg, t), false, truth::edge_width(kSpacing));
    RegImage fixed = RegImage::from_volume(pair.fixed);
    const RegImage moving = RegImage::from_volume(pair.moving);
    fixed.prepare_sampling(-500.0f, nullptr);
    const auto samples = draw_samples(fixed, 24000, 0x5eed);
    constexpr double k = 0.017453292519943295;
    struct Case {
        Vec3 ddeg, dt;
    };
    for (const Case& c :
         {Case{{0, 0, 0}, {0, 0, 2.5}}, Case{{0.5, -0.4, 0.6}, {-2, 1.5, -2}}, Case{{0, 0, 0}, {0, 0, 0}}}) {
        const Vec3 a = (deg + c.ddeg) * k, b = t + c.dt;
        const RigidTransform start = RigidTransform::make({a.x, a.y, a.z, b.x, b.y, b.z}, {});
        const double before =
            msd_of(samples, moving, [&](std::size_t i) { return rigid_apply(start, samples[i].position); });
        const auto r = elastix::refine_rigid_msd(samples, moving, start, 60.0);
        const auto e = truth::tre(pair.fixed, pair.truth, [&](const Vec3& q) { return rigid_apply(r.transform, q); });
        const auto e0 = truth::tre(pair.fixed, pair.truth, [&](const Vec3& q) { return rigid_apply(start, q); });
        EXPECT_LT(e.mean, 0.05) << fmt::format("{} {}: {} steps, start {:.3f} mm", c.dt.z, c.ddeg.x, r.steps, e0.mean);
        EXPECT_LE(r.msd, before);
        EXPECT_EQ(r.transform.centre.x, 0.0);
    }
}

TEST(KnownMotion, MutualInformationIsWhatTheStochasticEngineOptimises) {
    // With remapped intensities (an MR-like copy of a CT) mean squares has no meaning: a run asked
    // for it takes mutual information, says so without failing, and ends where a run asked for
    // mutual information ends, near the truth.
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 3}, {5, -4, 3}), true);
    RegParams p;
    p.iterations = 120;
    const auto msd = run(pair, p);
    p.metric = Metric::MutualInformation;
    const auto mi = run(pair, p);
    ASSERT_TRUE(mi && msd) << (mi ? msd.error().root() : mi.error().root());
    const double mi_error = tre_of(pair, *mi->transform).mean;
    EXPECT_LT(mi_error, 0.5) << mi->metric_line();
    EXPECT_EQ(msd->metric, Metric::MutualInformation);
    EXPECT_EQ(msd->notes, (std::vector<std::string>{metric_switch_note("CT", "non-CT")}));
    EXPECT_EQ(msd->warnings, msd->notes);
    EXPECT_FALSE(msd->failed);
    EXPECT_EQ(msd->transform->rigid.params, mi->transform->rigid.params);
    EXPECT_TRUE(mi->notes.empty());
    EXPECT_LT(mi->final_metric, mi->initial_metric);
    EXPECT_LT(mi->final_metric, 0.0) << "the cost is the negated mutual information";
}

TEST(KnownMotion, CentreOfGravityOfAnImageOntoItself) {
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 0}, {0, 0, 0}));
    for (const std::size_t levels : {1, 3}) {
        RegParams p;
        p.init = init::CentreOfGravity{};
        p.iterations = 0;
        p.levels = levels;
        const auto r = run(pair, p);
        ASSERT_TRUE(r) << r.error().root();
        const Vec3 t = r->transform->rigid.translation;
        EXPECT_LT(std::abs(t.x), 0.5 * kSpacing.x) << levels;
        EXPECT_LT(std::abs(t.y), 0.5 * kSpacing.y) << levels;
        EXPECT_LT(std::abs(t.z), 0.5 * kSpacing.z) << levels;
    }
}

// A smooth 7 mm bump, for the deformable methods.
truth::Mapping bump() {
    truth::Mapping m;
    m.bump = {3.5, -2.5, 5.5};
    m.bump_centre = {-25, -8, 6};
    m.sigma = 24;
    return m;
}

// A B-spline method on the bump pair, same or remapped intensities, and the mean error it must
// stay below (mm); every case must also end below the start's (0.84 mm).
struct BumpCase {
    RegMethod method;
    Metric metric;
    bool remap;
    double limit;
};

// The bump pairs, rendered once: same intensities, then remapped.
const truth::Pair& bump_pair(bool remap) {
    static const truth::Pair same = truth::make_pair(kDims, kSpacing, bump(), false);
    static const truth::Pair remapped = truth::make_pair(kDims, kSpacing, bump(), true);
    return remap ? remapped : same;
}

// The run ends nearer the truth than its start and than the case's limit, with a better metric,
// without folding and without a warning.
void expect_follows_the_bump(const BumpCase& c, const RegParams& p) {
    const truth::Pair& pair = bump_pair(c.remap);
    const auto r = run(pair, p);
    ASSERT_TRUE(r) << r.error().root();
    const auto start = truth::tre(pair.fixed, pair.truth, [](const Vec3& q) { return q; });
    const auto e = tre_of(pair, *r->transform);
    const std::string what = fmt::format("{} {}{} weight {}: {} mean {:.2f} max {:.2f} (start {:.2f})",
                                         method_label(c.method), metric_label(c.metric), c.remap ? " remapped" : "",
                                         p.regularization, r->metric_line(), e.mean, e.max, start.mean);
    EXPECT_LT(e.mean, start.mean) << what;
    EXPECT_LT(e.mean, c.limit) << what;
    EXPECT_LT(r->final_metric, r->initial_metric) << what;
    EXPECT_EQ(r->analysis.jacobian.folded, 0.0) << what;
    EXPECT_TRUE(r->warnings.empty()) << what << ": " << r->warnings.front();
}

TEST(KnownMotionSlow, BSplineFollowsABumpWithBothEngines) {
    // Each limit sits a little above what the case reaches (mean squares 0.48 and 0.63 mm, mutual
    // information 0.65 / 0.57 stochastic and 0.62 / 0.52 dense on the same / remapped pair).
    // Mutual information sampled at or above the threshold alone ended above the start on every
    // case (1.0 to 1.5 mm); without the default bending weight it folds the lattice.
    for (const BumpCase& c : {BumpCase{RegMethod::ElastixBSpline, Metric::MeanSquares, false, 0.6},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MeanSquares, false, 0.75},
                              BumpCase{RegMethod::ElastixBSpline, Metric::MutualInformation, false, 0.75},
                              BumpCase{RegMethod::ElastixBSpline, Metric::MutualInformation, true, 0.7},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MutualInformation, false, 0.75},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MutualInformation, true, 0.65}}) {
        RegParams p;
        p.method = c.method;
        p.metric = c.metric;
        expect_follows_the_bump(c, p);
    }
}

TEST(KnownMotionSlow, FrontEndBSplineFollowsABumpWithEitherMetric) {
    // The B-spline methods with the settings the viewer, the server and the command line start
    // from, the bending weight the metric's. Each limit sits a little above what the case reaches
    // (mean squares 0.44 stochastic and 0.30 dense; mutual information 0.64 / 0.60 stochastic and
    // 0.60 / 0.52 dense on the same / remapped pair). Under the weight of mean squares (0.02) mutual
    // information ended farther from the truth than the start on three cases of four (1.05
    // stochastic remapped, 1.06 / 1.28 dense).
    for (const BumpCase& c : {BumpCase{RegMethod::ElastixBSpline, Metric::MeanSquares, false, 0.5},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MeanSquares, false, 0.35},
                              BumpCase{RegMethod::ElastixBSpline, Metric::MutualInformation, false, 0.7},
                              BumpCase{RegMethod::ElastixBSpline, Metric::MutualInformation, true, 0.7},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MutualInformation, false, 0.7},
                              BumpCase{RegMethod::PlastimatchBSpline, Metric::MutualInformation, true, 0.6}})
        expect_follows_the_bump(c, front_end_defaults(c.method, c.metric));
}

TEST(KnownMotion, LatticeWideEdgesMatchAtTheTruth) {
    // Copies whose lattices are out of step with the anatomy (a rotation, shifts by fractions of a
    // voxel): with edges sharper than the voxels the two images differ at the true mapping as
    // interpolation sees them (227 here), so that a B-spline lattice finds a better match away from
    // the truth; with edges as wide as the lattice carries they nearly agree (12).
    struct Case {
        double edge;
        double lo, hi;
    };
    const truth::Mapping m = truth::rigid({1, -1, 3}, {5, -3, 4});
    for (const Case& c : {Case{truth::kSharpEdge, 100.0, 1e9}, Case{truth::edge_width(kSpacing), 0.0, 25.0}}) {
        const auto pair = truth::make_pair(kDims, kSpacing, m, false, c.edge);
        RegImage f = RegImage::from_volume(pair.fixed);
        const RegImage mv = RegImage::from_volume(pair.moving);
        f.prepare_sampling(-500.0f, nullptr);
        const auto s = draw_samples(f, 100000, kMsdSeed);
        const double at_truth = msd_of(s, mv, [&](std::size_t t) { return m.forward(s[t].position); });
        EXPECT_GE(at_truth, c.lo) << "edge " << c.edge;
        EXPECT_LT(at_truth, c.hi) << "edge " << c.edge;
    }
}

// The bump under a rotation and a shift by fractions of a voxel, edges as wide as the lattice carries.
const truth::Pair& rotated_bump_pair() {
    static const truth::Pair pair = [] {
        truth::Mapping m = truth::rigid({1, -1, 3}, {5, -3, 4});
        m.bump = bump().bump;
        m.bump_centre = bump().bump_centre;
        m.sigma = bump().sigma;
        return truth::make_pair(kDims, kSpacing, m, false, truth::edge_width(kSpacing));
    }();
    return pair;
}

TEST(KnownMotionSlow, BSplineRefinesTheRigidStageOnARotatedPair) {
    // The bump under a rotation and a shift by fractions of a voxel, edges as wide as the lattice
    // carries: the stochastic B-spline with the front ends' settings, started from the rigid result,
    // ends nearer the truth than the rigid stage (0.61 mm mean error against 0.76; with 0.6 mm edges
    // on the bench's 2×2×2.5 mm pair it ended at 1.15 against 0.78). The dense engine on this pair:
    // DenseEngineRefinesTheRigidStageOnARotatedPair.
    const truth::Pair& pair = rotated_bump_pair();
    const auto rigid = run(pair, front_end_defaults(RegMethod::ElastixRigid, Metric::MeanSquares));
    ASSERT_TRUE(rigid) << rigid.error().root();
    const double before = tre_of(pair, *rigid->transform).mean;
    RegParams p = front_end_defaults(RegMethod::ElastixBSpline, Metric::MeanSquares);
    p.start_transform = rigid->transform;
    const auto r = run(pair, p);
    ASSERT_TRUE(r) << r.error().root();
    const auto e = tre_of(pair, *r->transform);
    const std::string what =
        fmt::format("{} mean {:.2f} max {:.2f} (rigid {:.2f})", r->metric_line(), e.mean, e.max, before);
    EXPECT_LT(e.mean, before - 0.1) << what;
    EXPECT_LT(r->final_metric, r->initial_metric) << what;
    EXPECT_EQ(r->analysis.jacobian.folded, 0.0) << what;
    EXPECT_TRUE(r->warnings.empty()) << what;
}

TEST(KnownMotion, ARunThatDoesNotImproveSaysSoAndKeepsItsStart) {
    // No iterations: the result is the start, which cannot be better than itself. Rigid then
    // B-spline: the B-spline stage that changed nothing says so first.
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 2}, {3, 0, 0}));
    RegParams p;
    p.iterations = 0;
    for (const RegMethod method : {RegMethod::ElastixRigid, RegMethod::ElastixBSpline})
        for (const Metric m : {Metric::MeanSquares, Metric::MutualInformation}) {
            p.method = method;
            p.metric = m;
            const auto r = run(pair, p);
            ASSERT_TRUE(r) << r.error().root();
            std::vector<std::string> expected;
            if (method == RegMethod::ElastixBSpline)
                expected.push_back(bspline_stage_warning(m, r->initial_metric, r->initial_metric));
            expected.push_back(no_improvement_warning(m, r->initial_metric, r->initial_metric));
            EXPECT_EQ(r->warnings, expected);
            EXPECT_TRUE(r->warnings.back().starts_with("the similarity did not improve: ")) << r->warnings.back();
            EXPECT_NE(r->warnings.back().find(std::string(metric_label(m))), std::string::npos);
            EXPECT_EQ(r->final_metric, r->initial_metric);
            EXPECT_TRUE(r->transform->warp.is_rigid_only());
        }
    EXPECT_EQ(folding_warning(0.0042), "the transform folds at 0.42 % of points");
    EXPECT_EQ(bspline_stage_warning(Metric::MutualInformation, -0.8944, -0.8901),
              "the B-spline stage did not improve the similarity: \u2212MI -0.8944 after the rigid stage, -0.8901 "
              "after the B-spline stage (lower is better) - the result is the rigid registration");
}

TEST(KnownMotion, BSplineMutualInformationKeepsARigidPairRigid) {
    // A pair that differs by a rigid motion alone, with remapped intensities: the B-spline stage has
    // nothing to recover and must not bend the rigid result far from the truth (unregularised it
    // ended 1.4 mm off from a 0.12 mm rigid result; under the lattice's bending weight it ends
    // near 0.8 mm from a 0.03 mm one, a quarter of a voxel: the phantom's flat regions hold the
    // lattice by their edges alone, which real anatomy does not leave it to).
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({2, 3, -4}, {6, -5, 4}), true);
    RegParams p;
    p.metric = Metric::MutualInformation;
    const auto rigid = run(pair, p);
    p.method = RegMethod::ElastixBSpline;
    const auto deformable = run(pair, p);
    ASSERT_TRUE(rigid && deformable);
    const double before = tre_of(pair, *rigid->transform).mean, after = tre_of(pair, *deformable->transform).mean;
    EXPECT_LT(before, 0.3);
    EXPECT_LT(after, 1.0) << deformable->metric_line() << fmt::format(" (rigid {:.2f} mm)", before);
    EXPECT_EQ(deformable->analysis.jacobian.folded, 0.0);
}

TEST(KnownMotion, ProgressFractionRisesThroughTheRun) {
    const auto pair = truth::make_pair(kDims, kSpacing, bump());
    RegParams p;
    p.method = RegMethod::ElastixBSpline;
    p.iterations = 60;
    progress::Progress prog;
    std::atomic<bool> done{false};
    std::vector<float> seen;
    std::thread watcher([&] {
        while (!done.load()) {
            const float f = prog.fraction();
            if (seen.empty() || f != seen.back()) seen.push_back(f);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto r = register_images(pair.fixed, pair.moving, p, prog);
    done = true;
    watcher.join();
    ASSERT_TRUE(r) << r.error().root();
    EXPECT_FLOAT_EQ(prog.fraction(), 1.0f);
    ASSERT_GE(seen.size(), 5u);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]) << i;
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](float f) { return f > 0.2f && f < 0.8f; }));
}

}  // namespace
}  // namespace qrv::registration

namespace qrv::registration {
namespace {

// The dense engine starts from a rigid stage: on a rigid 40 mm shift (and the same under 150 HU
// noise) it ends where the rigid run ends, near the truth, never worse than that stage; a lattice
// alone follows such a shift only part of the way.
TEST(KnownMotion, DenseEngineStartsFromItsRigidStage) {
    struct Case {
        const char* name;
        double noise_hu;
    };
    for (const Case& c : {Case{"a 40 mm shift", 0.0}, Case{"a 40 mm shift under 150 HU noise", 150.0}}) {
        auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 0}, {40, 0, 0}));
        if (c.noise_hu > 0.0) {
            std::uint64_t state = 0x9e3779b97f4a7c15ULL;
            for (auto& v : pair.moving.voxels) {
                state = state * 6364136223846793005ULL + 1442695040888963407ULL;
                const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
                v = static_cast<std::remove_reference_t<decltype(v)>>(
                    std::lround(static_cast<double>(v) + 2.0 * c.noise_hu * u));
            }
        }
        RegParams p = front_end_defaults(RegMethod::PlastimatchBSpline, Metric::MeanSquares);
        p.iterations = 60;
        const auto r = run(pair, p);
        ASSERT_TRUE(r) << c.name << ": " << r.error().root();
        const auto e = tre_of(pair, *r->transform);
        EXPECT_LT(e.mean, 2.0) << c.name << ": " << r->metric_line() << " " << r->transform->warp.describe();
        EXPECT_NEAR(r->transform->rigid.translation.x, 40.0, 2.0) << c.name;
        EXPECT_LT(r->analysis.jacobian.folded, 0.01) << c.name;
    }
}

// The rotated bump pair (a rotation and a shift by fractions of a voxel, edges as wide as the
// lattice carries), the dense engine started from the front ends' rigid result: it ends nearer the
// truth than that start over the body, and where the bump moves nothing (under a tenth of its
// height) it stays within 0.15 mm of the start's error there (0.45 and 0.27 mm against a rigid 0.75
// and 0.21). Comparing the images as interpolation leaves them, it bent those regions to where the
// two lattices are in step: 0.80 mm over the body, the still regions 0.66 mm.
TEST(KnownMotion, DenseEngineRefinesTheRigidStageOnARotatedPair) {
    const truth::Pair& pair = rotated_bump_pair();
    const truth::Mapping& m = pair.truth;
    const auto rigid = run(pair, front_end_defaults(RegMethod::ElastixRigid, Metric::MeanSquares));
    ASSERT_TRUE(rigid) << rigid.error().root();
    RegParams p = front_end_defaults(RegMethod::PlastimatchBSpline, Metric::MeanSquares);
    p.start_transform = rigid->transform;
    const auto r = run(pair, p);
    ASSERT_TRUE(r) << r.error().root();
    // The mean error over the body and over its points the bump leaves still.
    const auto errors = [&](const Transform3& t) {
        const auto g = pair.fixed.grid();
        double all = 0, still = 0;
        std::size_t n = 0, n_still = 0;
        for (std::size_t k = 0; k < kDims[2]; k += 2)
            for (std::size_t j = 0; j < kDims[1]; j += 2)
                for (std::size_t i = 0; i < kDims[0]; i += 2) {
                    if (pair.fixed.at(i, j, k) < -500) continue;
                    const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                    const double e = (t.map(q) - m.forward(q)).length();
                    const Vec3 d = q - m.bump_centre;
                    all += e;
                    ++n;
                    if (std::exp(-d.dot(d) / (2 * m.sigma * m.sigma)) < 0.1) {
                        still += e;
                        ++n_still;
                    }
                }
        return std::pair{all / static_cast<double>(std::max<std::size_t>(n, 1)),
                         still / static_cast<double>(std::max<std::size_t>(n_still, 1))};
    };
    const auto [before, before_still] = errors(*rigid->transform);
    const auto [after, after_still] = errors(*r->transform);
    const std::string what = fmt::format("{}: body {:.2f} mm, still {:.2f} mm (rigid {:.2f}, {:.2f})", r->metric_line(),
                                         after, after_still, before, before_still);
    EXPECT_TRUE(std::holds_alternative<BSplineTransform>(r->transform->warp.kind)) << what;
    EXPECT_LT(after, before - 0.1) << what;
    EXPECT_LT(after_still, before_still + 0.15) << what;
    EXPECT_EQ(r->analysis.jacobian.folded, 0.0) << what;
    // The same lattice on one thread and on eight, the smoothed images included.
    for (const int threads : {1, 8}) {
        const auto again = par::with_threads(threads, [&] { return run(pair, p); });
        ASSERT_TRUE(again) << again.error().root();
        EXPECT_EQ(std::get<BSplineTransform>(again->transform->warp.kind).coefficients,
                  std::get<BSplineTransform>(r->transform->warp.kind).coefficients)
            << threads << " threads";
    }
}

// A step that raises the difference is tried again with more damping, nearer the gradient's own
// direction, until one lowers it: on a sparse sample set (60 samples, whose Gauss-Newton model of a
// 30° turn overshoots), the refinement still ends at the minimum of the difference over those
// samples, where damping that shrank after a rejected step stops within a few steps, thousands
// above it.
TEST(KnownMotion, RejectedStepsDampTheNextOneMore) {
    const auto pair = truth::make_pair(kDims, kSpacing, truth::rigid({0, 0, 0}, {0, 0, 0}), false, 1.0);
    RegImage fixed = RegImage::from_volume(pair.fixed);
    const RegImage moving = RegImage::from_volume(pair.moving);
    fixed.prepare_sampling(-500.0f, nullptr);
    constexpr double k = 0.017453292519943295;
    for (const std::uint64_t seed : {1u, 2u}) {
        const auto samples = draw_samples(fixed, 60, seed);
        for (const Vec3 off : {Vec3{0, 0, 0}, Vec3{20, -10, 15}}) {
            const RigidTransform start = RigidTransform::make({0, 0, 30 * k, off.x, off.y, off.z}, {});
            const auto r = elastix::refine_rigid_msd(samples, moving, start, 60.0);
            EXPECT_LT(r.msd, 5.0) << fmt::format("seed {}, from 30 deg and ({}, {}, {}) mm: {} steps", seed, off.x,
                                                 off.y, off.z, r.steps);
        }
    }
}

// The damped steps reach the minimum from poses far off it on a textured image onto itself: turns
// of 25-45° and shifts of 25-40 mm, where a plain Gauss-Newton step from the start lands off.
TEST(KnownMotion, DampedStepsReachTheMinimumFromFarPoses) {
    const volume::Volume image = testing::reg_phantom(64, 56, 40, {4.0, 4.0, 4.0});
    RegImage fixed = RegImage::from_volume(image);
    const RegImage moving = RegImage::from_volume(image);
    fixed.prepare_sampling(-500.0f, nullptr);
    const auto samples = draw_samples(fixed, 8000, 0x5eed);
    constexpr double k = 0.017453292519943295;
    struct Case {
        Vec3 deg, off;
    };
    for (const Case c : {Case{{0, 0, 25}, {0, 0, 0}}, Case{{0, 0, 45}, {0, 0, 0}}, Case{{20, 20, 0}, {10, 0, 0}},
                         Case{{0, 0, 0}, {25, 0, 0}}, Case{{0, 0, 0}, {0, 40, 0}}, Case{{0, 0, 0}, {0, 0, 30}}}) {
        const RigidTransform start =
            RigidTransform::make({c.deg.x * k, c.deg.y * k, c.deg.z * k, c.off.x, c.off.y, c.off.z}, {});
        const auto r = elastix::refine_rigid_msd(samples, moving, start, 60.0);
        const std::string at = fmt::format("from {} {} {} deg, {} {} {} mm: {} steps, MSD {:.1f}", c.deg.x, c.deg.y,
                                           c.deg.z, c.off.x, c.off.y, c.off.z, r.steps, r.msd);
        for (int i = 0; i < 3; ++i) EXPECT_LT(std::abs(r.transform.params[i]), 1e-3) << at;
        for (int i = 3; i < 6; ++i) EXPECT_LT(std::abs(r.transform.params[i]), 0.05) << at;
    }
}

}  // namespace
}  // namespace qrv::registration
