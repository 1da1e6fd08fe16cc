// Speed of one tracked slice's decoding at the published sizes: the memory attention over seven
// memory frames and sixteen object pointers (7,232 keys) and then the SAM head with a box, on 1, 8
// and 16 threads, against torch running the same modules on the same weights in the same run
// (Debian's python3-torch, OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to the thread count;
// reported as skipped when missing). Random weights are made by torch in a temporary folder.
// Prints the median of five runs for each, ours and torch's; no ratio when torch runs on the
// reference BLAS (see nn/peer_blas.hpp).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/memattn.hpp"
#include "medsam2/published_weights.hpp"
#include "medsam2/sam.hpp"
#include "nn/cache.hpp"
#include "nn/peer_blas.hpp"

namespace {

using B = qrv::nn::tl::Cpu;
using qrv::nn::tl::Shape;

B::Tensor random(Shape shape, std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(shape.numel());
    for (auto& x : v) x = d(rng);
    return B::from_slice(v, shape);
}

}  // namespace

int main() {
    using namespace qrv;
    const bench::PublishedWeights weights("decoding", "bench-decode-weights");
    if (const auto code = weights.unusable("decoding")) return *code;
    const nn::params::Params p(*weights.map);
    auto attn = medsam2::memattn::MemoryAttention<B>::load(p);
    auto head = medsam2::sam::SamHead<B>::load(p);
    if (!attn || !head) {
        fmt::print("decoding: {:#}\n", !attn ? attn.error() : head.error());
        return 1;
    }
    constexpr std::size_t keys = 7 * 1024 + 64;
    std::mt19937 rng(1);
    const auto cur = random(Shape{1, 1024, 256}, rng), pos = random(Shape{1, 1024, 256}, rng);
    const auto memory = random(Shape{1, keys, 64}, rng), memory_pos = random(Shape{1, keys, 64}, rng);
    const medsam2::decoder::HighRes<B> hr{random(Shape{1, 32, 128, 128}, rng), random(Shape{1, 64, 64, 64}, rng)};
    const std::vector<medsam2::prompt::Point> box{{150, 160, 2}, {330, 300, 3}};

    constexpr int runs = 5;
    const auto blas = bench::peer_blas();
    fmt::print("{}\n", blas.line());
    for (const int threads : {1, 8, 16}) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            par::with_threads(threads, [&] {
                auto x = attn->forward(cur, pos, memory, memory_pos, 64);
                x = B::reshape(B::transpose(std::move(x), 1, 2), Shape{1, 256, 32, 32});
                (void)head->forward(std::move(x), hr, box, std::nullopt, false);
            });
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(times.begin(), times.end());
        const double best = times[times.size() / 2];
        const double theirs = weights.torch_seconds("bench-decode-time", threads, runs);
        fmt::print("memory attention ({} keys) + SAM head, {} thread{}: ours {:.3f} s", keys, threads,
                   threads == 1 ? "" : "s", best);
        if (theirs <= 0)
            fmt::print("; torch failed\n");
        else if (!blas.fair())
            fmt::print("; torch {:.3f} s on the reference BLAS: no ratio (medians of {})\n", theirs, runs);
        else
            fmt::print("; torch {:.3f} s; ours is {:.2f}x its time (medians of {})\n", theirs, best / theirs, runs);
        std::fflush(stdout);
    }
    return 0;
}
