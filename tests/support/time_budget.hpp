// Wall-clock budgets for tests that guard against runaway work. A budget is set for the optimised
// build; the sanitizer builds run the same code several times slower, so their budget grows by the
// same factor and the check still fails on work that grows out of bounds.
#pragma once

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

}  // namespace qrv::testing
