// The whole organ pass against torch on the same CT and network at the same thread count: a
// synthetic CT (by default 512×512×200 at 0.98 × 0.98 × 2.5 mm: a torso, lungs, two arms and a
// thin couch) resampled onto the 3 mm model grid, labelled tile by tile by the CPU U-Net of the
// 3 mm model's shape (5 stages, features 32…320, 25 classes, random weights made by torch), the
// argmax labels mapped back onto the CT. These are the steps of an organ run on the CPU with the
// model already loaded. torch makes the weights and runs the same pass in its own process
// (bench/autoseg/autoseg_run_torch.py, python3-torch). Prints both wall times, the peak resident
// memory of each process and the fraction of equal labels on the CT grid.
// Usage: bench_autoseg_run [THREADS [PATCH [XY [SLICES]]]] (defaults 16 112 512 200).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <nlohmann/json.hpp>

#include "autoseg/autoseg.hpp"
#include "autoseg/config.hpp"
#include "autoseg/infer.hpp"
#include "autoseg/net.hpp"
#include "autoseg/preprocess.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"
#include "support/wait_policy_peer.hpp"

namespace fs = std::filesystem;

namespace {

using namespace qrv;
using namespace qrv::autoseg;

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_autoseg_run: %s\n", m.c_str());
    std::exit(1);
}

bool inside(double x, double y, double cx, double cy, double rx, double ry) {
    const double a = (x - cx) / rx;
    const double b = (y - cy) / ry;
    return a * a + b * b < 1.0;
}

// Torso with two lungs over the upper 60 % of the slices, two arms at its sides and a 2-voxel
// couch below it; sizes scale with the slice size.
volume::Volume make_ct(std::size_t xy, std::size_t slices) {
    volume::Volume v;
    v.dims = {xy, xy, slices};
    v.spacing = {0.98, 0.98, 2.5};
    v.voxels.assign(xy * xy * slices, -1000);
    const double s = static_cast<double>(xy) / 512.0;
    const double c = (static_cast<double>(xy) - 1.0) / 2.0;
    par::for_each_index(slices, [&](std::size_t z) {
        const bool chest = static_cast<double>(z) >= 0.4 * static_cast<double>(slices);
        for (std::size_t y = 0; y < xy; ++y)
            for (std::size_t x = 0; x < xy; ++x) {
                const double fx = static_cast<double>(x);
                const double fy = static_cast<double>(y);
                int16_t hu = -1000;
                if (inside(fx, fy, c, c, 170 * s, 110 * s)) {
                    hu = static_cast<int16_t>(20 + (x * 7 + y * 3 + z) % 60);
                    if (chest && (inside(fx, fy, c - 75 * s, c - 5 * s, 55 * s, 75 * s) ||
                                  inside(fx, fy, c + 75 * s, c - 5 * s, 55 * s, 75 * s)))
                        hu = static_cast<int16_t>(-850 + (x + y + z) % 50);
                } else if (inside(fx, fy, c - 215 * s, c, 35 * s, 40 * s) ||
                           inside(fx, fy, c + 215 * s, c, 35 * s, 40 * s)) {
                    hu = static_cast<int16_t>(30 + (x * 5 + y + z) % 50);
                } else if (fy >= c + 125 * s && fy < c + 125 * s + 2.0 && std::fabs(fx - c) < 230 * s) {
                    hu = 300;
                }
                v.voxels[(z * xy + y) * xy + x] = hu;
            }
    });
    v.update_range();
    return v;
}

