// Matrices and their text, rigid transforms, Transform3 mapping both ways, the B-spline lattice
// and warps.
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "registration/field.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration {
namespace {

// Checks the geometry that registration rests on: a 4×4 matrix or six rigid parameters, an
// optional warp added on top, and the way back from a mapped point. Most expected values are
// worked out by hand or by a second, slower formula inside the test, and random points come from
// fixed seeds so that a failure can be repeated. Exact comparison is used where the result must
// match to the last bit, a tolerance where rounding is expected. Two helpers build the grids and
// the smooth warped transform that several tests share. The last test feeds random text and
// extreme points, where mostly the absence of a crash counts.
constexpr double kPi = std::numbers::pi;

TEST(Mat4Text, ReadsAnySeparatorsAndExactlySixteenNumbers) {
    const Mat4 id = Mat4::identity();
    struct Case {
        const char* text;
        bool reads;
    };
    const Case cases[] = {
        {"1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1", true},
        {"1,0,0,0; 0,1,0,0; 0,0,1,0; 0,0,0,1", true},
        {"[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]", true},
        {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0", false},      // 15
        {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 7", false},  // 17
        {"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1 - . 1.2.3 e", true},  // pieces that are no number are skipped
        {"", false},
    };
    for (const auto& c : cases) {
        const auto m = Mat4::from_text(c.text);
        EXPECT_EQ(m.has_value(), c.reads) << c.text;
        // The text is dereferenced only if it was read, so a wrong refusal shows up as a failed
        // expectation above and not as access to an empty optional.
        if (m && c.reads) {
            EXPECT_EQ(*m, id) << c.text;
        }
    }
    // A decimal comma splits a number in two: 16 pieces from 15 written numbers.
    const auto comma = Mat4::from_text("0,5 0 0 0 0 1 0 0 0 0 1 0 0 0 1");
    ASSERT_TRUE(comma);
    EXPECT_EQ(comma->m[0], 0.0);
    EXPECT_EQ(comma->m[1], 5.0);
    // A typographic minus (U+2212) is a minus sign, also in front of an exponent's digits.
    const auto minus = Mat4::from_text("\u22122 0 0 0 0 1 0 0 0 0 1 0 0 0 0 \u22121.5e\u22121");
    ASSERT_TRUE(minus);
    EXPECT_EQ(minus->m[0], -2.0);
    EXPECT_EQ(minus->m[15], -0.15);
    // A leading plus, a capital E and a missing digit before the point are all accepted. The
    // values are compared exactly, so parsing must round just as the compiler does for the same
    // literal.
    const auto plus = Mat4::from_text("+1 2E2 -3e-1 .5 0 0 0 0 0 0 0 0 0 0 0 1");
    ASSERT_TRUE(plus);
    EXPECT_EQ(plus->m[0], 1.0);
    EXPECT_EQ(plus->m[1], 200.0);
    EXPECT_EQ(plus->m[2], -0.3);
    EXPECT_EQ(plus->m[3], 0.5);
}

TEST(Mat4Text, WritesSixDecimalsAndReadsBack) {
    // Rows are written in order with a newline between them and none at the end.
    EXPECT_EQ(Mat4::identity().to_text(),
              "1.000000 0.000000 0.000000 0.000000\n0.000000 1.000000 0.000000 0.000000\n"
              "0.000000 0.000000 1.000000 0.000000\n0.000000 0.000000 0.000000 1.000000");
    // A default Mat4 is the identity, which is why the first row below starts with 1.000000
    // although only elements 1, 3 and 7 are set.
    Mat4 m;
    m.m[1] = 1.0 / 3.0;
    m.m[3] = -12.5;
    m.m[7] = 2.0;
    const std::string t = m.to_text();
    EXPECT_EQ(t.substr(0, t.find('\n')), "1.000000 0.333333 0.000000 -12.500000");
    const auto back = Mat4::from_text(t);
    ASSERT_TRUE(back);
    // Six decimals lose at most half a unit of the last place, 5e-7. For 1/3 the text 0.333333 is
    // off by about 3.3e-7.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(back->m[i], m.m[i], 5e-7);
}

TEST(Mat4Text, IdentityTolerance) {
    struct Case {
        int index;
        double value;
        bool identity;
    };
    // The limit is strict for off-diagonal elements: 5e-10 passes and exactly 1e-9 fails. NaN must
    // fail too, so the check has to demand closeness; one that only rejects large differences
    // would let NaN through. Index 12 lies in row 3, which counts here although point mapping
    // ignores it.
    const Case cases[] = {{0, 1 + 5e-10, true}, {0, 1 + 2e-9, false}, {5, 1 - 2e-9, false}, {1, 5e-10, true},
                          {1, -2e-9, false},    {15, NAN, false},     {3, NAN, false},      {12, 1e-9, false}};
    for (const auto& c : cases) {
        Mat4 m;
        m.m[c.index] = c.value;
        EXPECT_EQ(m.is_identity(), c.identity) << c.index << " " << c.value;
    }
}

TEST(RigidTransform, QuarterTurnAboutCentreAndDerivatives) {
    const Vec3 c{10, -20, 5};
    // The first three parameters are angles in radians, the last three a translation. A positive
    // third angle turns +x towards +y, so the point one unit along x from the centre lands one
    // unit along y from it. The centre itself stays fixed because the translation is zero.
    const Transform3 t = Transform3::of_rigid(RigidTransform::make({0, 0, kPi / 2, 0, 0, 0}, c));
    const Vec3 q = t.map(c + Vec3{1, 0, 0});
    EXPECT_NEAR(q.x - c.x, 0.0, 1e-12);
    EXPECT_NEAR(q.y - c.y, 1.0, 1e-12);
    EXPECT_NEAR(q.z - c.z, 0.0, 1e-12);

    // All zero parameters: the point itself, exactly.
    const Transform3 id;
    const Vec3 p{1.25, -3.5, 7.75};
    EXPECT_EQ(id.map(p), p);
    EXPECT_EQ(id.unmap(p), p);

    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-3.1, 3.1);
    for (int trial = 0; trial < 30; ++trial) {
        const std::array<double, 6> prm{angle(rng), angle(rng), angle(rng), 1, 2, 3};
        const auto r = RigidTransform::make(prm, c);
        // Each analytic derivative is compared with a central difference of the rotation. With h =
        // 1e-5 both the truncation error (order h², about 1e-10) and the rounding error (about
        // 1e-16 / 1e-5) stay far below the 1e-7 allowed.
        const double h = 1e-5;
        for (int a = 0; a < 3; ++a) {
            auto lo = prm, hi = prm;
            lo[a] -= h;
            hi[a] += h;
            const auto L = RigidTransform::make(lo, c), H = RigidTransform::make(hi, c);
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(r.derivatives[a][i], (H.rotation[i] - L.rotation[i]) / (2 * h), 1e-7);
        }
    }
}

TEST(Transform3, UnmapInvertsMapForRigidAndMatrix) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-200, 200), angle(-3, 3);
    for (int trial = 0; trial < 40; ++trial) {
        const auto r = RigidTransform::make({angle(rng), angle(rng), angle(rng), u(rng), u(rng), u(rng)},
                                            {u(rng), u(rng), u(rng)});
        const Transform3 rigid = Transform3::of_rigid(r);
        Mat4 m;
        // Dividing by 100 keeps the elements within −2..2. Such a random block is not a rotation
        // and may stretch or squash space, so its round trip is allowed an error that grows with
        // the length of p, unlike the rigid one.
        for (int i = 0; i < 12; ++i) m.m[i] = u(rng) / 100.0;
        m.m[12] = 7;  // row 3 is ignored by the mapping
        m.m[15] = -3;
        const Transform3 given = Transform3::of_matrix(m);
        for (int k = 0; k < 10; ++k) {
            const Vec3 p{u(rng), u(rng), u(rng)};
            EXPECT_LT((rigid.unmap(rigid.map(p)) - p).length(), 1e-9);
            EXPECT_LT((given.unmap(given.map(p)) - p).length(), 1e-9 * std::max(1.0, p.length()));
        }
    }
    // Row 3 does not take part; a singular block maps but does not unmap.
    Mat4 singular;
    // Row 1 is twice row 0, so the 3×3 block has no inverse. Mapping (1, 1, 1) still gives 1+2+3+4
    // = 10, then 20, then 1, while unmap hands its input back unchanged.
    singular.m = {1, 2, 3, 4, 2, 4, 6, 8, 0, 0, 1, 0, 9, 9, 9, 9};
    const Transform3 s = Transform3::of_matrix(singular);
    EXPECT_EQ(s.map({1, 1, 1}), (Vec3{10, 20, 1}));
    EXPECT_EQ(s.unmap({1, 1, 1}), (Vec3{1, 1, 1}));
    // The block is diag(1e-13, 1, 1), so its determinant is 1e-13. That is not zero, yet it must
    // count as singular: a true inverse would throw x = 3 out to 3e13.
    Mat4 nearly;
    nearly.m[0] = 1e-13;
    EXPECT_EQ(Transform3::of_matrix(nearly).unmap({3, 4, 5}), (Vec3{3, 4, 5}));
    // The given matrix wins over a rigid part.
    Transform3 both = Transform3::of_matrix(Mat4::identity());
    both.rigid = RigidTransform::make({0, 0, 0, 5, 5, 5}, {});
    // The rigid part alone would have moved the point to (6, 7, 8).
    EXPECT_EQ(both.map({1, 2, 3}), (Vec3{1, 2, 3}));
}

