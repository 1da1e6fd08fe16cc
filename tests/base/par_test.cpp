#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "base/par.hpp"

namespace qrv::par {
namespace {

TEST(Par, MapsKeepInputOrder) {
    std::vector<int> in(10000);
    std::iota(in.begin(), in.end(), 0);
    auto out = map(in, [](int v) { return std::to_string(v * 2); });
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], std::to_string(in[i] * 2));

    auto odd = filter_map(in, [](int v) -> std::optional<int> {
        if (v % 2) return v;
        return std::nullopt;
    });
    ASSERT_EQ(odd.size(), 5000u);
    for (std::size_t i = 0; i < odd.size(); ++i) ASSERT_EQ(odd[i], static_cast<int>(2 * i + 1));

    auto sq = map_index(100, [](std::size_t i) { return i * i; });
    EXPECT_EQ(sq[99], 9801u);
    EXPECT_TRUE(map(std::vector<int>{}, [](int v) { return v; }).empty());
}

// The workers and allocator arenas the pool starts with under an address-space limit.
TEST(Par, BudgetFollowsTheAddressSpaceLeft) {
    constexpr std::size_t MB = std::size_t{1} << 20;
    struct Row {
        std::optional<std::size_t> room;
        int cores;
        Budget want;
    };
    for (const Row& r : std::vector<Row>{
             {std::nullopt, 32, {32, std::nullopt}},  // no limit: every core, the allocator's own arenas
             {std::size_t{0}, 32, {1, 1}},            // nothing left: the calling thread alone
             {150 * MB, 32, {4, 1}},                  // 300 MB less what the program maps
             {1300 * MB, 32, {32, 5}},                // 1.5 GB
             {1300 * MB, 4, {4, 4}},
             {100 * 1024 * MB, 0, {1, 1}},
         })
        EXPECT_EQ(budget(r.room, r.cores), r.want) << (r.room ? *r.room / MB : 0) << " MB, " << r.cores << " cores";
}

// The workers a run takes on a machine of 32 CPUs (or what its mask and quota allow) as others
// keep some of them busy.
TEST(Par, WorkersFitWhatTheMachineLeavesIdle) {
    struct Row {
        int wanted;
        Machine m;
        int want;
    };
    for (const Row& r : std::vector<Row>{
             {16, {32, std::nullopt, 0.0}, 16},   // idle: what it wants
             {64, {32, std::nullopt, 0.0}, 32},   // no more than the mask allows
             {16, {32, std::nullopt, 16.0}, 16},  // half busy: 16 idle
             {32, {32, std::nullopt, 16.2}, 16},
             {32, {32, std::nullopt, 20.0}, 8},  // 12 idle: the power of two below
             {4, {32, std::nullopt, 20.0}, 4},
             {12, {32, std::nullopt, 20.0}, 8},  // not 12: then 13 wanted would take fewer
             {24, {24, std::nullopt, 0.0}, 24},  // idle, not a power of two: all of them
             {16, {32, std::nullopt, 32.0}, 4},  // every CPU busy: an eighth of them
             {16, {32, std::nullopt, 31.6}, 4},
             {2, {32, std::nullopt, 32.0}, 2},
             {16, {8, std::nullopt, 8.0}, 1},
             {16, {64, std::nullopt, 60.0}, 8},
             {16, {32, 4.0, 0.0}, 4},  // a quota of 4 CPUs
             {16, {32, 2.5, 0.0}, 2},
             {16, {32, 0.5, 0.0}, 1},
             {16, {32, 6.0, 28.0}, 4},             // 4 left of the machine under a quota of 6
             {16, {8, std::nullopt, 2.0}, 4},      // a mask of 8, 6 idle
             {8, {8, std::nullopt, 0.4}, 8},       // a little busy: rounds to all
             {0, {32, std::nullopt, 0.0}, 1},      // never fewer than one
             {16, {0, std::nullopt, 0.0}, 1},
         })
        EXPECT_EQ(fit(r.wanted, r.m), r.want) << r.wanted << " wanted, " << r.m.allowed << " allowed, quota "
                                              << r.m.quota.value_or(-1) << ", others " << r.m.busy_others;
    // More threads allowed never means fewer workers, nor more than allowed, at any load.
    for (const std::optional<double> quota : {std::optional<double>{}, std::optional<double>{3.0}})
        for (double busy = 0; busy <= 40; busy += 0.7)
            for (int wanted = 1; wanted < 48; ++wanted) {
                const Machine m{32, quota, busy};
                ASSERT_GE(fit(wanted + 1, m), fit(wanted, m)) << wanted << " wanted, others " << busy;
                ASSERT_LE(fit(wanted, m), wanted);
            }
}

