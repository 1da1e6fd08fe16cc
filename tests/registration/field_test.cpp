// Vector fields: sampling a transform, trilinear evaluation, the description, the plane drawings,
// and the displacement and Jacobian statistics.
#include <cmath>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "registration/field.hpp"
#include "registration/stats.hpp"

namespace qrv::registration::dvf {
namespace {

using geometry::Vec3;

// Sets the size, spacing and origin alone; whatever else a Grid holds keeps its default, so these
// tests run on an otherwise default frame.
volume::Grid grid(std::array<std::size_t, 3> dims, Vec3 spacing, Vec3 origin = {}) {
    volume::Grid g;
    g.dims = dims;
    g.spacing = spacing;
    g.origin = origin;
    return g;
}

// The six parameters are the three angles and then the three shifts. With the angles zero the
// centre has no effect, so every point moves by exactly t.
Transform3 shift(Vec3 t) { return Transform3::of_rigid(RigidTransform::make({0, 0, 0, t.x, t.y, t.z}, {})); }

TEST(VectorField, NodeStepsAndCounts) {
    struct Case {
        double spacing;
        std::size_t step, count;
    };
    // A 10-voxel axis at 1 mm.
    const Case cases[] = {{3, 3, 4},   {4, 4, 3},    {0.4, 1, 10}, {0, 1, 10},
                          {-2, 1, 10}, {NAN, 1, 10}, {1e9, 10, 1}, {2.5, 3, 4}};
    // The step is the wanted spacing in voxels, rounded and held between 1 and the axis length,
    // and the nodes start at voxel 0. A spacing of 3 gives nodes 0, 3, 6, 9, hence 4; 4 gives 0,
    // 4, 8, hence 3; 2.5 rounds up to 3. Zero, negative and NaN spacings fall back to every voxel,
    // and 1e9 is cut to 10, which leaves one node.
    for (const auto& c : cases) {
        const auto l = node_lattice(grid({10, 10, 10}, {1, 1, 1}), nullptr, c.spacing);
        EXPECT_EQ(l.step[0], c.step) << c.spacing;
        EXPECT_EQ(l.count[0], c.count) << c.spacing;
    }
    // The shift (1, 2, 2) has length exactly 3, so the largest length can be compared without a
    // tolerance. The lattice origin is the grid's own, since node 0 sits on voxel 0.
    const auto f = sample(grid({10, 10, 10}, {1, 1, 1}, {5, 6, 7}), shift({1, 2, 2}), nullptr, 3.0);
    EXPECT_EQ(f.dims, (std::array<std::size_t, 3>{4, 4, 4}));
    EXPECT_EQ(f.spacing, (std::array<double, 3>{3, 3, 3}));
    EXPECT_EQ(f.origin, (Vec3{5, 6, 7}));
    EXPECT_FALSE(f.label);
    for (const auto& d : f.displacements) EXPECT_EQ(d, (Vec3{1, 2, 2}));
    EXPECT_EQ(f.max_length, 3.0);
}

TEST(VectorField, RegionNodesOutsideMaskAreZero) {
    const auto g = grid({20, 20, 10}, {1, 1, 2});
    RegionMask r;
    r.label = "PTV";
    r.grid = g;
    r.mask.assign(20 * 20 * 10, 0);
    r.box_lo = {4, 4, 2};
    r.box_hi = {13, 13, 7};
    // The box is 10 × 10 × 6 voxels, both ends included, but the mask fills only columns 4 to 8.
    // The two must differ for the test to tell a node inside the box from one inside the region.
    for (std::size_t k = 2; k <= 7; ++k)
        for (std::size_t j = 4; j <= 13; ++j)
            for (std::size_t i = 4; i <= 8; ++i) r.mask[(k * 20 + j) * 20 + i] = 1;  // left half of the box only
    const auto f = sample(g, shift({0, 0, 4}), &r, 1.0);
    // The lattice covers the box, not the grid: 4 to 13 is 10 nodes and 2 to 7 is 6. Along z a 1
    // mm spacing on 2 mm slices still steps by a whole slice. The origin is the box's low corner
    // in mm, so its z is 2 · 2 = 4.
    EXPECT_EQ(f.dims, (std::array<std::size_t, 3>{10, 10, 6}));
    EXPECT_EQ(f.origin, (Vec3{4, 4, 4}));
    EXPECT_EQ(f.label, std::optional<std::string>("PTV"));
    EXPECT_EQ(f.max_length, 4.0);
    std::size_t moved = 0;
    for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t j = 0; j < 10; ++j)
            for (std::size_t i = 0; i < 10; ++i) {
                // Nodes are stored with x fastest and counted from the box corner, so i = 4 here
                // is voxel 8, the last masked column.
                const Vec3 d = f.displacements[i + 10 * (j + 10 * k)];
                EXPECT_EQ(d, (i <= 4 ? Vec3{0, 0, 4} : Vec3{})) << i;
                moved += d.z != 0;
            }
    EXPECT_EQ(moved, 5u * 10 * 6);
    // The text gives a single spacing, the one along x; the nodes here are 2 mm apart in z.
    EXPECT_EQ(f.describe(), "10 \u00d7 10 \u00d7 6 nodes at 1 mm \u00b7 max 4.000 mm \u00b7 inside PTV");
}

TEST(VectorField, SamplePatientTrilinearWithoutClamp) {
    VectorField f;
    f.dims = {3, 4, 5};
    f.spacing = {2, 3, 4};
    f.origin = {-1, -2, -3};
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int i = 0; i < 60; ++i) f.displacements.push_back({u(rng), u(rng), u(rng)});
    // A linear field is reproduced exactly by trilinear interpolation.
    VectorField lin = f;
    // Each component is linear in the node indices, so the expected value follows from the offset
    // in mm divided by the spacing. At a = 1, b = 3 the x component is 1/2 + 2 · 3/3 = 2.5.
    for (std::size_t k = 0; k < 5; ++k)
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 3; ++i)
                lin.displacements[i + 3 * (j + 4 * k)] = {1.0 * i + 2.0 * j, -0.5 * k, 3.0 * i * 0 + 0.25 * j};
    // These ranges are the span between the first and last nodes: (3 − 1) · 2 = 4, (4 − 1) · 3 = 9
    // and (5 − 1) · 4 = 16 mm. Beyond them the field reads as zero and the linear formula no
    // longer holds.
    std::uniform_real_distribution<double> x(0, 4), y(0, 9), z(0, 16);
    for (int n = 0; n < 200; ++n) {
        const double a = x(rng), b = y(rng), c = z(rng);
        const Vec3 d = lin.sample_patient(f.origin + Vec3{a, b, c});
        EXPECT_NEAR(d.x, a / 2 + 2 * b / 3, 1e-12);
        EXPECT_NEAR(d.y, -0.5 * c / 4, 1e-12);
        EXPECT_NEAR(d.z, 0.25 * b / 3, 1e-12);
    }
    // A hair before the first node: zero. Exactly on the last node: its value.
    EXPECT_EQ(f.sample_patient(f.origin + Vec3{-0.002, 0, 0}), Vec3{});
    EXPECT_EQ(f.sample_patient(f.origin), f.displacements[0]);
    EXPECT_EQ(f.sample_patient(f.origin + Vec3{4, 9, 16}), f.displacements.back());
    EXPECT_EQ(f.sample_patient(f.origin + Vec3{4.0001, 9, 16}), Vec3{});
    EXPECT_EQ(f.sample_patient({NAN, 0, 0}), Vec3{});
    // A field whose list is shorter than its lattice claims reads as zero instead of overrunning.
    VectorField broken = f;
    // Ten of 60 vectors remain. The point lies in the first cell, whose lower corners 0, 1, 3 and
    // 4 are still there but whose upper ones, 12, 13, 15 and 16, are gone; the answer is zero, not
    // a partial blend.
    broken.displacements.resize(10);
    EXPECT_EQ(broken.sample_patient(f.origin + Vec3{1, 1, 1}), Vec3{});
    VectorField empty;
    EXPECT_EQ(empty.sample_patient({0, 0, 0}), Vec3{});
}

