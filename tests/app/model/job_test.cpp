// The job mechanism: polling, dead workers, cancellation and replaced jobs.
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/job.hpp"
#include "base/par.hpp"
#include "support/time_budget.hpp"

namespace qrv::app {
namespace {

// Stands in for the viewer's repaint request and records it. The start value of last is negative,
// so a delay that was really asked for can't be mistaken for "never asked".
struct RecordingRepaint final : Repaint {
    int asks = 0;
    double last = -1.0;
    void repaint_after(double s) override {
        ++asks;
        last = s;
    }
};

// Polls the slot every 2 ms, as successive frames would, and ends in one of three ways: a value
// arrives, the poll empties the slot without one, or the time budget runs out. The last two both
// give nullopt, so a caller that expects no value must also look at the slot: empty means the job
// ended, filled means the wait timed out.
template <class T>
std::optional<T> poll_until(std::optional<Job<T>>& slot, RecordingRepaint& r, std::optional<std::string>& status) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(testing::budget(10.0));
    while (std::chrono::steady_clock::now() < end) {
        if (auto v = poll_job(r, slot, "Registration", status)) return v;
        // Must come after the check for a value, since the poll that hands over a value empties
        // the slot too.
        if (!slot) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
}

TEST(Job, EmptySlotGivesNothingAndAsksNoRepaint) {
    RecordingRepaint r;
    std::optional<Job<int>> slot;
    std::optional<std::string> status = "kept";
    EXPECT_FALSE(poll_job(r, slot, "Loading", status));
    EXPECT_EQ(r.asks, 0);
    EXPECT_EQ(status, "kept");
}

TEST(Job, ValueSentBeforeTheNextFrameIsReceived) {
    RecordingRepaint r;
    std::optional<std::string> status;
    std::optional<Job<int>> slot =
        Job<int>::spawn(std::make_shared<progress::Progress>(), [](progress::Progress&) { return 42; });
    // Let the worker finish and close its end before the poll: the value still comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A single poll, not poll_until, because the value has to come at the first look after the
    // worker ended.
    auto v = poll_job(r, slot, "Registration", status);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 42);
    EXPECT_FALSE(slot);
    EXPECT_FALSE(status);
}

TEST(Job, RunningJobAsksForARepaintIn100ms) {
    RecordingRepaint r;
    std::optional<std::string> status;
    // The worker holds this flag by reference, so it must return before the test's scope ends; the
    // poll_until at the end waits for that.
    std::atomic<bool> go{false};
    std::optional<Job<int>> slot = Job<int>::spawn(std::make_shared<progress::Progress>(), [&go](progress::Progress&) {
        while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    });
    // The worker can't finish while go is false, so this one poll must find it running and ask
    // exactly once.
    EXPECT_FALSE(poll_job(r, slot, "Loading", status));
    EXPECT_EQ(r.asks, 1);
    EXPECT_DOUBLE_EQ(r.last, 0.1);
    EXPECT_TRUE(slot);
    go = true;
    EXPECT_EQ(poll_until(slot, r, status), 1);
}

TEST(Job, WorkerThatThrowsIsReportedByName) {
    RecordingRepaint r;
    // A text is already there, so the test also shows that a dead worker's message replaces it.
    std::optional<std::string> status = "earlier text";
    std::optional<Job<int>> slot =
        Job<int>::spawn(std::make_shared<progress::Progress>(),
                        [](progress::Progress&) -> int { throw std::runtime_error("broken invariant"); });
    EXPECT_FALSE(poll_until(slot, r, status));
    EXPECT_FALSE(slot);
    EXPECT_EQ(status, "Registration thread terminated unexpectedly");
}

TEST(Job, CancelledFailuresStaySilentOthersAreReported) {
    struct Case {
        Error error;
        std::optional<std::string> expected;
    };
    // Adding context keeps the error's kind: this one reads "outer: cancelled" and still counts as
    // a cancel.
    Error inner("cancelled", ErrorKind::Cancelled);
    inner.context("outer");
    Error reg("registration cancelled", ErrorKind::Cancelled);
    Error plain("no overlap");
    plain.context("phase 3");
    const Case cases[] = {
        {inner, std::nullopt},
        {reg, std::nullopt},
        // The kind decides, not the words: a failure that only mentions a cancel is reported.
        {Error("registration cancelled"), "Registration failed: registration cancelled"},
        {Error("Cancelled by user"), "Registration failed: Cancelled by user"},
        {plain, "Registration failed: phase 3: no overlap"},
    };
    for (const auto& c : cases) {
        std::optional<std::string> status;
        report_failure("Registration", c.error, status);
        EXPECT_EQ(status, c.expected) << c.error.chain();
    }
    EXPECT_EQ(discarded_text("Body contour"),
              "Body contour finished, but the workspace changed while it was running - the result was discarded.");
}

TEST(Job, CancelFlagReachesTheWorkerAndTheSlotStaysUntilItReturns) {
    RecordingRepaint r;
    std::optional<std::string> status;
    auto p = std::make_shared<progress::Progress>();
    using V = Result<int>;
    std::optional<Job<V>> slot = Job<V>::spawn(p, [](progress::Progress& pr) -> V {
        while (!pr.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Error e("cancelled", ErrorKind::Cancelled);
        e.context("outer");
        return std::unexpected(e);
    });
    // The slot and the worker share one progress object, which is how the flag gets across.
    // Without this call the worker would loop forever.
    slot->progress->cancel();
    auto v = poll_until(slot, r, status);
    // Two layers: the optional says that a value arrived, the Result inside it says that the run
    // failed.
    ASSERT_TRUE(v);
    ASSERT_FALSE(*v);
    report_failure("Registration", v->error(), status);
    EXPECT_FALSE(status);
}

TEST(Job, ReplacedJobsValueNeverArrives) {
    RecordingRepaint r;
    std::optional<std::string> status;
    auto go = std::make_shared<std::atomic<bool>>(false);  // the first worker outlives its slot
    std::optional<Job<int>> slot = Job<int>::spawn(std::make_shared<progress::Progress>(), [go](progress::Progress&) {
        while (!*go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    });
    // Replaces the job while its worker is still held, so the first worker can only return its 1
    // after its slot is gone.
    slot = Job<int>::spawn(std::make_shared<progress::Progress>(), [](progress::Progress&) { return 2; });
    *go = true;
    EXPECT_EQ(poll_until(slot, r, status), 2);
    // Gives the first worker time to return, so that a late 1 would show in the next poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(poll_job(r, slot, "Registration", status));
    EXPECT_FALSE(status);
}

// A worker's loops run on the whole pool, also when the job is started from inside a narrowed
// one (a loop limited to one thread, say): the viewer's runs get the threads the library's other
// callers get.
TEST(Job, TheWorkerHasTheWholePool) {
    // Read before any narrowing, as the width each worker must see.
    const int whole = par::concurrency();
    RecordingRepaint r;
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the pool's width is one process-wide count that a narrowed loop sets
    // for every thread: only the plain start is asked.
    const std::vector<int> outers{0};
#else
    // 0 starts the job plainly, 1 starts it inside a loop limited to one thread. With a pool of 8,
    // the worker must report 8 in both cases.
    const std::vector<int> outers{0, 1};
#endif
    for (const int outer : outers) {
        std::optional<std::string> status;
        const auto start = [] {
            return Job<int>::spawn(std::make_shared<progress::Progress>(),
                                   [](progress::Progress&) { return par::concurrency(); });
        };
        std::optional<Job<int>> slot = outer == 0 ? start() : par::with_threads(outer, start);
        const auto seen = poll_until(slot, r, status);
        ASSERT_TRUE(seen) << outer;
        EXPECT_EQ(*seen, whole) << outer;
    }
}

}  // namespace
}  // namespace qrv::app