double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const auto p = static_cast<std::size_t>(argc > 2 ? std::atoi(argv[2]) : 112);
    const auto xy = static_cast<std::size_t>(argc > 3 ? std::atoi(argv[3]) : 512);
    const auto slices = static_cast<std::size_t>(argc > 4 ? std::atoi(argv[4]) : 200);
    if (threads < 1 || p < 16 || p % 16 != 0 || xy < 2 || slices < 2)
        die("usage: bench_autoseg_run [THREADS [PATCH (a multiple of 16) [XY [SLICES]]]]");
    const double step = 0.8;  // the tile step of an organ run

    const fs::path work = fs::temp_directory_path() / "qrv-bench-autoseg-run";
    fs::create_directories(work);
    volume::Volume ct;
    par::with_threads(threads, [&] { ct = make_ct(xy, slices); });
    const preprocess::Dims3 patch{p, p, p};
    const auto map = preprocess::SarMap::create(ct, {3.0, 3.0, 3.0});
    {
        const std::string raw(reinterpret_cast<const char*>(ct.voxels.data()), ct.voxels.size() * 2);
        nlohmann::json job = {
            {"dims", ct.dims},          {"axes", map.axes}, {"flip", map.flip}, {"model_dims", map.model_dims},
            {"src_dims", map.src_dims}, {"patch", patch},   {"step", step}};
        if (auto st = fsio::write_atomic(work / "ct.raw", raw); !st) die(st.error().chain());
        if (auto st = fsio::write_atomic(work / "ct.json", job.dump()); !st) die(st.error().chain());
    }

    // torch first, in its own process: it also makes the weights.
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "autoseg" / "autoseg_run_torch.py";
    const std::string said = bench::run_command(fmt::format(
        "{}/usr/bin/python3 '{}' '{}' {}", bench::park_and_peer_prefix(), script.string(), work.string(), threads));
    if (said.empty()) die("the torch peer failed or printed nothing");
    const auto peer = nlohmann::json::parse(said, nullptr, false);
    if (peer.is_discarded() || !peer.contains("torch_s")) die("the torch peer printed no figures: " + said);

    progress::Quiet quiet;
    auto weights = nn::cache::convert_checkpoint(work / "checkpoint_final.pth", work / "model.safetensors",
                                                 nn::cache::organ_spec("big"), quiet);
    if (!weights) die(weights.error().chain());
    auto text = fsio::read_all(work / "plans.json");
    if (!text) die(text.error().chain());
    auto config = ModelConfig::from_plans_json(*text);
    if (!config) die(config.error().chain());
    const infer::Normalization norm{config->clip_low, config->clip_high, config->mean, config->std};
    auto net = UNet::build(*config, *weights);
    if (!net) die(net.error().chain());
    weights->clear();

    std::vector<std::uint8_t> labels;
    double resample_s = 0, predict_s = 0, back_s = 0;
    std::size_t tiles = 0;
    par::with_threads(threads, [&] {
        if (!preprocess::check_working_memory(map.model_dims, net->classes(), patch)) die("model grid refused");
        std::vector<float> grid;
        resample_s = bench::ms_of([&] { grid = preprocess::resample_to_model(ct, map); }) / 1000.0;
        progress::Progress progress;
        Hooks hooks(
            [&](std::span<const float> tile) -> Result<std::vector<float>> {
                nn::tensor::Act in;
                in.channels = 1;
                in.d = patch[0];
                in.h = patch[1];
                in.w = patch[2];
                in.data.assign(tile.begin(), tile.end());
                nn::tensor::Act out = net->forward_cpu(in);
                ++tiles;
                return std::vector<float>(out.data.begin(), out.data.end());
            },
            progress, "bench", 0, 1);
        std::vector<std::uint8_t> predicted;
        predict_s = bench::ms_of([&] {
                        auto r = infer::predict(grid, map.model_dims, net->classes(), patch, norm, step, hooks);
                        if (!r) die(r.error().chain());
                        predicted = std::move(*r);
                    }) /
                    1000.0;
        grid = {};
        back_s = bench::ms_of([&] { labels = preprocess::labels_to_volume_grid(predicted, map, ct); }) / 1000.0;
    });
    const double ours_mb = peak_mb();
    const double ours_s = resample_s + predict_s + back_s;

    auto theirs = fsio::read_all(work / "labels.raw");
    if (!theirs) die(theirs.error().chain());
    std::size_t equal = 0;
    const std::size_t n = std::min(labels.size(), theirs->size());
    for (std::size_t i = 0; i < n; ++i) equal += labels[i] == static_cast<std::uint8_t>((*theirs)[i]);
    const double torch_s = peer["torch_s"].get<double>();

    fmt::print("CT {}×{}×{} at 0.98×0.98×2.5 mm, model grid {}×{}×{}, patch {}³, 25 classes, {} threads\n", xy, xy,
               slices, map.model_dims[0], map.model_dims[1], map.model_dims[2], p, threads);
    fmt::print("ours   {:8.2f} s (resample {:.2f}, predict {:.2f} over {} tiles, back {:.2f})  peak RSS {:7.0f} MB\n",
               ours_s, resample_s, predict_s, tiles, back_s, ours_mb);
    fmt::print("torch  {:8.2f} s (resample {:.2f}, predict {:.2f} over {} tiles, back {:.2f})  peak RSS {:7.0f} MB\n",
               torch_s, peer["resample_s"].get<double>(), peer["predict_s"].get<double>(), peer["tiles"].get<int>(),
               peer["back_s"].get<double>(), peer["peak_mb"].get<double>());
    fmt::print("ratio  {:.2f} (target <= 1.5)  equal labels {:.4f} of {} voxels{}  torch {}\n", ours_s / torch_s,
               n ? static_cast<double>(equal) / static_cast<double>(n) : 0.0, n,
               labels.size() == theirs->size() ? "" : " (sizes differ)", peer["torch"].get<std::string>());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