volume::Grid grid(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 origin = {}) {
    volume::Grid g;
    g.dims = dims;
    g.spacing = spacing;
    g.origin = origin;
    return g;
}

TEST(BSpline, LatticeSizeSupportAndWeights) {
    // The lattice size follows voxel count times spacing, not voxel count: y spans 50 · 2 = 100
    // and z spans 30 · 3 = 90, and 90/20 = 4.5 rounds up to 5. The lattice origin lies 1.5 control
    // spacings before the grid's, hence −10 − 30 = −40 on x.
    const auto g = grid({100, 50, 30}, {1, 2, 3}, {-10, 5, 7});
    const auto b = BSplineTransform::make(g, 20.0);
    EXPECT_EQ(b.nx, 9u);  // ⌈100/20⌉ + 4
    EXPECT_EQ(b.ny, 9u);  // ⌈100/20⌉ + 4
    EXPECT_EQ(b.nz, 9u);  // ⌈90/20⌉ + 4
    EXPECT_EQ(b.coefficients.size(), 3u * 9 * 9 * 9);
    EXPECT_EQ(b.origin, (Vec3{-40, -25, -23}));
    // First voxel centre: u = 1.5 on every axis, support from 0 with t = 0.5.
    const auto s = b.support(g.origin);
    ASSERT_TRUE(s);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(s->start[a], 0u);
        EXPECT_NEAR(s->weights[a][0], 1.0 / 48, 1e-15);
        EXPECT_NEAR(s->weights[a][1], 23.0 / 48, 1e-15);
        EXPECT_NEAR(s->weights[a][2], 23.0 / 48, 1e-15);
        EXPECT_NEAR(s->weights[a][3], 1.0 / 48, 1e-15);
    }
    // u < 1 or u ≥ n − 2 on an axis: no support, zero displacement.
    EXPECT_FALSE(b.support(b.origin + Vec3{19.999, 40, 40}));
    // The lower edge belongs to the band and the upper edge does not. With 9 nodes, u just below 7
    // uses nodes 5 to 8, the last ones that exist; u = 7 would need node 9.
    EXPECT_TRUE(b.support(b.origin + Vec3{20, 40, 40}));
    EXPECT_FALSE(b.support(b.origin + Vec3{7 * 20, 40, 40}));
    EXPECT_TRUE(b.support(b.origin + Vec3{7 * 20 - 1e-9, 40, 40}));
    // NaN and huge coordinates must be turned away before they become a node index, since
    // converting such a double to an integer is undefined in C++.
    EXPECT_FALSE(b.support({NAN, 0, 0}));
    EXPECT_FALSE(b.support({1e300, 0, 0}));
    EXPECT_EQ(b.displacement({1e300, -1e300, 0}), Vec3{});

    // A region box 10..49 on x gives ⌈39/20⌉ + 4 = 6.
    RegionMask region;
    // The box bounds are inclusive voxel indices. The mask stays empty, so the lattice is sized
    // from the box alone; with a null region the whole grid is used.
    region.grid = g;
    region.box_lo = {10, 0, 0};
    region.box_hi = {49, 49, 29};
    const auto r = BSplineTransform::for_region(g, &region, 20.0);
    EXPECT_EQ(r.nx, 6u);
    EXPECT_EQ(r.origin.x, -10 + 10 - 30.0);
    EXPECT_EQ(BSplineTransform::for_region(g, nullptr, 20.0).nx, 9u);
    // A spacing that is not a positive number, or one that would ask for an absurd lattice, gives
    // an empty lattice (no support, zero displacement) instead of a huge allocation.
    for (double bad : {0.0, -5.0, double(NAN), 1e-9}) {
        // 1e-9 is a positive number, but 100 / 1e-9 would ask for about 1e11 nodes on x alone.
        const auto e = BSplineTransform::make(g, bad);
        EXPECT_EQ(e.nx * e.ny * e.nz, 0u) << bad;
        EXPECT_TRUE(e.coefficients.empty());
        EXPECT_FALSE(e.support(g.origin));
        EXPECT_EQ(e.displacement(g.origin), Vec3{});
        EXPECT_EQ(BSplineTransform::for_region(g, &region, bad).coefficients.size(), 0u);
    }
}

