/*
 * Checks that voxel masks and drawn contours turn into closed triangle surfaces in the right place
 * and of the right size. net_surface works on a bare mask and a LatticeMap that converts lattice
 * coordinates to positions; build_roi_mesh starts from contours, and mesh_from_mask from a
 * MaskGrid with its LatticeGeometry. build_meshes does a whole structure set and sorts the results
 * by triangle count. Most results go through check_mesh, which reports whether each edge has two
 * triangles, the Euler characteristic of each separate piece and the enclosed volume.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "masks/segmentation.hpp"
#include "render/mesh3d.hpp"
#include "support/render_fixture.hpp"

namespace qrv::mesh3d {
namespace {

using testing::check_mesh;

// Uses lattice coordinates directly as positions, so vertices can be compared with sample indices.
LatticeMap identity_map() {
    return [](double x, double y, double z) {
        return std::array<float, 3>{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    };
}

// check_mesh takes a RoiMesh, so the bare surface is wrapped with index, colour and body flag left
// at their defaults. The argument is a copy, so the caller's surface stays usable after the moves.
RoiMesh as_mesh(Surface s) {
    RoiMesh m;
    m.positions = std::move(s.positions);
    m.normals = std::move(s.normals);
    m.triangles = std::move(s.triangles);
    return m;
}

TEST(NetSurface, EmptyResults) {
    // Two samples along x make a single layer of cells, so no edge can have four cells around it
    // and no face can form.
    EXPECT_FALSE(net_surface(std::vector<std::uint8_t>(2 * 5 * 5, 1), {2, 5, 5}, identity_map()));
    EXPECT_FALSE(net_surface(std::vector<std::uint8_t>(125, 0), {5, 5, 5}, identity_map()));
    // A mask that is true throughout has no change from true to false, hence no surface. Callers
    // need a layer of false samples around a shape to get it closed.
    EXPECT_FALSE(net_surface(std::vector<std::uint8_t>(125, 1), {5, 5, 5}, identity_map()));
    // A mask whose size does not match its dimensions is a caller's mistake and throws, unlike the
    // empty results above.
    EXPECT_THROW(net_surface(std::vector<std::uint8_t>(124, 0), {5, 5, 5}, identity_map()), std::invalid_argument);
    // True samples only in an outer layer: mixed cells, but no edge has all four cells.
    std::vector<std::uint8_t> corner(27, 0);
    corner[0] = 1;
    EXPECT_FALSE(net_surface(corner, {3, 3, 3}, identity_map()));
}

TEST(NetSurface, OneSampleGivesAClosedOctahedronLikeSurface) {
    std::vector<std::uint8_t> mask(125, 0);
    // x runs fastest, then y, then z: this is index 62, the middle sample (2, 2, 2).
    mask[2 + 5 * (2 + 5 * 2)] = 1;
    auto s = net_surface(mask, {5, 5, 5}, identity_map());
    ASSERT_TRUE(s);
    // The sample is a corner of eight cells, each giving one vertex. Its six edges to false
    // neighbours each give a quad of two triangles, hence 12. With 18 edges the Euler
    // characteristic is 8 - 18 + 12 = 2, that of a sphere.
    EXPECT_EQ(s->positions.size(), 8u);
    EXPECT_EQ(s->triangles.size(), 12u);
    const auto m = as_mesh(*s);
    const auto c = check_mesh(m);
    EXPECT_TRUE(c.two_per_edge);
    EXPECT_EQ(c.euler, (std::vector<long>{2}));
    // Every vertex starts at the mean of its three edge midpoints, (2 ± 1/6) per axis; smoothing
    // pulls them in, symmetrically about the sample.
    for (const auto& p : s->positions)
        for (float x : p) {
            EXPECT_LT(std::fabs(x - 2.0f), 1.0f / 6.0f);
            // Smoothing must shrink the shape without collapsing it onto the sample.
            EXPECT_GT(std::fabs(x - 2.0f), 0.0f);
        }
    for (const auto& n : s->normals) EXPECT_NEAR(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1.0, 1e-5);
}

// A voxel ball: watertight, one piece, and it encloses about the voxel count's volume.
TEST(NetSurface, VoxelBallIsClosedAndKeepsItsVolume) {
    // Smoothing pulls a convex surface in by about 1/radius of its volume; at 20 voxels the
    // enclosed volume is within 2 %.
    for (double radius : {6.0, 20.0}) {
        // For radius 6 this is 18 samples with the centre at 8.5, so the ball reaches from 2.5 to
        // 14.5 and leaves a false margin of three samples on each side. Without a margin the
        // surface would be open where the ball met the lattice edge.
        const std::size_t n = static_cast<std::size_t>(2 * radius) + 6;
        std::vector<std::uint8_t> mask(n * n * n, 0);
        const double c = (double(n) - 1) / 2;
        std::size_t count = 0;
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t i = 0; i < n; ++i)
                    if ((i - c) * (i - c) + (j - c) * (j - c) + (k - c) * (k - c) <= radius * radius) {
                        mask[i + n * (j + n * k)] = 1;
                        ++count;
                    }
        // Anisotropic millimetres: 0.8 × 0.8 × 2.5 mm voxels.
        auto s = net_surface(mask, {n, n, n}, [](double x, double y, double z) {
            return std::array<float, 3>{float(x * 0.8), float(y * 0.8), float(z * 2.5)};
        });
        ASSERT_TRUE(s);
        const auto check = check_mesh(as_mesh(*s));
        EXPECT_TRUE(check.two_per_edge);
        EXPECT_EQ(check.euler, (std::vector<long>{2}));
        // Each true voxel stands for 0.8 × 0.8 × 2.5 = 1.6 mm³.
        const double want = double(count) * 0.8 * 0.8 * 2.5;
        EXPECT_NEAR(check.volume / want, 1.0, radius < 10 ? 0.1 : 0.02) << radius;
    }
}

// The points go once round without repeating the first, so the closing edge is left implied. With
// 64 points the polygon has about 0.2 % less area than the true circle, far below the volume
// tolerances used here.
rtstruct::Contour circle(double cx, double cy, double r, double z, int n = 64) {
    rtstruct::Contour c;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        c.points.push_back({cx + r * std::cos(a), cy + r * std::sin(a), z});
    }
    return c;
}

// A cylinder of circles every `gap` mm; with thick slices the levels reach past two lattice cells.
TEST(BuildRoiMesh, ClosedAtEverySliceThickness) {
    for (double gap : {0.8, 2.0, 3.0, 5.0, 10.0}) {
        rtstruct::Roi roi;
        roi.color = {1, 2, 3};
        const int slices = 9;
        for (int s = 0; s < slices; ++s) roi.contours.push_back(circle(5, -7, 20, 100 + gap * s));
        auto m = build_roi_mesh(4, roi);
        ASSERT_TRUE(m) << gap;
        // The index and colour are passed through from the caller and the ROI, and are not derived
        // from the contours.
        EXPECT_EQ(m->roi_index, 4u);
        EXPECT_EQ(m->color, (std::array<std::uint8_t, 3>{1, 2, 3}));
        EXPECT_FALSE(m->body);
        const auto check = check_mesh(*m);
        EXPECT_TRUE(check.two_per_edge) << gap;
        EXPECT_EQ(check.euler, (std::vector<long>{2})) << gap;
        // Each level stands for one slice thickness; the drawn lattice rounds it to whole cells,
        // and smoothing rounds the rims.
        const double want = std::numbers::pi * 400 * gap * slices;
        // At 0.8 mm the cylinder is just 7.2 mm high, so the rounded rims take a larger share of
        // the volume and the limit is wider.
        EXPECT_NEAR(check.volume / want, 1.0, gap <= 1.0 ? 0.25 : 0.12) << gap;
    }
}

TEST(BuildRoiMesh, OneContourGivesAClosedSlab) {
    rtstruct::Roi roi;
    // A single level has no neighbour from which to take a slice thickness, yet it must still give
    // a solid and not a flat sheet.
    roi.contours = {circle(0, 0, 10, 40)};
    auto m = build_roi_mesh(0, roi);
    ASSERT_TRUE(m);
    const auto check = check_mesh(*m);
    EXPECT_TRUE(check.two_per_edge);
    EXPECT_EQ(check.euler, (std::vector<long>{2}));
    // 0.8 mm cells: planes one cell below, at and above the contour are filled.
    float lo = 1e9f, hi = -1e9f;
    for (const auto& p : m->positions) {
        lo = std::min(lo, p[2]);
        hi = std::max(hi, p[2]);
    }
    // The surface has to lie between the last filled plane, 0.8 mm from the contour, and the first
    // empty one, 1.6 mm from it. All four bounds together pin the slab thickness.
    EXPECT_GT(lo, 40 - 1.6f);
    EXPECT_LT(hi, 40 + 1.6f);
    EXPECT_LT(lo, 40 - 0.8f);
    EXPECT_GT(hi, 40 + 0.8f);
}

TEST(BuildRoiMesh, NoMeshCases) {
    rtstruct::Roi roi;
    EXPECT_FALSE(build_roi_mesh(0, roi));
    rtstruct::Contour pt = circle(0, 0, 5, 0);
    // This contour has 64 usable points, so it is the POINT type alone that keeps it out. The
    // other contour has two points and encloses no area.
    pt.geometric_type = "POINT";
    rtstruct::Contour two;
    two.points = {{0, 0, 0}, {1, 1, 0}};
    roi.contours = {pt, two};
    EXPECT_FALSE(build_roi_mesh(0, roi));
    rtstruct::Contour inf = circle(0, 0, 5, 0);
    // One infinite coordinate makes the bounding box infinite, so the whole ROI gives no mesh.
    inf.points[3].x = std::numeric_limits<double>::infinity();
    roi.contours = {inf};
    EXPECT_FALSE(build_roi_mesh(0, roi));
    // A box far beyond any patient would need an unbounded lattice.
    roi.contours = {circle(0, 0, 5, 0), circle(0, 0, 5, 4e6)};
    EXPECT_FALSE(build_roi_mesh(0, roi));
    // NaN coordinates move nothing; the rest still meshes.
    rtstruct::Contour nan = circle(0, 0, 5, 0);
    nan.points[5].y = std::numeric_limits<double>::quiet_NaN();
    roi.contours = {nan, circle(0, 0, 5, 2)};
    EXPECT_TRUE(build_roi_mesh(0, roi));
}

TEST(BuildRoiMesh, HolesAndOverlapsFollowTheEvenOddRule) {
    // An inner contour 0.05 mm off the outer one's level shares it and cuts a hole: a ring.
    rtstruct::Roi ring;
    for (int s = 0; s < 5; ++s) {
        ring.contours.push_back(circle(0, 0, 20, 3.0 * s));
        // The small offset in z must be absorbed into the outer contour's level. Treated as a
        // level of its own, the inner circle would be filled instead of cutting a hole.
        ring.contours.push_back(circle(0, 0, 8, 3.0 * s + 0.05));
    }
    auto m = build_roi_mesh(0, ring);
    ASSERT_TRUE(m);
    const auto check = check_mesh(*m);
    EXPECT_TRUE(check.two_per_edge);
    // The hole runs through all five levels, so the surface has one handle and its Euler
    // characteristic is 2 - 2 = 0.
    EXPECT_EQ(check.euler, (std::vector<long>{0}));  // a torus
}

TEST(IsBody, Names) {
    struct Case {
        const char* name;
        const char* type;
        bool want;
    };
    // The type must match EXTERNAL in that exact case, as the first row shows. The name is
    // searched without regard to case and may hold other words, but É does not count as E.
    const Case cases[] = {{"Skin", "External", false}, {"BODY", "", true},        {"Outer contour", "", true},
                          {"x", "EXTERNAL", true},     {"My External", "", true}, {"ÉXTERNAL rim", "", false},
                          {"PTV", "PTV", false}};
    for (const auto& c : cases) {
        rtstruct::Roi r;
        r.name = c.name;
        r.interpreted_type = c.type;
        EXPECT_EQ(is_body(r), c.want) << c.name;
    }
}

TEST(BuildMeshes, PhantomStructuresAreClosedAndOrderedBySize) {
    const auto& study = testing::phantom_study();
    ASSERT_FALSE(study.structure_sets.empty());
    // The phantom study is shared by reference, so the set is copied before ROIs are added to it.
    auto set = study.structure_sets[0];
    rtstruct::Roi marker;
    marker.name = "marker";
    marker.contours = {rtstruct::Contour{{{0, 0, 0}}, "POINT"}};
    set.rois.push_back(marker);
    // The twin is the last ROI, so its index is rois.size() - 1. Adding a vector's own element is
    // allowed even when the vector has to grow.
    set.rois.push_back(set.rois[1]);  // an equal twin: ties keep ROI order
    progress::Progress progress;
    const auto meshes = build_meshes(set, progress);
    EXPECT_EQ(progress.get(), "done");
    // The point marker is the one ROI without a mesh. Since it is left out, a position in `meshes`
    // is not an ROI index, and roi_index must be used to get back to the structure.
    ASSERT_EQ(meshes.size(), set.rois.size() - 1);
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        const auto& m = meshes[i];
        if (i > 0) {
            EXPECT_GE(meshes[i - 1].triangles.size(), m.triangles.size());
        }
        EXPECT_EQ(m.body, is_body(set.rois[m.roi_index]));
        EXPECT_EQ(m.normals.size(), m.positions.size());
        const auto check = check_mesh(m);
        EXPECT_TRUE(check.two_per_edge) << set.rois[m.roi_index].name;
        // There is one value per separate piece, so a structure in several parts passes as long as
        // each is a closed shell without handles.
        for (long e : check.euler) EXPECT_EQ(e, 2) << set.rois[m.roi_index].name;
    }
    EXPECT_TRUE(meshes.front().body);
    for (std::size_t i = 0; i + 1 < meshes.size(); ++i)
        if (meshes[i].triangles.size() == meshes[i + 1].triangles.size()) {
            EXPECT_LT(meshes[i].roi_index, meshes[i + 1].roi_index);
        }
    // Makes sure the twin gets a mesh under its own index and is not merged with the ROI it was
    // copied from.
    EXPECT_TRUE(std::any_of(meshes.begin(), meshes.end(),
                            [&](const RoiMesh& m) { return m.roi_index == set.rois.size() - 1; }));
}

// The phantom's structures again, re-sliced as if drawn on 5 mm slices of a finer lattice.
TEST(BuildMeshes, PhantomStructuresOnThickSlicesStayClosed) {
    const auto& study = testing::phantom_study();
    for (const auto& roi : study.structure_sets.at(0).rois) {
        rtstruct::Roi thick = roi;
        thick.contours.clear();
        for (const auto& c : roi.contours) {
            const double z = c.points.front().z;
            // Keeps levels such as z = -39, -29 and -19, and drops -37, where the remainder is 2.
            // The exact comparison with 0 relies on contour levels that are whole millimetres.
            if (std::fmod(z + 39.0, 10.0) == 0.0) thick.contours.push_back(c);  // every fifth 2 mm slice
        }
        auto m = build_roi_mesh(0, thick);
        ASSERT_TRUE(m) << roi.name;
        const auto check = check_mesh(*m);
        EXPECT_TRUE(check.two_per_edge) << roi.name;
        for (long e : check.euler) EXPECT_EQ(e, 2) << roi.name;
    }
}

TEST(MeshFromMask, LatticeMapping) {
    // A single inner cell at lattice (1, 1, 1) with step 1 and offset 0 sits on the lattice origin.
    MaskGrid g;
    g.dims = {3, 3, 3};
    g.mask.assign(27, 0);
    // Index 13, the middle of the 3 × 3 × 3 grid, with one layer of false cells around it.
    g.mask[1 + 3 * (1 + 3 * 1)] = 1;
    LatticeGeometry lat;
    lat.origin = {10, 20, 30};
    lat.row_dir = {0, 1, 0};
    lat.col_dir = {-1, 0, 0};
    lat.normal = {0, 0, 1};
    lat.spacing = {0.5, 2, 3};
    // Averages the vertices. The surface around a single cell is symmetric, so the average falls
    // on the position to which that cell is mapped.
    auto centroid = [](const RoiMesh& m) {
        std::array<double, 3> c{0, 0, 0};
        for (const auto& p : m.positions)
            for (int a = 0; a < 3; ++a) c[a] += p[a] / double(m.positions.size());
        return c;
    };
    auto m = mesh_from_mask(7, {9, 8, 7}, g, lat);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->roi_index, 7u);
    EXPECT_EQ(m->color, (std::array<std::uint8_t, 3>{9, 8, 7}));
    EXPECT_FALSE(m->body);
    // Lattice cell (1, 1, 1) maps to voxel (0, 0, 0), because the outer layer of cells is padding.
    // The turned axes and uneven spacing do not matter at the origin; they come into play in the
    // second grid.
    auto c = centroid(*m);
    EXPECT_NEAR(c[0], 10, 1e-5);
    EXPECT_NEAR(c[1], 20, 1e-5);
    EXPECT_NEAR(c[2], 30, 1e-5);
    // Step 2, offset (4, 0, 1): inner cell g covers voxels from offset + (g − 1)·2.
    MaskGrid g2;
    g2.dims = {4, 3, 3};
    g2.mask.assign(36, 0);
    // This is cell (2, 1, 1), which maps to voxel 4 + (2 - 1) × 2 = 6 in x, 0 in y and 1 in z.
    g2.mask[2 + 4 * (1 + 3 * 1)] = 1;
    g2.step = 2;
    g2.offset = {4, 0, 1};
    m = mesh_from_mask(0, {0, 0, 0}, g2, lat);
    ASSERT_TRUE(m);
    c = centroid(*m);
    EXPECT_NEAR(c[0], 10, 1e-4);  // column direction: voxel y 0
    // The row direction points along patient y, so the 6 voxels of 0.5 mm show up as 3 mm in y and
    // not in x.
    EXPECT_NEAR(c[1], 20 + 6 * 0.5, 1e-4);
    EXPECT_NEAR(c[2], 30 + 1 * 3, 1e-4);
    MaskGrid empty;
    empty.dims = {3, 3, 3};
    empty.mask.assign(27, 0);
    EXPECT_FALSE(mesh_from_mask(0, {0, 0, 0}, empty, lat));
}

TEST(MeshFromMask, SegmentAndIsodoseGridsAreClosed) {
    // The ball has a radius of 8 voxels in the plane but 4 across slices. With the 2 mm slice
    // spacing set below it becomes a sphere of 8 mm radius.
    std::vector<std::uint8_t> mask(30 * 30 * 20, 0);
    std::size_t count = 0;
    for (std::size_t k = 0; k < 20; ++k)
        for (std::size_t j = 0; j < 30; ++j)
            for (std::size_t i = 0; i < 30; ++i)
                if ((i - 14.0) * (i - 14.0) + (j - 15.0) * (j - 15.0) + 4 * (k - 9.0) * (k - 9.0) <= 64) {
                    mask[i + 30 * (j + 30 * k)] = 1;
                    ++count;
                }
    const auto seg = segmentation::Segmentation::from_mask("ball", {255, 0, 0}, {30, 30, 20}, mask);
    auto grid = seg.mesh_grid();
    ASSERT_TRUE(grid);
    LatticeGeometry lat;
    lat.spacing = {1, 1, 2};
    auto m = mesh_from_mask(0, {255, 0, 0}, MaskGrid::from(std::move(*grid)), lat);
    ASSERT_TRUE(m);
    auto check = check_mesh(*m);
    EXPECT_TRUE(check.two_per_edge);
    EXPECT_EQ(check.euler, (std::vector<long>{2}));
    // A voxel is 1 × 1 × 2 mm, hence the factor of 2 on the count.
    EXPECT_NEAR(check.volume / (double(count) * 2.0), 1.0, 0.1);

    const auto& study = testing::phantom_study();
    ASSERT_FALSE(study.doses.empty());
    const auto& dose = study.doses[0];
    // Meshes the region at half the maximum dose, taking the same path as the segmentation but
    // with the dose grid's own axes and spacing.
    auto iso = dose.iso_mesh_grid(dose.max_dose * 0.5f);
    ASSERT_TRUE(iso);
    // The second frame offset serves as the slice spacing, which holds for evenly spaced frames
    // whose offsets start at 0. A dose with a single frame gets 1 mm.
    LatticeGeometry dl{dose.origin,
                       dose.row_dir,
                       dose.col_dir,
                       dose.normal,
                       {dose.spacing[0], dose.spacing[1], dose.frame_offsets.size() > 1 ? dose.frame_offsets[1] : 1.0}};
    m = mesh_from_mask(1, {0, 0, 255}, MaskGrid::from(std::move(*iso)), dl);
    ASSERT_TRUE(m);
    check = check_mesh(*m);
    EXPECT_TRUE(check.two_per_edge);
    for (long e : check.euler) EXPECT_EQ(e, 2);
}

}  // namespace
}  // namespace qrv::mesh3d
