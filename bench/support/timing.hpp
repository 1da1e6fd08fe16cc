// Wall-clock and CPU-time helpers shared by the benchmark programs.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace qrv::bench {

// This process's CPU time (all its threads) in seconds.
inline double process_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The wall time of one call in milliseconds.
inline double ms_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The middle value (the upper one of an even count); the list must not be empty.
inline double median(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// The median wall time in milliseconds of n calls of frame() (0 for n <= 0).
template <class F>
double median_ms(int n, F&& frame) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        frame();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    return t.empty() ? 0.0 : median(std::move(t));
}

// One figure of a benchmark program: its name and value in milliseconds, on a line of their own.
inline void figure(const char* name, double v) { std::printf("%s %.3f\n", name, v); }

}  // namespace qrv::bench
