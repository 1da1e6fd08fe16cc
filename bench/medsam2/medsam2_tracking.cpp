// Speed of slice tracking at the published sizes with random weights: a synthetic 512 × 512 × 101
// stack, a box on slice 50, tracked both ways through QRV_BENCH_TRACK_EACH_WAY slices on each
// side (default 50, the whole stack), on 1, 8 and 16 threads (QRV_BENCH_TRACK_DEPTH and
// QRV_BENCH_TRACK_THREADS change the depth and run one thread count). Ours: the engine's propagation, the
// time of each tracked slice taken between its progress reports (encoding, memory attention, head
// and memory encoding); reported as the median and the mean per tracked slice and the whole run.
// Peer: torch doing the same per tracked slice on the same weights in the same run (Debian's
// python3-torch; reported as skipped when missing), median of five, with no ratio when it runs on
// the reference BLAS (see nn/peer_blas.hpp). Also the peak resident
// memory after each run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/engine.hpp"
#include "medsam2/published_weights.hpp"
#include "nn/peer_blas.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The time of every tracked slice, from one "Slice" report to the next (the last to the end).
struct Timer : qrv::progress::ProgressSink {
    std::vector<Clock::time_point> marks;
    void report(std::string_view m, float) override {
        if (m.starts_with("Slice")) marks.push_back(Clock::now());
    }
};

double peak_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
    using namespace qrv;
    const auto blas = bench::peer_blas();
    fmt::print("{}\n", blas.line());
    const char* env = std::getenv("QRV_BENCH_TRACK_EACH_WAY");
    const std::size_t each_way = env ? std::strtoul(env, nullptr, 10) : 50;
    const char* depth_env = std::getenv("QRV_BENCH_TRACK_DEPTH");
    const std::size_t depth = std::max<std::size_t>(depth_env ? std::strtoul(depth_env, nullptr, 10) : 101, 1);
    const char* threads_env = std::getenv("QRV_BENCH_TRACK_THREADS");
    std::vector<int> thread_counts{1, 8, 16};
    if (threads_env) thread_counts = {std::max(std::atoi(threads_env), 1)};
    const bench::PublishedWeights weights("tracking", "bench-track-weights");
    if (const auto code = weights.unusable("tracking")) return *code;
    medsam2::preprocess::Prepared stack;
    stack.depth = depth;
    stack.rows = stack.cols = 512;
    for (std::size_t k = 0; k < stack.depth; ++k) {
        std::vector<std::uint8_t> s(512 * 512);
        for (std::size_t i = 0; i < 512; ++i)
            for (std::size_t j = 0; j < 512; ++j) {
                const double dy = double(i) - 256.0, dx = double(j) - 250.0 - double(k) * 0.5;
                s[i * 512 + j] =
                    dx * dx + dy * dy < 90.0 * 90.0 ? 200 : static_cast<std::uint8_t>((i * 7 + j * 3) % 60);
            }
        stack.slices.push_back(std::move(s));
    }
    const medsam2::engine::EnginePrompt box = medsam2::engine::PointsPrompt{{{160, 150, 2}, {350, 340, 3}}};
    medsam2::infer::PropagateOptions o;
    o.slices_each_way = each_way;

    constexpr int runs = 5;
    for (const int threads : thread_counts) {
        auto engine = par::with_threads(
            threads, [&] { return medsam2::engine::Engine::load(*weights.map, nn::device::DevicePref::Cpu); });
        if (!engine) {
            fmt::print("tracking: {:#}\n", engine.error());
            return 1;
        }
        Timer timer;
        const auto start = Clock::now();
        const auto seg =
            par::with_threads(threads, [&] { return (*engine)->propagate(stack, depth / 2, box, o, timer); });
        const auto end = Clock::now();
        if (!seg) {
            fmt::print("tracking: {:#}\n", seg.error());
            return 1;
        }
        timer.marks.push_back(end);
        double sum = 0;
        std::vector<double> per_slice;
        for (std::size_t i = 0; i + 1 < timer.marks.size(); ++i) {
            const double s = std::chrono::duration<double>(timer.marks[i + 1] - timer.marks[i]).count();
            per_slice.push_back(s);
            sum += s;
        }
        std::sort(per_slice.begin(), per_slice.end());
        const double best = per_slice.empty() ? 0.0 : per_slice[per_slice.size() / 2];
        const std::size_t tracked = timer.marks.size() - 1;
        const double whole = std::chrono::duration<double>(end - start).count();
        const double theirs = weights.torch_seconds("bench-track-time", threads, runs);
        fmt::print(
            "tracking {} slices ({} tracked), {} thread{}: ours {:.3f} s per tracked slice (median; mean {:.3f}), "
            "run {:.1f} s, peak {:.0f} MB",
            seg->slices_run, tracked, threads, threads == 1 ? "" : "s", best, sum / double(tracked), whole, peak_mb());
        if (theirs <= 0)
            fmt::print("; torch failed\n");
        else if (!blas.fair())
            fmt::print("; torch {:.3f} s per tracked slice (median of {}) on the reference BLAS: no ratio\n", theirs,
                       runs);
        else
            fmt::print("; torch {:.3f} s per tracked slice (median of {}); ours is {:.2f}x its time\n", theirs, runs,
                       best / theirs);
        std::fflush(stdout);
    }
    return 0;
}
