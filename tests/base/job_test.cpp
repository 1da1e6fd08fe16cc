// The job primitive: one value over the channel, a worker that dies, cancellation through the
// progress object, and the token that marks a stale result.
#include "base/job.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace qrv::job {
namespace {

// Polls until the job leaves the running state or ten seconds pass.
template <class T>
Received wait(Job<T>& j, std::optional<T>& out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    Received r = j.try_receive(out);
    while (r == Received::Running && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r = j.try_receive(out);
    }
    return r;
}

TEST(JobPrimitive, ValueArrivesOnceThenTheChannelIsGone) {
    auto j = Job<int>::spawn(std::make_shared<progress::Progress>(), [](progress::Progress&) { return 7; });
    std::optional<int> v;
    ASSERT_EQ(wait(j, v), Received::Value);
    EXPECT_EQ(v, 7);
    v.reset();
    EXPECT_EQ(wait(j, v), Received::Gone);
    EXPECT_FALSE(v);
}

TEST(JobPrimitive, AWorkerThatThrowsEndsWithoutAValue) {
    auto j = Job<int>::spawn(std::make_shared<progress::Progress>(),
                             [](progress::Progress&) -> int { throw std::runtime_error("broken"); });
    std::optional<int> v;
    EXPECT_EQ(wait(j, v), Received::Gone);
    EXPECT_FALSE(v);
}

TEST(JobPrimitive, CancelReachesTheWorkerThroughItsProgress) {
    std::atomic<bool> started{false};
    auto j = Job<int>::spawn(std::make_shared<progress::Progress>(), [&started](progress::Progress& p) {
        started = true;
        while (!p.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return -1;
    });
    std::optional<int> v;
    EXPECT_EQ(j.try_receive(v), Received::Running);
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(j.try_receive(v), Received::Running);  // it waits for the request, not for time
    j.cancel();
    EXPECT_TRUE(j.progress->cancelled());
    ASSERT_EQ(wait(j, v), Received::Value);
    EXPECT_EQ(v, -1);
}

TEST(JobPrimitive, TheTokenTellsAStaleResult) {
    auto j = Job<int>::spawn(std::make_shared<progress::Progress>(), [](progress::Progress&) { return 1; }, Token{41});
    EXPECT_EQ(j.token, Token{41});
    const struct {
        std::uint64_t now;
        bool stale;
    } cases[] = {{41, false}, {42, true}, {40, true}, {0, true}};
    for (const auto& c : cases) EXPECT_EQ(j.token.stale(c.now), c.stale) << c.now;
    EXPECT_FALSE(Token{}.stale(0));  // a job started without a revision fits a caller without one
    std::optional<int> v;
    EXPECT_EQ(wait(j, v), Received::Value);
}

TEST(JobPrimitive, AContinuationRunsOnceWithTheValueOrWithNothing) {
    // Left before the value comes: the sending thread runs it; left after: it runs at once.
    for (const bool late : {false, true}) {
        for (const bool sends : {true, false}) {
            auto ch = std::make_shared<Channel<int>>();
            std::atomic<int> runs{0};
            std::optional<int> got;
            auto k = [&](std::optional<int> v) {
                ++runs;
                got = v;
            };
            if (!late) ch->on_ready(k);
            std::thread([s = Sender<int>(ch), sends]() mutable {
                if (sends) s.send(5);
            }).join();
            if (late) ch->on_ready(k);
            EXPECT_EQ(runs, 1) << late << sends;
            EXPECT_EQ(got, sends ? std::optional<int>(5) : std::nullopt) << late << sends;
            EXPECT_TRUE(ch->closed());
        }
    }
}

TEST(JobPrimitive, WaitingForTheWorkersEndReturnsWhenItEndsAndNotBefore) {
    std::atomic<bool> release{false};
    auto j = Job<int>::spawn(std::make_shared<progress::Progress>(), [&release](progress::Progress&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 3;
    });
    EXPECT_FALSE(j.finished());
    EXPECT_FALSE(j.receiver->wait_closed(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    release = true;
    EXPECT_TRUE(j.receiver->wait_closed(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_TRUE(j.finished());
    std::optional<int> v;
    EXPECT_EQ(j.try_receive(v), Received::Value);  // the value waits for the poll after the end
    EXPECT_EQ(v, 3);
}

}  // namespace
}  // namespace qrv::job
