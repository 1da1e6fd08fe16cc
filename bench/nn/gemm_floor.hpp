// The floor a network benchmark names: the rate (FLOP/s) our GEMM reaches on a 1024 x 1024 x 1024
// product on the same threads (median of three after a warm-up), at which the network's
// multiply-adds would take their least time.
#pragma once

#include <cstddef>
#include <vector>

#include "base/par.hpp"
#include "nn/gemm.hpp"
#include "support/timing.hpp"

namespace qrv::bench {

inline double gemm_rate(int threads) {
    constexpr std::size_t n = 1024;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    std::vector<double> times;
    par::with_threads(threads, [&] {
        for (int i = 0; i < 4; ++i) {
            const double ms = ms_of([&] {
                nn::gemm::sgemm(n, n, n, 1.0f, {a.data(), n, 1}, {b.data(), n, 1}, 0.0f, {c.data(), n, 1}, false,
                                threads);
            });
            if (i > 0) times.push_back(ms / 1000.0);  // the first call warms up
        }
    });
    return 2.0 * n * n * n / median(times);
}

// The floor of a pass of `macs` multiply-adds on `threads` threads, in seconds.
inline double gemm_floor(double macs, int threads) { return 2.0 * macs / gemm_rate(threads); }

}  // namespace qrv::bench