TEST(BSpline, DisplacementAgainstDirectSum) {
    const auto g = grid({40, 30, 20}, {2, 2, 3}, {0, 0, 0});
    auto b = BSplineTransform::make(g, 15.0);
    std::mt19937 rng(2);
    // The points reach from −20 to 100 while the support band on x runs from −7.5 to 97.5 and on y
    // and z from −7.5 to 67.5, so the trials fall both inside and outside it.
    std::uniform_real_distribution<double> c(-3, 3), u(-20, 100);
    for (double& x : b.coefficients) x = c(rng);
    // The four cubic pieces add up to 1 for every t; at t = 0 they are 1/6, 4/6, 1/6 and 0.
    auto basis = [](double t, int i) {
        switch (i) {
            case 0: return (1 - t) * (1 - t) * (1 - t) / 6;
            case 1: return (3 * t * t * t - 6 * t * t + 4) / 6;
            case 2: return (-3 * t * t * t + 3 * t * t + 3 * t + 1) / 6;
            default: return t * t * t / 6;
        }
    };
    // A constant lattice reproduces the constant (partition of unity) inside the support band.
    for (int trial = 0; trial < 200; ++trial) {
        const Vec3 p{u(rng), u(rng), u(rng)};
        const Vec3 d = b.displacement(p);
        const double ux = (p.x - b.origin.x) / 15, uy = (p.y - b.origin.y) / 15, uz = (p.z - b.origin.z) / 15;
        const long gx = std::lround(std::floor(ux)), gy = std::lround(std::floor(uy)), gz = std::lround(std::floor(uz));
        // The sum starts one node before the cell and ends two after it, so all of g − 1 to g + 2
        // must exist. Outside the band `want` stays zero, which is the displacement expected
        // there.
        const bool inside =
            gx >= 1 && gy >= 1 && gz >= 1 && gx + 2 < long(b.nx) && gy + 2 < long(b.ny) && gz + 2 < long(b.nz);
        Vec3 want;
        if (inside)
            for (int k = 0; k < 4; ++k)
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i) {
                        const double w = basis(uz - gz, k) * basis(uy - gy, j) * basis(ux - gx, i);
                        // Nodes run fastest along x, then y, then z, with three components stored
                        // together per node.
                        const std::size_t idx = (gx - 1 + i) + b.nx * ((gy - 1 + j) + b.ny * (gz - 1 + k));
                        want +=
                            Vec3{b.coefficients[3 * idx], b.coefficients[3 * idx + 1], b.coefficients[3 * idx + 2]} * w;
                    }
        EXPECT_NEAR(d.x, want.x, 1e-12);
        EXPECT_NEAR(d.y, want.y, 1e-12);
        EXPECT_NEAR(d.z, want.z, 1e-12);
    }
}

