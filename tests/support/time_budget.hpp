// Wall-clock budgets for tests that guard against runaway work. A budget is set for the optimised
// build; the sanitizer builds run the same code several times slower, so their budget grows by the
// same factor and the check still fails on work that grows out of bounds.
#pragma once

#include <ctime>

namespace qrv::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kSlowdown = 10.0;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr double kSlowdown = 4.0;
#else
inline constexpr double kSlowdown = 1.0;
#endif

// Seconds allowed for work that takes a fraction of `seconds` in the optimised build.
constexpr double budget(double seconds) { return seconds * kSlowdown; }

// The CPU seconds this process has used, its pool's threads included. Work measured by it against
// a budget is judged by what it did, not by how much of the machine other processes held meanwhile.
inline double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace qrv::testing
