// The lanes that run a table's cases a few at a time: every case runs once, no more run together
// than asked, and the lanes do run side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/par.hpp"
#include "support/case_lanes.hpp"

namespace qrv::testing {
namespace {

TEST(CaseLanes, EveryCaseOnceAndNoMoreAtATimeThanAsked) {
    struct Shape {
        std::size_t cases, at_once;
    };
    for (const Shape s : {Shape{0, 4}, Shape{1, 4}, Shape{3, 0}, Shape{7, 1}, Shape{70, 4}, Shape{5, 64}}) {
        SCOPED_TRACE(::testing::Message() << s.cases << " cases, " << s.at_once << " at once");
        std::vector<std::atomic<int>> runs(s.cases);
        std::vector<std::size_t> order;
        std::mutex m;
        std::condition_variable cv;
        std::size_t started = 0, running = 0, peak = 0;
        // A case starts its work once every lane holds a case (or every case has started), so that
        // the lanes overlap and a lane too many would show in the peak; where the pool has fewer
        // threads than lanes, the cases do not wait.
        const std::size_t lanes = std::min(std::max<std::size_t>(s.at_once, 1), s.cases);
        const bool overlap = lanes <= static_cast<std::size_t>(par::concurrency());
        run_cases_in_lanes(s.cases, s.at_once, [&](std::size_t i) {
            {
                std::unique_lock lock(m);
                ++started;
                peak = std::max(peak, ++running);
                cv.notify_all();
                if (overlap)
                    cv.wait_for(lock, std::chrono::minutes(2), [&] { return running >= lanes || started == s.cases; });
                order.push_back(i);
            }
            // A case's own loop on the pool, as a registration's.
            std::atomic<std::size_t> inner{0};
            par::for_each_index(64, [&](std::size_t) { ++inner; });
            EXPECT_EQ(inner.load(), 64u);
            ++runs[i];
            std::lock_guard lock(m);
            --running;
        });
        for (std::size_t i = 0; i < s.cases; ++i) EXPECT_EQ(runs[i].load(), 1) << "case " << i;
        EXPECT_LE(peak, std::max<std::size_t>(s.at_once, 1));
        // One lane takes the cases in their order.
        if (s.at_once <= 1) {
            EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        }
    }
}

// Two cases each waiting for the other to start end only when two lanes run them side by side.
TEST(CaseLanes, TwoLanesRunSideBySide) {
    if (par::concurrency() < 2) GTEST_SKIP() << "the pool has one thread";
    std::mutex m;
    std::condition_variable cv;
    int started = 0;
    std::vector<bool> met(2, false);
    run_cases_in_lanes(2, 2, [&](std::size_t i) {
        std::unique_lock lock(m);
        ++started;
        cv.notify_all();
        // A bound that only a lost lane reaches: the other case starts as soon as a worker takes it.
        met[i] = cv.wait_for(lock, std::chrono::minutes(2), [&] { return started == 2; });
    });
    EXPECT_TRUE(met[0] && met[1]) << "the second case waited for the first to end";
}

}  // namespace
}  // namespace qrv::testing