TEST(VectorField, DescribeText) {
    VectorField f;
    f.dims = {10, 8, 6};
    f.spacing = {4, 4, 5};
    f.max_length = 2.5;
    EXPECT_EQ(f.describe(), "10 \u00d7 8 \u00d7 6 nodes at 4 mm \u00b7 max 2.500 mm");
}

TEST(VectorField, SamplingIsTheSameWithOneOrManyThreads) {
    const auto g = grid({40, 30, 20}, {1.5, 1.5, 2.5}, {-30, -20, -25});
    auto b = BSplineTransform::make(g, 12.0);
    // Coefficients that vary from one to the next make neighbouring nodes differ, so a vector
    // written to the wrong node would show in the exact comparison below.
    for (std::size_t i = 0; i < b.coefficients.size(); ++i) b.coefficients[i] = std::sin(0.37 * double(i));
    const Transform3 t = Transform3::of_rigid(RigidTransform::make({0.1, 0.2, 0.3, 1, 2, 3}, {1, 1, 1}), Warp(b));
    const auto one = par::with_threads(1, [&] { return sample(g, t, nullptr, 2.0); });
    const auto many = par::with_threads(8, [&] { return sample(g, t, nullptr, 2.0); });
    EXPECT_EQ(one.displacements, many.displacements);
    EXPECT_EQ(one.max_length, many.max_length);
}

