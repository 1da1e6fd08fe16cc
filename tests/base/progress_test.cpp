#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace qrv::progress
