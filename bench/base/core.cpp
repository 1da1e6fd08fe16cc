// Hot-path costs of the core types: Progress::report with an empty text, and sampling a volume
// at patient points. Both must run without locks or allocation; the counters show allocations
// per call, counted by a replaced global operator new.
#include <benchmark/benchmark.h>

#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "support/alloc_count.hpp"

using qrv_bench::g_allocs;

namespace {

using qrv::geometry::Vec3;

void BM_ProgressReportEmptyText(benchmark::State& state) {
    qrv::progress::Progress p;
    p.set("working");
    p.set_base(0.25f, 0.5f);
    p.set_range(0.1f, 0.2f);
    float f = 0.0f;
    long before = g_allocs.load();
    for (auto _ : state) {
        p.report("", f);
        f += 1e-7f;
        benchmark::DoNotOptimize(f);
    }
    state.counters["allocs/call"] = benchmark::Counter(double(g_allocs.load() - before) / double(state.iterations()));
}
BENCHMARK(BM_ProgressReportEmptyText);

qrv::volume::Volume make_volume() {
    qrv::volume::Volume v;
    v.dims = {256, 256, 128};
    v.spacing = {0.9, 0.9, 2.0};
    v.row_dir = Vec3{1, 0.1, 0}.normalized();
    v.col_dir = Vec3{-0.1, 1, 0}.normalized();
    v.normal = v.row_dir.cross(v.col_dir).normalized();
    v.voxels.resize(v.dims[0] * v.dims[1] * v.dims[2], 0);
    for (std::size_t i = 0; i < v.voxels.size(); ++i) v.voxels[i] = static_cast<int16_t>((i * 7919) % 4096 - 1024);
    v.update_range();
    return v;
}

// 10^8 samples along a line through the volume, a fraction outside it.
void BM_SamplePatient1e8(benchmark::State& state) {
    const auto v = make_volume();
    const auto g = v.grid();
    constexpr long n = 100'000'000;
    long allocs = 0;
    for (auto _ : state) {
        double acc = 0;
        const long before = g_allocs.load();
        Vec3 p = g.position(-2, 3, 1);
        const Vec3 step = (g.position(260, 250, 120) - p) / double(n);
        for (long i = 0; i < n; ++i) {
            if (auto s = v.sample_patient(p)) acc += *s;
            p += step;
        }
        allocs += g_allocs.load() - before;
        benchmark::DoNotOptimize(acc);
    }
    state.counters["ns/call"] =
        benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs/call"] = benchmark::Counter(double(allocs) / (double(n) * double(state.iterations())));
}
BENCHMARK(BM_SamplePatient1e8)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
