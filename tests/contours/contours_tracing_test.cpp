/*
 * Checks that a sampled field is turned into closed outlines in the right place, number and
 * direction. Small hand-made fields are traced as iso-lines, which cross half-way between an
 * inside and an outside sample, and as voxel outlines, which follow the cell edges. These results
 * are compared with known points and signed areas. Random fields then go the whole way round:
 * traced, filled back into a grid and compared cell by cell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;
using namespace testkit;

// ---- field tracing ----------------------------------------------------------------------------

double outline_area(const Outline& o) {
    // Shoelace sum, positive for counter-clockwise outlines and negative for clockwise ones, so a
    // hole subtracts when areas are added. For the unit square around the origin each edge gives
    // 0.5, the sum is 2 and the area 1. The casts keep the products in double.
    double s = 0;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const PointF a = o[i], b = o[(i + 1) % o.size()];
        s += double(a.x) * b.y - double(b.x) * a.y;
    }
    return s / 2;
}

// Cells are (x, y) sample indices without any padding added, and a repeated cell changes nothing.
PaddedField field_of(std::size_t w, std::size_t h, const std::vector<std::pair<int, int>>& cells) {
    PaddedField f(w, h);
    for (auto [x, y] : cells) f.at(x, y) = 1.0f;
    return f;
}

TEST(FieldTracing, OneSample) {
    const PaddedField f = field_of(1, 1, {{0, 0}});
    const auto loops = f.trace();
    ASSERT_EQ(loops.size(), 1u);
    ASSERT_EQ(loops[0].size(), 4u);
    // The outline is a diamond with both diagonals 1 long, hence 1 · 1 / 2; the absolute value
    // leaves its direction open.
    EXPECT_DOUBLE_EQ(std::fabs(outline_area(loops[0])), 0.5);
    // A set, so that neither the starting point nor the direction matters. The size check above
    // must stay an ASSERT, since four points are indexed here.
    const std::set<std::pair<float, float>> pts{{loops[0][0].x, loops[0][0].y},
                                                {loops[0][1].x, loops[0][1].y},
                                                {loops[0][2].x, loops[0][2].y},
                                                {loops[0][3].x, loops[0][3].y}};
    EXPECT_EQ(pts, (std::set<std::pair<float, float>>{{0.5f, 0}, {0, 0.5f}, {-0.5f, 0}, {0, -0.5f}}));
    const auto voxels = f.trace_voxels();
    ASSERT_EQ(voxels.size(), 1u);
    // Unlike the diamond, this comparison fixes the starting corner and the counter-clockwise
    // order too.
    EXPECT_EQ(voxels[0], (Outline{{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}}));
    EXPECT_DOUBLE_EQ(outline_area(voxels[0]), 1);
}

TEST(FieldTracing, BlockWithAHoleCornersAndRuns) {
    // A 3 × 3 block with its centre out, at (1..3, 1..3) of a 5 × 5 field.
    std::vector<std::pair<int, int>> ring;
    for (int y = 1; y <= 3; ++y)
        for (int x = 1; x <= 3; ++x)
            if (x != 2 || y != 2) ring.push_back({x, y});
    const PaddedField f = field_of(5, 5, ring);
    const auto v = f.trace_voxels();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], (Outline{{0.5f, 0.5f}, {3.5f, 0.5f}, {3.5f, 3.5f}, {0.5f, 3.5f}}));
    EXPECT_DOUBLE_EQ(outline_area(v[0]), 9);
    // The hole runs clockwise, so the two areas add up to 9 - 1 = 8, the number of cells set.
    EXPECT_DOUBLE_EQ(outline_area(v[1]), -1);
    const Region r = f.trace_region(0, 0);
    ASSERT_EQ(r.rings.size(), 2u);
    EXPECT_GT(r.rings[0].signed_area(), 0);
    EXPECT_LT(r.rings[1].signed_area(), 0);
    EXPECT_FALSE(r.contains({2, 2}));
    EXPECT_TRUE(r.contains({1, 1}));
    // Cells touching at one corner: two separate squares.
    const auto diag = field_of(2, 2, {{0, 0}, {1, 1}}).trace_voxels();
    ASSERT_EQ(diag.size(), 2u);
    for (const auto& o : diag) EXPECT_DOUBLE_EQ(outline_area(o), 1);
    // The other diagonal is a separate corner case for the tracer and must split in the same way.
    const auto anti = field_of(2, 2, {{1, 0}, {0, 1}}).trace_voxels();
    ASSERT_EQ(anti.size(), 2u);
    // A straight run: a rectangle of four points.
    const auto run = field_of(6, 1, {{1, 0}, {2, 0}, {3, 0}, {4, 0}}).trace_voxels();
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(run[0], (Outline{{0.5f, -0.5f}, {4.5f, -0.5f}, {4.5f, 0.5f}, {0.5f, 0.5f}}));
    // Empty fields give nothing.
    EXPECT_TRUE(PaddedField(0, 3).trace_voxels().empty());
    EXPECT_TRUE(PaddedField(0, 3).trace().empty());
    // Nothing is written to this field, so it also shows that samples start outside.
    EXPECT_TRUE(PaddedField(4, 3).trace().empty());
    EXPECT_TRUE(PaddedField(4, 3).trace_region(1, 1).rings.empty());
}

TEST(FieldTracing, RegionOffset) {
    // Three joined cells and a lone one, so the offset is checked on more than one ring.
    const PaddedField f = field_of(4, 3, {{0, 0}, {1, 0}, {1, 1}, {3, 2}});
    const Region at0 = f.trace_region(0, 0), moved = f.trace_region(10, 20);
    ASSERT_EQ(at0.rings.size(), moved.rings.size());
    for (std::size_t i = 0; i < at0.rings.size(); ++i) {
        ASSERT_EQ(at0.rings[i].size(), moved.rings[i].size());
        for (std::size_t k = 0; k < at0.rings[i].size(); ++k)
            EXPECT_EQ(moved.rings[i].points[k], (Point{at0.rings[i].points[k].x + 10, at0.rings[i].points[k].y + 20}));
    }
}

TEST(FieldTracing, RandomFieldsRasterizeBack) {
    // Oracle: the traced outlines, filled at the sample centres, reproduce the field exactly; the
    // voxel outlines enclose exactly the number of inside cells.
    std::mt19937 rng(99);
    for (int trial = 0; trial < 200; ++trial) {
        // Width runs over 1..11, height over 1..9 and density over 0.2..0.8: trial 104 gives 6 × 8
        // at 0.8.
        const std::size_t w = 1 + trial % 11, h = 1 + (trial / 3) % 9;
        std::bernoulli_distribution on(0.2 + 0.6 * (trial % 5) / 4.0);
        PaddedField f(w, h);
        std::vector<std::uint8_t> want(w * h, 0);
        std::size_t count = 0;
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x)
                if (on(rng)) {
                    f.at(x, y) = 1.0f;
                    want[y * w + x] = 1;
                    ++count;
                }
        const auto voxels = f.trace_voxels();
        double area = 0;
        std::vector<Poly> vrings;
        for (const auto& o : voxels) {
            area += outline_area(o);
            Poly p;
            for (PointF q : o) p.points.push_back({q.x, q.y});
            vrings.push_back(p);
        }
        // Corners lie on half-integers, so the sum carries no rounding; holes enter it as negative
        // areas.
        EXPECT_DOUBLE_EQ(area, static_cast<double>(count)) << "trial " << trial;
        std::vector<std::uint8_t> got(w * h, 0);
        // With the origin at -0.5 and a step of 1, the centre of pixel (0, 0) falls on sample (0,
        // 0), well away from the outlines.
        fill_region(vrings, w, h, got, -0.5, -0.5, 1);
        EXPECT_EQ(got, want) << "voxel outlines, trial " << trial;
        std::vector<std::uint8_t> iso(w * h, 0);
        // Iso-lines cut the cell corners and enclose a different area, so only the refilled
        // samples are compared, not the area.
        fill_region(f.trace_region(0, 0).rings, w, h, iso, -0.5, -0.5, 1);
        EXPECT_EQ(iso, want) << "iso-lines, trial " << trial;
    }
}

}  // namespace
}  // namespace qrv::contours
