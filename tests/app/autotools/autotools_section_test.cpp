// The section drawn in harness frames: its headers open by clicks, the forms follow the tools'
// workspace, the workspace choice is locked while a run is in flight and applies next frame, and
// the results window's buttons file or drop the pending result.
#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"

namespace qrv::app::testing {
namespace {

namespace at = auto_tools;

class AutotoolsSectionTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        h.sections = [](ViewerApp& app) { at::auto_tools_section(auto_tools::tooling(app)); };
        a().model.slots[0].study = one_series_study("1.1");
        h.frame();
    }
    ViewerApp& a() { return h.app(); }
    void click(const std::string& name) { click_item(h, name); }
};

TEST_F(AutotoolsSectionTest, HeadersFormsAndWorkspaceChoice) {
    click("auto_tools/header");
    // Only A holds a volume: the tools' headers follow, without a workspace row.
    ASSERT_TRUE(a().frame.item_rects.count("auto_tools/🔬 Auto-segmentation"));
    click("auto_tools/🔬 Auto-segmentation");
    ASSERT_TRUE(a().features.auto_tools.autoseg);
    EXPECT_EQ(a().features.auto_tools.autoseg->variant, autoseg::Variant::Fast);
    EXPECT_TRUE(a().frame.item_rects.count("auto_tools/variant/1.5 mm - high quality"));
    EXPECT_TRUE(a().frame.item_rects.count("auto_tools/autoseg/run"));

    // The body form takes the MR defaults for a series of modality "mr".
    a().model.slots[0].study->series[0].modality = "mr";
    click("auto_tools/👤 Body contour");
    ASSERT_TRUE(a().features.auto_tools.body);
    const auto& b = *a().features.auto_tools.body;
    EXPECT_EQ(b.modality, "MR");
    ASSERT_TRUE(std::holds_alternative<bodymask::Percentile>(b.options.rule));
    EXPECT_FLOAT_EQ(std::get<bodymask::Percentile>(b.options.rule).fraction, 0.12f);
    EXPECT_EQ(b.options.model, 2);
    EXPECT_EQ(b.tool_output.output, seg_engines::kBoth);

    // B loaded and open: a choice to make; a running job locks it without stopping the tools.
    a().model.slots[1].study = one_series_study("2.1");
    a().model.open[1] = true;
    EXPECT_TRUE(at::workspace_available(auto_tools::tooling(a()), 1));
    a().model.open[1] = false;
    EXPECT_FALSE(at::workspace_available(auto_tools::tooling(a()), 1));  // put aside
    a().model.open[1] = true;
    EXPECT_FALSE(at::run_lock(auto_tools::tooling(a())));
    auto progress = std::make_shared<progress::Progress>();
    a().model.jobs[auto_tools::kBodyJob] = Job<at::BodyDone>::spawn(progress, [](progress::Progress& p) {
        while (!p.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return at::BodyDone{0, std::unexpected(Error("cancelled", ErrorKind::Cancelled))};
    });
    a().features.auto_tools.body_job_workspace = 0;
    EXPECT_TRUE(at::run_lock(auto_tools::tooling(a())));
    progress->cancel();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (a().model.jobs[auto_tools::kBodyJob] && std::chrono::steady_clock::now() < end) h.frame();
    EXPECT_FALSE(a().model.jobs[auto_tools::kBodyJob]);
    EXPECT_FALSE(a().model.status);  // a cancellation says nothing

    // The tools' workspace emptied: it moves to the first with a volume.
    a().features.auto_tools.seg_workspace = 1;
    a().clear_slot(1);
    h.frame();
    EXPECT_EQ(a().features.auto_tools.seg_workspace, 0);
}

TEST_F(AutotoolsSectionTest, ResultsWindowAddsOrDiscards) {
    auto pending = [&] {
        at::AutosegPending p;
        auto info = seg_engines::PhaseInfo::displayed(*a().model.slots[0].study);
        autoseg::AutosegResult r;
        r.labels.assign(info.grid.voxel_count(), 0);
        r.labels[0] = r.labels[1] = 4;
        r.hits.push_back({"kidney", 2, 0.016, 4, {200, 100, 50}});
        r.device = "CPU";
        p.results.emplace_back(std::move(info), std::move(r));
        p.organs = at::merge_hits(p.results);
        p.selected = {true};
        return p;
    };
    h.sections = nullptr;  // the section's own window would lie over the results window
    a().features.auto_tools.autoseg_pending = pending();
    h.frame();
    ASSERT_TRUE(a().frame.item_rects.count("autoseg_results/Discard"));
    EXPECT_TRUE(a().frame.item_rects.count("autoseg_results/Add 1 segment(s)"));
    click("autoseg_results/Discard");
    EXPECT_FALSE(a().features.auto_tools.autoseg_pending);
    EXPECT_TRUE(a().model.slots[0].study->seg_series.empty());

    a().features.auto_tools.autoseg_pending = pending();
    h.frame();
    click("autoseg_results/Add 1 segment(s)");
    EXPECT_FALSE(a().features.auto_tools.autoseg_pending);
    ASSERT_EQ(a().model.slots[0].study->seg_series.size(), 1u);
    EXPECT_EQ(a().model.slots[0].study->seg_series[0].segments.at(0).name, "kidney");
    EXPECT_EQ(a().model.slots[0].study->seg_series[0].segments.at(0).voxel_count(), 2u);
}

TEST_F(AutotoolsSectionTest, ModelsWindowListsTheInventory) {
    h.sections = nullptr;
    a().prefs.models_dir_text = (tmp / "models").string();
    a().open.show_models = true;
    h.frame();
    const auto& drawn = a().features.dialogs.drawn;
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "models"), drawn.end());
    EXPECT_EQ(a().features.auto_tools.models.rows.size(), models::inventory().size());
    // Nothing on disk: every row offers a download and none a removal.
    EXPECT_TRUE(a().frame.item_rects.count("models/row/totalsegmentator/total_3mm/fetch"));
    EXPECT_FALSE(a().frame.item_rects.count("models/row/totalsegmentator/total_3mm/remove"));
    EXPECT_TRUE(a().frame.item_rects.count("models/Close"));
    // Reopened: the note of the last session is gone.
    a().features.auto_tools.models.note = "old";
    a().open.show_models = false;
    h.frame();
    a().open.show_models = true;
    h.frame();
    EXPECT_FALSE(a().features.auto_tools.models.note);
}

}  // namespace
}  // namespace qrv::app::testing
