#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <memory>
#include <random>
#include <vector>

#include "base/large_blocks.hpp"
#include "base/par.hpp"
#include "geometry/volume.hpp"
#include "support/rerun.hpp"

namespace qrv::volume {
namespace {

Volume noise(std::size_t nx, std::size_t ny, std::size_t nz, unsigned seed) {
    Volume v;
    v.dims = {nx, ny, nz};
    v.voxels.resize(nx * ny * nz);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> val(-32768, 32767);
    for (auto& x : v.voxels) x = static_cast<int16_t>(val(rng));
    v.update_range();
    return v;
}

// Every plane image of `v` (every index of every plane, and one past the end), from whichever
// source `v` has now.
std::vector<std::vector<int16_t>> all_planes(const Volume& v) {
    std::vector<std::vector<int16_t>> images;
    for (int plane : {0, 1, 2})
        for (std::size_t idx = 0; idx <= v.dims[plane == 0 ? 2 : plane == 1 ? 0 : 1]; ++idx) {
            images.emplace_back(3, int16_t{7});  // stale content must go
            v.extract_slice(plane, idx, images.back());
        }
    return images;
}

// Sizes odd against the transpose's 32 × 32 tiles and the plain path's blocks: single voxels,
// lines along each axis, ragged tiles on every side, a plane wider than one tile.
struct Case {
    std::size_t nx, ny, nz;
};
constexpr Case kCases[] = {{1, 1, 1},  {1, 7, 1},   {7, 1, 1},   {1, 1, 9},  {3, 5, 7},
                           {33, 1, 5}, {31, 65, 3}, {65, 33, 9}, {5, 97, 2}, {67, 131, 19}};

TEST(SagittalCopy, GivesTheSameImagesAsTheVoxelsOnOddSizes) {
    unsigned seed = 1;
    for (const Case& c : kCases) {
        Volume v = noise(c.nx, c.ny, c.nz, seed++);
        const auto plain = all_planes(v);
        for (int threads : {1, 3, 32}) {
            v.drop_sagittal_copy();
            ASSERT_TRUE(par::with_threads(threads, [&] { return build_sagittal_copy(v); }));
            ASSERT_EQ(v.sagittal.state(), SagittalCopy::State::Ready);
            EXPECT_EQ(v.sagittal.bytes(), v.voxels.size() * sizeof(int16_t));
            EXPECT_EQ(par::with_threads(threads, [&] { return all_planes(v); }), plain)
                << c.nx << "x" << c.ny << "x" << c.nz << " threads " << threads;
        }
    }
}

// A copy that does not fit its limit, or a volume whose voxels do not fill its lattice, is skipped
// without failing, and the images still come from the voxels; copies never carry a copy along.
TEST(SagittalCopy, MissingCopyFallsBackToTheVoxels) {
    Volume v = noise(13, 11, 9, 99);
    const auto plain = all_planes(v);
    EXPECT_EQ(v.sagittal.state(), SagittalCopy::State::None);
    EXPECT_FALSE(build_sagittal_copy(v, v.voxels.size() * sizeof(int16_t) - 1));
    EXPECT_EQ(v.sagittal.state(), SagittalCopy::State::Skipped);
    EXPECT_EQ(v.sagittal.bytes(), 0u);
    EXPECT_EQ(all_planes(v), plain);
    EXPECT_FALSE(build_sagittal_copy(v));  // skipped stays skipped until dropped

    v.drop_sagittal_copy();
    ASSERT_TRUE(build_sagittal_copy(v, v.voxels.size() * sizeof(int16_t)));
    Volume copied = v;
    EXPECT_EQ(copied.sagittal.state(), SagittalCopy::State::None);
    Volume moved = std::move(copied);
    EXPECT_EQ(moved.sagittal.state(), SagittalCopy::State::None);
    moved = v;
    EXPECT_EQ(moved.sagittal.state(), SagittalCopy::State::None);
    EXPECT_EQ(all_planes(moved), plain);

    Volume short_voxels = noise(5, 5, 5, 3);
    short_voxels.voxels.resize(100);
    EXPECT_FALSE(build_sagittal_copy(short_voxels));
    Volume empty;
    EXPECT_FALSE(build_sagittal_copy(empty));
    std::vector<int16_t> out{1};
    empty.extract_slice(1, 0, out);
    EXPECT_TRUE(out.empty());
}

// The background build: started any number of times it builds once, and a build asked for
// meanwhile waits for it; the images agree whatever the state when they are taken.
TEST(SagittalCopy, BackgroundBuildOnceAndWaitedFor) {
    auto v = std::make_shared<Volume>(noise(37, 29, 23, 5));
    const auto plain = all_planes(*v);
    std::shared_ptr<const Volume> shared = v;
    for (int n = 0; n < 4; ++n) start_sagittal_copy(shared);
    EXPECT_EQ(all_planes(*shared), plain);
    ASSERT_TRUE(build_sagittal_copy(*shared));
    EXPECT_EQ(shared->sagittal.state(), SagittalCopy::State::Ready);
    EXPECT_EQ(all_planes(*shared), plain);
    start_sagittal_copy(nullptr);
}

// A released copy leaves the slot empty and the images as they were, and can be built again; a
// skip taken back lets the copy be asked for anew; an empty slot has nothing to release.
TEST(SagittalCopy, ReleasedCopyGoesAndComesBack) {
    Volume v = noise(41, 27, 19, 21);
    const auto plain = all_planes(v);
    EXPECT_FALSE(release_sagittal_copy(v));
    EXPECT_EQ(v.sagittal.state(), SagittalCopy::State::None);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(build_sagittal_copy(v));
        EXPECT_TRUE(release_sagittal_copy(v)) << round;
        EXPECT_EQ(v.sagittal.state(), SagittalCopy::State::None);
        EXPECT_EQ(v.sagittal.bytes(), 0u);
        EXPECT_EQ(all_planes(v), plain);
        EXPECT_FALSE(release_sagittal_copy(v));
    }
    EXPECT_FALSE(build_sagittal_copy(v, 1));
    EXPECT_FALSE(release_sagittal_copy(v));  // nothing freed, but the skip is taken back
    EXPECT_EQ(v.sagittal.state(), SagittalCopy::State::None);
    ASSERT_TRUE(build_sagittal_copy(v));
    EXPECT_EQ(all_planes(v), plain);
}

// The copy released (and the freed blocks unmapped) again and again while another thread takes
// sagittal images: each image is whole and right, from the copy or from the voxels. The volume is
// large enough for its copy to be mapped on its own, so that a read after the unmapping faults.
TEST(SagittalCopy, ReleasedWhileAnotherThreadExtracts) {
    auto v = std::make_shared<Volume>(noise(12, 1024, 1024, 17));
    ASSERT_GE(v->voxels.size() * sizeof(int16_t), large_blocks::kMinBytes);
    std::vector<std::vector<int16_t>> plain(12);
    for (std::size_t s = 0; s < plain.size(); ++s) v->extract_slice(1, s, plain[s]);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread reader([&] {
        std::vector<int16_t> out;
        for (std::size_t n = 0; !stop.load(); ++n) {
            const std::size_t s = n % plain.size();
            v->extract_slice(1, s, out);
            if (out != plain[s]) wrong.fetch_add(1);
            reads.fetch_add(1);
            reads.notify_all();
        }
    });
    int released = 0;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_TRUE(build_sagittal_copy(*v));
        // Released once the reader has begun an image after the copy was ready, and built again
        // once it has taken one after the blocks were unmapped (so that a new mapping does not
        // stand in for the freed one).
        auto two_more_reads = [&] {
            const int since = reads.load();
            for (int seen = since; seen < since + 2; seen = reads.load()) reads.wait(seen);
        };
        two_more_reads();
        released += release_sagittal_copy(*v) ? 1 : 0;
        large_blocks::release();
        two_more_reads();
    }
    stop = true;
    reader.join();
    EXPECT_EQ(released, kRounds);
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load();
    EXPECT_EQ(v->sagittal.state(), SagittalCopy::State::None);
}

