// Structure volume of a body outline: 150 contours of 800 points, 2.5 mm apart, through the
// smooth-capped closed surface. Measured on the whole pool and on one worker.
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/par.hpp"
#include "contours/rt_surface.hpp"

namespace {

using qrv::rt_surface::PointList;
using qrv::rt_surface::Vec3;

std::vector<std::vector<Vec3>> body_outline(int rings, int points) {
    std::vector<std::vector<Vec3>> out;
    for (int k = 0; k < rings; ++k) {
        const double z = -200.0 + 2.5 * k;
        const double w = 170 + 25 * std::sin(k * 0.05);  // half width, mm
        const double h = 110 + 15 * std::cos(k * 0.07);  // half depth, mm
        std::vector<Vec3> ring;
        for (int i = 0; i < points; ++i) {
            const double a = 2 * std::numbers::pi * i / points;
            const double bump = 1 + 0.03 * std::sin(7 * a + 0.1 * k);  // arms and folds
            ring.push_back({w * bump * std::cos(a), 20 + h * bump * std::sin(a), z});
        }
        out.push_back(std::move(ring));
    }
    return out;
}

void BM_BodyOutlineVolume(benchmark::State& state) {
    const auto rings = body_outline(150, 800);
    const std::vector<PointList> lists(rings.begin(), rings.end());
    const int threads = static_cast<int>(state.range(0));
    double cm3 = 0;
    for (auto _ : state) {
        const auto v = threads > 0 ? qrv::par::with_threads(
                                         threads, [&] { return qrv::rt_surface::surface_volume_cm3(lists, 2.5); })
                                   : qrv::rt_surface::surface_volume_cm3(lists, 2.5);
        cm3 = v.value_or(0);
        benchmark::DoNotOptimize(cm3);
    }
    state.counters["cm3"] = cm3;
}
BENCHMARK(BM_BodyOutlineVolume)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
