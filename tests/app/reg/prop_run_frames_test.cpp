// The propagation section's Run keeps frames coming with the pointer still: the frame of the
// click asks for the next one at the poll interval (the run started after that frame's polls),
// the next frame shows the progress row with its Cancel in place of the Run button and asks
// again, and a click on Cancel ends the run with nothing filed.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/state.hpp"
#include "app/support/dev_4d.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"

namespace qrv::app::testing {
namespace {

class PropRunFramesTest : public ViewerTest {};

TEST_F(PropRunFramesTest, AClickedGroupRunShowsItsProgressWithNoFurtherInput) {
    ASSERT_TRUE(start_on_dev_4d_ct(h, tmp / "4d10", 10));
    ViewerApp& a = h.app();
    ASSERT_EQ(a.model.slots[0].study->fourd_groups.size(), 1u);
    const std::size_t seg_series = a.model.slots[0].study->seg_series.size();
    // The section alone in the module panel, unfolded at its header's left end.
    a.prefs.module_switches.fill(false);
    a.prefs.module_switches[2] = true;
    for (int i = 0; i < 3; ++i) h.frame();
    const auto& rects = a.frame.item_rects;
    ASSERT_TRUE(rects.count("prop/header"));
    if (!rects.count("prop_src")) {
        auto r = rects.at("prop/header");
        r[2] = r[0] + 40.0f;
        click_on(h, r);
        for (int i = 0; i < 3; ++i) h.frame();
    }
    // TARGET ticked, onto every phase of the group: ten registrations at the panel's settings take
    // far longer than a frame.
    ASSERT_TRUE(a.features.prop.propagate && a.features.prop.propagate->set);
    auto& d = *a.features.prop.propagate;
    const auto entries = reg::set_entries(a, 0, *d.set);
    d.picked.assign(entries.size(), false);
    for (std::size_t i = 0; i < entries.size(); ++i) d.picked[i] = std::get<0>(entries[i]) == "TARGET";
    d.target = reg::GroupTarget{0, 0};
    for (int i = 0; i < 2; ++i) h.frame();
    const std::string run = "prop/▶ Register and propagate to 10 phases";
    ASSERT_TRUE(rects.count(run));
    EXPECT_FALSE(rects.count("prop/progress"));
    auto r = rects.at(run);
    ASSERT_LT(r[3], ImGui::GetIO().DisplaySize.y) << "the Run button lies below the display";
    r[2] = std::min(r[2], r[0] + 24.0f);
    click_on(h, r);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
    ASSERT_TRUE(h.shell.repaint.has_value()) << "the frame that started the run asked for no other";
    EXPECT_LE(*h.shell.repaint, kJobPollSeconds);
    h.frame();
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]);
    EXPECT_TRUE(rects.count("prop/progress"));
    EXPECT_FALSE(rects.count(run));
    EXPECT_LE(h.shell.repaint.value_or(1.0), kJobPollSeconds);
    ASSERT_TRUE(rects.count("prop/progress"));
    click_on(h, rects.at("prop/progress"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (a.model.jobs[reg::kPropJob] && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(a.model.jobs[reg::kPropJob]) << "the cancelled run did not end in time";
    EXPECT_FALSE(a.model.status) << *a.model.status;
    EXPECT_EQ(a.model.slots[0].study->seg_series.size(), seg_series);
    EXPECT_TRUE(a.features.prop.propagate->report.blocks.empty());
}

}  // namespace
}  // namespace qrv::app::testing