// The viewer's rule for giving copies back, on a clock of its own: a copy goes once no sagittal
// image of its volume has been made for the idle time, one in use stays, a volume shown again is
// counted from then, and volumes gone or without a copy are forgotten.
TEST(SagittalUse, ReleasesCopiesIdleForTheIdleTime) {
    const double idle = SagittalUse::kIdleSeconds;
    std::shared_ptr<const Volume> a = std::make_shared<Volume>(noise(17, 13, 11, 31));
    std::shared_ptr<const Volume> b = std::make_shared<Volume>(noise(19, 13, 11, 32));
    const std::size_t a_bytes = a->voxels.size() * sizeof(int16_t), b_bytes = b->voxels.size() * sizeof(int16_t);
    ASSERT_TRUE(build_sagittal_copy(*a));
    ASSERT_TRUE(build_sagittal_copy(*b));
    using S = SagittalCopy::State;
    struct Step {
        double at;
        const char* shown;  // the volumes shown at `at` ("a", "b", "ab"), then a sweep
        S a_after, b_after;
        std::size_t released;
        std::optional<double> next_in;
    };
    const Step steps[] = {
        {0.0, "ab", S::Ready, S::Ready, 0, idle},
        {10.0, "b", S::Ready, S::Ready, 0, idle - 10.0},
        {idle - 0.5, "", S::Ready, S::Ready, 0, 0.5},
        {idle, "", S::None, S::Ready, a_bytes, 10.0},        // a idle since 0, b since 10
        {idle + 5.0, "b", S::None, S::Ready, 0, idle},        // b shown again
        {2 * idle + 4.0, "", S::None, S::Ready, 0, 1.0},
        {2 * idle + 5.0, "", S::None, S::None, b_bytes, {}},  // nothing held: no wake-up
    };
    SagittalUse use;
    for (const Step& st : steps) {
        SCOPED_TRACE(st.at);
        for (const char* c = st.shown; *c; ++c) use.shown(*c == 'a' ? a : b, st.at);
        const auto r = use.release_idle(st.at);
        EXPECT_EQ(a->sagittal.state(), st.a_after);
        EXPECT_EQ(b->sagittal.state(), st.b_after);
        EXPECT_EQ(r.bytes, st.released);
        ASSERT_EQ(r.next_in.has_value(), st.next_in.has_value());
        if (st.next_in) {
            EXPECT_NEAR(*r.next_in, *st.next_in, 1e-9);
        }
    }
    // A volume whose last owner let go is forgotten, its copy gone with it; null is ignored.
    {
        auto gone = std::make_shared<Volume>(noise(9, 9, 9, 33));
        ASSERT_TRUE(build_sagittal_copy(*gone));
        use.shown(gone, 100.0);
        use.shown(nullptr, 100.0);
        EXPECT_TRUE(use.release_idle(100.0).next_in.has_value());
    }
    const auto r = use.release_idle(101.0);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_FALSE(r.next_in.has_value());
}

