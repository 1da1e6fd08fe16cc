// The matrix products of small networks at 1 and 16 threads: each product runs on the threads
// its work pays for (nn::gemm::threads_for), against the same 64-row blocks all handed to the
// pool whatever their size (how every product ran before), in the same run. The shapes are the
// linear layers and attention products of small networks (rows × in → out), from a few thousand
// multiply-adds per block to a published-size layer. Each figure is the median of 3 runs of the
// median of 200 calls (20 for the largest). More threads must never be slower than one.
// usage: bench_small_products
#include <cstdio>
#include <random>
#include <vector>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "support/timing.hpp"
#include "support/wait_policy_peer.hpp"

namespace {

namespace gemm = qrv::nn::gemm;
namespace par = qrv::par;
namespace bench = qrv::bench;

struct Shape {
    std::size_t m, k, n;
};

// Every 64-row block a task of the pool, as products ran before they chose their threads.
void every_block_to_the_pool(const Shape& s, const float* a, const float* b, float* c) {
    const std::size_t blocks = (s.m + gemm::block_rows - 1) / gemm::block_rows;
    par::for_each_index(blocks, [&](std::size_t i) {
        const std::size_t r0 = i * gemm::block_rows, rows = std::min(gemm::block_rows, s.m - r0);
        gemm::sgemm_serial(rows, s.k, s.n, 1.0f, {a + r0 * s.k, s.k, 1}, {b, s.n, 1}, 0.0f, {c + r0 * s.n, s.n, 1},
                           false);
    });
}

}  // namespace

int main() {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    const Shape shapes[] = {{128, 32, 32},    {256, 64, 64},    {512, 64, 128},   {1024, 128, 128},
                            {2048, 128, 256}, {4096, 256, 256}, {4096, 768, 768}, {2048, 768, 2304}};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::printf("%-18s %8s %8s  %12s %12s  %7s  %s\n", "m x k x n", "threads", "chosen", "ours ms", "pool ms", "ratio",
                "ours / ours at 1 thread");
    for (const Shape& s : shapes) {
        std::vector<float> a(s.m * s.k), b(s.k * s.n), c(s.m * s.n), d(s.m * s.n);
        for (auto& x : a) x = u(rng);
        for (auto& x : b) x = u(rng);
        const int calls = s.m * s.k * s.n > 1e9 ? 20 : 200;
        double at_one = 0.0;
        for (int threads : {1, 16}) {
            par::with_threads(threads, [&] {
                auto ours = [&] {
                    gemm::sgemm(s.m, s.k, s.n, 1.0f, {a.data(), s.k, 1}, {b.data(), s.n, 1}, 0.0f, {c.data(), s.n, 1},
                                false, gemm::pool_threads());
                };
                auto pool = [&] { every_block_to_the_pool(s, a.data(), b.data(), d.data()); };
                std::vector<double> o, p;
                for (int r = 0; r < 3; ++r) {
                    o.push_back(bench::median_ms(calls, ours));
                    p.push_back(bench::median_ms(calls, pool));
                }
                if (c != d) {
                    std::printf("the two splits differ on %zux%zux%zu\n", s.m, s.k, s.n);
                    std::exit(1);
                }
                const double om = bench::median(o), pm = bench::median(p);
                if (threads == 1) at_one = om;
                std::printf("%5zu x %4zu x %4zu %8d %8d  %12.4f %12.4f  %7.2f  %.2f%s\n", s.m, s.k, s.n, threads,
                            gemm::threads_for(s.m, s.k, s.n, gemm::pool_threads()), om, pm, om / pm, om / at_one,
                            om > 1.1 * at_one ? " (slower than one thread)" : "");
            });
        }
    }
    return 0;
}
