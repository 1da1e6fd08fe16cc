// The 3D view's CPU part: ten spheres in one set, 100k and 1M triangles in all, in a 1680 × 940
// scene. Per frame while orbiting (vertices, depth sort, painter list), while zooming (vertices,
// old order), still (key check only), and the software raster of one orbit frame. Prints median
// milliseconds over the frames; threads: QRV_BENCH_THREADS (default 8).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "render/scene3d.hpp"
#include "support/timing.hpp"

using namespace qrv;

namespace {

// Builds a latitude/longitude sphere. A grid of lat by 2 * lat cells with two triangles each has 4
// * lat² triangles, so lat is the root of a quarter of the request, rounded down: 10,000 gives lat
// 50 and exactly 10,000, while 100,000 gives lat 158 and 99,856. The least is 64.
mesh3d::RoiMesh sphere(std::array<float, 3> c, float r, std::size_t roi, std::size_t triangles) {
    const int lat = std::max(4, static_cast<int>(std::sqrt(double(triangles) / 4.0)));
    const int lon = 2 * lat;
    mesh3d::RoiMesh m;
    m.roi_index = roi;
    // Must stay within a byte, which holds for roi up to 12; run passes 0 to 9.
    m.color = {200, std::uint8_t(20 * roi), 60};
    // There are lat + 1 rings, so both poles are included, each stored as lon vertices at one
    // point.
    for (int i = 0; i <= lat; ++i)
        for (int j = 0; j < lon; ++j) {
            const double th = std::numbers::pi * i / lat, ph = 2 * std::numbers::pi * j / lon;
            const std::array<float, 3> n{float(std::sin(th) * std::cos(ph)), float(std::sin(th) * std::sin(ph)),
                                         float(std::cos(th))};
            // The unit direction is the normal and, scaled by r, the offset from the centre. Both
            // lists grow together, so one index serves both.
            m.normals.push_back(n);
            m.positions.push_back({c[0] + r * n[0], c[1] + r * n[1], c[2] + r * n[2]});
        }
    for (int i = 0; i < lat; ++i)
        for (int j = 0; j < lon; ++j) {
            // The remainder closes the seam: with lon = 100, column 99 joins column 0 again.
            const auto a = std::uint32_t(i * lon + j), b = std::uint32_t((i + 1) * lon + j),
                       cc = std::uint32_t((i + 1) * lon + (j + 1) % lon), d = std::uint32_t(i * lon + (j + 1) % lon);
            // The two triangles share the diagonal from a to cc. In the rows at the poles one of
            // them collapses to practically no area, yet it still counts.
            m.triangles.push_back({a, b, cc});
            m.triangles.push_back({a, cc, d});
        }
    return m;
}

void run(std::size_t total) {
    std::vector<mesh3d::RoiMesh> meshes;
    // Two rows of five: x goes from -100 to 100 in steps of 50, y is -30 or 30 through the integer
    // division, and z climbs by 8 per sphere.
    for (std::size_t i = 0; i < 10; ++i)
        meshes.push_back(
            sphere({float(i % 5) * 50 - 100, float(i / 5) * 60 - 30, float(i) * 8 - 40}, 24, i, total / 10));
    // Counted here because the meshes are moved into the scene below.
    std::size_t tris = 0;
    for (const auto& m : meshes) tris += m.triangles.size();
    scene3d::Scene s;
    s.rect = {0, 0, 1680, 940};
    s.meshes = std::make_shared<const std::vector<mesh3d::RoiMesh>>(std::move(meshes));
    s.camera.sphere = {0, 0, 0, 150};
    s.surface_opacity = 0.8f;
    scene3d::Frame f;
    // An untimed first build, so the first orbit frame starts from a filled frame like the others.
    scene3d::build(f, s);
    std::vector<double> orbit, zoom, still, raster;
    for (int i = 0; i < 20; ++i) {
        s.camera.yaw += 0.02f;
        orbit.push_back(bench::ms_of([&] { scene3d::build(f, s); }));
    }
    // The yaw now stays where the orbit left it and only the zoom changes, reaching about 1.22
    // times its start after 20 steps.
    for (int i = 0; i < 20; ++i) {
        s.camera.zoom *= 1.01f;
        zoom.push_back(bench::ms_of([&] { scene3d::build(f, s); }));
    }
    for (int i = 0; i < 20; ++i) still.push_back(bench::ms_of([&] { scene3d::build(f, s); }));
    // Draws the painter list left by the last build, so it has to come after the loops above.
    for (int i = 0; i < 3; ++i)
        raster.push_back(bench::ms_of([&] { (void)scene3d::rasterize(f.painter, s.rect, 1680, 940); }));
    std::printf("%zu triangles: orbit %.1f ms, zoom %.1f ms, still %.3f ms, raster %.1f ms (median per frame)\n", tris,
                bench::median(orbit), bench::median(zoom), bench::median(still), bench::median(raster));
}

}  // namespace

int main() {
    const char* t = std::getenv("QRV_BENCH_THREADS");
    const int threads = t ? std::atoi(t) : 8;
    par::with_threads(threads, [] {
        run(100000);
        run(1000000);
    });
    return 0;
}
