// The job primitive: one value over the channel, a worker that dies, cancellation through the
// progress object, the token that marks a stale result, and the crew that joins its workers and
// cancels them at their deadlines.
#include "base/job.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Runs until its cancel flag is set (or ten seconds pass); how long it ran.
std::chrono::steady_clock::duration until_cancelled(progress::Progress& p) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!p.cancelled() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::steady_clock::now() - t0;
}

TEST(JobCrew, StopCancelsTheRunningJobsAndReturnsOnlyOnceTheirThreadsHaveEnded) {
    using namespace std::chrono_literals;
    Crew crew;
    std::atomic<int> ended{0};
    std::vector<Job<int>> jobs;
    for (int i = 0; i < 3; ++i)
        jobs.push_back(
            Job<int>::spawn_in(crew, std::make_shared<progress::Progress>(), [&ended, i](progress::Progress& p) {
                (void)until_cancelled(p);
                std::this_thread::sleep_for(20ms);  // the end of the work is still waited for
                ++ended;
                return i;
            }));
    EXPECT_EQ(crew.running(), 3u);
    crew.stop();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(crew.running(), 0u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(jobs[static_cast<std::size_t>(i)].progress->cancelled());
        EXPECT_TRUE(jobs[static_cast<std::size_t>(i)].finished());
        std::optional<int> v;
        EXPECT_EQ(jobs[static_cast<std::size_t>(i)].try_receive(v), Received::Value);
        EXPECT_EQ(v, i);
    }
    // A stopped crew runs nothing: the job reads as gone at once.
    std::atomic<bool> ran{false};
    auto late = Job<int>::spawn_in(crew, std::make_shared<progress::Progress>(), [&ran](progress::Progress&) {
        ran = true;
        return 1;
    });
    std::optional<int> v;
    EXPECT_EQ(late.try_receive(v), Received::Gone);
    EXPECT_FALSE(ran);
}

TEST(JobCrew, ADeadlineCancelsAJobStillRunningThenAndNoOtherJob) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    // The crew reads its deadlines on a clock this test moves, so what is decided does not
    // depend on how soon a thread starts on a loaded machine.
    std::atomic<Clock::rep> ticks{0};
    const Clock::time_point t0{};
    Crew crew([&] { return t0 + Clock::duration(ticks.load()); });
    const auto set_clock = [&](Clock::duration d) {
        ticks.store(d.count());
        crew.check_deadlines();
    };
    // Started in this order; the first job's deadline must not hold up the second's.
    const struct {
        std::chrono::milliseconds deadline;
        bool waits;  // runs until cancelled, else returns at once
    } cases[] = {{10000ms, true}, {100ms, true}, {50ms, false}, {300ms, true}};
    std::vector<Job<int>> jobs;
    for (const auto& c : cases)
        jobs.push_back(Job<int>::spawn_in(
            crew, std::make_shared<progress::Progress>(),
            [waits = c.waits](progress::Progress& p) {
                if (waits) (void)until_cancelled(p);
                return 1;
            },
            {}, t0 + c.deadline));
    const auto cancelled = [&] {
        std::vector<bool> v;
        for (const auto& j : jobs) v.push_back(j.progress->cancelled());
        return v;
    };
    // The job that returns at once ends before its deadline: it is never cancelled, even when the
    // clock passes its deadline afterwards.
    std::optional<int> v;
    ASSERT_EQ(wait(jobs[2], v), Received::Value);
    // Its thread counts as ended a moment after its value has come.
    const auto ended_by = Clock::now() + 10s;
    while (crew.running() > 3 && Clock::now() < ended_by) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(crew.running(), 3u);
    const struct {
        std::chrono::milliseconds at;
        std::vector<bool> cancelled;
        int ends;  // the job that ends at this time, or -1
    } steps[] = {
        {49ms, {false, false, false, false}, -1}, {50ms, {false, false, false, false}, -1},
        {99ms, {false, false, false, false}, -1}, {100ms, {false, true, false, false}, 1},
        {299ms, {false, true, false, false}, -1}, {300ms, {false, true, false, true}, 3},
    };
    for (const auto& s : steps) {
        set_clock(s.at);
        EXPECT_EQ(cancelled(), s.cancelled) << s.at.count() << " ms";
        if (s.ends >= 0) {
            v.reset();
            EXPECT_EQ(wait(jobs[static_cast<std::size_t>(s.ends)], v), Received::Value) << s.at.count() << " ms";
        }
    }
    // The threads of the ended jobs count as ended a moment after their value has come.
    const auto until = Clock::now() + 10s;
    while (crew.running() > 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(crew.running(), 1u);
    crew.stop();  // the long deadline is not waited for
    EXPECT_TRUE(jobs[0].finished());
}

// On the steady clock the watch thread cancels a job that is still running at its deadline, and
// not before it.
TEST(JobCrew, TheWatchThreadCancelsAtTheDeadlineOnTheSteadyClock) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    Crew crew;
    const auto deadline = Clock::now() + 50ms;
    auto j = Job<Clock::time_point>::spawn_in(
        crew, std::make_shared<progress::Progress>(),
        [](progress::Progress& p) {
            (void)until_cancelled(p);
            return Clock::now();
        },
        {}, deadline);
    std::optional<Clock::time_point> seen;
    ASSERT_EQ(wait(j, seen), Received::Value);
    EXPECT_TRUE(j.progress->cancelled());
    EXPECT_GE(*seen, deadline);
}

}  // namespace
}  // namespace qrv::job
