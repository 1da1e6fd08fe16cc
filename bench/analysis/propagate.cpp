// Propagation figures on a 512×512×200 CT lattice (0.98 × 0.98 × 2.5 mm): a body-sized structure
// (a cylinder of 190 mm radius, 40 M voxels) and an organ-sized ball (40 mm radius) carried through
// a rigid motion plus a B-spline warp at 30 mm spacing, from the moving side (map at the nodes) and
// to the moving side (the iterative inverse at the nodes), on 32 workers and on 1; plus the
// rigid-body (keep_shape) carry of the ball. Prints plain text.
#include <cmath>
#include <cstdio>

#include "analysis/propagate.hpp"
#include "base/par.hpp"
#include "support/timing.hpp"

using namespace qrv;
using geometry::Vec3;

namespace {

volume::Grid ct_grid() {
    volume::Grid g;
    g.dims = {512, 512, 200};
    g.spacing = {0.98, 0.98, 2.5};
    g.origin = {-250, -250, -250};
    return g;
}

std::vector<std::uint8_t> shape(const volume::Grid& g, bool body) {
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    par::for_each_index(g.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                const Vec3 p = g.position(double(i), double(j), double(k));
                const bool in = body ? (p.x * p.x + p.y * p.y < 190.0 * 190.0 && std::abs(p.z) < 200)
                                     : (p - Vec3{30, -20, 10}).length() < 40.0;
                m[(k * g.dims[1] + j) * g.dims[0] + i] = in ? 1 : 0;
            }
    });
    return m;
}

registration::Transform3 warp(const volume::Grid& g) {
    auto b = registration::BSplineTransform::make(g, 30.0);
    for (std::size_t k = 0; k < b.nz; ++k)
        for (std::size_t j = 0; j < b.ny; ++j)
            for (std::size_t i = 0; i < b.nx; ++i) {
                const std::size_t idx = 3 * (i + b.nx * (j + b.ny * k));
                b.coefficients[idx + 0] = 4.0 * std::sin(0.5 * double(j) + 0.3 * double(k));
                b.coefficients[idx + 1] = 3.0 * std::cos(0.4 * double(i) - 0.2 * double(k));
                b.coefficients[idx + 2] = 2.0 * std::sin(0.3 * double(i + j));
            }
    return registration::Transform3::of_rigid(
        registration::RigidTransform::make({0.02, -0.01, 0.03, 2.0, -3.0, 1.0}, {0, 0, 0}),
        registration::Warp(std::move(b)));
}

}  // namespace

int main() {
    const auto g = ct_grid();
    const auto t = warp(g);
    progress::Quiet quiet;
    struct Case {
        const char* name;
        bool body;
        bool to_moving;
        bool keep_shape;
    };
    std::printf("propagation on %zux%zux%zu, spacing 0.98 x 0.98 x 2.5 mm, rigid + B-spline warp\n", g.dims[0],
                g.dims[1], g.dims[2]);
    for (const Case& c :
         {Case{"body, from moving (map)", true, false, false}, Case{"body, to moving (unmap)", true, true, false},
          Case{"ball, from moving (map)", false, false, false}, Case{"ball, to moving (unmap)", false, true, false},
          Case{"ball, keep_shape", false, true, true}}) {
        propagate::Subject s;
        s.name = c.body ? "BODY" : "BALL";
        s.mask = shape(g, c.body);
        s.keep_shape = c.keep_shape;
        const std::vector<propagate::Subject> subjects{s};
        for (int threads : {32, 1}) {
            std::vector<double> times;
            std::size_t landed = 0;
            for (int rep = 0; rep < (threads == 1 ? 1 : 3); ++rep)
                times.push_back(bench::ms_of([&] {
                    par::with_threads(threads, [&] {
                        auto r = propagate::propagate(g, g, t, c.to_moving, subjects, quiet);
                        landed = r && !r->empty() ? (*r)[0].landed_voxels : 0;
                    });
                }));
            std::printf("  %-26s %2d workers: %8.1f ms  (%zu voxels landed)\n", c.name, threads, bench::median(times),
                        landed);
        }
    }
    return 0;
}