// A field of one constant vector over the whole grid.
std::shared_ptr<VectorField> constant_field(const volume::Grid& g, Vec3 d) {
    auto f = std::make_shared<VectorField>();
    f->dims = g.dims;
    f->spacing = {g.spacing.x, g.spacing.y, g.spacing.z};
    f->origin = g.origin;
    // One node per voxel, so the list length must equal the product of the dims copied above.
    f->displacements.assign(g.voxel_count(), d);
    f->max_length = d.length();
    return f;
}

TEST(PlaneDrawing, GlyphPositionsAndCounts) {
    const auto g = grid({100, 80, 30}, {1, 1, 2});
    const auto f = constant_field(g, {0.5, -1, 2});
    // 10 mm on 1 mm pixels: rows and columns at 5, 15, 25, …
    const auto axial = glyphs_on_plane(*f, g, 0, 12, 10.0);
    // 100 / 10 columns by 80 / 10 rows, stored row by row: the second glyph is one column further
    // on, not one row.
    ASSERT_EQ(axial.size(), 10u * 8);
    EXPECT_FLOAT_EQ(axial[0].base[0], 5.0f);
    EXPECT_FLOAT_EQ(axial[0].base[1], 5.0f);
    EXPECT_FLOAT_EQ(axial[1].base[0], 15.0f);
    // The tip is the base plus the displacement in pixels: 5 + 0.5 across and 5 − 1 down. The z
    // part, 2 mm, goes to out_of_plane, and the magnitude keeps all three parts: 0.25 + 1 + 4 =
    // 5.25.
    EXPECT_FLOAT_EQ(axial[0].tip[0], 5.5f);
    EXPECT_FLOAT_EQ(axial[0].tip[1], 4.0f);
    EXPECT_FLOAT_EQ(axial[0].out_of_plane, 2.0f);
    EXPECT_FLOAT_EQ(axial[0].magnitude, static_cast<float>(std::sqrt(5.25)));
    // Sagittal: horizontal y (80 px), vertical z (30 slices at 2 mm → step 5), row 0 the top slice.
    const auto sag = glyphs_on_plane(*f, g, 1, 50, 10.0);
    // Half of step 5 is cut to 2, so the rows are 2, 7, 12, 17, 22 and 27, six of them.
    ASSERT_EQ(sag.size(), 8u * 6);
    EXPECT_FLOAT_EQ(sag[0].base[1], 2.0f);
    EXPECT_FLOAT_EQ(sag[0].tip[1], 1.0f);  // +2 mm in z is one slice up
    EXPECT_FLOAT_EQ(sag[0].out_of_plane, 0.5f);
    const auto cor = glyphs_on_plane(*f, g, 2, 40, 10.0);
    EXPECT_EQ(cor.size(), 10u * 6);
    EXPECT_FLOAT_EQ(cor[0].out_of_plane, -1.0f);
    // A spacing below the pixel spacing: a candidate at every pixel.
    EXPECT_EQ(glyphs_on_plane(*f, g, 0, 0, 0.3).size(), 100u * 80);
    EXPECT_EQ(glyphs_on_plane(*f, g, 0, 0, NAN).size(), 100u * 80);
    EXPECT_EQ(glyphs_on_plane(*f, g, 0, 0, 1e300).size(), 0u);  // the first row starts half a (huge) step in
    // Displacements of exactly 1e-6 mm: no slice glyph, but a 3D arrow.
    const auto tiny = constant_field(g, {1e-6, 0, 0});
    EXPECT_TRUE(glyphs_on_plane(*tiny, g, 0, 0, 10.0).empty());
    EXPECT_FALSE(glyphs_3d(*tiny).empty());
    const auto zero = constant_field(g, {});
    EXPECT_TRUE(glyphs_on_plane(*zero, g, 0, 0, 10.0).empty());
    EXPECT_TRUE(glyphs_3d(*zero).empty());
}

TEST(PlaneDrawing, DeformedGridLines) {
    const auto g = grid({100, 80, 30}, {1, 1, 2});
    const auto zero = constant_field(g, {});
    const auto lines = deformed_grid_on_plane(*zero, g, 0, 3, 10.0);
    // 8 horizontal lines (v = 0, 10, …, 70) sampled every 2 px, then 10 vertical lines.
    ASSERT_EQ(lines.size(), 8u + 10);
    EXPECT_EQ(lines[0].size(), 50u);
    EXPECT_EQ(lines[1][0], (std::array<float, 2>{0.0f, 10.0f}));
    EXPECT_EQ(lines[0][1], (std::array<float, 2>{2.0f, 0.0f}));
    EXPECT_EQ(lines[8].size(), 40u);
    EXPECT_EQ(lines[9][3], (std::array<float, 2>{10.0f, 6.0f}));
    // A shift of one pixel's worth moves every point; the out-of-plane part is dropped.
    const auto moved = constant_field(g, {1, -2, 7});
    const auto m = deformed_grid_on_plane(*moved, g, 0, 3, 10.0);
    EXPECT_EQ(m[1][0], (std::array<float, 2>{1.0f, 8.0f}));
    // Coronal: row 0 is the top slice; +2 mm in z lifts a point by one row.
    const auto c = deformed_grid_on_plane(*constant_field(g, {0, 0, 2}), g, 2, 10, 10.0);
    EXPECT_EQ(c[1][0], (std::array<float, 2>{0.0f, 4.0f}));  // v = 5 (step 5 on 2 mm slices), lifted to 4
    EXPECT_EQ(deformed_point(g, 1, 7, *zero, 3, 0), (std::array<float, 2>{3.0f, 0.0f}));
}

