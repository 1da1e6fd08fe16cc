/*
 * Checks what RigidTransform::make builds from six parameters, three angles followed by three
 * translations, plus a centre. The expected rotation is multiplied out here from single-axis
 * matrices, the stored inverse is compared with the transpose, and the derivatives with central
 * differences. The last test moves the same points with geometry::Rigid, so a change to the angle
 * order or the centre on one side only shows up there.
 */
#include "geometry/transform.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace qrv::registration {
namespace {

using M = std::array<double, 9>;

// Row-major product, element (i, j) at i * 3 + j. On a column vector b acts first, so rz · ry · rx
// below turns about x first and about z last.
M mul(const M& a, const M& b) {
    M r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return r;
}

M rx(double a) { return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)}; }
M ry(double a) { return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}; }
M rz(double a) { return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}; }

TEST(Registration, RigidTransformMatrices) {
    const auto id = RigidTransform::make({0, 0, 0, 1, 2, 3}, {5, 5, 5});
    EXPECT_EQ(id.rotation, (M{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(id.translation, (geometry::Vec3{1, 2, 3}));
    EXPECT_EQ(id.centre, (geometry::Vec3{5, 5, 5}));

    const auto quarter = RigidTransform::make({0, 0, M_PI / 2, 0, 0, 0}, {});
    EXPECT_NEAR(quarter.rotation[0 * 3 + 0], 0.0, 1e-15);  // (1,0,0) goes to (0,1,0)
    EXPECT_NEAR(quarter.rotation[1 * 3 + 0], 1.0, 1e-15);

    std::mt19937 rng(3);
    std::uniform_real_distribution<double> angle(-3.0, 3.0);
    for (int trial = 0; trial < 50; ++trial) {
        const double a = angle(rng), b = angle(rng), g = angle(rng);
        const auto t = RigidTransform::make({a, b, g, 0, 0, 0}, {});
        const M want = mul(rz(g), mul(ry(b), rx(a)));
        for (int i = 0; i < 9; ++i) {
            EXPECT_NEAR(t.rotation[i], want[i], 1e-12);
            // The inverse must hold the very doubles of the transpose: for i = 1 (row 0, column 1)
            // the index is (1 % 3) * 3 + 1 / 3 = 3, which is row 1, column 0.
            EXPECT_EQ(t.inverse[i], t.rotation[(i % 3) * 3 + i / 3]);
        }
        // Derivatives against central differences.
        const double h = 1e-6;
        // Just the three angles are stepped, because the translation does not enter the rotation
        // matrix.
        for (int p = 0; p < 3; ++p) {
            std::array<double, 6> lo{a, b, g, 0, 0, 0}, hi = lo;
            lo[p] -= h;
            hi[p] += h;
            const auto L = RigidTransform::make(lo, {}), H = RigidTransform::make(hi, {});
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(t.derivatives[p][i], (H.rotation[i] - L.rotation[i]) / (2 * h), 1e-8) << p << " " << i;
        }
    }
}

TEST(Registration, Mat4Identity) {
    const auto m = Mat4::identity().m;
    // In a 4 × 4 matrix i % 5 == 0 picks 0, 5, 10 and 15, the diagonal.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], i % 5 == 0 ? 1.0 : 0.0) << i;
}

// A registration's rigid transform and the geometry's rigid move are one move: the same angle
// convention, centre and translation.
TEST(RigidTransform, IsTheGeometrysRigidMove) {
    const geometry::Vec3 centre{10, -20, 5};
    const std::array<double, 6> p{0.1, -0.2, 0.3, 5, -7, 2};
    const auto t = RigidTransform::make(p, centre);
    geometry::Rigid euler = geometry::Rigid::euler_about(centre, {p[0], p[1], p[2]});
    // euler_about takes only the centre and the angles, so the translation has to be set
    // afterwards.
    euler.translation = {p[3], p[4], p[5]};
    for (const geometry::Vec3 q : {geometry::Vec3{0, 0, 0}, geometry::Vec3{100, 50, -30}, centre}) {
        const auto a = t.rigid().apply(q), b = euler.apply(q);
        EXPECT_NEAR(a.x, b.x, 1e-12);
        EXPECT_NEAR(a.y, b.y, 1e-12);
        EXPECT_NEAR(a.z, b.z, 1e-12);
        const auto back = t.rigid().inverse(a);
        EXPECT_NEAR(back.x, q.x, 1e-9);
        EXPECT_NEAR(back.y, q.y, 1e-9);
        EXPECT_NEAR(back.z, q.z, 1e-9);
    }
}

}  // namespace
}  // namespace qrv::registration
