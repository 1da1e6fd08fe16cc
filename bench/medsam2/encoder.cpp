// Speed of the image encoder (trunk and neck) on one 512 × 512 slice at the published sizes, on
// 1 and 16 threads, against torch running the same module on the same weights in the same run
// (Debian's python3-torch, its thread count and OpenBLAS's set at each pass; reported as skipped
// when missing). Random weights are made by torch in a temporary folder. At every round each
// thread count runs a pass of ours and then one of torch's; prints the median of five rounds for
// each (QRV_BENCH_RUNS to change), ours and torch's with their CPU time, our time against our own
// on the first thread count (more threads must never be slower), and the ratio to torch unless
// torch runs on the reference BLAS (see nn/peer_blas.hpp) or its CPU time shows its threads
// spinning (peer_check::waits: "failed", no ratio), and the floor: the pass's matrix products
// (multiply-adds counted by the GEMM module) at our GEMM's rate on a large product. Each count
// runs on at most that many workers, fewer when the machine's idle CPUs are fewer (printed);
// torch's threads wait parked, as ours do.
// Usage: bench_encoder [THREADS...] (default 1 16).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/hiera.hpp"
#include "medsam2/neck.hpp"
#include "medsam2/published_weights.hpp"
#include "nn/cache.hpp"
#include "nn/gemm_floor.hpp"
#include "nn/peer_blas.hpp"
#include "support/main_guard.hpp"
#include "support/peer_process.hpp"
#include "support/timing.hpp"
#include "support/torch_passes.hpp"
#include "support/wait_policy_peer.hpp"

namespace {

using B = qrv::nn::tl::Cpu;

}  // namespace

namespace {

int run(int argc, char** argv) {
    using namespace qrv;
    bench::park_and_peer_prefix();  // ours and torch's threads wait parked, as the programs' do
    const auto blas = bench::peer_blas();
    fmt::print("{}\n", blas.line());
    std::vector<int> thread_counts;
    for (int i = 1; i < argc; ++i) thread_counts.push_back(std::max(1, std::atoi(argv[i])));
    if (thread_counts.empty()) thread_counts = {1, 16};
    const bench::PublishedWeights weights("encoder", "bench-weights");
    if (const auto code = weights.unusable("encoder")) return *code;
    const nn::params::Params p(*weights.map);
    auto trunk = medsam2::hiera::Hiera<B>::load(p);
    auto neck = medsam2::neck::Neck<B>::load(p);
    if (!trunk || !neck) {
        fmt::print("encoder: {:#}\n", !trunk ? trunk.error() : neck.error());
        return 1;
    }
    std::mt19937 rng(1);
    std::normal_distribution<float> d;
    std::vector<float> slice(std::size_t{3} * 512 * 512);
    for (auto& v : slice) v = d(rng);

    const char* runs_env = std::getenv("QRV_BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 5;
    // torch serves its passes one at a time beside ours (no peer when it cannot start).
    const std::string script = std::string(QRV_BENCH_SOURCE_DIR) + "/bench/medsam2/encoder_torch.py";
    bench::PeerProcess peer(fmt::format("{}/usr/bin/python3 '{}' '{}'", bench::park_and_peer_prefix(), script,
                                        weights.checkpoint.string()));
    const auto said = peer.line();
    const bool with_torch = said.has_value();
    fmt::print("torch: {}\n", said ? *said : std::string("did not start"));
    struct Row {
        int threads = 1, workers = 0;
        std::vector<double> ours, ours_cpu;
        bench::TorchPasses torch;
        double macs = 0;
        bool torch_ok = true;
    };
    std::vector<Row> rows;
    for (const int threads : thread_counts) {
        Row row;
        row.threads = row.torch.threads = threads;
        rows.push_back(std::move(row));
    }
    const auto pass = [&](Row& row) {
        const auto macs_before = nn::gemm::multiply_adds_so_far();
        const double c0 = bench::process_cpu_s();
        const auto start = std::chrono::steady_clock::now();
        par::with_workers(row.threads, [&] {
            row.workers = par::concurrency();
            auto levels = trunk->forward(B::from_slice(slice, nn::tl::Shape{1, 3, 512, 512}));
            if (levels) (void)neck->forward(*levels);
        });
        row.ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        row.ours_cpu.push_back(bench::process_cpu_s() - c0);
        row.macs = static_cast<double>(nn::gemm::multiply_adds_so_far() - macs_before);
    };
    // Interleaved: at every round, each thread count in turn, a pass of ours and then one of
    // torch's, so that a busy spell of the machine falls on both and on every count alike.
    for (int r = 0; r < runs; ++r)
        for (Row& row : rows) {
            pass(row);
            if (with_torch && row.torch_ok) row.torch_ok = row.torch.ask(peer);
        }
    const double first = bench::median(rows.front().ours);
    for (const Row& row : rows) {
        const double ours = bench::median(row.ours);
        const double floor = bench::gemm_floor(row.macs, row.threads);
        fmt::print(
            "  floor {:.3f} s: the pass's {:.3g} matrix multiply-adds at our GEMM's rate on a 1024^3 product; "
            "ours / floor {:.2f}\n",
            floor, row.macs, ours / floor);
        std::ifstream avg("/proc/loadavg");
        std::string load;
        avg >> load;
        fmt::print(
            "encoder 512x512, {} thread{} (ran on {}, load {}): ours {:.3f} s, CPU {:.3f} s ({:.2f}x our time on {})",
            row.threads, row.threads == 1 ? "" : "s", row.workers, load, ours, bench::median(row.ours_cpu),
            ours / first, thread_counts.front());
        if (!with_torch || !row.torch_ok || row.torch.wall.size() != row.ours.size()) {
            fmt::print("; torch failed\n");
            continue;
        }
        const double theirs = row.torch.median_wall();
        const auto check = bench::waits(row.torch, rows.front().torch);
        fmt::print("; torch {:.3f} s, CPU {:.3f} s ({})", theirs, row.torch.median_pass().cpu_s, check.line);
        if (!check.ok)
            fmt::print("; no ratio (torch failed its check)\n");
        else if (!blas.fair())
            fmt::print("; on the reference BLAS: no ratio (medians of {})\n", runs);
        else
            fmt::print("; ours is {:.2f}x its time{} (medians of {})\n", ours / theirs,
                       blas.reference ? " [reference BLAS]" : "", runs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return qrv::bench::guarded_main("bench_encoder", [&] { return run(argc, argv); });
}
