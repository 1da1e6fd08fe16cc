// Landmark warps: the solver's messages, exact interpolation, affine reproduction by the
// thin-plate spline, and every kernel against its direct formula.
#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "registration/landmark.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration::landmark {
namespace {

// Labels run L0, L1 and so on by index. Each pair holds the fixed point and its image under move,
// so the displacement a solve has to reproduce is move(p) - p.
std::vector<LandmarkPair> pairs_of(const std::vector<Vec3>& fixed, auto&& move) {
    std::vector<LandmarkPair> out;
    for (std::size_t i = 0; i < fixed.size(); ++i) out.push_back({fmt::format("L{}", i), fixed[i], move(fixed[i])});
    return out;
}

TEST(Landmark, FailureSentences) {
    EXPECT_EQ(solve({}, {}).error().root(), "place at least one landmark pair before running a landmark warp");
    // Default options select the thin-plate spline, whose affine term has four unknowns per axis,
    // a constant and three slopes. Three pairs cannot settle them, even though these are not
    // collinear and ask for no movement.
    const auto three = pairs_of({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}}, [](Vec3 p) { return p; });
    EXPECT_EQ(solve(three, {}).error().root(),
              "the thin-plate spline needs at least 4 landmark pairs (it also solves for an affine term); 3 placed - "
              "add more, or switch to the Gaussian or Wendland kernel");
    const std::string singular =
        "the landmark system is singular - landmarks are coincident or coplanar; move one, add one, or raise the "
        "stiffness";
    // Four pairs get past the count check, but z is 5 in all of them, so the affine term cannot
    // tell a constant from a slope along z and the system has no unique solution.
    const auto coplanar =
        pairs_of({{0, 0, 5}, {10, 0, 5}, {0, 10, 5}, {10, 10, 5}}, [](Vec3 p) { return p + Vec3{1, 0, 0}; });
    EXPECT_EQ(solve(coplanar, {}).error().root(), singular);
    LandmarkOptions gauss{0.0, 20.0, LandmarkKernel::Gaussian};
    // Both distances and self-distances are 0, where the Gaussian is 1, so the matrix is {{1, 1},
    // {1, 1}} with determinant 0, although the two targets agree. Stiffness 0.5 on the diagonal
    // makes the determinant 1.5 * 1.5 - 1 = 1.25.
    const auto twice = pairs_of({{1, 2, 3}, {1, 2, 3}}, [](Vec3 p) { return p + Vec3{0, 1, 0}; });
    EXPECT_EQ(solve(twice, gauss).error().root(), singular);
    gauss.stiffness = 0.5;
    EXPECT_TRUE(solve(twice, gauss));
    // The error of run is the solver's, unchanged.
    EXPECT_EQ(run(coplanar, {}).error().root(), singular);
}

TEST(Landmark, ThinPlateReproducesAffineMap) {
    // 8 pairs of a known affine map: the warp is that map everywhere (the radial part vanishes).
    const double A[9] = {1.05, 0.02, -0.03, -0.01, 0.97, 0.04, 0.02, 0.01, 1.1};
    const Vec3 b{3, -2, 5};
    auto affine = [&](Vec3 p) {
        return Vec3{A[0] * p.x + A[1] * p.y + A[2] * p.z, A[3] * p.x + A[4] * p.y + A[5] * p.z,
                    A[6] * p.x + A[7] * p.y + A[8] * p.z} +
               b;
    };
    // Seven corners of a 50 x 60 x 40 box and one inner point, so the set is not coplanar and the
    // affine term is determined.
    const auto pairs = pairs_of(
        {{0, 0, 0}, {50, 0, 0}, {0, 60, 0}, {0, 0, 40}, {50, 60, 0}, {50, 0, 40}, {0, 60, 40}, {25, 31, 17}}, affine);
    auto r = run(pairs, {});
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->pairs, 8u);
    EXPECT_LT(r->rms_residual, 1e-9);
    // The centre is the mean of the fixed points: x is (50 + 50 + 50 + 25) / 8 = 21.875. Small
    // integer sums divided by 8 are exact in binary, which is why equality holds here.
    EXPECT_EQ(r->transform->rigid.centre, (Vec3{21.875, 26.375, 17.125}));
    std::mt19937 rng(4);
    // The range reaches past the box on every side, so extrapolation is checked along with
    // interpolation.
    std::uniform_real_distribution<double> u(-30, 90);
    for (int i = 0; i < 100; ++i) {
        const Vec3 p{u(rng), u(rng), u(rng)};
        EXPECT_LT((r->transform->map(p) - affine(p)).length(), 1e-6);
    }
    EXPECT_EQ(r->transform->warp.describe(), "Thin-plate spline through 8 landmark(s)");
}