// A smooth B-spline (a few mm, slowly varying) under a rigid part.
Transform3 smooth_bspline_transform() {
    // The support band reaches from −79 to 101 on x and y and from −63 to 87 on z, so it covers
    // the points used with this transform, with room to spare.
    const auto g = grid({64, 64, 32}, {2, 2, 3}, {-64, -64, -48});
    auto b = BSplineTransform::make(g, 30.0);
    for (std::size_t k = 0; k < b.nz; ++k)
        for (std::size_t j = 0; j < b.ny; ++j)
            for (std::size_t i = 0; i < b.nx; ++i) {
                const std::size_t idx = 3 * (i + b.nx * (j + b.ny * k));
                // The coefficients stay within 3, 2 and 1.5 mm and change little between nodes 30
                // mm apart. The displacement therefore varies slowly with position, which is what
                // lets the iteration in unmap converge.
                b.coefficients[idx] = 3.0 * std::sin(0.5 * double(i)) * std::cos(0.4 * double(j));
                b.coefficients[idx + 1] = 2.0 * std::cos(0.3 * double(k + i));
                b.coefficients[idx + 2] = 1.5 * std::sin(0.45 * double(j + k));
            }
    return Transform3::of_rigid(RigidTransform::make({0.1, -0.05, 0.2, 4, -3, 2}, {1, 2, 3}), Warp(std::move(b)));
}

