#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contours/contours.hpp"
#include "contours/contours_testing.hpp"
#include "support/paths.hpp"
#include "support/rtstruct_testing.hpp"

namespace qrv::contours {
namespace {

using geometry::Vec3;
using namespace testkit;

// ---- exchange with structures -------------------------------------------------------------------

// A grid on which patient millimetres equal grid indices.
volume::Grid unit_grid(std::array<std::size_t, 3> dims) {
    volume::Grid g;
    g.dims = dims;
    return g;
}

// An oblique grid with unequal spacings, for mappings that must not rely on axis-aligned frames.
volume::Grid oblique_grid(std::array<std::size_t, 3> dims) {
    volume::Grid g;
    g.dims = dims;
    g.spacing = {0.7, 0.9, 2.5};
    g.origin = {-120.25, 33.5, 17.125};
    const double a = 0.3, b = 0.2;
    g.row_dir = Vec3{std::cos(a), std::sin(a), 0.0};
    g.col_dir = Vec3{-std::sin(a) * std::cos(b), std::cos(a) * std::cos(b), std::sin(b)};
    g.normal = g.row_dir.cross(g.col_dir);
    return g;
}

rtstruct::Contour planar(std::vector<Vec3> points, std::string type = "CLOSED_PLANAR") {
    return rtstruct::Contour{std::move(points), std::move(type)};
}

// A square of grid indices on a constant coordinate of `axis`, mapped to patient millimetres.
rtstruct::Contour grid_square(const volume::Grid& g, unsigned axis, double level, double a0, double b0, double side) {
    const auto [u, v] = Stack::in_plane(axis);
    std::vector<Vec3> pts;
    for (const auto& [da, db] : {std::pair{0.0, 0.0}, {side, 0.0}, {side, side}, {0.0, side}}) {
        std::array<double, 3> i{};
        i[axis] = level;
        i[u] = a0 + da;
        i[v] = b0 + db;
        pts.push_back(g.position(i[0], i[1], i[2]));
    }
    return planar(std::move(pts));
}

// A triangle whose extents along the three grid axes are e.
rtstruct::Contour extents(Vec3 e, double shift) {
    return planar({{shift, shift, shift},
                   {shift + e.x, shift + e.y / 2, shift + e.z},
                   {shift + e.x / 2, shift + e.y, shift + e.z / 2}});
}

TEST(StackExchange, AxisChoiceAndItsTolerance) {
    const volume::Grid g = unit_grid({40, 40, 40});
    for (unsigned axis : {0u, 1u, 2u}) {
        rtstruct::Roi roi;
        roi.contours = {grid_square(g, axis, 4, 2, 3, 10), grid_square(g, axis, 6, 1, 1, 5)};
        EXPECT_EQ(Stack::from_roi(roi, g).axis, axis) << "contours of a constant coordinate " << axis;
    }
    struct Case {
        Vec3 sums;
        unsigned axis;
    };
    // Sums (Si, Sj, Sk) of the loops' extents; a challenger must be thinner by more than 0.1 %.
    const Case cases[] = {
        {{10, 10, 10}, 2},   {{9.995, 10, 10}, 2},   {{9.98, 10, 10}, 0},    {{10, 9.995, 10}, 2},
        {{10, 9.98, 10}, 1}, {{9.98, 9.975, 10}, 0}, {{9.98, 9.969, 10}, 1}, {{10, 10, 9.98}, 2},
    };
    for (const Case& c : cases) {
        rtstruct::Roi roi;
        // Split over two loops: the sums count, not the single loops.
        roi.contours = {extents(c.sums * 0.25, 1), extents(c.sums * 0.75, 20)};
        EXPECT_EQ(Stack::from_roi(roi, g).axis, c.axis) << c.sums.x << " " << c.sums.y << " " << c.sums.z;
    }
}

TEST(StackExchange, FromRoiLevelsHolesLoopsAndPoints) {
    const volume::Grid g = unit_grid({20, 20, 10});
    rtstruct::Roi roi;
    EXPECT_EQ(Stack::from_roi(roi, g), (Stack{{}, {}, 2}));
    roi.contours = {planar({{1, 1, 1}}, "POINT"), planar({{1, 1, 1}, {2, 2, 1}, {3, 1, 1}}, "POINT"),
                    planar({{1, 1, 1}, {2, 2, 1}})};
    EXPECT_EQ(Stack::from_roi(roi, g), (Stack{{}, {}, 2}));

    // Mean k 4.5 → 5, −0.5 → off-grid −1, dims[2] − 0.4 → off-grid dims[2].
    roi.contours = {
        planar({{0, 0, 4}, {4, 0, 4}, {4, 4, 5}, {0, 4, 5}}), planar({{0, 0, -1}, {4, 0, -1}, {4, 4, 0}, {0, 4, 0}}),
        planar({{0, 0, 9.6}, {4, 0, 9.6}, {4, 4, 9.6}, {0, 4, 9.6}}), planar({{0, 0, 9.6}, {1, 0, 9.6}, {1, 1, 9.6}}),
                    // one slice holding an outer ring and a hole, both drawn counter-clockwise
        grid_square(g, 2, 2, 0, 0, 10), grid_square(g, 2, 2, 3, 3, 2),
                    // a figure of eight through (5, 5)
        planar({{2, 2, 7}, {5, 5, 7}, {8, 2, 7}, {8, 8, 7}, {5, 5, 7}, {2, 8, 7}})};
    const Stack s = Stack::from_roi(roi, g);
    EXPECT_EQ(s.axis, 2u);
    ASSERT_EQ(s.slices.size(), 3u);
    EXPECT_EQ(s.slices[0].level, 2u);
    EXPECT_EQ(s.slices[1].level, 5u);
    EXPECT_EQ(s.slices[2].level, 7u);
    const Region& holed = s.slices[0].region;
    ASSERT_EQ(holed.rings.size(), 2u);
    EXPECT_GT(holed.rings[0].signed_area(), 0);
    EXPECT_LT(holed.rings[1].signed_area(), 0);
    EXPECT_DOUBLE_EQ(holed.area(), 96);
    EXPECT_EQ(s.slices[2].region.rings.size(), 2u);
    EXPECT_DOUBLE_EQ(s.slices[2].region.area(), 18);
    ASSERT_EQ(s.off_grid.size(), 2u);
    EXPECT_EQ(s.off_grid[0].first, -1);
    EXPECT_EQ(s.off_grid[1].first, 10);
    EXPECT_EQ(s.off_grid[1].second.rings.size(), 2u);  // same level: one entry, rings as collected
    EXPECT_EQ(s.off_grid[1].second.rings[0].points[1], (Point{4, 0}));
}

// Whether two contours hold the same points within `tol` mm, in the same or in reversed order.
bool same_points(const std::vector<Vec3>& a, const std::vector<Vec3>& b, double tol) {
    if (a.size() != b.size()) return false;
    auto close = [&](const Vec3& p, const Vec3& q) {
        return std::fabs(p.x - q.x) <= tol && std::fabs(p.y - q.y) <= tol && std::fabs(p.z - q.z) <= tol;
    };
    bool forward = true, backward = true;
    for (std::size_t i = 0; i < a.size(); ++i) {
        forward = forward && close(a[i], b[i]);
        backward = backward && close(a[i], b[a.size() - 1 - i]);
    }
    return forward || backward;
}

// Every written contour matches one read contour, and every read contour is matched.
void expect_round_trip(const std::vector<rtstruct::Contour>& in, const std::vector<rtstruct::Contour>& out, double tol,
                       const std::string& what) {
    ASSERT_EQ(out.size(), in.size()) << what;
    std::vector<char> used(in.size(), 0);
    for (const rtstruct::Contour& c : out) {
        EXPECT_EQ(c.geometric_type, "CLOSED_PLANAR") << what;
        bool found = false;
        for (std::size_t i = 0; i < in.size() && !found; ++i) {
            if (used[i] || !same_points(in[i].points, c.points, tol)) continue;
            used[i] = 1;
            found = true;
        }
        EXPECT_TRUE(found) << what << ": a written contour of " << c.points.size() << " points matches no read one";
    }
}

TEST(StackExchange, RandomAxialContoursRoundTrip) {
    const volume::Grid g = oblique_grid({60, 50, 30});
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> cx(12, 48), cy(12, 38), radius(0.5, 1), angle0(0, 6.28);
    std::uniform_int_distribution<int> level(-3, 33), count(3, 40);
    for (int trial = 0; trial < 20; ++trial) {
        rtstruct::Roi roi;
        std::set<int> used;
        for (int c = 0; c < 6; ++c) {
            const int l = level(rng);
            if (!used.insert(l).second) continue;  // one ring per slice: no nesting to reorient
            const int n = count(rng);
            const double x = cx(rng), y = cy(rng), a0 = angle0(rng);
            std::vector<Vec3> pts;
            for (int k = 0; k < n; ++k) {
                const double t = a0 + 2 * std::numbers::pi * k / n, r = 8 * radius(rng);
                pts.push_back(g.position(x + r * std::cos(t), y + r * std::sin(t), l));
            }
            roi.contours.push_back(planar(std::move(pts)));
        }
        const Stack s = Stack::from_roi(roi, g);
        EXPECT_EQ(s.axis, 2u);
        expect_round_trip(roi.contours, s.to_contours(g), 1e-9, "trial " + std::to_string(trial));
    }
}

TEST(StackExchange, ToContoursAndApplyToRoi) {
    const volume::Grid g = oblique_grid({20, 20, 8});
    Stack s;
    s.region_mut(3).rings = {rect(1, 1, 5, 5), Poly{{{0, 0}, {1, 1}}}};
    s.off_grid = {{-2, Region{{rect(0, 0, 2, 2)}}}, {9, Region{{rect(0, 0, 3, 3)}}}};
    const auto out = s.to_contours(g);
    ASSERT_EQ(out.size(), 3u);  // the two-point ring writes nothing
    for (const Vec3& p : out[0].points) EXPECT_NEAR((p - g.origin).dot(g.normal), 3 * 2.5, 1e-9);
    for (const Vec3& p : out[1].points) EXPECT_NEAR((p - g.origin).dot(g.normal), -2 * 2.5, 1e-9);
    for (const Vec3& p : out[2].points) EXPECT_NEAR((p - g.origin).dot(g.normal), 9 * 2.5, 1e-9);
    EXPECT_NEAR((out[0].points[2] - g.origin).dot(g.row_dir), 5 * 0.7, 1e-9);
    EXPECT_NEAR((out[0].points[2] - g.origin).dot(g.col_dir), 5 * 0.9, 1e-9);

    // Applying keeps the "POINT" contours, in their order, after the written ones.
    rtstruct::Roi roi;
    roi.contours = {planar({{1, 2, 3}}, "POINT"), grid_square(g, 2, 1, 0, 0, 4), planar({{4, 5, 6}}, "POINT"),
                    planar({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, "OPEN_PLANAR")};
    roi.name = "kept";
    s.apply_to_roi(roi, g);
    ASSERT_EQ(roi.contours.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(roi.contours[i].geometric_type, "CLOSED_PLANAR");
    EXPECT_EQ(roi.contours[3].points, (std::vector<Vec3>{{1, 2, 3}}));
    EXPECT_EQ(roi.contours[4].points, (std::vector<Vec3>{{4, 5, 6}}));
    EXPECT_EQ(roi.contours[4].geometric_type, "POINT");
    EXPECT_EQ(roi.name, "kept");
    Stack{}.apply_to_roi(roi, g);
    ASSERT_EQ(roi.contours.size(), 2u);
    EXPECT_EQ(roi.contours[0].geometric_type, "POINT");

    // A stack across the slices is written on the image's own slices.
    const volume::Grid u = unit_grid({10, 10, 10});
    Stack across;
    across.axis = 0;
    across.region_mut(4).rings.push_back(rect(1.5, 2.5, 5.5, 6.5));  // j 2..5, k 3..6
    across.region_mut(5).rings.push_back(rect(1.5, 2.5, 5.5, 6.5));
    across.apply_to_roi(roi, u);
    ASSERT_EQ(roi.contours.size(), 6u);  // k 3, 4, 5, 6, then the two points
    for (std::size_t i = 0; i < 4; ++i) {
        const double z = roi.contours[i].points[0].z;
        EXPECT_EQ(z, 3.0 + double(i));
        for (const Vec3& p : roi.contours[i].points) EXPECT_EQ(p.z, z);
    }
}

TEST(StackExchange, RealStructureSetRoundTrip) {
    // The contours are read with the toolkit directly; every ROI goes through the stack and back.
    const auto rois =
        testing::read_rois_with_dcmtk(std::string(qrv::testing::real_data_dir()) + "/dicompyler-core-example/rtss.dcm");
    ASSERT_EQ(rois.size(), 10u);
    // The CT's lattice, with its first slice on the lowest contour plane and 3 mm between planes.
    volume::Grid g;
    g.dims = {512, 512, 98};
    g.spacing = {1.074219, 1.074219, 3.0};
    g.origin = {-275, -524, -122.44};
    g.row_dir = {1, 0, -1.224647e-16};
    g.col_dir = {0, 1, 0};
    g.normal = g.row_dir.cross(g.col_dir);
    std::size_t total = 0;
    for (const rtstruct::Roi& roi : rois) {
        const Stack s = Stack::from_roi(roi, g);
        EXPECT_EQ(s.axis, 2u) << roi.name;
        EXPECT_TRUE(s.off_grid.empty()) << roi.name;
        expect_round_trip(roi.contours, s.to_contours(g), 1e-9, roi.name);
        total += roi.contours.size();

        rtstruct::Roi written = roi;
        written.contours.insert(written.contours.begin(), planar({{1, 2, 3}}, "POINT"));
        s.apply_to_roi(written, g);
        ASSERT_EQ(written.contours.size(), roi.contours.size() + 1) << roi.name;
        EXPECT_EQ(written.contours.back().geometric_type, "POINT") << roi.name;
        for (std::size_t i = 0; i + 1 < written.contours.size(); ++i)
            EXPECT_EQ(written.contours[i].geometric_type, "CLOSED_PLANAR") << roi.name;
    }
    EXPECT_EQ(total, 441u);
}

}  // namespace
}  // namespace qrv::contours