TEST(Par, QuotaOfACgroupsCpuMax) {
    struct Row {
        const char* text;
        std::optional<double> want;
    };
    for (const Row& r : std::vector<Row>{
             {"max 100000\n", std::nullopt},
             {"200000 100000\n", 2.0},
             {"50000 100000", 0.5},
             {"150000 100000 \n", 1.5},
             {"", std::nullopt},
             {"100000", std::nullopt},
             {"abc 100000", std::nullopt},
             {"100000 0", std::nullopt},
             {"-5 100000", std::nullopt},
             {"100000 100000 7", std::nullopt},
         })
        EXPECT_EQ(quota_of(r.text), r.want) << r.text;
}

TEST(Par, BusyTicksOfTheAllowedCpus) {
    const std::string stat =
        "cpu  100 0 50 1000 10 5 5 0 0 0\n"
        "cpu0 10 1 2 100 3 4 5 6 0 0\n"
        "cpu1 20 0 0 100 0 0 0 0 0 0\n"
        "cpu2 1 1 1 1 1 1 1 1 0 0\n"
        "cpu12 7 7 7 7 7 7 7 7\n"
        "intr 1 2 3\nctxt 99\n";
    struct Row {
        std::vector<bool> cpus;
        std::uint64_t want;
    };
    for (const Row& r : std::vector<Row>{
             {{true, false, true}, 28 + 6},  // idle and iowait are not busy; the sum line is not a CPU
             {{true, true, true}, 28 + 20 + 6},
             {{false, true}, 20},
             {{}, 0},
             {std::vector<bool>(13, false), 0},
         })
        EXPECT_EQ(busy_ticks(stat, r.cpus), r.want);
    std::vector<bool> twelve(13, false);
    twelve[12] = true;
    EXPECT_EQ(busy_ticks(stat, twelve), 42u);
    EXPECT_EQ(busy_ticks("cpu0 5 5", {true}), 10u);  // a short line: the fields it has
}

// This machine as the pool reads it, and the workers it gives: an exact count stays exact.
TEST(Par, WithWorkersTakesNoMoreThanAllowed) {
    const Machine m = machine();
    EXPECT_GE(m.allowed, 1);
    EXPECT_GE(m.busy_others, 0.0);
    EXPECT_LE(m.busy_others, static_cast<double>(m.allowed));
    for (int n : {1, 3, 8, 64}) {
        const int used = with_workers(n, [] { return concurrency(); });
        EXPECT_GE(used, 1) << n;
        EXPECT_LE(used, n);
        // An exact count (the tests' 1 against many) is not fitted, up to what the pool has (under
        // the race checker, at most four threads).
        if (n <= 8) {
#if defined(__SANITIZE_THREAD__)
            const int exact = std::min(n, 4);
#else
            const int exact = n;
#endif
            EXPECT_EQ(with_threads(n, [] { return concurrency(); }), exact);
        }
    }
}

TEST(Par, RowsCoverEveryRowOnce) {
    std::vector<int> buf(37 * 11, -1);
    rows(buf, 11, [](std::size_t r, std::span<int> row) {
        for (auto& v : row) v = static_cast<int>(r);
    });
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], static_cast<int>(i / 11));
}

TEST(Par, ReduceIsIndependentOfThreadCount) {
    // A float sum whose value depends on the order of additions.
    std::vector<float> v(100003);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0f / static_cast<float>(i + 1) * ((i % 3) ? 1.0f : -7.0f);
    auto sum = [&] {
        return reduce(
            v.size(), 1024, 0.0f,
            [&](std::size_t b, std::size_t e) {
                float s = 0;
                for (std::size_t i = b; i < e; ++i) s += v[i];
                return s;
            },
            [](float a, float b) { return a + b; });
    };
    float one = with_threads(1, sum);
    float many = with_threads(32, sum);
    EXPECT_EQ(one, many);
    EXPECT_EQ(with_threads(1, [] { return concurrency(); }), 1);
}

