// What a DVH request holds while it runs, counted through the global operator new: beyond what
// its answer holds, it grows with the number of structures by little more than a row of counts
// each, not by a copy of each structure's contours or a set of bins per structure and task.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "analysis/dvh_service.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"

// The replaced operator new and delete pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Bytes allocated through operator new and not yet freed while counting is on, and their peak.
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

}  // namespace

// The sanitizers keep operator new and free apart to check their pairing, and take the
// allocator's place: the count is made only in the plain builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_COUNTS_NEW 0
#else
#define QRV_COUNTS_NEW 1
#endif

#if QRV_COUNTS_NEW
void* operator new(std::size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    if (g_counting.load(std::memory_order_relaxed)) {
        const std::int64_t live =
            g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
            static_cast<std::int64_t>(malloc_usable_size(p));
        std::int64_t peak = g_peak.load(std::memory_order_relaxed);
        while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p != nullptr && g_counting.load(std::memory_order_relaxed))
        g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#endif

namespace qrv::dvh::service {
namespace {

// The peak of the bytes `f` holds at once (allocated during it and not freed), and what it still
// holds at its end.
struct Held {
    std::int64_t peak = 0;
    std::int64_t kept = 0;
};
template <class F>
Held held_by(F&& f) {
    g_live = 0;
    g_peak = 0;
    g_counting = true;
    f();
    g_counting = false;
    return {g_peak.load(), g_live.load()};
}

// The phantom's structures repeated 1 and 30 times, each time as the caller's own structures on
// the image's lattice, on 16 workers: what the request holds above what its answer keeps grows by
// at most two rows of counts per structure added. Each structure filled and counted as a whole
// (its contours' loops kept, one set of bins per structure in every task) holds several times
// that.
TEST(DvhMemory, ARequestGrowsByLittleMoreThanItsAnswerPerStructure) {
    if (!QRV_COUNTS_NEW) GTEST_SKIP() << "a sanitizer build does not count through operator new";
    qrv::testing::TempDir dir;
    gen_test_data::GenParams gp;
    gp.extras = false;
    ASSERT_TRUE(gen_test_data::generate(dir.path(), gp, [](std::string_view) {}));
    progress::Progress loading;
    const auto study = loader::load_directory(dir.path(), loading);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto own = choose(*study, {});
    ASSERT_TRUE(own);
    ASSERT_FALSE(own->empty());
    const auto image = image_lattice(*study);
    ASSERT_TRUE(image);
    const std::span<const rtdose::DoseGrid> doses(study->doses.data(), 1);

    struct Figures {
        std::size_t structures = 0;
        std::size_t bins = 0;
        Held held;
    };
    // The least of three runs: how many tasks hold their scratch at once varies from run to run.
    const auto run_with = [&](std::size_t copies) {
        Query q{.doses = doses, .bin_width = std::nullopt};
        for (std::size_t c = 0; c < copies; ++c)
            for (const auto& s : *own) q.structures.push_back({s, image});
        Figures f;
        f.structures = q.structures.size();
        for (int rep = 0; rep < 3; ++rep) {
            Reply reply;
            const Held held = held_by([&] {
                par::with_threads(16, [&] {
                    progress::Progress p;
                    reply = answer(q, p);
                });
            });
            EXPECT_FALSE(reply.refused) << reply.refused->reason;
            EXPECT_EQ(reply.computed.size(), f.structures);
            if (!reply.computed.empty()) f.bins = reply.computed.front().dvh.bins.size();
            if (rep == 0 || held.peak - held.kept < f.held.peak - f.held.kept) f.held = held;
        }
        return f;
    };
    const Figures one = run_with(1), many = run_with(30);
    ASSERT_GT(one.bins, 100u);
    // Beyond its answer, a structure costs the request its row of counts (8 bytes a bin) and its
    // share of the per-structure lists; allow two rows.
    const std::int64_t working_one = one.held.peak - one.held.kept, working_many = many.held.peak - many.held.kept;
    const auto added = static_cast<std::int64_t>(many.structures - one.structures);
    const std::int64_t per_structure = (working_many - working_one) / added;
    EXPECT_LE(per_structure, static_cast<std::int64_t>(2 * 8 * one.bins))
        << "working bytes " << working_one << " for " << one.structures << " structures, " << working_many << " for "
        << many.structures;
    // The answers themselves: a histogram of 8 bytes a bin per structure, so the count above sees
    // every allocation of the request.
    EXPECT_GE(many.held.kept, static_cast<std::int64_t>(many.structures * 8 * many.bins));
}

}  // namespace
}  // namespace qrv::dvh::service