TEST(Transform3, UnmapOfSmoothBSplineWithinMicron) {
    const Transform3 t = smooth_bspline_transform();
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> u(-50, 50);
    for (int k = 0; k < 500; ++k) {
        const Vec3 p{u(rng), u(rng), u(rng) * 0.8};
        EXPECT_LT((t.unmap(t.map(p)) - p).length(), 0.001);
    }
    // The displacement is taken at the fixed point, not at its rigid image.
    const Vec3 p{5, 6, 7};
    // Compared exactly, so map must add the warp to the finished rigid result.
    EXPECT_EQ(t.map(p), rigid_apply(t.rigid, p) + t.warp.displacement(p));
}

TEST(Transform3, FoldingWarpStopsAfterTwelveRounds) {
    // A field that folds (displacement −3× the position along x): the iteration cannot settle, and
    // the last estimate comes back without a hang.
    auto f = std::make_shared<dvf::VectorField>();
    f->dims = {21, 2, 2};
    f->spacing = {1, 1, 1};
    f->origin = {-10, 0, 0};
    // Nodes are pushed with x fastest, and node i lies at x = i − 10. The map sends x to x − 3x =
    // −2x, so the point with image 1 is −0.5, but repeating x = 1 + 3x triples the error each
    // round.
    for (std::size_t k = 0; k < 2; ++k)
        for (std::size_t j = 0; j < 2; ++j)
            for (std::size_t i = 0; i < 21; ++i) f->displacements.push_back({-3.0 * (double(i) - 10), 0, 0});
    const Transform3 t =
        Transform3::of_rigid(RigidTransform::make({}, {}), Warp(std::shared_ptr<const dvf::VectorField>(f)));
    const Vec3 back = t.unmap({1, 0.5, 0.5});
    // Only a finite result is asked for, as the last estimate need not be near the true inverse.
    EXPECT_TRUE(std::isfinite(back.x));
}

