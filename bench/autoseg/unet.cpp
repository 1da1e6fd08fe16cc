// The organ U-Net's CPU forward pass against torch on the same network and tile at the same
// thread count: a 5-stage network of the 3 mm model's shape (features 32…320, 25 classes) on a
// 112³ tile, and a 4-stage network (features 8…64) on a 64³ tile. torch makes the random weights
// and times itself (python3-torch). Usage: bench_unet [BIG_THREADS [SMALL_THREADS [RUNS]]]
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "autoseg/config.hpp"
#include "autoseg/net.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_unet: %s\n", m.c_str());
    std::exit(1);
}

void bench(const std::string& which, const std::string& shape, int threads, int runs, const fs::path& work) {
    const fs::path dir = work / which;
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "autoseg" / "unet_torch.py";
    const std::string said = qrv::bench::run_command(
        fmt::format("/usr/bin/python3 '{}' '{}' {} {} {}", script.string(), dir.string(), which, threads, runs));
    if (said.empty()) die("torch failed on the " + which + " network");
    const auto peer = nlohmann::json::parse(said);
    const double torch_s = peer["torch_s"].get<double>();

    qrv::progress::Quiet quiet;
    const auto convert = qrv::nn::cache::organ_spec(which);
    auto weights =
        qrv::nn::cache::convert_checkpoint(dir / "checkpoint_final.pth", dir / "model.safetensors", convert, quiet);
    if (!weights) die(weights.error().chain());
    auto text = qrv::fsio::read_all(dir / "plans.json");
    if (!text) die(text.error().chain());
    auto config = qrv::autoseg::ModelConfig::from_plans_json(*text);
    if (!config) die(config.error().chain());
    const auto tile_size = config->patch_size;
    auto net = qrv::autoseg::UNet::build(std::move(*config), *weights);
    if (!net) die(net.error().chain());
    auto tile = qrv::fsio::read_all(dir / "tile.bin");
    auto ref = qrv::fsio::read_all(dir / "logits.bin");
    if (!tile || !ref) die("tile or logits unreadable");
    qrv::nn::tensor::Act in;
    in.channels = 1;
    in.d = tile_size[0];
    in.h = tile_size[1];
    in.w = tile_size[2];
    in.data.resize(tile->size() / 4);
    std::memcpy(in.data.data(), tile->data(), in.data.size() * 4);

    std::vector<double> times;
    qrv::nn::tensor::Act out;
    qrv::par::with_threads(threads, [&] {
        out = net->forward_cpu(in);  // warm-up
        for (int i = 0; i < runs; ++i) times.push_back(qrv::bench::ms_of([&] { out = net->forward_cpu(in); }) / 1000.0);
    });
    const double ours = qrv::bench::median(times);
    double worst = 0.0;
    const float* r = reinterpret_cast<const float*>(ref->data());
    for (std::size_t i = 0; i < out.data.size() && i < ref->size() / 4; ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(out.data[i] - r[i])));
    std::printf("%-6s %-44s threads %2d  ours %.3f s  torch %.3f s  ratio %.2f (target <= 1.5)  max |diff| %.2g\n",
                which.c_str(), shape.c_str(), threads, ours, torch_s, ours / torch_s, worst);
}

}  // namespace

int main(int argc, char** argv) {
    const int big_threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const int small_threads = argc > 2 ? std::atoi(argv[2]) : 1;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const fs::path work = fs::temp_directory_path() / "qrv-bench-unet";
    bench("small", "4 stages, features 8..64, 3 classes, 64^3", small_threads, runs, work);
    bench("big", "5 stages, features 32..320, 25 classes, 112^3", big_threads, runs, work);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
