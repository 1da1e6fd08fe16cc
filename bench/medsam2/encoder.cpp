// Speed of the image encoder (trunk and neck) on one 512 × 512 slice at the published sizes, on
// 1 and 16 threads, against torch running the same module on the same weights in the same run
// (Debian's python3-torch, OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to the thread count;
// reported as skipped when missing). Random weights are made by torch in a temporary folder.
// Prints the median of five runs for each (QRV_BENCH_RUNS to change), ours and torch's, our time
// against our own on the first thread count (more threads must never be slower), and the ratio to
// torch unless torch runs on the reference BLAS (see nn/peer_blas.hpp), and the floor: the pass's
// matrix products (multiply-adds counted by the GEMM module) at our GEMM's rate on a large product.
// Each count runs on at most that many workers, fewer when the machine's idle CPUs are fewer
// (printed); torch's threads wait parked, as ours do.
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
    double first = 0;
    for (const int threads : thread_counts) {
        std::vector<double> times;
        int workers = 0;
        const auto macs_before = nn::gemm::multiply_adds_so_far();
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            par::with_workers(threads, [&] {
                workers = par::concurrency();
                auto levels = trunk->forward(B::from_slice(slice, nn::tl::Shape{1, 3, 512, 512}));
                if (levels) (void)neck->forward(*levels);
            });
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        const double macs = static_cast<double>(nn::gemm::multiply_adds_so_far() - macs_before) / runs;
        std::sort(times.begin(), times.end());
        const double ours = times[times.size() / 2];
        if (first == 0) first = ours;
        const double floor = bench::gemm_floor(macs, threads);
        fmt::print(
            "  floor {:.3f} s: the pass's {:.3g} matrix multiply-adds at our GEMM's rate on a 1024^3 product; "
            "ours / floor {:.2f}\n",
            floor, macs, ours / floor);
        const double theirs = weights.torch_seconds("bench-time", threads, runs);
        std::ifstream avg("/proc/loadavg");
        std::string load;
        avg >> load;
        fmt::print("encoder 512x512, {} thread{} (ran on {}, load {}): ours {:.3f} s ({:.2f}x our time on {})", threads,
                   threads == 1 ? "" : "s", workers, load, ours, ours / first, thread_counts.front());
        if (theirs <= 0)
            fmt::print("; torch failed\n");
        else if (!blas.fair())
            fmt::print("; torch {:.3f} s on the reference BLAS: no ratio (medians of {})\n", theirs, runs);
        else
            fmt::print("; torch {:.3f} s; ours is {:.2f}x its time{} (medians of {})\n", theirs, ours / theirs,
                       blas.reference ? " [reference BLAS]" : "", runs);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return qrv::bench::guarded_main("bench_encoder", [&] { return run(argc, argv); });
}
