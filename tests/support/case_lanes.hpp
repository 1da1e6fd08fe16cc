// Independent cases of a table run a few at a time on the pool: each case's own loops still take
// the whole pool, and each case writes only its own slot, so the table is the one that running
// the cases one after another gives, whatever the timing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "base/par.hpp"

namespace qrv::testing {

// Calls run(i) for every i in [0, n), at most `at_once` of them at the same time (a lane takes the
// next case when its case ends). A lane is isolated: a thread waiting inside a case for that case's
// loops never takes up another lane, whose whole run of cases would then hold up its own.
template <class F>
void run_cases_in_lanes(std::size_t n, std::size_t at_once, F&& run) {
    if (n == 0) return;
    std::atomic<std::size_t> next{0};
    par::for_each_index(std::clamp<std::size_t>(at_once, 1, n), [&](std::size_t) {
        par::isolated([&] {
            for (std::size_t i = next++; i < n; i = next++) run(i);
        });
    });
}

}  // namespace qrv::testing