TEST(Par, NestedLoopsCoverEveryIndexOnce) {
    // Three levels, each chunk of an outer loop starting its own inner loop.
    constexpr std::size_t a = 7, b = 9, c = 11;
    for (int threads : {1, 2, 4, 32}) {
        std::vector<int> hits(a * b * c, 0);
        with_threads(threads, [&] {
            for_each_index(a, [&](std::size_t i) {
                for_each_index(b, [&](std::size_t j) {
                    for_each_range(c, 2, [&](std::size_t lo, std::size_t hi) {
                        for (std::size_t k = lo; k < hi; ++k) ++hits[(i * b + j) * c + k];
                    });
                });
            });
        });
        for (std::size_t n = 0; n < hits.size(); ++n) ASSERT_EQ(hits[n], 1) << "threads " << threads << ", slot " << n;
    }
}

TEST(Par, AChunksExceptionReachesTheCallerAfterEveryStartedChunkEnded) {
    struct Case {
        const char* name;
        bool nested;  // thrown from an inner loop, through the outer one
    };
    for (const Case& t : {Case{"flat", false}, Case{"nested", true}}) {
        std::atomic<int> started{0}, ended{0};
        auto chunk = [&](std::size_t i) {
            ++started;
            if (i == 0) throw std::runtime_error("chunk 0 failed");
            // The others outlast the throw, so a caller that returned early would see them running.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++ended;
        };
        std::string what;
        try {
            with_threads(4, [&] {
                if (t.nested)
                    for_each_index(2,
                                   [&](std::size_t o) { for_each_index(4, [&](std::size_t i) { chunk(o * 4 + i); }); });
                else
                    for_each_index(4, chunk);
            });
        } catch (const std::runtime_error& e) {
            what = e.what();
            // Every chunk that started has ended (the one that threw aside) before the caller
            // sees the exception.
            EXPECT_EQ(ended.load(), started.load() - 1) << t.name;
        }
        EXPECT_EQ(what, "chunk 0 failed") << t.name;
        // The pool is whole afterwards.
        EXPECT_EQ(with_threads(4,
                               [] {
                                   return reduce(
                                       1000, 7, 0, [](std::size_t b, std::size_t e) { return static_cast<int>(e - b); },
                                       [](int x, int y) { return x + y; });
                               }),
                  1000)
            << t.name;
    }
}

TEST(Par, ManyShortLoopsReuseTheirThreads) {
    // Distinct threads that ran a chunk, counted once each through a thread-local flag.
    static std::atomic<int> threads_seen{0};
    auto mark = [] {
        thread_local bool seen = false;
        if (!seen) {
            seen = true;
            ++threads_seen;
        }
    };
    with_threads(4, [&] {
        for (int loop = 0; loop < 2000; ++loop) {
            const std::size_t n = 1 + static_cast<std::size_t>(loop % 17);
            std::vector<std::size_t> out(n, 0);
            for_each_index(n, [&](std::size_t i) {
                mark();
                out[i] = i * i + static_cast<std::size_t>(loop);
            });
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * i + static_cast<std::size_t>(loop)) << loop;
        }
    });
    // Loops that each started threads of their own would have seen thousands.
    EXPECT_LE(threads_seen.load(), static_cast<int>(std::thread::hardware_concurrency()) + 4);
}

#if defined(__SANITIZE_THREAD__)
TEST(Par, AForkedChildRunsItsLoops) {
    // The parent's workers exist after its first loops; the child has none of them.
    EXPECT_EQ(with_threads(4, [] { return map_index(64, [](std::size_t i) { return i; }).back(); }), 63u);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const auto v = with_threads(4, [] { return map_index(1000, [](std::size_t i) { return 2 * i; }); });
        std::size_t sum = 0;
        for (auto x : v) sum += x;
        ::_exit(sum == 999000 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit (status " << status << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace qrv::par