TEST(Warp, CombineDescribeCloneAndChainSum) {
    const auto g = grid({180, 180, 140}, {1, 1, 1});
    const auto b = BSplineTransform::make(g, 20.0);
    EXPECT_EQ(b.nx, 13u);
    auto small = BSplineTransform::make(grid({100, 100, 60}, {1, 1, 1}), 20.0);
    // 100/20 + 4 = 9 and 60/20 + 4 = 7, and 9 · 9 · 7 = 567.
    EXPECT_EQ(Warp(small).describe(), "B-spline lattice 9\u00d79\u00d77 at 20 mm (567 control points)");

    auto field = std::make_shared<dvf::VectorField>();
    field->dims = {10, 8, 6};
    field->spacing = {4, 4, 5};
    // Set by hand and different from the actual displacement length of 1, so the text below shows
    // that describe reports the stored maximum and does not measure the field.
    field->max_length = 2.5;
    field->displacements.assign(480, Vec3{1, 0, 0});
    const std::shared_ptr<const dvf::VectorField> shared = field;
    const Warp fw(shared);
    EXPECT_EQ(fw.describe(), "displacement field - 10 \u00d7 8 \u00d7 6 nodes at 4 mm \u00b7 max 2.500 mm");

    EXPECT_TRUE(Warp::combined(Warp{}, Warp{}).is_rigid_only());
    // A single real warp is returned as it is, without a chain around it.
    const Warp one = Warp::combined(Warp{}, Warp(small));
    EXPECT_TRUE(std::holds_alternative<BSplineTransform>(one.kind));
    const Warp two = Warp::combined(Warp(small), fw);
    ASSERT_TRUE(std::holds_alternative<WarpChain>(two.kind));
    EXPECT_EQ(std::get<WarpChain>(two.kind).parts.size(), 2u);
    EXPECT_EQ(two.describe(), Warp(small).describe() + " + " + fw.describe());
    // Adding to a chain extends it: the result has three parts side by side, not a chain nested in
    // another.
    const Warp three = Warp::combined(two, fw);
    ASSERT_TRUE(std::holds_alternative<WarpChain>(three.kind));
    EXPECT_EQ(std::get<WarpChain>(three.kind).parts.size(), 3u);
    EXPECT_TRUE(Warp(WarpChain{}).displacement({1, 2, 3}) == Vec3{});

    // A chain adds its members' displacements taken at the same point.
    for (double& c : small.coefficients) c = 0.5;
    // Built anew because `two` holds its own copy of the lattice, still with the earlier
    // coefficients. At p the lattice gives 0.5, since equal coefficients reproduce their value,
    // and the field gives 1, so x comes to 1.5.
    const Warp chain = Warp::combined(Warp(small), fw);
    const Vec3 p{20, 12, 10};
    const Vec3 want = Warp(small).displacement(p) + fw.displacement(p);
    EXPECT_EQ(chain.displacement(p), want);
    EXPECT_NEAR(want.x, 1.5, 1e-12);

    // Clones share the field and copy everything else.
    const Warp copy = chain.clone();
    const auto& parts = std::get<WarpChain>(copy.kind).parts;
    EXPECT_EQ(std::get<std::shared_ptr<const dvf::VectorField>>(parts[1].kind).get(), shared.get());
    // Different addresses show that the clone owns its coefficients, so changing one warp leaves
    // the other as it was.
    EXPECT_NE(std::get<BSplineTransform>(parts[0].kind).coefficients.data(),
              std::get<BSplineTransform>(std::get<WarpChain>(chain.kind).parts[0].kind).coefficients.data());
    EXPECT_EQ(copy.displacement(p), want);
}

