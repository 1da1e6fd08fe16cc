/*
 * Checks the 3D scene code on synthetic meshes whose right answer can be worked out by hand. Most
 * tests fill a Scene, call build() to turn it into a Frame, and then compare the frame's vertices,
 * depth order, draw chunks or rasterized pixels with formulas recomputed here. The Frame doubles
 * as the cache: building the same one again after a change shows, through the returned Build
 * value, how much work that change costs. The remaining tests call the camera, colour, hashing,
 * dose and arrow helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "base/par.hpp"
#include "render/scene3d.hpp"

namespace qrv::scene3d {
namespace {

// A latitude-longitude sphere with exact outward normals.
mesh3d::RoiMesh sphere(std::array<float, 3> c, float r, std::size_t roi, std::array<std::uint8_t, 3> color,
                       int seg_lon = 96, int seg_lat = 48) {
    // Builds seg_lat + 1 rings of seg_lon vertices, so 24 by 12 gives 312 vertices and 576
    // triangles. Each pole is a full ring of practically coincident vertices, so half of the
    // triangles in the first and last band have no area. Tests that count triangles rely on the
    // total 2 × seg_lon × seg_lat.
    mesh3d::RoiMesh m;
    m.roi_index = roi;
    m.color = color;
    for (int i = 0; i <= seg_lat; ++i) {
        const double th = std::numbers::pi * i / seg_lat;
        for (int j = 0; j < seg_lon; ++j) {
            const double ph = 2 * std::numbers::pi * j / seg_lon;
            const std::array<float, 3> n{float(std::sin(th) * std::cos(ph)), float(std::sin(th) * std::sin(ph)),
                                         float(std::cos(th))};
            m.normals.push_back(n);
            m.positions.push_back({c[0] + r * n[0], c[1] + r * n[1], c[2] + r * n[2]});
        }
    }
    // The modulo joins the last column to the first: at(i, seg_lon) is at(i, 0), so the seam needs
    // no duplicate vertices.
    const auto at = [&](int i, int j) { return std::uint32_t(i * seg_lon + (j % seg_lon)); };
    for (int i = 0; i < seg_lat; ++i)
        for (int j = 0; j < seg_lon; ++j) {
            m.triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            m.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return m;
}

// Each call allocates a new list, so two calls with equal contents still give different pointers.
// CachePaths depends on this to tell identity from equality.
MeshList list(std::vector<mesh3d::RoiMesh> v) {
    return std::make_shared<const std::vector<mesh3d::RoiMesh>>(std::move(v));
}

// Unpacks red from the lowest byte up to alpha in the highest, so index 3 of the result is the
// alpha that the tests check.
std::array<std::uint8_t, 4> rgba_of(std::uint32_t c) {
    return {std::uint8_t(c), std::uint8_t(c >> 8), std::uint8_t(c >> 16), std::uint8_t(c >> 24)};
}

// Mean depth of the triangle at position tri in drawing order: it goes through f.indices, which is
// sorted, and not through f.triangles. A larger value is farther from the viewer.
float painter_depth(const Projection& p, const Frame& f, std::size_t tri) {
    float sum = 0;
    for (int k = 0; k < 3; ++k) sum += f.depth[f.indices[3 * tri + k]];
    (void)p;
    return sum / 3.0f;
}

TEST(Scene3dCamera, DragWheelAndLimits) {
    Camera c;
    // Each vertical drag here is long enough to hit a pitch limit, and the second shows that
    // pushing on at the limit changes nothing. Yaw has no such stop in this test and gains 0.01
    // rad a point, so 30 points give 0.3.
    drag(c, 0, 200);
    EXPECT_FLOAT_EQ(c.pitch, 1.55f);
    drag(c, 0, 50);
    EXPECT_FLOAT_EQ(c.pitch, 1.55f);
    drag(c, 30, -400);
    EXPECT_FLOAT_EQ(c.pitch, -1.55f);
    EXPECT_FLOAT_EQ(c.yaw, 0.3f);
    wheel(c, 1.0f);
    // One wheel step multiplies the zoom by e^0.12 ≈ 1.1275, and huge steps stop at 0.1 and 40.
    EXPECT_NEAR(c.zoom, 1.1275, 1e-4);
    wheel(c, -1000.0f);
    EXPECT_FLOAT_EQ(c.zoom, 0.1f);
    wheel(c, 1000.0f);
    EXPECT_FLOAT_EQ(c.zoom, 40.0f);
    // The third argument is a further factor on top of the wheel step: 40 × e^-0.12 × 0.5 ≈ 17.74.
    wheel(c, -1.0f, 0.5f);
    EXPECT_NEAR(c.zoom, 40.0 * std::exp(-0.12) * 0.5, 1e-4);
    // Non-finite input leaves the camera alone.
    const Camera before = c;
    drag(c, NAN, 1);
    wheel(c, INFINITY);
    wheel(c, 1, NAN);
    // A factor of zero is finite, yet it is ignored too, instead of driving the zoom down to its
    // lower limit.
    wheel(c, 1, 0);
    EXPECT_EQ(c.yaw, before.yaw);
    EXPECT_EQ(c.pitch, before.pitch);
    EXPECT_EQ(c.zoom, before.zoom);
    c.pan_mode = true;
    // In pan mode the same drag moves the picture point for point and must leave the angles as
    // they were.
    drag(c, 5, -7);
    EXPECT_EQ(c.pan, (std::array<float, 2>{5, -7}));
    EXPECT_EQ(c.yaw, before.yaw);
}

TEST(Scene3dHelpers, BandsIdentityAndSphere) {
    using C = std::array<std::uint8_t, 3>;
    // The ramp runs blue, cyan, green, yellow, red in four equal parts. At 0.125 green is half way
    // up the first part, 127.5, and is cut to 127. Values outside 0 to 1 take the nearer end, and
    // NaN takes the blue end.
    EXPECT_EQ(band_color(0), (C{0, 0, 255}));
    EXPECT_EQ(band_color(0.125f), (C{0, 127, 255}));
    EXPECT_EQ(band_color(0.25f), (C{0, 255, 255}));
    EXPECT_EQ(band_color(0.5f), (C{0, 255, 0}));
    EXPECT_EQ(band_color(0.75f), (C{255, 255, 0}));
    EXPECT_EQ(band_color(1.0f), (C{255, 0, 0}));
    EXPECT_EQ(band_color(7.0f), (C{255, 0, 0}));
    EXPECT_EQ(band_color(-1.0f), (C{0, 0, 255}));
    EXPECT_EQ(band_color(NAN), (C{0, 0, 255}));

    // With no strings there is nothing to mix in, so the id is the bare FNV-1a offset basis.
    EXPECT_EQ(scene_id({}), 0xcbf29ce484222325ULL);
    // FNV-1a of "a" then a zero byte.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    h = (h ^ 'a') * 0x100000001b3ULL;
    // XOR with a zero byte changes nothing, so the terminator shows up as a multiplication alone.
    h = h * 0x100000001b3ULL;
    const std::vector<std::string> one{"a"};
    EXPECT_EQ(scene_id(one), h);
    const std::vector<std::string> alone{"1.2.3"}, phase{"4D", "Group", "1.2.3"};
    EXPECT_NE(scene_id(alone), scene_id(phase));

    EXPECT_EQ(volume_sphere(nullptr), (std::array<float, 4>{0, 0, 0, 100}));
    volume::Volume v;
    v.dims = {11, 21, 5};
    v.spacing = {2, 1, 3};
    v.origin = {-10, 5, 100};
    const auto s = volume_sphere(&v);
    // The centre lies half way between the first and last voxel centres, so the extent is (dims −
    // 1) × spacing: 20, 20 and 12 mm. In y that gives 5 + 20 / 2 = 15, and the radius is half the
    // diagonal, about 15.36.
    EXPECT_FLOAT_EQ(s[0], 0);
    EXPECT_FLOAT_EQ(s[1], 15);
    EXPECT_FLOAT_EQ(s[2], 106);
    EXPECT_NEAR(s[3], std::sqrt(20.0 * 20 + 20 * 20 + 12 * 12) / 2, 1e-4);
    v.dims = {1, 1, 1};
    EXPECT_EQ(volume_sphere(&v)[3], 10.0f);  // radius floored at 10 mm
    v.dims = {1, 0, 1};
    // A volume with a zero dimension gets the same default sphere as no volume at all.
    EXPECT_EQ(volume_sphere(&v), (std::array<float, 4>{0, 0, 0, 100}));

    // 199998 indices are 66666 triangles, too many for one run of at most 65535. The runs must
    // join without gap or overlap, and a length divisible by 3 means that no triangle is split
    // between two of them.
    const auto parts = chunks(199998);
    std::size_t next = 0;
    for (const auto& [first, count] : parts) {
        EXPECT_EQ(first, next);
        EXPECT_LE(count, 65535u);
        EXPECT_EQ(count % 3, 0u);
        next += count;
    }
    EXPECT_EQ(next, 199998u);
    EXPECT_TRUE(chunks(0).empty());
}

// Every painter vertex against the formulas, recomputed in double precision, at random cameras.
TEST(Scene3dBuild, VerticesFollowTheFormulasAndTrianglesRunFarToNear) {
    // The fixed seed gives the same engine sequence on each run, so a failing trial can be
    // repeated.
    std::mt19937 rng(58);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<RoiEntry> rois{{"A", {200, 40, 30}}, {"B", {10, 220, 90}}};
    // The mesh colour {1, 2, 3} differs from both entries in rois, so a vertex coloured from the
    // mesh instead of the table would fail the colour check.
    auto meshes = list({sphere({0, 0, 0}, 30, 0, {1, 2, 3}, 24, 12), sphere({20, 10, -5}, 15, 1, {1, 2, 3}, 24, 12)});
    for (int trial = 0; trial < 20; ++trial) {
        Scene s;
        s.rect = {10, 20, 310, 260};
        s.camera.yaw = u(rng) * 4;
        s.camera.pitch = u(rng) * 1.5f;
        s.camera.zoom = 0.5f + u(rng) * 0.4f + 0.4f;
        s.camera.pan = {u(rng) * 30, u(rng) * 30};
        s.camera.sphere = {u(rng) * 5, u(rng) * 5, u(rng) * 5, 60};
        s.meshes = meshes;
        s.rois = rois;
        s.surface_opacity = 0.6f + 0.4f * std::fabs(u(rng));
        // A new frame for each trial has no order to reuse, which is why every build here must
        // report Sorted.
        Frame f;
        ASSERT_EQ(build(f, s), Build::Sorted);
        // Points per mm: 0.45 of the shorter side of the rectangle over the sphere radius, times
        // the zoom. The rectangle is 300 by 240 points, so this is 1.8 at zoom 1, and its centre
        // is (160, 140).
        const double scale = 0.45 * 240 / 60 * s.camera.zoom;
        const double scx = 160 + s.camera.pan[0], scy = 140 + s.camera.pan[1];
        // The product is cut, not rounded, so an opacity of 0.6 gives an alpha of about 153.
        const int alpha = static_cast<int>(s.surface_opacity * 255.0f);
        // Frame vertices lie mesh after mesh in list order, so vi runs on across meshes while i
        // starts again for each one.
        std::size_t vi = 0;
        for (const auto& m : *meshes) {
            for (std::size_t i = 0; i < m.positions.size(); ++i, ++vi) {
                const double y = s.camera.yaw, p = s.camera.pitch;
                const double dx = m.positions[i][0] - s.camera.sphere[0], dy = m.positions[i][1] - s.camera.sphere[1],
                             dz = m.positions[i][2] - s.camera.sphere[2];
                const auto& n = m.normals[i];
                const double shade =
                    std::fabs((n[0] * std::sin(y) + n[1] * std::cos(y)) * std::cos(p) - n[2] * std::sin(p)) * 0.7 + 0.3;
                const auto& v = f.vertices[vi];
                EXPECT_NEAR(v.x, (std::cos(y) * dx - std::sin(y) * dy) * scale + scx, 1e-3);
                EXPECT_NEAR(v.y, scy - (std::cos(p) * dz + std::sin(p) * (std::sin(y) * dx + std::cos(y) * dy)) * scale,
                            1e-3);
                EXPECT_NEAR(f.depth[vi], std::cos(p) * (std::sin(y) * dx + std::cos(y) * dy) - std::sin(p) * dz, 1e-3);
                const auto c = rgba_of(v.col);
                const auto& base = rois[m.roi_index].color;
                // The tolerance of one level absorbs float against double: a product just beside a
                // whole number may be cut to either neighbour.
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(c[k], std::floor(base[k] * shade), 1.0);
                EXPECT_EQ(c[3], alpha);
            }
        }
        ASSERT_EQ(f.painter.size(), 3 * f.triangles.size());
        const auto proj = Projection::of(s.camera, s.rect);
        for (std::size_t t = 1; t < f.triangles.size(); ++t)
            ASSERT_GE(painter_depth(proj, f, t - 1), painter_depth(proj, f, t)) << "triangle " << t;
        // The painter list is the vertex list expanded through the sorted indices, three entries a
        // triangle with nothing shared.
        for (std::size_t i = 0; i < f.painter.size(); ++i) ASSERT_EQ(f.painter[i].col, f.vertices[f.indices[i]].col);
    }
}

TEST(Scene3dBuild, CachePaths) {
    Scene s;
    s.rect = {0, 0, 400, 300};
    s.meshes = list({sphere({0, 0, 0}, 30, 0, {200, 0, 0}, 24, 12), sphere({10, 40, 0}, 10, 1, {0, 200, 0}, 24, 12)});
    Frame f;
    EXPECT_EQ(build(f, s), Build::Sorted);
    // Copies, because the later builds write into the same frame and are compared with this first
    // result.
    const auto indices = f.indices;
    const auto painter = f.painter;
    EXPECT_EQ(build(f, s), Build::Cached);  // still: nothing written
    // Zoom, pan and opacity do not enter the depth of a vertex, so the far-to-near order stays
    // valid and just the vertices are made again. A turn, even of 0.001 rad, changes the depths
    // and needs a new sort.
    s.camera.zoom = 2;
    EXPECT_EQ(build(f, s), Build::Vertices);
    EXPECT_EQ(f.indices, indices);
    s.camera.pan = {12, -3};
    s.surface_opacity = 0.5f;
    EXPECT_EQ(build(f, s), Build::Vertices);
    EXPECT_EQ(f.indices, indices);
    EXPECT_NE(f.painter[0].x, painter[0].x);
    s.camera.yaw = 1e-3f;
    EXPECT_EQ(build(f, s), Build::Sorted);
    EXPECT_EQ(build(f, s), Build::Cached);
    // A hidden structure changes the order key; a new shell list redraws at once.
    const std::vector<bool> vis{true, false};
    std::array<bool, 2> visible{true, false};
    s.roi_visible = visible;
    EXPECT_EQ(build(f, s), Build::Sorted);
    // With the second structure hidden, the frame holds the triangles of the first one and no
    // others.
    EXPECT_EQ(f.triangles.size(), s.meshes->at(0).triangles.size());
    s.show_isodose = true;
    s.iso_meshes = list({sphere({0, 0, 0}, 50, 0, {0, 0, 255}, 8, 4)});
    EXPECT_EQ(build(f, s), Build::Sorted);
    // The contents equal the previous shells, but the list is a new object. The order key must
    // notice the exchange without comparing meshes, so this counts as Sorted and not Cached.
    s.iso_meshes = list({sphere({0, 0, 0}, 50, 0, {0, 0, 255}, 8, 4)});
    EXPECT_EQ(build(f, s), Build::Sorted);
    // The sort does not depend on the number of threads.
    Frame one;
    par::with_threads(1, [&] { build(one, s); });
    EXPECT_EQ(one.indices, f.indices);
}

TEST(Scene3dBuild, SortIsIndependentOfThreadsForLargeScenes) {
    Scene s;
    s.rect = {0, 0, 800, 600};
    s.meshes =
        list({sphere({0, 0, 0}, 30, 0, {200, 0, 0}, 256, 128), sphere({5, 10, 0}, 20, 1, {0, 200, 0}, 256, 128)});
    s.camera.yaw = 0.4f;
    s.camera.pitch = 0.3f;
    Frame a, b;
    // The first build uses the default number of threads and the second is held to one. Each
    // sphere has 65536 triangles, 131072 in all.
    build(a, s);
    par::with_threads(1, [&] { build(b, s); });
    ASSERT_GT(a.triangles.size(), 100000u);
    EXPECT_EQ(a.indices, b.indices);
    // Strictly ascending, not just sorted: the low 32 bits of a key are the triangle's number, so
    // triangles of equal depth still have different keys. That makes the order the same however
    // the work is split.
    for (std::size_t t = 1; t < a.sort_keys.size(); ++t) ASSERT_LT(a.sort_keys[t - 1], a.sort_keys[t]);
}

TEST(Scene3dBuild, AlphaAndVisibilityRules) {
    struct Case {
        const char* what;
        float surface;
        float factor;  // <0: no entry
        bool body;
        int alpha;  // -1: not drawn
    };
    // Alpha is opacity × factor × 255, cut to a whole number: 0.8 × 0.5 × 255 = 102. A body is
    // dimmed by 0.22, so 56.1 becomes 56. A factor of 0 removes the mesh from the painter list,
    // while a NaN opacity keeps its triangles with alpha 0.
    const Case cases[] = {
        {"full", 1.0f, -1, false, 255}, {"factor 0", 1.0f, 0.0f, false, -1}, {"half of 0.8", 0.8f, 0.5f, false, 102},
        {"body", 1.0f, -1, true, 56},   {"nan opacity", NAN, -1, false, 0},  {"over 1", 1.5f, -1, false, 255},
    };
    for (const auto& c : cases) {
        Scene s;
        s.rect = {0, 0, 100, 100};
        auto m = sphere({0, 0, 0}, 10, 0, {100, 100, 100}, 8, 4);
        m.body = c.body;
        s.meshes = list({m});
        s.surface_opacity = c.surface;
        std::vector<std::pair<std::size_t, float>> factors;
        // A negative factor in the table leaves the list empty, which tests that a structure
        // without an entry keeps its full opacity.
        if (c.factor >= 0) factors.push_back({0, c.factor});
        s.roi_opacity = factors;
        Frame f;
        build(f, s);
        if (c.alpha < 0) {
            EXPECT_TRUE(f.painter.empty()) << c.what;
            continue;
        }
        ASSERT_FALSE(f.painter.empty()) << c.what;
        EXPECT_EQ(rgba_of(f.painter[0].col)[3], c.alpha) << c.what;
    }
    // Registered: own colour, reg alpha, the other workspace's switches, bodies dimmed.
    Scene s;
    s.rect = {0, 0, 100, 100};
    s.meshes = list({});
    auto body = sphere({0, 0, 0}, 10, 1, {10, 20, 30}, 8, 4);
    body.body = true;
    s.reg_meshes =
        list({sphere({0, 0, 0}, 10, 0, {10, 20, 30}, 8, 4), body, sphere({0, 0, 0}, 10, 2, {1, 1, 1}, 8, 4)});
    // The third registered mesh is switched off. Its vertices must be missing as well, or
    // vertices.back() below would not belong to the body.
    std::array<bool, 3> other{true, true, false};
    s.other_visible = other;
    Frame f;
    build(f, s);
    EXPECT_EQ(f.triangles.size(), 2 * s.reg_meshes->at(0).triangles.size());
    EXPECT_EQ(rgba_of(f.vertices.front().col)[3], 140);                 // 0.55 × 255 = 140.25
    // The dimming applies to the alpha already cut to 140: 30.8 becomes 30.
    EXPECT_EQ(rgba_of(f.vertices.back().col)[3], int(140 * 0.22));      // 30
    // The summary counts the hidden registered mesh among the structures, but its triangle count
    // covers just what is drawn: two meshes of 64 triangles, 128.
    EXPECT_EQ(summary(s, f), fmt::format("0 structure(s) + 3 registered, {} triangles", f.triangles.size()));
    // Segments: drawn by their record's visibility byte and coloured by it.
    Scene g;
    g.rect = {0, 0, 100, 100};
    g.meshes = list({sphere({0, 0, 0}, 10, 0, {1, 1, 1}, 8, 4)});
    g.seg_meshes = list({sphere({0, 0, 0}, 10, 0, {0, 0, 0}, 8, 4), sphere({0, 0, 0}, 10, 1, {0, 0, 0}, 8, 4),
                         sphere({0, 0, 0}, 10, 5, {0, 0, 0}, 8, 4)});
    // Two records of four bytes, the first starting with 1 and the second with 0. Segment 0 is
    // drawn, segment 1 is hidden, and segment 5 has no record and is left out. With the one
    // structure that makes 128 triangles, though the summary still counts four structures.
    const std::vector<std::uint8_t> records{1, 250, 0, 0, 0, 0, 250, 0};
    g.segments = records;
    Frame fg;
    build(fg, g);
    EXPECT_EQ(fg.triangles.size(), 2 * g.meshes->at(0).triangles.size());
    EXPECT_EQ(summary(g, fg), fmt::format("4 structure(s), {} triangles", fg.triangles.size()));
}

// The depth sort of a large scene, with depths that crowd, spread and are not finite: every key
// once, ascending, at every camera.
TEST(Scene3dBuild, LargeSortKeepsEveryKeyInOrder) {
    auto odd = sphere({0, 0, 0}, 5, 3, {9, 9, 9}, 64, 32);
    // These corners give some triangles depths that are NaN, infinite or huge. NaN breaks the
    // ordering that a comparison sort of floats needs, so the checks below look at the integer
    // keys, which always compare cleanly.
    odd.positions[70] = {NAN, 0, 0};
    odd.positions[140] = {INFINITY, 0, 0};
    odd.positions[210] = {0, -INFINITY, 0};
    odd.positions[280] = {1e30f, 1e30f, 0};
    Scene s;
    s.rect = {0, 0, 300, 200};
    // The second sphere packs 40000 triangles into 4 mm of depth, about 300 mm away at yaw 0,
    // while the first spreads as many over 60 mm. Together with the odd mesh there are 84096 keys.
    s.meshes = list({sphere({-40, 0, 0}, 30, 0, {200, 40, 40}, 200, 100),
                     sphere({40, 300, 5}, 2, 1, {40, 200, 90}, 200, 100), odd});
    Frame f;
    for (const float yaw : {0.0f, 0.7f, 2.5f}) {
        s.camera.yaw = yaw;
        ASSERT_EQ(build(f, s), Build::Sorted);
        ASSERT_GE(f.sort_keys.size(), 65536u);
        EXPECT_TRUE(std::is_sorted(f.sort_keys.begin(), f.sort_keys.end())) << yaw;
        std::vector<bool> seen(f.sort_keys.size());
        for (const auto k : f.sort_keys) {
            // The low half of a key is the triangle's number. All numbers are below the count and
            // none comes twice, so each triangle is present exactly once.
            const std::size_t i = k & 0xffffffffu;
            ASSERT_LT(i, seen.size());
            EXPECT_FALSE(seen[i]);
            seen[i] = true;
        }
    }
}

TEST(Scene3dBuild, NothingOrNoSurfaces) {
    Scene s;
    Frame f;
    EXPECT_EQ(content(s), Content::Nothing);
    EXPECT_EQ(build(f, s), Build::Empty);
    // A list that is present but empty means loaded without surfaces, which is a different answer
    // from having no list.
    s.meshes = list({});
    EXPECT_EQ(content(s), Content::NoSurfaces);
    s.iso_meshes = list({sphere({0, 0, 0}, 10, 0, {1, 1, 1}, 8, 4)});
    EXPECT_EQ(content(s), Content::NoSurfaces);  // shells not taken
    s.show_isodose = true;
    EXPECT_EQ(content(s), Content::Surfaces);
    // A malformed triangle collapses to nothing, never reads past the vertices; a mesh without
    // vertices brings no triangles.
    auto bad = sphere({0, 0, 0}, 10, 0, {1, 1, 1}, 8, 4);
    // One normal fewer than positions makes the mesh inconsistent. Its 64 triangles still count,
    // while the mesh without vertices adds none, so with the shell's 64 the frame holds 128.
    bad.normals.pop_back();
    mesh3d::RoiMesh hollow;
    hollow.triangles = {{0, 1, 2}};
    s.meshes = list({bad, hollow});
    EXPECT_EQ(build(f, s), Build::Sorted);
    EXPECT_EQ(f.triangles.size(), bad.triangles.size() + s.iso_meshes->at(0).triangles.size());
    for (const auto& t : f.triangles)
        for (auto i : t) EXPECT_LT(i, f.vertices.size());
    const auto img = rasterize(f.painter, s.rect, 8, 8);  // degenerate triangles draw nothing
    EXPECT_EQ(img.size(), 8u * 8u * 4u);
}

TEST(Scene3dDose, SurfaceColoursFollowTheDoseAndGreyOutside) {
    rtdose::DoseGrid g;
    g.cols = 11;
    g.rows = 11;
    g.frames = 11;
    g.spacing = {2.0, 2.0};
    g.origin = {-10, -10, -10};
    g.row_dir = {1, 0, 0};
    g.col_dir = {0, 1, 0};
    g.normal = {0, 0, 1};
    for (int k = 0; k < 11; ++k) g.frame_offsets.push_back(2.0 * k);
    for (int k = 0; k < 11; ++k)
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 11; ++i) g.dose.push_back(float(i * 2 - 10 + 10));  // dose = x + 10 Gy
    g.max_dose = 20;
    // The dose is linear in x, so linear interpolation between voxels gives it back without error,
    // and y and z do not matter. At x = −4.3 it is 5.7 Gy, which is 0.285 of the reference.
    for (float x : {-10.0f, -4.3f, 0.0f, 3.7f, 9.9f}) {
        const auto c = dose_color(g, 20.0f, {x, 1.3f, -2.2f});
        EXPECT_EQ(c, band_color((x + 10) / 20)) << x;
    }
    // Voxel centres run from −10 to 10 on each axis. Beyond them the surface turns grey, even half
    // a millimetre out; the edge value is not carried on.
    EXPECT_EQ(dose_color(g, 20.0f, {11, 0, 0}), (std::array<std::uint8_t, 3>{90, 90, 90}));
    EXPECT_EQ(dose_color(g, 20.0f, {0, 0, -10.5f}), (std::array<std::uint8_t, 3>{90, 90, 90}));

    Scene s;
    s.rect = {0, 0, 200, 200};
    // A radius of 12 mm reaches past the grid at ±10 mm, so one mesh has both dose-coloured and
    // grey vertices.
    s.meshes = list({sphere({0, 0, 0}, 12, 0, {255, 255, 255}, 16, 8)});
    s.dose = &g;
    s.reference_dose = 20;
    s.dose_on_surface = true;
    Frame f;
    build(f, s);
    const auto& m = s.meshes->at(0);
    for (std::size_t i = 0; i < m.positions.size(); ++i) {
        const auto base = dose_color(g, 20, m.positions[i]);
        // Both angles are 0 because this scene keeps the default camera.
        const float shade = head_light(m.normals[i], 0, 0);
        const auto c = rgba_of(f.vertices[i].col);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c[k], std::uint8_t(std::min(255.0f, base[k] * shade))) << i;
    }
    // The reference dose is part of the picture: a new one rebuilds the vertices only.
    s.reference_dose = 10;
    EXPECT_EQ(build(f, s), Build::Vertices);
}

TEST(Scene3dArrows, SamplingLabelAndColours) {
    registration::dvf::VectorField field;
    field.dims = {100, 10, 10};
    field.displacements.assign(10000, geometry::Vec3{0, 0, 0});
    for (std::size_t i = 0; i < 10000; i += 2) field.displacements[i] = {0.5, 0, 0};
    // Node 21 is a multiple of 7, so the sampling reaches it. Being odd, it would have no
    // displacement without this line, and the expected count below adds it by hand: 715 even nodes
    // + 1 = 716.
    field.displacements[7 * 3] = {2, 0, 0};
    field.max_length = 2;
    Scene s;
    s.rect = {0, 0, 100, 100};
    const auto proj = Projection::of(s.camera, s.rect);
    const auto a = arrows(field, proj);
    // Every 7th node of 10,000 is looked at (1,429 nodes); odd nodes have no displacement.
    std::size_t expected = 0;
    for (std::size_t i = 0; i < 10000; i += 7) expected += (i % 2 == 0 || i == 21);
    EXPECT_EQ(a.arrows.size(), expected);
    // Colour follows length over the field's maximum: 0.5 / 2 = 0.25. The single 2 mm arrow gives
    // 1, the red end.
    EXPECT_EQ(a.arrows[0].color, band_color(0.25f));
    bool found = false;
    for (const auto& ar : a.arrows) found |= ar.color == band_color(1.0f);
    EXPECT_TRUE(found);

    registration::dvf::VectorField small;
    small.dims = {8, 6, 10};
    // The displacement (1, 2, 2) has length 3, as the label shows. At 480 nodes none is skipped,
    // so the count equals the node count.
    small.displacements.assign(480, geometry::Vec3{1, 2, 2});
    small.max_length = 3;
    const auto b = arrows(small, proj);
    EXPECT_EQ(arrows_label(b, "Rigid"), "480 field arrows · Rigid · max 3.0 mm");
    // Arrow from node to node + displacement, projected: +x to the right, +z up.
    EXPECT_NEAR(b.arrows[0].to[0] - b.arrows[0].from[0], 1 * proj.scale, 1e-3);
    // Screen y grows downwards, so +2 mm in z is −2 × scale. The 2 mm along y point into the
    // screen at yaw 0 and pitch 0 and move nothing.
    EXPECT_NEAR(b.arrows[0].to[1] - b.arrows[0].from[1], -2 * proj.scale, 1e-3);
    registration::dvf::VectorField still;
    still.dims = {2, 2, 2};
    still.displacements.assign(8, geometry::Vec3{0, 0, 0});
    EXPECT_EQ(arrows_label(arrows(still, proj), "x"), "0 field arrows · x · max 0.0 mm");
}

// ---- pixels ------------------------------------------------------------------------------

struct Image {
    std::vector<std::uint8_t> px;
    int w, h;
    std::array<int, 3> at(int x, int y) const {
        // Four bytes a pixel, row after row. The caller keeps x and y inside the image; alpha is
        // left out of the result.
        const auto* p = &px[(std::size_t(y) * w + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

Image render(const Scene& s, Frame& f) {
    // The build must come first, since rasterize reads the painter list that it fills. The image
    // takes its size from the rectangle, so one pixel is one point.
    build(f, s);
    const int w = int(s.rect.width()), h = int(s.rect.height());
    return {rasterize(f.painter, s.rect, w, h), w, h};
}

// A red sphere of 25 mm at the view's centre, at yaw 0 and pitch 0: a disc of 25 mm × scale,
// head-light falling from 255 at the centre to 0.3 × 255 at the rim, black outside.
TEST(Scene3dPixels, SphereSilhouetteAndHeadLightProfile) {
    Scene s;
    s.rect = {0, 0, 640, 480};
    s.camera.sphere = {5, -3, 12, 80};
    s.camera.zoom = 3;
    s.meshes = list({sphere({5, -3, 12}, 25, 0, {255, 0, 0}, 192, 96)});
    Frame f;
    const auto img = render(s, f);
    const double scale = 0.45 * 480 / 80 * 3;  // 8.1 points per mm
    const double radius = 25 * scale;           // 202.5 px
    const double cx = 320, cy = 240;
    // Silhouette: along the centre row and column and the diagonals, the last red pixel.
    for (auto [ux, uy] : std::vector<std::pair<double, double>>{{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0.7071, 0.7071}}) {
        double last = 0;
        for (double r = 0; r < 300; r += 0.25) {
            const int x = int(std::floor(cx + ux * r)), y = int(std::floor(cy + uy * r));
            // Vertically the image ends 240 pixels from the centre, before the loop's 300 but
            // beyond the 202.5 pixel radius, so stopping here still finds the whole silhouette.
            if (x < 0 || y < 0 || x >= img.w || y >= img.h) break;
            if (img.at(x, y)[0] > 0) last = r;
        }
        EXPECT_NEAR(last, radius, 1.5) << ux << "," << uy;
    }
    // Profile: red never rises from centre to rim and follows 255 × (0.7 √(1 − ρ²) + 0.3).
    int previous = 256;
    for (double rho : {0.0, 0.3, 0.5, 0.7, 0.9}) {
        const int x = int(std::floor(cx + rho * radius)), y = int(std::floor(cy));
        const auto c = img.at(x, y);
        // At the fraction ρ of the radius, the part of the normal facing the viewer is √(1 − ρ²).
        // For ρ = 0.5 that is 0.866, giving about 231.
        const double want = 255 * (0.7 * std::sqrt(1 - rho * rho) + 0.3);
        EXPECT_NEAR(c[0], want, 10) << rho;
        EXPECT_EQ(c[1], 0);
        EXPECT_EQ(c[2], 0);
        EXPECT_LE(c[0], previous) << rho;
        previous = c[0];
    }
    for (int x = 0; x < img.w; x += 7) {
        const int y = x % img.h;
        // Distances are taken from pixel centres, hence the 0.5. The margin of two pixels below
        // leaves out the rim, where the polygon edge may fall on either side.
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        if (d > radius + 2) {
            EXPECT_EQ(img.at(x, y), (std::array<int, 3>{0, 0, 0})) << x << "," << y;
        }
    }
}

// A red sphere in front of a yellow one (the viewer looks along +y): red at the centre; turned
// half round (a 314-point drag), yellow; at opacity 0.5 both mix in painter order.
TEST(Scene3dPixels, DepthOrderAndTransparency) {
    Scene s;
    s.rect = {0, 0, 300, 300};
    s.camera.sphere = {0, 0, 0, 60};
    // The far yellow sphere comes first and the half turn puts it in front, so the list order
    // alone cannot give the right picture in both views.
    s.meshes = list({sphere({0, 40, 0}, 15, 1, {255, 255, 0}), sphere({0, -40, 0}, 15, 0, {255, 0, 0})});
    Frame f;
    auto img = render(s, f);
    EXPECT_EQ(img.at(150, 150), (std::array<int, 3>{255, 0, 0}));
    drag(s.camera, 314, 0);
    img = render(s, f);
    EXPECT_GE(img.at(150, 150)[0], 254);  // 3.14 rad is a hair short of π: shade just below 1
    EXPECT_GE(img.at(150, 150)[1], 254);
    EXPECT_EQ(img.at(150, 150)[2], 0);
    drag(s.camera, -314, 0);
    s.surface_opacity = 0.5f;
    img = render(s, f);
    // Back to front: yellow's far face, its near face, red's far face, red's near face, each with
    // alpha 127 over what lies below; shade 1 at the centre.
    const double a = 127.0 / 255.0;
    double r = 0, g = 0;
    for (auto [cr, cg] : std::vector<std::pair<double, double>>{{255, 255}, {255, 255}, {255, 0}, {255, 0}}) {
        // Red goes 127, 191, 223, 239 and green 127, 191, 96, 48. Rounding after each layer
        // imitates blending into 8-bit pixels.
        r = std::round(cr * a + r * (1 - a));
        g = std::round(cg * a + g * (1 - a));
    }
    const auto c = img.at(150, 150);
    EXPECT_NEAR(c[0], r, 2);
    EXPECT_NEAR(c[1], g, 2);
    EXPECT_GT(c[1], 10);  // the yellow shows through
    EXPECT_LT(c[1], c[0]);
}

TEST(Scene3dPixels, RasterCoversSharedEdgesOnceAndIgnoresDegenerates) {
    // Two half-transparent triangles sharing a diagonal: every pixel of the square gets exactly one.
    const std::uint32_t col = pack(255, 255, 255, 128);
    // Four triangles: the two halves of a 10 × 10 square, one with all corners in one point, and
    // one with a NaN corner. A pixel blended twice along the diagonal would read about 192 and a
    // missed one 0, so the value 128 proves that each is covered once.
    std::vector<Vertex> quad{{0, 0, 0, 0, col},   {10, 0, 0, 0, col},  {10, 10, 0, 0, col}, {0, 0, 0, 0, col},
                             {10, 10, 0, 0, col}, {0, 10, 0, 0, col},  {3, 3, 0, 0, col},   {3, 3, 0, 0, col},
                             {3, 3, 0, 0, col},   {NAN, 0, 0, 0, col}, {4, 4, 0, 0, col},   {1, 9, 0, 0, col}};
    const auto img = rasterize(quad, {0, 0, 16, 16}, 16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int v = img[(std::size_t(y) * 16 + x) * 4];
            EXPECT_EQ(v, (x < 10 && y < 10) ? 128 : 0) << x << "," << y;
            EXPECT_EQ(img[(std::size_t(y) * 16 + x) * 4 + 3], 255);
        }
    EXPECT_TRUE(rasterize(quad, {0, 0, 16, 16}, 0, 16).empty());
}

// The triangles left out of what the painter draws are those that colour no pixel: every case
// against a 10 × 10 point rectangle, one or two pixels a point.
TEST(Scene3dDraw, ShowsOnlyWhatColoursAPixel) {
    struct Case {
        const char* what;
        std::array<float, 6> xy;
        float density;
        bool shows;
    };
    const float n = NAN, inf = INFINITY;
    // Pixel centres lie at half pixels. The triangle from 0.6 to 0.9 falls between them at one
    // pixel a point, but at two it spans 1.2 to 1.8 and touches the centre (1.5, 1.5). The slivers
    // set the tolerance: 0.01 pixel from a centre counts as showing, 0.035 does not.
    const Case cases[] = {
        {"covers a centre", {0.2f, 0.2f, 2, 0.2f, 0.2f, 2}, 1, true},
        {"covers a centre, wound the other way", {0.2f, 0.2f, 0.2f, 2, 2, 0.2f}, 1, true},
        {"between four centres", {0.6f, 0.6f, 0.9f, 0.6f, 0.6f, 0.9f}, 1, false},
        {"its box holds a centre, it does not", {0, 0, 0.9f, 0, 0, 0.9f}, 1, false},
        {"a centre on its edge", {0, 0, 1, 0, 0, 1}, 1, true},
        {"a sliver passing 1/100 pixel from a centre", {0, 0.51f, 3, 0.51f, 0, 0.52f}, 1, true},
        {"a sliver passing 1/30 pixel from a centre", {0, 0.535f, 3, 0.535f, 0, 0.545f}, 1, false},
        {"two corners in one place", {1, 1, 1, 1, 6, 6}, 1, false},
        {"all corners on a line", {1, 1, 5, 5, 9, 9}, 1, false},
        {"a large one", {-50, -50, 60, -50, 5, 60}, 1, true},
        {"wholly left of the rectangle", {-9, 2, -1, 2, -5, 8}, 1, false},
        {"wholly below the rectangle", {2, 11, 8, 11, 5, 19}, 1, false},
        {"reaching into the rectangle", {-9, 2, 1, 2, -5, 8}, 1, true},
        {"a corner not a number", {0.2f, 0.2f, n, 0.2f, 0.2f, 2}, 1, false},
        {"a corner at infinity", {0.2f, 0.2f, inf, 0.2f, 0.2f, 2}, 1, false},
        {"between centres at one pixel a point, on one at two", {0.6f, 0.6f, 0.9f, 0.6f, 0.6f, 0.9f}, 2, true},
        {"between centres at two pixels a point", {0.3f, 0.3f, 0.45f, 0.3f, 0.3f, 0.45f}, 2, false},
    };
    const Rect rect{0, 0, 10, 10};
    for (const auto& c : cases) {
        const Vertex a{c.xy[0], c.xy[1]}, b{c.xy[2], c.xy[3]}, v{c.xy[4], c.xy[5]};
        EXPECT_EQ(shows(a, b, v, rect, c.density), c.shows) << c.what;
        // Starting from another corner must not change the answer, so the edge tests may not
        // favour one vertex.
        EXPECT_EQ(shows(b, v, a, rect, c.density), c.shows) << c.what << " (corners turned)";
    }
}

// The draw chunks hold exactly the painter's triangles that show, in order, each chunk's
// vertices once: the composited picture is the painter's own, at every camera.
TEST(Scene3dDraw, ChunksShareVerticesAndKeepThePicture) {
    // Undoes the chunking: the 16-bit indices count from the chunk's own first vertex, so
    // first_vertex must be added to reach the shared array. The result is a plain triangle list,
    // comparable with the painter's.
    const auto expand = [](const Frame& f) {
        std::vector<Vertex> out;
        for (const auto& c : f.draw_chunks) {
            EXPECT_LE(c.indices, 3 * kChunkTriangles);
            EXPECT_LE(c.vertices, 65535u);
            // A chunk cannot have more vertices than indices unless it stores one that no triangle
            // uses.
            EXPECT_LE(c.vertices, c.indices);
            for (std::size_t i = 0; i < c.indices; ++i) {
                const std::uint16_t at = f.draw_indices[c.first_index + i];
                EXPECT_LT(at, c.vertices);
                out.push_back(f.draw_vertices[c.first_vertex + at]);
            }
        }
        return out;
    };
    const auto same = [](const Vertex& a, const Vertex& b) { return a.x == b.x && a.y == b.y && a.col == b.col; };
    // Of a painter, the triangles that show, in order.
    const auto showing = [](const Frame& f, const Scene& s) {
        // Filters the untouched painter list with the same shows() test, which gives the expected
        // content of the chunks without using their indices.
        std::vector<Vertex> out;
        for (std::size_t t = 0; t + 2 < f.painter.size(); t += 3)
            if (shows(f.painter[t], f.painter[t + 1], f.painter[t + 2], s.rect, s.density))
                out.insert(out.end(), f.painter.begin() + std::ptrdiff_t(t), f.painter.begin() + std::ptrdiff_t(t + 3));
        return out;
    };

    // A closed cube, opaque or not, shows all twelve triangles (both faces are drawn: the
    // meshes' winding tells no inside from outside); a degenerate triangle and one off screen
    // show nothing.
    mesh3d::RoiMesh cube;
    for (int k = 0; k < 8; ++k) {
        // Bit 0 of k picks the side in x, bit 1 in y and bit 2 in z, so corner 5 is (20, −20, 20).
        // The six quads below use these numbers and are cut in two each.
        cube.positions.push_back({k & 1 ? 20.f : -20.f, k & 2 ? 20.f : -20.f, k & 4 ? 20.f : -20.f});
        cube.normals.push_back({k & 1 ? 1.f : -1.f, k & 2 ? 1.f : -1.f, k & 4 ? 1.f : -1.f});
    }
    for (const auto& q : std::vector<std::array<std::uint32_t, 4>>{
             {0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}}) {
        cube.triangles.push_back({q[0], q[1], q[2]});
        cube.triangles.push_back({q[0], q[2], q[3]});
    }
    mesh3d::RoiMesh flat = cube;
    // Both triangles repeat a corner, so they have no area from whatever angle they are seen.
    flat.triangles = {{0, 1, 1}, {0, 1, 0}};
    struct Case {
        const char* what;
        mesh3d::RoiMesh mesh;
        float opacity;
        std::array<float, 2> pan;
        std::size_t shown;
    };
    const Case cases[] = {
        {"closed cube, opaque", cube, 1.0f, {0, 0}, 12},
        {"closed cube, transparent", cube, 0.5f, {0, 0}, 12},
        {"degenerate triangles", flat, 1.0f, {0, 0}, 0},
        {"cube panned off the rectangle", cube, 1.0f, {5000, 0}, 0},
    };
    for (const auto& c : cases) {
        Scene s;
        s.rect = {0, 0, 200, 200};
        s.camera.yaw = 0.4f;
        s.camera.pitch = 0.3f;
        s.camera.pan = c.pan;
        s.surface_opacity = c.opacity;
        s.meshes = list({c.mesh});
        Frame f;
        build(f, s);
        EXPECT_EQ(f.triangles.size(), c.mesh.triangles.size()) << c.what;  // the summary's count stays
        EXPECT_EQ(f.draw_indices.size(), 3 * c.shown) << c.what;
        EXPECT_EQ(f.draw_chunks.size(), c.shown ? 1u : 0u) << c.what;
        if (c.shown) {
            // Eight shared corners instead of the 36 entries of the expanded list.
            EXPECT_EQ(f.draw_vertices.size(), 8u) << c.what;  // each corner once
        }
    }

    // Spheres from large to far below a pixel a triangle, over a chunk boundary, at random
    // cameras (pan and zoom reuse the order), one and two pixels a point.
    Scene s;
    s.rect = {0, 0, 160, 120};
    s.meshes =
        list({sphere({-30, 0, 0}, 30, 0, {200, 40, 40}, 200, 100), sphere({30, 10, 5}, 20, 1, {40, 200, 90}, 96, 48),
              sphere({0, -20, 30}, 3, 2, {40, 40, 200}, 64, 32)});
    s.surface_opacity = 0.9f;
    std::mt19937 rng(58);
    std::uniform_real_distribution<float> turn(-3.0f, 3.0f), zoom(0.3f, 6.0f), pan(-40.0f, 40.0f);
    Frame f;
    bool chunked = false;
    for (int i = 0; i < 8; ++i) {
        // Odd rounds keep the angles and change zoom and pan, so they draw with the order sorted
        // in the round before.
        if (i % 2 == 0) {
            s.camera.yaw = turn(rng);
            s.camera.pitch = std::clamp(turn(rng), -kPitchLimit, kPitchLimit);
        }
        s.camera.zoom = i == 0 ? 6.0f : zoom(rng);  // the first over a chunk boundary
        s.camera.pan = {pan(rng), pan(rng)};
        s.density = i % 4 == 3 ? 2.0f : 1.0f;
        build(f, s);
        const auto drawn = expand(f);
        const auto want = showing(f, s);
        ASSERT_EQ(drawn.size(), want.size()) << i;
        for (std::size_t k = 0; k < drawn.size(); ++k) ASSERT_TRUE(same(drawn[k], want[k])) << i << " vertex " << k;
        EXPECT_LT(f.draw_vertices.size(), drawn.size() * 3 / 4) << i;  // shared
        chunked |= f.draw_chunks.size() > 1;
        const int w = int(s.rect.width() * s.density), h = int(s.rect.height() * s.density);
        // The filtered list must give the same image, byte for byte, as the full painter list.
        // This is the proof that the triangles left out coloured no pixel.
        EXPECT_EQ(rasterize(drawn, s.rect, w, h), rasterize(f.painter, s.rect, w, h)) << i;
    }
    EXPECT_TRUE(chunked);
    // A still scene leaves the chunks alone; the pixel density alone, or a rectangle grown on
    // both sides (same centre and scale), makes them anew.
    EXPECT_EQ(build(f, s), Build::Cached);
    s.density = s.density == 1.0f ? 2.0f : 1.0f;
    EXPECT_EQ(build(f, s), Build::Vertices);
    EXPECT_EQ(expand(f).size(), showing(f, s).size());
    s.camera.zoom = 6.0f;
    s.camera.pan = {0, 0};
    build(f, s);
    const std::size_t narrow = f.draw_indices.size();
    // The width grows from 160 to 360 points while the centre stays at x = 80 and the shorter side
    // at 120, so the projection is unchanged. The chunks must still be made anew, because
    // triangles that were cut off at the sides now show.
    s.rect = {-100, 0, 260, 120};
    EXPECT_EQ(build(f, s), Build::Vertices);
    EXPECT_GT(f.draw_indices.size(), narrow);
    EXPECT_EQ(expand(f).size(), showing(f, s).size());
}

}  // namespace
}  // namespace qrv::scene3d
