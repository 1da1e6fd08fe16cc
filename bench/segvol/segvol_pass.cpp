// One SegVol network pass (image encoder, prompt encoder, mask decoder) at the published sizes
// against torch on the same random weights, volume and prompt at the same thread count; torch
// makes the weights and times itself (python3-torch, the median of its runs; OMP_NUM_THREADS and
// OPENBLAS_NUM_THREADS set to the thread count, since a threaded BLAS does not follow torch's own
// thread setting). The peer's BLAS is checked first: on the reference BLAS no ratio is given
// (see nn/peer_blas.hpp). Each figure is the median of its runs; "x 1 thread" is ours against our
// own time on the first thread count, which more threads must never exceed; the floor is the
// pass's matrix products (multiply-adds counted by the GEMM module) at our GEMM's rate on a large
// product.
// Usage: bench_segvol_pass [THREADS...] (default 1 16); runs per figure: QRV_BENCH_RUNS (2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "nn/cache.hpp"
#include "nn/gemm_floor.hpp"
#include "nn/params.hpp"
#include "nn/peer_blas.hpp"
#include "segvol/net.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_segvol_pass: %s\n", m.c_str());
    std::exit(1);
}

std::vector<float> floats_of(const fs::path& p) {
    auto bytes = fsio::read_all(p);
    if (!bytes) die(bytes.error().chain());
    std::vector<float> v(bytes->size() / 4);
    std::memcpy(v.data(), bytes->data(), v.size() * 4);
    return v;
}

std::vector<float> test_volume() {
    std::vector<float> out(32 * 256 * 256);
    for (std::uint64_t i = 0; i < out.size(); ++i) {
        const std::uint64_t h = (i * 2654435761ULL) & 0xFFFFFFFFULL;
        out[i] = static_cast<float>(h >> 16) / 32768.0f - 1.0f;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> threads;
    for (int i = 1; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
    if (threads.empty()) threads = {1, 16};
    const char* runs_env = std::getenv("QRV_BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 2;
    const fs::path work = fs::temp_directory_path() / "qrv-bench-segvol";
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "segvol" / "segvol_torch.py";
    const std::vector<float> vol = test_volume();
    const std::vector<segvol::prompt::Point> points = {{{5, 100, 120}, 1}, {{20, 30, 40}, 0}};
    const std::vector<segvol::prompt::Box> boxes = {{2, 50, 60, 18, 150, 170}};

    const auto blas = bench::peer_blas();
    std::printf("%s\n", blas.line().c_str());
    if (!blas.torch) return 0;  // torch makes the weights
    std::optional<double> first;
    for (const int t : threads) {
        const std::string said = bench::run_command(
            fmt::format("OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} /usr/bin/python3 '{1}' '{2}' {0} {3}", t,
                        script.string(), work.string(), runs));
        if (said.empty()) die("torch failed");
        const auto peer = nlohmann::json::parse(said);
        auto weights = nn::cache::load_safetensors(work / "segvol.safetensors");
        if (!weights) die(weights.error().chain());
        auto net = segvol::net::SegVolNet::build(nn::params::Params(*weights));
        if (!net) die(net.error().chain());
        weights->clear();
        const std::vector<float> text = floats_of(work / "text.bin");
        const std::vector<float> ref = floats_of(work / "masks.bin");

        std::vector<double> passes, encodes;
        segvol::decoder::Decoded out;
        std::uint64_t pass_macs = 0;
        par::with_threads(t, [&] {
            for (int r = 0; r < runs; ++r) {
                encodes.push_back(bench::ms_of([&] { (void)net->encode_image(vol).tokens; }) / 1000.0);
                const auto before = nn::gemm::multiply_adds_so_far();
                passes.push_back(
                    bench::ms_of([&] { out = net->forward(vol, points, boxes, std::span<const float>(text)); }) /
                    1000.0);
                pass_macs = nn::gemm::multiply_adds_so_far() - before;
            }
        });
        const double best = bench::median(passes), best_vit = bench::median(encodes);
        if (!first) first = best;
        const double floor = bench::gemm_floor(static_cast<double>(pass_macs), t);
        std::printf(
            "  floor %.3f s: the pass's %.3g matrix multiply-adds at our GEMM's rate on a 1024^3 product; "
            "ours / floor %.2f\n",
            floor, static_cast<double>(pass_macs), best / floor);
        double worst = 0, scale = 0;
        for (std::size_t i = 0; i < out.masks.size() && i < ref.size(); ++i) {
            worst = std::max(worst, static_cast<double>(std::fabs(out.masks[i] - ref[i])));
            scale = std::max(scale, static_cast<double>(std::fabs(ref[i])));
        }
        const double torch_s = peer["torch_s"].get<double>();
        const std::string ratio = blas.fair()
                                      ? fmt::format("ratio {:.2f} (target <= {}){}", best / torch_s,
                                                    t == 1 ? "1.0" : "0.5", blas.reference ? " [reference BLAS]" : "")
                                      : std::string("no ratio (torch on the reference BLAS)");
        std::printf(
            "threads %2d  ours %.2f s (encoder %.2f s, %.2f x our time on %d thread%s)  torch %.2f s (encoder %.2f s)"
            "  %s  max |diff| %.2g of %.3g (medians of %d)\n",
            t, best, best_vit, best / *first, threads.front(), threads.front() == 1 ? "" : "s", torch_s,
            peer["torch_vit_s"].get<double>(), ratio.c_str(), worst, scale, runs);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