// A program that ends while a copy is still being built stops the build and joins its thread
// before the pool's library goes away: the child starts the copy of a large volume and returns at
// once, and a handler that runs after every static of the program reads the slot. A build still
// running then (a thread left to run on into the teardown) fails, as does an end on a signal.
std::shared_ptr<const Volume>* exit_kept = nullptr;  // never freed: read after the statics go

void say_state_at_exit() {
    const bool building = (*exit_kept)->sagittal.state() == SagittalCopy::State::Building;
    const std::string said = building ? " building" : " ended";
    (void)!::write(qrv::testing::kRerunFd, said.data(), said.size());
}

TEST(SagittalCopy, AProgramEndingMidBuildStopsAndJoinsIt) {
    if (std::getenv("QRV_SAGITTAL_EXIT_CHILD") != nullptr) {
        std::atexit(say_state_at_exit);  // before the copy's crew: it runs after the crew has gone
        exit_kept = new std::shared_ptr<const Volume>(std::make_shared<Volume>(noise(256, 256, 320, 9)));
        start_sagittal_copy(*exit_kept);
        (void)!::write(qrv::testing::kRerunFd, "started", 7);
        return;
    }
    for (int n = 0; n < 3; ++n) {
        const auto r = qrv::testing::rerun_test("SagittalCopy.AProgramEndingMidBuildStopsAndJoinsIt",
                                                "QRV_SAGITTAL_EXIT_CHILD", "1");
        ASSERT_TRUE(r.started);
        ASSERT_TRUE(r.exited) << "run " << n << " ended on a signal";
        EXPECT_EQ(r.status, 0) << n;
        EXPECT_EQ(r.text, "started ended") << n;
    }
}