TEST(Landmark, KernelsAgainstDirectFormula) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-40, 40), w(-5, 5);
    for (auto kernel : {LandmarkKernel::ThinPlate, LandmarkKernel::Gaussian, LandmarkKernel::Wendland}) {
        RbfWarp warp;
        warp.kernel = kernel;
        warp.reach = 25.0;
        for (int i = 0; i < 6; ++i) {
            warp.centres.push_back({u(rng), u(rng), u(rng)});
            warp.weights.push_back({w(rng), w(rng), w(rng)});
        }
        // Only the thin-plate case carries an affine term: the first entry is the constant, the
        // other three hold the slopes. They are diagonal, so the expected value needs one product
        // per axis.
        if (kernel == LandmarkKernel::ThinPlate) warp.affine = {{1, 2, 3}, {0.1, 0, 0}, {0, 0.2, 0}, {0, 0, -0.1}};
        for (int k = 0; k < 50; ++k) {
            const Vec3 p{u(rng), u(rng), u(rng)};
            Vec3 want;
            for (std::size_t i = 0; i < warp.centres.size(); ++i) {
                const double r = std::sqrt((p.x - warp.centres[i].x) * (p.x - warp.centres[i].x) +
                                           (p.y - warp.centres[i].y) * (p.y - warp.centres[i].y) +
                                           (p.z - warp.centres[i].z) * (p.z - warp.centres[i].z));
                double phi = 0.0;
                if (kernel == LandmarkKernel::ThinPlate) phi = r;
                if (kernel == LandmarkKernel::Gaussian) phi = std::exp(-0.5 * (r / 25) * (r / 25));
                // Halfway to the reach, at r = 12.5, this gives 0.5^4 * 3 = 0.1875. The r < 25
                // condition is essential: the even power turns positive again beyond the reach,
                // and r = 50 would give 9.
                if (kernel == LandmarkKernel::Wendland && r < 25) phi = std::pow(1 - r / 25, 4) * (4 * r / 25 + 1);
                want += warp.weights[i] * phi;
            }
            if (kernel == LandmarkKernel::ThinPlate) want += Vec3{1, 2, 3} + Vec3{0.1 * p.x, 0.2 * p.y, -0.1 * p.z};
            const Vec3 got = warp.displacement(p);
            EXPECT_NEAR(got.x, want.x, 1e-9);
            EXPECT_NEAR(got.y, want.y, 1e-9);
            EXPECT_NEAR(got.z, want.z, 1e-9);
        }
    }
    // Wendland: nothing at the reach, the full weight at the centre; a reach of 0 is raised to 1e-6.
    RbfWarp wend{{{0, 0, 0}}, {}, {{2, 0, 0}}, {}, 10.0, LandmarkKernel::Wendland};
    EXPECT_EQ(wend.displacement({10, 0, 0}), Vec3{});
    EXPECT_EQ(wend.displacement({0, 0, 0}), (Vec3{2, 0, 0}));
    RbfWarp gauss{{{0, 0, 0}}, {}, {{2, 0, 0}}, {}, 0.0, LandmarkKernel::Gaussian};
    EXPECT_EQ(gauss.displacement({0, 0, 0}), (Vec3{2, 0, 0}));
    // With the reach raised to 1e-6 this point lies exactly one reach away, hence the factor
    // exp(-0.5).
    EXPECT_EQ(gauss.displacement({1e-6, 0, 0}).x, 2 * std::exp(-0.5));
    // Fewer weights than centres: only the paired ones count.
    RbfWarp uneven{{{0, 0, 0}, {1, 0, 0}}, {}, {{1, 0, 0}}, {}, 5.0, LandmarkKernel::Gaussian};
    // The second centre is 1 mm away, well within reach, so it would change the result if it were
    // given any weight.
    EXPECT_EQ(uneven.displacement({0, 0, 0}), (Vec3{1, 0, 0}));
}

TEST(Landmark, GaussianAndWendlandInterpolateAndStiffnessRelaxes) {
    // One Gaussian pair: the weight is the wanted displacement and the residual 0.
    const auto one = pairs_of({{4, 5, 6}}, [](Vec3 p) { return p + Vec3{1, -2, 3}; });
    auto g = solve(one, {0.0, 10.0, LandmarkKernel::Gaussian});
    ASSERT_TRUE(g);
    // At distance 0 the kernel is 1, so the system is the single equation 1 * weight =
    // displacement.
    EXPECT_EQ(g->weights[0], (Vec3{1, -2, 3}));
    EXPECT_TRUE(g->affine.empty());
    EXPECT_EQ(g->residuals(), std::vector<double>{0.0});

    // Wendland with a reach below every distance: each landmark moves by target/(1 + stiffness),
    // points beyond the reach of every landmark stay.
    const auto far = pairs_of({{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}, [](Vec3 p) { return p + Vec3{2, 0, 0}; });
    auto w = run(far, {1.0, 30.0, LandmarkKernel::Wendland});
    ASSERT_TRUE(w);
    // The landmarks are at least 100 mm apart with a reach of 30, so each equation stands alone:
    // (1 + 1) * weight = 2. The weight is 1, x goes from 100 to 101 instead of 102, and that 1 mm
    // shortfall at every landmark is the rms residual.
    EXPECT_NEAR(w->transform->map({100, 0, 0}).x, 101.0, 1e-12);
    // This point is about 86.6 mm from all three landmarks, so the kernel is exactly 0 and
    // equality can be strict.
    EXPECT_EQ(w->transform->map({50, 50, 50}), (Vec3{50, 50, 50}));
    EXPECT_NEAR(w->rms_residual, 1.0, 1e-12);
    EXPECT_EQ(w->transform->warp.describe(), "Wendland RBF through 3 landmark(s), reach 30 mm");
    // A Gaussian never drops to zero: at 100 mm it is still about 0.0045, so the equations are
    // coupled, and with stiffness 0 the solve must allow for that to hit every landmark. The
    // fractional reach shows that the description rounds to whole millimetres.
    auto gd = run(far, {0.0, 30.4, LandmarkKernel::Gaussian});
    ASSERT_TRUE(gd);
    EXPECT_EQ(gd->transform->warp.describe(), "Gaussian RBF through 3 landmark(s), reach 30 mm");
    EXPECT_LT(gd->rms_residual, 1e-12);
}

}  // namespace
}  // namespace qrv::registration::landmark
