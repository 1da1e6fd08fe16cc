// The dense B-spline engine's pieces: bending energy, the Mattes histogram and its scalars, the
// level cost and its gradient against finite differences on a small phantom pair, and the L-BFGS
// rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "base/par.hpp"
#include "registration/plastimatch.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "support/reg_phantom.hpp"

namespace qrv::registration::plastimatch {
namespace {

using testing::moved_copy;
using testing::reg_phantom;

TEST(PlastimatchBending, EnergyAndGradient) {
    std::vector<double> c(3 * 27, 0.0), g(3 * 27, 0.0);
    // Fewer than three points along an axis: no interior point, no term.
    EXPECT_EQ(bending_energy(c, {2, 3, 3}, g, 10.0, 1.0), 0.0);
    EXPECT_EQ(bending_energy(c, {3, 3, 3}, g, 10.0, 0.0), 0.0);
    // A linear field bends nothing.
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::size_t i = 0; i < 3; ++i) c[3 * (i + 3 * (j + 3 * k))] = 2.0 * i - 1.0 * j + 0.5 * k;
    EXPECT_NEAR(bending_energy(c, {3, 3, 3}, g, 10.0, 1.0), 0.0, 1e-15);
    // A lone bump at the one interior point: the energy and its gradient against differences.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<double> r(3 * 4 * 4 * 4);
    for (double& v : r) v = u(rng);
    std::vector<double> grad(r.size(), 0.0);
    const double e = bending_energy(r, {4, 4, 4}, grad, 7.5, 0.3);
    EXPECT_GT(e, 0.0);
    for (std::size_t k : {std::size_t{0}, std::size_t{5}, std::size_t{64}, std::size_t{100}}) {
        std::vector<double> plus = r, minus = r, scratch(r.size(), 0.0);
        plus[k] += 1e-5;
        minus[k] -= 1e-5;
        const double fd =
            (bending_energy(plus, {4, 4, 4}, scratch, 7.5, 0.3) - bending_energy(minus, {4, 4, 4}, scratch, 7.5, 0.3)) /
            2e-5;
        EXPECT_NEAR(grad[k], fd, 1e-7) << k;
    }
}

// A level over a small phantom pair, for the cost tests.
struct Fixture {
    volume::Volume fixed_volume, moving_volume;
    RegImage fixed, moving;
    Level level;
    std::vector<double> params;
};

Fixture fixture(Metric metric, double bending) {
    Fixture f;
    f.fixed_volume = reg_phantom(48, 48, 24, {4, 4, 4});
    simulate::SimParams truth;
    truth.translation_mm = {3, -2, 1};
    f.moving_volume = moved_copy(f.fixed_volume, truth);
    f.fixed = RegImage::from_volume(f.fixed_volume);
    f.moving = RegImage::from_volume(f.moving_volume);
    f.fixed.prepare_sampling(-500.0f, nullptr);
    f.level.samples = f.fixed.dense_samples(3);
    for (const auto& s : f.level.samples) f.level.base_points.push_back(s.position);
    f.level.lattice = BSplineTransform::make(f.fixed_volume.grid(), 40.0);
    f.level.n_params = f.level.lattice.coefficients.size();
    f.level.lattice.coefficients.clear();
    f.level.moving = &f.moving;
    f.level.msd_norm = 1000.0;
    f.level.scale = MiScale::of(f.fixed, f.moving);
    f.level.metric = metric;
    f.level.bending_weight = bending;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    f.params.resize(f.level.n_params);
    for (double& v : f.params) v = u(rng);
    return f;
}

// The analytic gradient against central differences of the cost, for both data terms.
TEST(PlastimatchCost, GradientMatchesDifferences) {
    for (Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        const Fixture f = fixture(metric, 0.05);
        std::vector<double> grad(f.level.n_params);
        const double c = f.level.cost_and_gradient(f.params, grad);
        EXPECT_NEAR(f.level.cost_and_gradient(f.params), c, 1e-12 * std::abs(c) + 1e-15);
        // The parameters with the largest gradient, where differences are well above rounding.
        std::vector<std::size_t> order(grad.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::partial_sort(order.begin(), order.begin() + 6, order.end(),
                          [&](std::size_t a, std::size_t b) { return std::abs(grad[a]) > std::abs(grad[b]); });
        for (int t = 0; t < 6; ++t) {
            const std::size_t k = order[t];
            std::vector<double> plus = f.params, minus = f.params;
            const double h = 1e-3;
            plus[k] += h;
            minus[k] -= h;
            const double fd = (f.level.cost_and_gradient(plus) - f.level.cost_and_gradient(minus)) / (2 * h);
            // Trilinear sampling makes the cost only piecewise smooth, so a step this short still
            // lets a few samples cross a voxel face: within 1e-3 (MSD) and 1e-2 (MI) relative.
            const double tolerance = metric == Metric::MeanSquares ? 1e-3 : 1e-2;
            EXPECT_NEAR(grad[k], fd, tolerance * std::abs(fd)) << "metric " << int(metric) << " parameter " << k;
        }
    }
}

// The level's cached neighbourhoods give exactly the figures of neighbourhoods found at each
// evaluation, cost and gradient, for both data terms (same samples, same order).
TEST(PlastimatchCost, CachedNeighbourhoodsGiveTheSameBits) {
    for (Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        Fixture f = fixture(metric, 0.05);
        f.level.cache_supports();
        ASSERT_EQ(f.level.supports.size(), f.level.samples.size());
        ASSERT_GT(std::count(f.level.supported.begin(), f.level.supported.end(), 1), 0);
        Level found = f.level;
        found.supports.clear();
        found.supported.clear();
        std::vector<double> a(f.level.n_params), b(f.level.n_params);
        EXPECT_EQ(f.level.cost_and_gradient(f.params, a), found.cost_and_gradient(f.params, b)) << int(metric);
        EXPECT_EQ(a, b) << int(metric);
    }
}

// An optimiser's sequence of evaluations through one workspace: a measured point, then another
// measured alone and its gradient asked for after, gives the figures of a fresh evaluation of
// that point, whether the samples inside stay the same between the points or not (a far shift
// of every coefficient takes some out), with the neighbourhoods cached or found at each call.
TEST(PlastimatchCost, AWorkspaceGivesTheFiguresOfAFreshEvaluation) {
    struct Case {
        Metric metric;
        bool cache;
        double shift;  // mm added to every coefficient at the first point
    };
    for (const Case& c : {Case{Metric::MeanSquares, true, 0.0}, Case{Metric::MeanSquares, true, 40.0},
                          Case{Metric::MeanSquares, false, 0.0}, Case{Metric::MeanSquares, false, 40.0},
                          Case{Metric::MutualInformation, true, 40.0}}) {
        Fixture f = fixture(c.metric, 0.05);
        if (c.cache) f.level.cache_supports();
        std::vector<double> first = f.params, second = f.params;
        for (double& v : first) v += c.shift;
        for (std::size_t k = 0; k < second.size(); k += 7) second[k] *= -0.5;
        std::vector<double> g1(f.level.n_params), g2(f.level.n_params, 7.0), fresh(f.level.n_params);
        Level::Workspace work;
        f.level.cost_and_gradient(first, g1, work);
        const std::uint64_t inside_first = work.inside.value_or(0);
        const double measured = f.level.cost_and_gradient(second, {}, work);
        if (c.metric == Metric::MeanSquares) {
            EXPECT_EQ(work.inside != inside_first, c.shift > 0.0) << "the shift leaves the count as it was";
        }
        const double with_gradient = f.level.cost_and_gradient(second, g2, work);
        const double expected = f.level.cost_and_gradient(second, fresh);
        const std::string label = fmt::format("metric {} cached {} shift {}", int(c.metric), c.cache, c.shift);
        EXPECT_EQ(measured, expected) << label;
        EXPECT_EQ(with_gradient, expected) << label;
        EXPECT_EQ(g2, fresh) << label;
    }
}

TEST(PlastimatchCost, MeanSquaresOfTheBasePoints) {
    Fixture f = fixture(Metric::MeanSquares, 0.0);
    std::vector<double> zero(f.level.n_params, 0.0);
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < f.level.samples.size(); ++i) {
        const auto m = f.moving.sample_grad(f.level.base_points[i]);
        if (!m) continue;
        const float e = m->value - f.level.samples[i].value;
        sum += static_cast<double>(e) * e;
        ++n;
    }
    EXPECT_NEAR(f.level.cost_and_gradient(zero), sum / (static_cast<double>(n) * 1000.0), 1e-9);
    // Every warped point outside the moving image: cost 0, gradient 0.
    for (Vec3& p : f.level.base_points) p = p + Vec3{1e4, 0, 0};
    std::vector<double> grad(f.level.n_params, 1.0);
    EXPECT_EQ(f.level.cost_and_gradient(zero, grad), 0.0);
    for (double g : grad) EXPECT_EQ(g, 0.0);
}

TEST(PlastimatchMi, HistogramEdges) {
    Level level;
    level.scale = MiScale{0.0, 1.0, 0.0, 1.0};
    level.samples = {{{}, 0.0f}, {{}, 5.0f}, {{}, 40.0f}, {{}, -3.0f}};
    // No moving sample at all: cost 0, scalars 0.
    std::vector<MovingSample> none(4);
    auto [c0, s0] = level.mi_cost_and_scalars(none);
    EXPECT_EQ(c0, 0.0);
    EXPECT_EQ(s0, std::vector<double>(4, 0.0));
    // One fixed intensity for every sample: no information, cost 0.
    Level flat = level;
    for (auto& s : flat.samples) s.value = 7.0f;
    std::vector<MovingSample> ms;
    for (float m : {0.0f, 10.0f, 20.0f, 30.0f}) ms.push_back(ValueGrad{m, {}});
    EXPECT_NEAR(flat.mi_cost_and_scalars(ms).first, 0.0, 1e-15);
    // Intensities that follow each other: the cost is negative (information shared).
    std::vector<MovingSample> same;
    for (const auto& s : level.samples) same.push_back(ValueGrad{s.value, {}});
    EXPECT_LT(level.mi_cost_and_scalars(same).first, -0.5);
    // The scale: a constant moving image gives the smallest width.
    RegImage fixed, moving;
    fixed.voxels = {0, 31, 62};
    fixed.eligible = {0, 1, 2};
    fixed.dims = {3, 1, 1};
    moving.voxels = {5, 5, 5, std::nanf("")};
    moving.dims = {4, 1, 1};
    const MiScale s = MiScale::of(fixed, moving);
    EXPECT_EQ(s.fixed_min, 0.0);
    EXPECT_DOUBLE_EQ(s.fixed_width, 2.0);
    EXPECT_EQ(s.moving_min, 5.0);
    EXPECT_EQ(s.moving_width, 1e-6);
    fixed.eligible.clear();
    EXPECT_DOUBLE_EQ(MiScale::of(fixed, moving).fixed_width, 1.0 / 31.0);
}

// A cost that never decreases along the descent direction: 24 trials, then the level ends where
// it started the iteration.
TEST(PlastimatchLbfgs, FailedLineSearchKeepsThePoint) {
    Fixture f = fixture(Metric::MeanSquares, 0.0);
    progress::Progress prog;
    std::vector<double> zero(f.level.n_params, 0.0);
    const auto got = lbfgs(f.level, zero, 0, 4.0, prog, "L");
    EXPECT_EQ(got.evaluations, 1u);
    EXPECT_EQ(got.coefficients, zero);
    const auto moved = lbfgs(f.level, zero, 5, 4.0, prog, "L");
    EXPECT_FALSE(moved.cancelled);
    EXPECT_LE(moved.cost, f.level.cost_and_gradient(zero));
    prog.cancel();
    EXPECT_TRUE(lbfgs(f.level, zero, 5, 4.0, prog, "L").cancelled);
}

TEST(PlastimatchRun, StrideCapsTheSamples) {
    struct Case {
        std::size_t eligible, min_stride, stride;
    };
    for (const Case& c : {Case{0, 0, 1}, Case{1, 0, 1}, Case{400000, 1, 1}, Case{400001, 1, 2}, Case{800000, 1, 2},
                          Case{800001, 1, 3}, Case{10, 4, 4}, Case{SIZE_MAX, 1, SIZE_MAX / 400000 + 1}})
        EXPECT_EQ(dense_stride(c.eligible, c.min_stride), c.stride) << c.eligible << " " << c.min_stride;
}

// With an empty memory the first step is the gradient scaled to length h: one trial accepted at
// α = 1 and the gradient there, three evaluations in all.
TEST(PlastimatchLbfgs, FirstStepHasLengthH) {
    Fixture f = fixture(Metric::MeanSquares, 0.0);
    progress::Progress prog;
    const std::vector<double> zero(f.level.n_params, 0.0);
    const auto got = lbfgs(f.level, zero, 1, 0.01, prog, "L");
    double sq = 0;
    for (double v : got.coefficients) sq += v * v;
    EXPECT_NEAR(std::sqrt(sq), 0.01, 1e-12);
    EXPECT_EQ(got.evaluations, 3u);
    EXPECT_LT(got.cost, f.level.cost_and_gradient(zero));
    EXPECT_EQ(prog.get(), "L: iter 1/1  cost " + fmt::format("{:.5f}", got.cost));
}

// The bump study of the entry's tests at a coarser lattice: a shift plus a smooth 6 mm bump.
struct BumpStudy {
    volume::Volume fixed, moving;
    simulate::SimParams truth;
};

const BumpStudy& bump_study() {
    static const BumpStudy s = [] {
        BumpStudy b;
        b.fixed = reg_phantom(64, 64, 32, {3, 3, 3});
        b.truth.translation_mm = {3, -2, 1};
        b.truth.bump_mm = {0, 6, 0};
        b.truth.bump_centre_mm = {20, 0, 0};
        b.truth.sigma_mm = 25;
        b.moving = moved_copy(b.fixed, b.truth);
        return b;
    }();
    return s;
}

RegParams dense_params(Metric metric) {
    RegParams p;
    p.method = RegMethod::PlastimatchBSpline;
    p.metric = metric;
    p.levels = 2;
    p.iterations = 60;
    p.grid_spacing_mm = 30;
    p.regularization = 0.01;
    return p;
}

// Mean distance to the known mapping over the fixed image's tissue voxels.
double mean_error(const BumpStudy& s, const Transform3& t) {
    const simulate::SimMapping truth(s.truth, simulate::lattice_centre(s.fixed));
    double sum = 0;
    std::size_t n = 0;
    const auto g = s.fixed.grid();
    for (std::size_t k = 2; k + 2 < s.fixed.dims[2]; k += 2)
        for (std::size_t j = 0; j < s.fixed.dims[1]; j += 2)
            for (std::size_t i = 0; i < s.fixed.dims[0]; i += 2) {
                if (s.fixed.at(i, j, k) < -500) continue;
                const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                sum += (t.map(q) - truth.forward(q)).length();
                ++n;
            }
    return sum / static_cast<double>(n);
}

// The dense engine through the registration entry on a bump. Samples at voxel centres let the
// lattice pull tissue voxels away from their edges (no centre above the threshold sees the far
// side): the engine's own cost fell while the entry's end metric rose fourfold and the error
// against the truth grew. With samples inside the cells both fall.
TEST(PlastimatchRun, FollowsABump) {
    const BumpStudy& s = bump_study();
    for (Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        progress::Progress prog;
        RegParams p = dense_params(metric);
        p.iterations = 0;
        const auto start = register_images(s.fixed, s.moving, p, prog);
        ASSERT_TRUE(start) << start.error().root();
        p.iterations = 60;
        const auto r = register_images(s.fixed, s.moving, p, prog);
        ASSERT_TRUE(r) << r.error().root();
        EXPECT_EQ(r->method, RegMethod::PlastimatchBSpline);
        EXPECT_EQ(r->metric, metric);
        EXPECT_EQ(prog.get(), "done");
        const double before = mean_error(s, *start->transform), after = mean_error(s, *r->transform);
        EXPECT_LT(r->final_metric, r->initial_metric) << r->metric_line();
        if (metric == Metric::MeanSquares) {
            EXPECT_LT(r->final_metric, 0.5 * r->initial_metric) << r->metric_line();
        } else {
            EXPECT_LT(r->initial_metric, 0.0);  // −MI: some information shared from the start
        }
        EXPECT_LT(after, 0.7 * before) << r->metric_line() << " error " << before << " -> " << after;
        const simulate::SimMapping truth(s.truth, simulate::lattice_centre(s.fixed));
        const Vec3 c = s.truth.bump_centre_mm;
        EXPECT_LT((r->transform->map(c) - truth.forward(c)).length(), 1.5) << r->metric_line();
        // The rigid part is the rigid stage's, the rigid run of the same settings; the lattice comes
        // on top of it, without folding.
        RegParams rigid_params = p;
        rigid_params.method = RegMethod::ElastixRigid;
        const auto rigid = register_images(s.fixed, s.moving, rigid_params, prog);
        ASSERT_TRUE(rigid) << rigid.error().root();
        EXPECT_EQ(r->transform->rigid.params, rigid->transform->rigid.params);
        EXPECT_TRUE(std::holds_alternative<BSplineTransform>(r->transform->warp.kind));
        EXPECT_EQ(r->analysis.jacobian.folded, 0.0);
        EXPECT_GT(r->analysis.jacobian.min, 0.0);
        // Two runs with the same thread count give the same result.
        progress::Progress again;
        const auto r2 = register_images(s.fixed, s.moving, p, again);
        ASSERT_TRUE(r2);
        EXPECT_EQ(std::get<BSplineTransform>(r2->transform->warp.kind).coefficients,
                  std::get<BSplineTransform>(r->transform->warp.kind).coefficients);
        EXPECT_EQ(r2->final_metric, r->final_metric);
    }
}

// Inverted moving intensities: mutual information recovers a 4 mm shift within one voxel; a run
// asked for mean squares (which would pull towards the wrong match) sees two kinds of image,
// takes mutual information instead and says so.
TEST(PlastimatchRun, MutualInformationAcrossInvertedIntensities) {
    const volume::Volume fixed = reg_phantom(48, 48, 24, {3, 3, 3});
    simulate::SimParams shift;
    shift.translation_mm = {4, 0, 0};
    volume::Volume moving = moved_copy(fixed, shift);
    for (auto& v : moving.voxels) v = static_cast<int16_t>(-v);
    moving.update_range();
    const Vec3 centre{0, 0, 0};
    double error[2] = {0, 0};
    for (Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        RegParams p = dense_params(metric);
        p.init = init::Identity{};
        p.iterations = 100;
        p.grid_spacing_mm = 40;
        p.regularization = 0.1;
        progress::Progress prog;
        const auto r = register_images(fixed, moving, p, prog);
        ASSERT_TRUE(r) << r.error().root();
        error[static_cast<int>(metric)] = (r->transform->map(centre) - Vec3{4, 0, 0}).length();
        EXPECT_LT(r->final_metric, r->initial_metric) << r->metric_line();
        EXPECT_EQ(r->metric, Metric::MutualInformation);
        EXPECT_EQ(r->notes.size(), metric == Metric::MeanSquares ? 1u : 0u);
    }
    EXPECT_LT(error[1], 3.0);
    EXPECT_LT(error[0], 3.0);
}

// The end metric of mutual information: nothing inside gives 0, one transform measured twice
// gives the same value, and the entry's texts for a lattice larger than the image.
TEST(PlastimatchRun, EndMetricAndRefusals) {
    const BumpStudy& s = bump_study();
    RegParams p = dense_params(Metric::MutualInformation);
    std::vector<RegImage> fl{RegImage::from_volume(s.fixed)}, ml{RegImage::from_volume(s.moving)};
    fl[0].prepare_sampling(p.fixed_threshold, nullptr);
    const RegSetup setup{std::move(fl), std::move(ml), s.fixed, p, {}, RigidTransform::make({0, 0, 0, 0, 0, 0}, {})};
    const Transform3 far = Transform3::of_rigid(RigidTransform::make({0, 0, 0, 1e4, 0, 0}, {}));
    EXPECT_EQ(mi_value(setup, far), 0.0);
    const double same = mi_value(setup, Transform3::identity());
    EXPECT_LT(same, -0.1);
    EXPECT_EQ(mi_value(setup, Transform3::identity()), same);
    // The identity of an image against itself shares more than against its moved copy.
    RegSetup self{{setup.fixed_levels[0]}, {RegImage::from_volume(s.fixed)}, s.fixed, p, {}, setup.start_rigid};
    EXPECT_LT(mi_value(self, Transform3::identity()), same);
    p.grid_spacing_mm = 1e6;
    progress::Progress prog;
    auto r = register_images(s.fixed, s.moving, p, prog);
    EXPECT_TRUE(r) << "a lattice of four points per axis still covers the image";
    p.grid_spacing_mm = 0;
    r = register_images(s.fixed, s.moving, p, prog);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(), "the B-spline lattice is empty - the grid spacing is larger than the image");
}

}  // namespace
}  // namespace qrv::registration::plastimatch
