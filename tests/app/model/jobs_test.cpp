// The model's job table on its own: a job started with one call lands in its slot with the token of
// its workspaces, the table lists what runs in the kinds' order, a closed window's slots are
// forgotten, and a result whose workspace changed is dropped by the one rule, only once its worker
// ended; the model's revisions and the table's are the same counts wherever the model moves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app/model/model.hpp"

namespace qrv::app {
namespace {

using namespace std::chrono_literals;

// Kinds of this test's own, named as a feature names its kinds.
constexpr JobKind kExportKind{.rank = 30, .name = "Export", .writes_files = true};
constexpr JobKind kCombineKind{.rank = 110, .name = "Combine structures"};
constexpr JobKind kMeshKind{.rank = 250, .name = "Meshing"};

constexpr JobSlot<int> kCombine{kCombineKind};
constexpr JobSlot<std::string> kExport{kExportKind};
constexpr JobSlot<int> kMeshA{kMeshKind, 0};
constexpr JobSlot<double> kMeshB{kMeshKind, 1};

// A worker held until `release` is set, then answering `value`.
template <class T>
auto held(std::shared_ptr<std::atomic<bool>> release, T value) {
    return [release, value](progress::Progress&) {
        while (!*release) std::this_thread::sleep_for(1ms);
        return value;
    };
}

bool ended(const JobEntry& e) { return e.lifetime->wait_closed(std::chrono::steady_clock::now() + 10s); }

TEST(AppJobTable, AStartedJobSitsInItsSlotWithItsWorkspacesTokenUntilTaken) {
    Model m;
    m.study_revisions.bump(2);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto progress = std::make_shared<progress::Progress>();
    const Job<int>& job = m.jobs.start(kCombine, Owners(2), held(release, 7), progress);
    EXPECT_EQ(job.progress, progress);  // the caller's progress object
    EXPECT_EQ(job.owners, Owners(2));
    EXPECT_EQ(job.token, m.study_revisions.token(Owners(2)));
    EXPECT_TRUE(m.jobs.running(kCombineKind));
    EXPECT_FALSE(m.jobs.running(kExportKind));
    EXPECT_FALSE(std::as_const(m.jobs)[kExport]);  // an unused slot reads empty

    // The model's revisions are the table's, also after the model moved.
    Model moved = std::move(m);
    moved.study_revisions.bump(2);
    std::optional<std::string> status;
    *release = true;
    ASSERT_TRUE(ended(moved.jobs.entries().at(0)));
    EXPECT_EQ(moved.jobs.drop_stale(kCombineKind, status), JobTable::Fate::Dropped);
    EXPECT_EQ(status, discarded_text("Combine structures"));
    EXPECT_FALSE(moved.jobs[kCombine]);

    // A fresh one lands: the poll takes its value.
    moved.jobs.start(kCombine, Owners(2), [](progress::Progress&) { return 9; });
    auto& slot = moved.jobs[kCombine];
    ASSERT_TRUE(slot->receiver->wait_closed(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(moved.jobs.drop_stale(kCombineKind, status), JobTable::Fate::Fresh);
    std::optional<int> value;
    EXPECT_EQ(slot->try_receive(value), Received::Value);
    EXPECT_EQ(value, 9);
}

TEST(AppJobTable, AStaleResultWaitsForItsWorkerAndACancelledOneGoesWithoutAWord) {
    const struct {
        const char* what;
        Owners owners;
        int changed;
        bool cancel;
        JobTable::Fate fate;
        bool said;
    } cases[] = {
        {"its workspace changed", Owners(0).with(1), 1, false, JobTable::Fate::Dropped, true},
        {"another workspace changed", Owners(0).with(1), 3, false, JobTable::Fate::Fresh, false},
        {"no workspace", Owners{}, 0, false, JobTable::Fate::Fresh, false},
        {"cancelled, then changed", Owners(0), 0, true, JobTable::Fate::Dropped, false},
    };
    for (const auto& c : cases) {
        Model m;
        auto release = std::make_shared<std::atomic<bool>>(false);
        m.jobs.start(kExport, c.owners, held(release, std::string("done")));
        if (c.cancel) m.jobs[kExport]->cancel();
        m.study_revisions.bump(c.changed);
        std::optional<std::string> status;
        const JobTable::Fate running = m.jobs.drop_stale(kExportKind, status);
        EXPECT_EQ(running, c.fate == JobTable::Fate::Dropped ? JobTable::Fate::Waiting : c.fate) << c.what;
        EXPECT_FALSE(status) << c.what;
        *release = true;
        ASSERT_TRUE(ended(m.jobs.entries().at(0))) << c.what;
        EXPECT_EQ(m.jobs.drop_stale(kExportKind, status), c.fate) << c.what;
        EXPECT_EQ(status.has_value(), c.said) << c.what;
        EXPECT_EQ(m.jobs.running(kExportKind), c.fate != JobTable::Fate::Dropped) << c.what;
    }
}

TEST(AppJobTable, TheTableListsJobsInTheKindsOrderAndForgetsAClosedWindowsSlots) {
    Model m;
    auto release = std::make_shared<std::atomic<bool>>(false);
    m.jobs.start(kMeshB, {}, held(release, 1.5), nullptr, 7);
    m.jobs.start(kMeshA, {}, held(release, 1), nullptr, 7);
    m.jobs.start(kMeshA, {}, held(release, 2), nullptr, 9);
    m.jobs.start(kExport, Owners(1), held(release, std::string("x")));
    m.jobs.start(kCombine, Owners(0), held(release, 3));
    const auto all = m.jobs.entries();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].kind, kExportKind);
    EXPECT_EQ(all[0].owners, Owners(1));
    EXPECT_EQ(all[1].kind, kCombineKind);
    for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(all[i].kind, kMeshKind);
    EXPECT_TRUE(m.jobs.at(kMeshB, 7));
    EXPECT_FALSE(m.jobs.at(kMeshB, 9));

    m.jobs.forget(kMeshKind, 7);
    EXPECT_EQ(m.jobs.entries().size(), 3u);
    EXPECT_FALSE(m.jobs.at(kMeshA, 7));
    EXPECT_TRUE(m.jobs.at(kMeshA, 9));
    *release = true;
    for (const JobEntry& e : all) EXPECT_TRUE(ended(e));
}

}  // namespace
}  // namespace qrv::app