TEST(Transform3, SameResultWithOneOrManyThreads) {
    const Transform3 t = smooth_bspline_transform();
    std::vector<Vec3> pts;
    // 37, 23 and 11 share no factor and their product, 9361, exceeds 5000, so no point occurs
    // twice and a result in the wrong place would be noticed.
    for (int i = 0; i < 5000; ++i) pts.push_back({double(i % 37) - 18, double(i % 23) - 11, double(i % 11) - 5});
    const auto one = par::with_threads(1, [&] { return par::map(pts, [&](const Vec3& p) { return t.unmap(p); }); });
    const auto many = par::with_threads(8, [&] { return par::map(pts, [&](const Vec3& p) { return t.unmap(p); }); });
    // Exact equality demands the same order of results and the same bits, whatever the number of
    // threads.
    EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace qrv::registration

namespace qrv::registration {
namespace {

TEST(HostileInput, TextAndPointsNeverCrash) {
    std::mt19937 rng(99);
    // The distribution draws int because the standard does not allow character types there; the
    // values are cast to char afterwards.
    std::uniform_int_distribution<int> byte(0, 255), len(0, 400);
    // Besides number characters it holds the three UTF-8 bytes of U+2212, which can turn up alone
    // or out of order, and a lone lead byte. Odd trials use raw bytes, even trials this alphabet,
    // where number-like text is far more likely. The terminator is left out by the `- 1` below.
    const char alphabet[] = "0123456789+-.eE ,;[]\n\t\xe2\x88\x92\xc3";
    for (int trial = 0; trial < 2000; ++trial) {
        std::string s(static_cast<std::size_t>(len(rng)), ' ');
        for (char& c : s)
            c = trial % 2 ? static_cast<char>(byte(rng))
                          : alphabet[static_cast<std::size_t>(byte(rng)) % (sizeof alphabet - 1)];
        const auto m = Mat4::from_text(s);
        if (m) {
            // Whatever was read must be readable again after writing, even if the six decimals
            // changed its value.
            EXPECT_TRUE(Mat4::from_text(m->to_text()).has_value());
        }
    }
    // A long text of many numbers is refused without quadratic work.
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "1 ";
    EXPECT_FALSE(Mat4::from_text(many));

    const auto g = [] {
        volume::Grid x;
        x.dims = {20, 20, 20};
        return x;
    }();
    auto b = BSplineTransform::make(g, 5.0);
    for (double& c : b.coefficients) c = 1.0;
    const Transform3 t = Transform3::of_rigid(RigidTransform::make({0.1, 0.2, 0.3, 1, 2, 3}, {}), Warp(b));
    const double inf = std::numeric_limits<double>::infinity();
    // The results are thrown away: coordinates like these may overflow to infinity or become NaN,
    // and the calls only have to return. Each point goes through the warped transform both ways
    // and through the inverse of a given matrix.
    for (const Vec3& p : {Vec3{NAN, 0, 0}, Vec3{inf, -inf, 0}, Vec3{1e308, 1e308, 1e308}, Vec3{-1e300, 5, 5}}) {
        (void)t.map(p);
        (void)t.unmap(p);
        (void)Transform3::of_matrix(Mat4{}).unmap(p);
    }
    // A region whose box reaches far past its grid asks for no more nodes than the grid holds.
    RegionMask r;
    r.grid = g;
    r.mask.assign(8000, 1);
    r.box_lo = {5, 5, 5};
    // Taken literally, this box would ask for more than 2^80 nodes in x and y alone, too many for
    // a 64-bit count. Cut to the grid, the last voxel is 19 on every axis, which leaves 19 − 5 + 1
    // = 15 nodes at spacing 1.
    r.box_hi = {std::size_t(1) << 40, std::size_t(1) << 40, 19};
    const auto l = dvf::node_lattice(g, &r, 1.0);
    EXPECT_EQ(l.count, (std::array<std::size_t, 3>{15, 15, 15}));
}

}  // namespace
}  // namespace qrv::registration
