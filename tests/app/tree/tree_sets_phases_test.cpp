// A click on a phase row of the 4D group on screen steps there through playback (from the phase
// cache when it is ready); the keyboard's step through the group does the same.
#include <chrono>
#include <thread>

#include "app/frame/contexts.hpp"
#include "app/playback/context.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using TreePhasesTest = ViewerTest;

TEST_F(TreePhasesTest, APhaseRowStepsThroughPlayback) {
    const fs::path dir = tmp / "4d";
    qrv::testing::make_4d_ct(dir, 3, true);
    h.start();
    ViewerApp& a = h.app();
    a.start_load(0, dir);
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(a.model.slots[0].has_volume());
    const auto list = play::fourd_phases(a.model.slots, 0);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->indices.size(), 3u);
    play::start_phase_cache(play::playing(a), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!play::phase_cache_ready(play::playing(a), 0) && std::chrono::steady_clock::now() < end) {
        h.frame(1e-6);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(play::phase_cache_ready(play::playing(a), 0));
    const auto& cache = *a.features.playback.play.caches[0];
    auto& st = *a.model.slots[0].study;

    // The group node holds the displayed series and is open: its member rows are drawn.
    h.frame();
    h.frame();
    const auto member = [&](std::size_t series) -> std::optional<std::array<float, 4>> {
        for (std::size_t m = 0; m < st.fourd_groups[0].members.size(); ++m)
            if (st.fourd_groups[0].members[m].series_uid == st.series[series].series_instance_uid)
                if (auto it = a.frame.item_rects.find(fmt::format("tree A member 0 {}", m));
                    it != a.frame.item_rects.end())
                    return it->second;
        return std::nullopt;
    };
    const auto row = member(list->indices[2]);
    ASSERT_TRUE(row);
    click_on(h, *row);
    EXPECT_EQ(st.active_series, list->indices[2]);
    EXPECT_EQ(st.volume, cache.volumes[2]);  // the cached phase itself, no load
    EXPECT_FALSE(a.model.jobs[kLoadJob]);

    // The same from the tree's keyboard step and any caller naming the series.
    play::show_series(play::playing(a), 0, list->indices[1]);
    EXPECT_EQ(st.volume, cache.volumes[1]);
    // A member that is not a phase (the MIP) is shown by a series switch.
    std::optional<std::size_t> mip;
    for (std::size_t k = 0; k < st.series.size(); ++k)
        if (st.series[k].description == "CT MIP") mip = k;
    ASSERT_TRUE(mip);
    play::show_series(play::playing(a), 0, *mip);
    EXPECT_TRUE(a.model.jobs[kLoadJob]);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(st.active_series, *mip);
}

}  // namespace
}  // namespace qrv::app::testing
