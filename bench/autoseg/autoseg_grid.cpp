// Speed of the work around the organ network: resampling a synthetic 512×512×200 CT at
// 0.98 × 0.98 × 2.5 mm onto a 3 mm model grid, the sliding-window prediction with tiles of 112³
// and 118 classes around a stand-in forward that only writes its logits (its own time is taken
// out), and the labels mapped back. 16 workers, as the run's benchmark. Prints its figures and
// the peak resident memory; run it from build/release as bench_autoseg_grid.
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>

#include "autoseg/infer.hpp"
#include "autoseg/preprocess.hpp"
#include "base/par.hpp"
#include "support/timing.hpp"
#include "support/wait_policy_peer.hpp"

namespace {

using namespace qrv;
using namespace qrv::autoseg;

volume::Volume make_ct() {
    volume::Volume v;
    v.dims = {512, 512, 200};
    v.spacing = {0.98, 0.98, 2.5};
    v.voxels.assign(512 * 512 * 200, -1000);
    par::for_each_index(200, [&](std::size_t z) {
        for (std::size_t y = 0; y < 512; ++y)
            for (std::size_t x = 0; x < 512; ++x) {
                const double ax = (static_cast<double>(x) - 255.5) / 150.0;
                const double ay = (static_cast<double>(y) - 255.5) / 100.0;
                if (ax * ax + ay * ay < 1.0)
                    v.voxels[(z * 512 + y) * 512 + x] = static_cast<int16_t>(40 + (x * 7 + y * 3 + z) % 60);
            }
    });
    v.update_range();
    return v;
}

struct StandIn final : infer::InferHooks {
    std::size_t classes;
    double forward_ms = 0;
    explicit StandIn(std::size_t c) : classes(c) {}
    Result<std::vector<float>> forward(std::span<const float> tile) override {
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<float> out(classes * tile.size());
        par::for_each_index(classes, [&](std::size_t c) {
            float* o = out.data() + c * tile.size();
            for (std::size_t v = 0; v < tile.size(); ++v)
                o[v] = tile[v] * static_cast<float>(c % 7) - static_cast<float>(c);
        });
        forward_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        return out;
    }
    bool tile_done(std::size_t, std::size_t) override { return true; }
};

}  // namespace

int main() {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    const auto ct = make_ct();
    const std::size_t classes = 118;
    const preprocess::Dims3 patch{112, 112, 112};
    par::with_threads(16, [&] {
        const auto map = preprocess::SarMap::create(ct, {3.0, 3.0, 3.0});
        if (!preprocess::check_working_memory(map.model_dims, classes, patch)) {
            std::puts("model grid refused");
            return;
        }
        std::vector<float> grid;
        const double resample_ms = bench::ms_of([&] { grid = preprocess::resample_to_model(ct, map); });
        StandIn hooks(classes);
        std::vector<std::uint8_t> labels;
        const double predict_ms = bench::ms_of([&] {
            labels =
                *infer::predict(grid, map.model_dims, classes, patch, {-1024.0f, 1500.0f, 40.0f, 300.0f}, 0.8, hooks);
        });
        std::vector<std::uint8_t> back;
        const double back_ms = bench::ms_of([&] { back = preprocess::labels_to_volume_grid(labels, map, ct); });
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        fmt::print("model grid {}×{}×{}, {} classes, patch 112³, 16 workers\n", map.model_dims[0], map.model_dims[1],
                   map.model_dims[2], classes);
        fmt::print("resample_to_model      {:8.1f} ms\n", resample_ms);
        fmt::print("predict without forward {:7.1f} ms (stand-in forward {:.1f} ms)\n", predict_ms - hooks.forward_ms,
                   hooks.forward_ms);
        fmt::print("labels_to_volume_grid  {:8.1f} ms\n", back_ms);
        fmt::print("peak resident memory   {:8.1f} MB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
    });
    return 0;
}
