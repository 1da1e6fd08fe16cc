// SegVol zoom-in on a 256 × 256 × 256 crop at the published sizes: a box over a synthetic
// prepared volume, search pass skipped, overlap 0.5 (15 windows), against torch doing the same
// windows with the same random weights in the same run (python3-torch), with peak memory.
// Usage: bench_segvol_zoom [THREADS] (default 16)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "nn/params.hpp"
#include "segvol/infer.hpp"
#include "segvol/net.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_segvol_zoom: %s\n", m.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 16;
    const fs::path work = fs::temp_directory_path() / "qrv-bench-segvol-zoom";
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "segvol" / "segvol_torch.py";
    const std::string said = bench::run_command(
        fmt::format("/usr/bin/python3 '{}' '{}' {} 1 zoom", script.string(), work.string(), threads));
    if (said.empty()) die("torch failed");
    const auto peer = nlohmann::json::parse(said);

    auto weights = nn::cache::load_safetensors(work / "segvol.safetensors");
    if (!weights) die(weights.error().chain());
    auto net = segvol::net::SegVolNet::build(nn::params::Params(*weights));
    if (!net) die(net.error().chain());
    weights->clear();

    // The fixture script's prepared volume: value i is ((i · 2654435761 mod 2³²) >> 16) / 65536.
    segvol::preprocess::Prepared p;
    p.dims = p.canonical_dims = {256, 256, 256};
    p.data.resize(256 * 256 * 256);
    for (std::uint64_t i = 0; i < p.data.size(); ++i)
        p.data[i] = static_cast<float>(((i * 2654435761ULL) & 0xFFFFFFFFULL) >> 16) / 65536.0f;
    const std::vector<segvol::prompt::Box> boxes{{0, 0, 0, 255, 255, 255}};
    segvol::infer::SegmentOptions o;
    o.skip_search = true;
    progress::Quiet quiet;
    Result<segvol::infer::SegmentOutput> out = fail("not run");
    const double ours =
        par::with_threads(
            threads,
            [&] { return bench::ms_of([&] { out = segvol::infer::segment(*net, p, {}, boxes, {}, o, quiet); }); }) /
        1000.0;
    if (!out) die(out.error().chain());
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const double torch_s = peer["torch_s"].get<double>();
    std::printf(
        "zoom-in 256^3  threads %d  windows %zu (torch %d)  ours %.1f s  torch %.1f s  ratio %.2f (target <= 0.5 at "
        "16)  voxels %zu (torch %lld)  peak memory ours %.0f MB, torch %.0f MB\n",
        threads, out->windows, peer["windows"].get<int>(), ours, torch_s, ours / torch_s, out->voxels,
        peer["voxels"].get<long long>(), static_cast<double>(u.ru_maxrss) / 1024.0, peer["peak_mb"].get<double>());
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