// The scroll rule alone: distinct planes of one volume count, repeats do not, another volume
// starts the count anew, and the rule answers yes once.
TEST(SagittalScrolls, AsksForTheCopyOnceAtTheNthDistinctPlaneOfOneVolume) {
    const std::size_t n = SagittalScrolls::kPlanes;
    auto a = std::make_shared<const Volume>(noise(4, 4, 4, 1));
    auto b = std::make_shared<const Volume>(noise(4, 4, 4, 2));
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::size_t>> shown;  // volume (0 a, 1 b), plane
        int yes_at;                                      // the call answered yes, or −1
    };
    std::vector<Case> cases;
    Case straight{"n distinct planes", {}, static_cast<int>(n) - 1};
    for (std::size_t i = 0; i < n + 3; ++i) straight.shown.push_back({0, i});
    cases.push_back(straight);
    Case repeats{"repeats count once", {}, -1};
    for (std::size_t i = 0; i < 4 * n; ++i) repeats.shown.push_back({0, i % (n - 1)});
    cases.push_back(repeats);
    Case switched{"another volume starts anew", {}, -1};
    for (std::size_t i = 0; i + 1 < n; ++i) switched.shown.push_back({0, i});
    for (std::size_t i = 0; i < n; ++i) switched.shown.push_back({1, 100 + i});
    switched.yes_at = static_cast<int>(2 * n - 2);
    cases.push_back(switched);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SagittalScrolls s;
        int yes = -1, count = 0;
        for (std::size_t k = 0; k < c.shown.size(); ++k)
            if (s.shown(c.shown[k].first == 0 ? a : b, c.shown[k].second)) {
                yes = static_cast<int>(k);
                ++count;
            }
        EXPECT_EQ(yes, c.yes_at);
        EXPECT_LE(count, 1);
    }
    SagittalScrolls none;
    EXPECT_FALSE(none.shown(nullptr, 3));

    // Asked for, built and released: the same volume's planes count anew and ask again.
    Volume big = noise(4 * n, 4, 4, 3);
    std::shared_ptr<const Volume> c = std::make_shared<Volume>(big);
    SagittalScrolls again;
    int yes = 0;
    for (std::size_t i = 0; i < n; ++i) yes += again.shown(c, i) ? 1 : 0;
    ASSERT_EQ(yes, 1);
    ASSERT_TRUE(build_sagittal_copy(*c));
    for (std::size_t i = 0; i < 2 * n; ++i) yes += again.shown(c, n + i) ? 1 : 0;
    EXPECT_EQ(yes, 1);  // the copy is there: no second ask
    ASSERT_TRUE(release_sagittal_copy(*c));
    for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_FALSE(again.shown(c, i)) << i;
    EXPECT_TRUE(again.shown(c, 3 * n));
}

}  // namespace
}  // namespace qrv::volume