TEST(PlaneDrawing, ThreeDArrowsAreThinned) {
    VectorField f;
    f.dims = {1501, 1, 1};
    f.displacements.assign(1501, Vec3{1, 0, 0});
    const auto arrows = glyphs_3d(f);
    // One node above 1500 doubles the stride, which keeps nodes 0, 2, …, 1500: 751 arrows. The
    // second arrow therefore starts at node 2. Exactly 1500 nodes, below, are all drawn.
    EXPECT_EQ(arrows.size(), 751u);
    EXPECT_EQ(arrows[1].base, (Vec3{2, 0, 0}));
    EXPECT_EQ(arrows[1].tip, (Vec3{3, 0, 0}));
    f.dims = {1500, 1, 1};
    f.displacements.resize(1500);
    EXPECT_EQ(glyphs_3d(f).size(), 1500u);
    EXPECT_STREQ(label(FieldStyle::DeformedGrid), "Deformed grid");
}

TEST(Statistics, VectorStatsPercentileRule) {
    using analysis::VectorStats;
    EXPECT_EQ(VectorStats::of({}).max, 0.0);
    const std::vector<Vec3> one{{0, 3, 0}};
    const auto s1 = VectorStats::of(one);
    EXPECT_EQ(s1.mean, 3.0);
    EXPECT_EQ(s1.p95, 3.0);
    EXPECT_EQ(s1.max, 3.0);
    EXPECT_EQ(s1.rms, 3.0);
    std::vector<Vec3> twenty;
    for (int i = 20; i >= 1; --i) twenty.push_back({0, 0, double(i)});
    // The order is scrambled with a fixed seed, so the percentile cannot lean on sorted input and
    // the run stays repeatable.
    std::shuffle(twenty.begin(), twenty.end(), std::mt19937(3));
    const auto s20 = VectorStats::of(twenty);
    // The 95th percentile is the value at rank ceil(0.95 · n), with no interpolation: 0.95 · 20 =
    // 19, the 19th smallest. The squares of 1 to 20 sum to 2870, and 2870 / 20 = 143.5 under the
    // root.
    EXPECT_EQ(s20.p95, 19.0);
    EXPECT_EQ(s20.max, 20.0);
    EXPECT_EQ(s20.mean, 10.5);
    EXPECT_DOUBLE_EQ(s20.rms, std::sqrt(143.5));
    // Ranks that are not whole round up: 19.95 gives 20 and 1.9 gives 2, the maximum, while 100
    // values give exactly 95.
    for (auto [n, want] : {std::pair{21, 20.0}, {100, 95.0}, {2, 2.0}}) {
        std::vector<Vec3> v;
        for (int i = 1; i <= n; ++i) v.push_back({double(i), 0, 0});
        EXPECT_EQ(VectorStats::of(v).p95, want) << n;
    }
}

TEST(Statistics, JacobianLine) {
    using analysis::JacobianStats;
    // The initialisers run minimum, mean, maximum, folded fraction, whereas the line prints the
    // mean last of the three. The fraction becomes a percentage: 0.0123 reads as 1.23 %.
    EXPECT_EQ((JacobianStats{0.8, 1.01, 1.25, 0.0}.line()), "det J 0.80 - 1.25 (mean 1.01), no folding");
    EXPECT_EQ((JacobianStats{-0.2, 0.99, 1.4, 0.0123}.line()),
              "det J -0.20 - 1.40 (mean 0.99), folded at 1.23 % of points");
    // A negative fraction counts as no folding. NaN does not: it appears as nan in the text, so an
    // undefined result is not reported as free of folds.
    EXPECT_EQ((JacobianStats{1, 1, 1, -0.5}.line()), "det J 1.00 - 1.00 (mean 1.00), no folding");
    EXPECT_EQ((JacobianStats{1, 1, 1, NAN}.line()), "det J 1.00 - 1.00 (mean 1.00), folded at nan % of points");
}

}  // namespace
}  // namespace qrv::registration::dvf
