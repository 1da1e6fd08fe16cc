#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/progress.hpp"

namespace qrv::progress {
namespace {

TEST(Progress, FreshObjectAndReports) {
    Progress p;
    EXPECT_EQ(p.get(), "");
    EXPECT_EQ(p.fraction(), 0.0f);
    EXPECT_FALSE(p.cancelled());

    p.set("loading");
    p.report("", 0.5f);
    EXPECT_EQ(p.fraction(), 0.5f);
    EXPECT_EQ(p.get(), "loading");  // an empty text keeps the message
    p.set("");
    EXPECT_EQ(p.get(), "");  // set clears it

    p.report("x", -3.0f);
    EXPECT_EQ(p.fraction(), 0.0f);  // clamped to range_start
    p.report("x", 7.0f);
    EXPECT_EQ(p.fraction(), 1.0f);  // range_start + range_span
    // Every text and report counts once, those that change nothing too.
    EXPECT_EQ(p.reports(), 5u);
    p.report("", 1.0f);
    EXPECT_EQ(p.reports(), 6u);
}

TEST(Progress, NestedRanges) {
    Progress p;
    p.set_base(0.5f, 0.25f);
    EXPECT_FLOAT_EQ(p.fraction(), 0.5f);
    p.set_range(0.5f, 0.5f);
    EXPECT_FLOAT_EQ(p.fraction(), 0.625f);
    p.report("", 1.0f);
    EXPECT_FLOAT_EQ(p.fraction(), 0.75f);
    p.report("", 0.0f);
    EXPECT_FLOAT_EQ(p.fraction(), 0.625f);
}

TEST(Progress, PrefixCancelAndQuiet) {
    Progress p;
    p.set("step 2");
    p.set_prefix("Phase 3/10: ");
    EXPECT_EQ(p.get(), "Phase 3/10: step 2");
    p.set_prefix("");
    EXPECT_EQ(p.get(), "step 2");
    p.set_device("CPU");
    EXPECT_EQ(p.device(), "CPU");

    p.cancel();
    for (int i = 0; i < 5; ++i) p.report("more", 0.1f * i);
    EXPECT_TRUE(p.cancelled());

    Quiet q;
    ProgressSink& sink = q;
    sink.report("ignored", 0.7f);
    EXPECT_FALSE(sink.cancelled());
}

// Eight reporters and a reader at once; run under ThreadSanitizer as well.
TEST(ProgressConcurrency, ReportersAndReader) {
    Progress p;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::size_t seen = 0;
        while (!stop.load()) {
            seen += p.get().size();
            float f = p.fraction();
            EXPECT_GE(f, 0.0f);
            EXPECT_LE(f, 1.0f);
        }
        (void)seen;
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                p.report(i % 50 == 0 ? "tile " + std::to_string(t) : std::string(), i / 2000.0f);
                if (i % 500 == 0) p.set_prefix(t % 2 ? "A: " : "");
            }
        });
    }
    for (auto& w : writers) w.join();
    stop = true;
    reader.join();
    EXPECT_FALSE(p.get().empty());
}

// A text and then its prefix changed, over and over, while another thread reads: a read never
// puts an older text under a newer prefix (a stage's last text shown under the next stage's
// prefix, or without the prefix that named it).
TEST(ProgressConcurrency, TextAndPrefixAreReadTogether) {
    Progress p;
    p.set("0");
    p.set_prefix("0:");
    std::atomic<bool> stop{false};
    std::size_t torn = 0, reads = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            const std::string s = p.get();
            const auto colon = s.find(':');
            if (colon == std::string::npos) continue;
            if (std::stol(s.substr(colon + 1)) < std::stol(s.substr(0, colon))) ++torn;
            ++reads;
        }
    });
    for (long k = 1; k < 400'000; ++k) {
        p.set(std::to_string(k));
        p.set_prefix(std::to_string(k) + ":");
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, 0u) << "of " << reads << " reads";
}

// The reports a sink heard, in order (the counter calls it one at a time).
struct Heard final : ProgressSink {
    std::vector<std::string> texts;
    std::vector<float> fractions;
    void report(std::string_view message, float fraction) override {
        texts.emplace_back(message);
        fractions.push_back(fraction);
    }
};

// Eight threads counting at once: the fractions never go back, the last is whole, and the texts
// come at the first item, every `every` after it and at the last.
TEST(Progress, ItemCountRisesWhateverTheOrder) {
    const struct {
        std::size_t total, every;
        std::vector<std::string> expected;  // empty: one report per item
    } cases[] = {
        {400, 1, {}},
        {130, 64, {"Reading 1/130", "Reading 65/130", "Reading 129/130", "Reading 130/130"}},
        {64, 64, {"Reading 1/64", "Reading 64/64"}},
        {1, 0, {"Reading 1/1"}},
    };
    for (const auto& c : cases) {
        Heard heard;
        ItemCount count(heard, "Reading", c.total, c.every);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (next.fetch_add(1) < c.total) count.done();
            });
        for (auto& t : threads) t.join();
        EXPECT_TRUE(std::is_sorted(heard.fractions.begin(), heard.fractions.end())) << c.total;
        ASSERT_FALSE(heard.fractions.empty());
        EXPECT_FLOAT_EQ(heard.fractions.back(), 1.0f);
        if (c.expected.empty()) {
            EXPECT_EQ(heard.texts.size(), c.total);
            EXPECT_EQ(heard.texts.back(), "Reading 400/400");
        } else {
            EXPECT_EQ(heard.texts, c.expected);
        }
    }
}

}  // namespace
}  // namespace qrv::progress
