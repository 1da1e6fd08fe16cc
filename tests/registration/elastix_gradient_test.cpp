// The stochastic engine's costs against central differences on a small phantom pair: the rigid
// cost's six derivatives and the B-spline cost's derivatives by the lattice coefficients that
// matter most, under either metric, on one fixed sample set.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "registration/elastix.hpp"
#include "registration/simulate.hpp"
#include "support/reg_phantom.hpp"

namespace qrv::registration::elastix {
namespace {

using geometry::Vec3;

struct Pair {
    RegImage fixed, moving;
    Vec3 centre;
};

Pair phantom_pair() {
    const volume::Volume fixed = testing::reg_phantom(48, 44, 36, {4.0, 4.0, 4.0});
    simulate::SimParams t;
    t.translation_mm = {5, -3, 2};
    t.rotation_deg = {2, -3, 4};
    Pair p{RegImage::from_volume(fixed), RegImage::from_volume(testing::moved_copy(fixed, t)),
           simulate::lattice_centre(fixed)};
    p.fixed.prepare_sampling(-500.0f, nullptr);
    return p;
}

// Each analytic derivative within 3 % of the largest difference quotient (plus rounding) of the
// difference quotient itself: a derivative taken by the wrong axis is off by the whole of one.
void expect_matches(const std::vector<double>& analytic, const std::vector<double>& differences,
                    const std::string& what) {
    double largest = 0.0;
    for (const double d : differences) largest = std::max(largest, std::abs(d));
    ASSERT_GT(largest, 0.0) << what << ": the cost does not change";
    for (std::size_t i = 0; i < analytic.size(); ++i)
        EXPECT_NEAR(analytic[i], differences[i], 0.03 * largest + 1e-12)
            << what << ", parameter " << i << " (largest quotient " << largest << ")";
}

// The rigid cost's gradient by the three scaled angles and the three shifts, off the truth so that
// none vanishes.
TEST(ElastixGradient, RigidCostAgainstDifferences) {
    const Pair p = phantom_pair();
    const auto samples = draw_samples(p.fixed, 4000, 7);
    const double radius = 60.0;
    for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        const MetricSpec spec = MetricSpec::of(metric, p.fixed, p.moving);
        const std::vector<double> at{1.5, -2.0, 1.0, 2.5, -1.0, 1.5};
        std::vector<double> gradient(6, 0.0), scratch(6, 0.0), differences(6, 0.0);
        rigid_cost_on(spec, samples, p.moving, radius, p.centre, at, gradient);
        const double h = 0.02;
        for (std::size_t i = 0; i < 6; ++i) {
            std::vector<double> plus = at, minus = at;
            plus[i] += h;
            minus[i] -= h;
            const double up = rigid_cost_on(spec, samples, p.moving, radius, p.centre, plus, scratch).first;
            const double down = rigid_cost_on(spec, samples, p.moving, radius, p.centre, minus, scratch).first;
            differences[i] = (up - down) / (2 * h);
        }
        expect_matches(gradient, differences, fmt::format("rigid, {}", metric_label(metric)));
    }
}

// The B-spline cost's gradient by the coefficients, on a lattice whose coefficients are set to a
// smooth small field, at the coefficients whose derivatives are largest (every axis among them).
TEST(ElastixGradient, BSplineCostAgainstDifferences) {
    const Pair p = phantom_pair();
    const volume::Volume fixed = testing::reg_phantom(48, 44, 36, {4.0, 4.0, 4.0});
    const BSplineTransform lattice = BSplineTransform::make(fixed.grid(), 40.0);
    const std::size_t n = 3 * lattice.nx * lattice.ny * lattice.nz;
    std::vector<double> c(n);
    for (std::size_t i = 0; i < n; ++i) c[i] = 1.5 * std::sin(0.7 * static_cast<double>(i) + 0.3 * (i % 3));
    const Transform3 base = Transform3::identity();
    for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
        const MetricSpec spec = MetricSpec::of(metric, p.fixed, p.moving);
        const std::uint64_t seed = 42;
        std::vector<double> gradient(n, 0.0), scratch(n, 0.0);
        std::uint64_t state = seed;
        bspline_cost(spec, base, lattice, p.fixed, p.moving, 4000, c, gradient, state);
        // The largest derivatives of each axis: x, y and z coefficients all tried.
        std::vector<std::size_t> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return std::abs(gradient[a]) > std::abs(gradient[b]); });
        std::vector<std::size_t> tried;
        for (std::size_t axis = 0; axis < 3; ++axis) {
            std::size_t taken = 0;
            for (const std::size_t i : order)
                if (i % 3 == axis && taken < 4) {
                    tried.push_back(i);
                    ++taken;
                }
        }
        std::vector<double> analytic, differences;
        const double h = 0.02;
        for (const std::size_t i : tried) {
            std::vector<double> plus = c, minus = c;
            plus[i] += h;
            minus[i] -= h;
            std::uint64_t s1 = seed, s2 = seed;
            const double up = bspline_cost(spec, base, lattice, p.fixed, p.moving, 4000, plus, scratch, s1).first;
            const double down = bspline_cost(spec, base, lattice, p.fixed, p.moving, 4000, minus, scratch, s2).first;
            analytic.push_back(gradient[i]);
            differences.push_back((up - down) / (2 * h));
        }
        expect_matches(analytic, differences, fmt::format("B-spline, {}", metric_label(metric)));
    }
}

}  // namespace
}  // namespace qrv::registration::elastix
