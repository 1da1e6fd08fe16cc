// The slice propagation tool: the engine prompt and slice range of a box, the form's range rows,
// the box dragged in the axial pane, the landing into the segment the tool wrote (and only that
// one), and whole runs with the stand-in network served on loopback as the checkpoint.
#include <chrono>
#include <regex>
#include <thread>

#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/medsam2_tool.hpp"
#include "app/frame/contexts.hpp"
#include "app/modules/panel.hpp"
#include "app/state/autotools/state.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/views/box_view.hpp"
#include "app/views/plane_geometry.hpp"
#include "medsam2/config.hpp"
#include "medsam2/preprocess.hpp"
#include "store/store_testing.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace at = auto_tools;
namespace bs = box_seg;

bs::BoxPrompt box_on(std::size_t slice, bs::Pt a, bs::Pt b) {
    bs::BoxPrompt p;
    p.slice = slice;
    p.plane = 0;
    p.a = a;
    p.b = b;
    return p;
}

TEST(PromptToolsMedsam2, EnginePromptRangeAndWindow) {
    const auto vol = volume_of({32, 24, 10});
    ASSERT_EQ(bs::tool_view(*vol), 0);
    bs::Medsam2State m;
    EXPECT_FALSE(bs::engine_prompt(m, *vol));
    // The same box drawn either way round gives the same prompt: corners (min, label 2), (max,
    // label 3), then the clicks in order.
    m.prompt = box_on(4, {20.4f, 18.6f}, {3.5f, 2.0f});
    m.prompt->clicks = {{10.0f, 9.0f, true}, {40.0f, 5.0f, false}};
    const auto one = bs::engine_prompt(m, *vol);
    std::swap(m.prompt->a, m.prompt->b);
    const auto two = bs::engine_prompt(m, *vol);
    ASSERT_TRUE(one && two);
    ASSERT_EQ(one->points.size(), 4u);
    EXPECT_EQ(one->slice, two->slice);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(one->points[i].row, two->points[i].row);
        EXPECT_EQ(one->points[i].column, two->points[i].column);
        EXPECT_EQ(one->points[i].label, two->points[i].label);
    }
    // Corners rounded half away from zero (3.5 → 4, 18.6 → 19), clicks past the image clamped.
    const auto lo = medsam2::preprocess::volume_index_to_prepared(*vol, {4, 2, 4});
    const auto hi = medsam2::preprocess::volume_index_to_prepared(*vol, {20, 19, 4});
    const auto click = medsam2::preprocess::volume_index_to_prepared(*vol, {31, 5, 4});
    EXPECT_EQ(one->slice, lo[0]);
    EXPECT_EQ(one->points[0].row, static_cast<float>(std::min(lo[1], hi[1])));
    EXPECT_EQ(one->points[0].column, static_cast<float>(std::min(lo[2], hi[2])));
    EXPECT_EQ(one->points[0].label, 2);
    EXPECT_EQ(one->points[1].row, static_cast<float>(std::max(lo[1], hi[1])));
    EXPECT_EQ(one->points[1].label, 3);
    EXPECT_EQ(one->points[2].label, 1);
    EXPECT_EQ(one->points[3].label, 0);
    EXPECT_EQ(one->points[3].row, static_cast<float>(click[1]));
    EXPECT_EQ(one->points[3].column, static_cast<float>(click[2]));
    // Under 2 pixels either way: no prompt.
    m.prompt = box_on(4, {3.0f, 2.0f}, {4.9f, 20.0f});
    EXPECT_FALSE(bs::engine_prompt(m, *vol));

    // The slice range in stack slices, ordered.
    EXPECT_FALSE(bs::prepared_range(m, *vol, 0));
    m.range = std::pair<std::size_t, std::size_t>{2, 7};
    const auto r = bs::prepared_range(m, *vol, 0);
    ASSERT_TRUE(r);
    const auto s2 = medsam2::preprocess::volume_index_to_prepared(*vol, {0, 0, 2})[0];
    const auto s7 = medsam2::preprocess::volume_index_to_prepared(*vol, {0, 0, 7})[0];
    EXPECT_EQ(*r, (std::pair{std::min(s2, s7), std::max(s2, s7)}));

    // The window: the views' own, or a preset's.
    EXPECT_EQ(bs::bounds_of({}, {40.0f, 400.0f}), (std::pair{-160.0f, 240.0f}));
    EXPECT_EQ(bs::bounds_of({3}, {40.0f, 400.0f}), (std::pair{-1350.0f, 150.0f}));
    EXPECT_EQ(bs::bounds_of({2}, {0.0f, 1.0f}), (std::pair{-500.0f, 1300.0f}));
}

// The landing of fabricated results: which segment is written, merging, notes and refusals.
class PromptToolsMedsam2Landing : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    bs::Medsam2Done done(std::size_t from, std::size_t n, bool propagated) {
        const auto& v = a().model.slots[0].study->volume;
        bs::Medsam2Done d;
        d.mask.assign(v->grid().voxel_count(), 0);
        for (std::size_t i = from; i < from + n; ++i) d.mask[i] = 1;
        d.count = n;
        d.tracked = propagated ? 5 : 1;
        d.span = n == 0 ? std::nullopt : std::optional(std::pair<std::size_t, std::size_t>{2, propagated ? 6 : 2});
        d.seconds = 0.5;
        d.key = {v->frame_of_reference_uid, 0, v->dims, -160.0f, 240.0f};
        d.device = "CPU (2 threads)";
        d.volume = v;
        d.propagated = propagated;
        return d;
    }
    void land(bs::Medsam2Done d) {
        bs::on_medsam2_done(auto_tools::tooling(a()), bs::Medsam2Finished{0, std::move(d)});
    }
};

TEST_F(PromptToolsMedsam2Landing, WritesOnlyTheSegmentItMade) {
    h.start();
    a().model.slots[0].study = one_series_study("1.1");
    auto& st = *a().model.slots[0].study;
    auto& m = a().features.auto_tools.medsam2;
    const auto& segs = [&]() -> const std::vector<segmentation::Segmentation>& {
        return st.seg_series.at(a().model.slots[0].seg_series).segments;
    };
    // A preview adds "{} (this slice)" in the first colour of the rotation.
    land(done(0, 10, false));
    ASSERT_TRUE(m.note);
    EXPECT_EQ(*m.note, "This slice: 10 pixels in 0.5 s on CPU (2 threads)");
    ASSERT_EQ(segs().size(), 1u);
    EXPECT_EQ(segs()[0].name, "Propagated (this slice)");
    EXPECT_EQ(segs()[0].color, (segmentation::Color{255, 89, 94}));
    EXPECT_FALSE(m.last_mask);
    ASSERT_TRUE(m.prepared);
    const std::uint64_t model = a().model.model_revision;

    // A propagation replaces it in place: same colour, new name, the rotation not advanced.
    land(done(0, 40, true));
    ASSERT_EQ(segs().size(), 1u);
    EXPECT_EQ(segs()[0].name, "Propagated");
    EXPECT_EQ(segs()[0].voxel_count(), 40u);
    EXPECT_EQ(segs()[0].color, (segmentation::Color{255, 89, 94}));
    EXPECT_EQ(a().features.auto_tools.auto_color_index, 1u);
    EXPECT_GT(a().model.model_revision, model);
    // 2 mm voxels: 40 × 8 mm³.
    EXPECT_EQ(*m.note,
              "✔ Propagated: 40 voxels (0.32 cm³) over 5 slice(s) in 0.5 s on CPU (2 threads) - 5 slice(s) "
              "tracked");
    ASSERT_TRUE(m.last_mask);

    // Merging: a preview elsewhere adds to what is there and counts the union.
    land(done(100, 10, false));
    EXPECT_EQ(*m.note, "This slice: 50 pixels in 0.5 s on CPU (2 threads)");
    EXPECT_EQ(segs()[0].voxel_count(), 50u);
    // A propagation that finds nothing still lands the old mask, with "nothing" as its span.
    land(done(0, 0, true));
    EXPECT_EQ(*m.note,
              "✔ Propagated: 40 voxels (0.32 cm³) over nothing in 0.5 s on CPU (2 threads) - 5 slice(s) "
              "tracked");
    // Without merging, nothing found changes nothing.
    m.add_to_existing = false;
    land(done(0, 0, true));
    EXPECT_EQ(*m.note, "Nothing found inside the box. Try a tighter box, an include click, or a different window.");
    EXPECT_EQ(segs()[0].voxel_count(), 40u);
    ASSERT_TRUE(m.last_mask);
    EXPECT_EQ(morphology::count_set(*m.last_mask), 40u);

    // The user puts a segment of their own first and deletes the tool's: the next result is a new
    // segment, and the user's segment (now at the tool's old index) is left alone.
    auto& series = st.seg_series.at(a().model.slots[0].seg_series);
    series.segments.insert(series.segments.begin(), box_segment("Mine", series.grid.dims, {0, 0, 0}, {2, 2, 2}));
    series.segments.erase(series.segments.begin() + 1);
    land(done(0, 12, true));
    ASSERT_EQ(segs().size(), 2u);
    EXPECT_EQ(segs()[0].name, "Mine");
    EXPECT_EQ(segs()[0].voxel_count(), 8u);
    EXPECT_EQ(segs()[1].name, "Propagated");
    EXPECT_EQ(segs()[1].color, (segmentation::Color{138, 201, 38}));
    ASSERT_TRUE(m.target);
    EXPECT_EQ(m.target->index, 1u);
    EXPECT_EQ(a().model.slots[0].segment, 1u);

    // A workspace that shows another lattice now: discarded, the engine and stack still kept.
    auto stale = done(0, 5, true);
    auto v = std::make_shared<volume::Volume>(*st.volume);
    v->spacing = {2.0, 2.0, 3.0};
    st.volume = v;
    m.prepared.reset();
    land(std::move(stale));
    EXPECT_EQ(a().model.status,
              "Slice propagation finished, but the workspace changed while it was running - the result "
              "was discarded.");
    EXPECT_TRUE(m.prepared);
    EXPECT_EQ(segs().size(), 2u);

    // Failures: a cancellation is silent, other errors are reported.
    a().model.status.reset();
    bs::on_medsam2_done(auto_tools::tooling(a()), bs::Medsam2Finished{0, fail(ErrorKind::Cancelled, "cancelled")});
    EXPECT_FALSE(a().model.status);
    bs::on_medsam2_done(auto_tools::tooling(a()), bs::Medsam2Finished{0, fail("slice 9 is outside a stack of 8")});
    EXPECT_EQ(a().model.status, "Slice propagation failed: slice 9 is outside a stack of 8");
}

// The form drawn by the module panel, the box dragged in the axial pane.
class PromptToolsMedsam2Form : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        auto st = one_series_study("1.1");
        st.volume = volume_of({16, 16, 120});
        a().model.slots[0].study = std::move(st);
        for (const auto& s : modules::sections())
            if (std::string_view(s.title) == "Structure auto tools") a().prefs.module_switches[s.switch_index] = true;
        a().features.auto_tools.medsam2.auto_preview = false;
        a().features.auto_tools.medsam2.hub = "http://127.0.0.1:1";
        h.frame();
        h.frame();
        if (!a().frame.item_rects.count("auto_tools/⏩ Slice propagation")) click("auto_tools/header");
        click("auto_tools/⏩ Slice propagation");
        ASSERT_TRUE(a().features.auto_tools.medsam2.shown);
    }
    ViewerApp& a() { return h.app(); }
    void click(const std::string& name) { click_item(h, name); }
    std::pair<ImVec2, ImVec2> axial() {
        for (const auto& r : a().frame.pane_rects)
            if (r.ws == 0 && r.kind == settings::PaneKind::Axial)
                return {ImVec2(r.min.x, r.min.y), ImVec2(r.max.x, r.max.y)};
        ADD_FAILURE() << "no axial pane";
        return {};
    }
};

TEST_F(PromptToolsMedsam2Form, RangeRowsAndTheDraggedBox) {
    auto& m = a().features.auto_tools.medsam2;
    // Drawn once, the range is the whole study.
    ASSERT_TRUE(m.range);
    EXPECT_EQ(*m.range, (std::pair<std::size_t, std::size_t>{0, 119}));
    // Proposed backwards, it is stored ordered.
    m.range = std::pair<std::size_t, std::size_t>{80, 20};
    h.frame();
    EXPECT_EQ(*m.range, (std::pair<std::size_t, std::size_t>{20, 80}));
    // No box: the run asks for one, naming the view.
    bs::start_medsam2(auto_tools::tooling(a()), true);
    EXPECT_EQ(a().model.status,
              "Draw a box in the axial view first - drag around the structure on a slice where it is "
              "clear.");
    EXPECT_FALSE(a().model.jobs[auto_tools::kMedsam2Job]);

    // A drag on the axial pane draws a box on the slice shown there.
    auto& view = a().model.slots[0].views[0];
    view.slice = 100;
    h.frame();
    const auto [lo, hi] = axial();
    const auto g = views::layout(*a().model.slots[0].study->volume, 0, view.slice, view.zoom, view.pan, lo, hi);
    const ImVec2 from = g.plane_to_screen(3.0f, 4.0f), to = g.plane_to_screen(11.0f, 12.0f);
    const auto cursor = a().model.slots[0].cursor;
    auto& io = ImGui::GetIO();
    io.MousePos = from;
    h.frame();
    io.MouseDown[0] = true;
    h.frame();
    for (int i = 1; i <= 4; ++i) {
        io.MousePos = ImVec2(from.x + (to.x - from.x) * i / 4.0f, from.y + (to.y - from.y) * i / 4.0f);
        h.frame();
    }
    io.MouseDown[0] = false;
    h.frame();
    io.MousePos = ImVec2(-1.0f, -1.0f);
    h.frame();
    ASSERT_TRUE(m.prompt);
    EXPECT_EQ(m.prompt->slice, 100u);
    const auto [x0, y0, x1, y1] = m.prompt->normalised();
    EXPECT_NEAR(x0, 3.0f, 0.1f);
    EXPECT_NEAR(y0, 4.0f, 0.1f);
    EXPECT_NEAR(x1, 11.0f, 0.1f);
    EXPECT_NEAR(y1, 12.0f, 0.1f);
    // The crosshair stayed where it was while the box took the drag.
    EXPECT_EQ(a().model.slots[0].cursor, cursor);
    // The release puts the range at ± 32 slices about the box (the range was not edited by hand):
    // 68 to 132, which the form limits to the last slice, 119 (shown 69 to 120).
    EXPECT_EQ(*m.range, (std::pair<std::size_t, std::size_t>{68, 119}));
    EXPECT_FALSE(m.range_touched);
    EXPECT_TRUE(m.changed);
    // "± 32 slices" about a box on slice 0.
    m.prompt->slice = 0;
    h.frame();
    click("auto_tools/medsam2/pm32");
    EXPECT_EQ(*m.range, (std::pair<std::size_t, std::size_t>{0, 32}));
    EXPECT_TRUE(m.range_touched);
    // "Clear" drops the box.
    click("auto_tools/medsam2/clear");
    EXPECT_FALSE(m.prompt);
    EXPECT_FALSE(m.changed);
}

// Typing into the "from " value: the number is one-based, "0" and "1" both give the first slice,
// and text that is no number changes nothing.
TEST_F(PromptToolsMedsam2Form, TypedSliceNumbersAreOneBased) {
    auto& m = a().features.auto_tools.medsam2;
    auto& io = ImGui::GetIO();
    io.KeyMap[ImGuiKey_Enter] = 257;
    io.KeyMap[ImGuiKey_Backspace] = 259;
    const auto type = [&](const char* text) {
        io.KeyCtrl = true;
        click("auto_tools/medsam2/from");
        io.KeyCtrl = false;
        io.AddInputCharactersUTF8(text);
        h.frame();
        io.KeysDown[257] = true;
        h.frame();
        io.KeysDown[257] = false;
        h.frame();
    };
    m.range = std::pair<std::size_t, std::size_t>{40, 90};
    h.frame();
    type("12");
    EXPECT_EQ(m.range->first, 11u);
    EXPECT_TRUE(m.range_touched);
    type("1");
    EXPECT_EQ(m.range->first, 0u);
    m.range = std::pair<std::size_t, std::size_t>{40, 90};
    h.frame();
    type("0");
    EXPECT_EQ(m.range->first, 0u);
    m.range = std::pair<std::size_t, std::size_t>{40, 90};
    h.frame();
    type("abc");
    EXPECT_EQ(m.range->first, 40u);
}

// With a run going on B's behalf, choosing A leaves the tool on B, its box kept and not editable;
// once the run is over the tool follows to A, reset.
TEST_F(PromptToolsMedsam2Form, StaysOnItsWorkspaceWhileItsJobRuns) {
    auto& m = a().features.auto_tools.medsam2;
    auto st = one_series_study("2.1");
    st.volume = volume_of({16, 16, 30});
    a().model.slots[1].study = std::move(st);
    a().model.open[1] = true;
    a().features.auto_tools.seg_workspace = 1;
    h.frame();
    ASSERT_EQ(m.workspace, 1);
    m.prompt = box_on(3, {2.0f, 2.0f}, {9.0f, 9.0f});
    auto gate = std::make_shared<std::atomic<bool>>(false);
    a().model.jobs[auto_tools::kMedsam2Job] =
        Job<bs::Medsam2Finished>::spawn(std::make_shared<progress::Progress>(), [gate](progress::Progress&) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return bs::Medsam2Finished{1, fail(ErrorKind::Cancelled, "cancelled")};
        });
    a().features.auto_tools.seg_workspace = 0;
    h.frame();
    EXPECT_EQ(m.workspace, 1);
    EXPECT_FALSE(m.shown);
    EXPECT_TRUE(m.prompt);
    EXPECT_FALSE(views::box_takes_pointer(views::viewing(a()), 1, 0));
    gate->store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (a().model.jobs[auto_tools::kMedsam2Job] && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(a().model.jobs[auto_tools::kMedsam2Job]);
    h.frame();
    EXPECT_EQ(m.workspace, 0);
    EXPECT_TRUE(m.shown);
    EXPECT_FALSE(m.prompt);
    EXPECT_FALSE(a().model.status);  // the cancelled run lands silently
}

// Whole runs with the stand-in network: the checkpoint fetched once from the loopback host, the
// engine loaded once, the stack reused for the same window and volume only.
class PromptToolsMedsam2Run : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    void wait() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(900);
        while (a().model.jobs[auto_tools::kMedsam2Job] && std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(a().model.jobs[auto_tools::kMedsam2Job]);
    }
};

TEST_F(PromptToolsMedsam2Run, PreviewsAndPropagationReuseTheEngineAndStack) {
    const auto checkpoint =
        fsio::read_all(fs::path(qrv::testing::source_dir()) / "tests" / "data" / "medsam2" / "standin.pt");
    ASSERT_TRUE(checkpoint);
    qrv::testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        if (path.ends_with("/MedSAM2_latest.pt"))
            r.body = *checkpoint;
        else
            r.status = 404;
        return r;
    });
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    a().prefs.models_dir_text = (tmp / "models").string();
    auto& m = a().features.auto_tools.medsam2;
    m.hub = server.base();
    m.config = medsam2::config::scaled(4, 32);
    m.device = nn::device::DevicePref::Cpu;
    const auto& vol = *a().model.slots[0].study->volume;
    const std::size_t slice = vol.dims[2] / 2;
    a().model.slots[0].views[0].slice = slice;
    const float cx = static_cast<float>(vol.dims[0]) / 2.0f, cy = static_cast<float>(vol.dims[1]) / 2.0f;
    m.prompt = box_on(slice, {cx - 15.0f, cy - 15.0f}, {cx + 15.0f, cy + 15.0f});
    m.range = std::pair<std::size_t, std::size_t>{slice - 1, slice + 1};

    bs::start_medsam2(auto_tools::tooling(a()), false);
    ASSERT_TRUE(a().model.jobs[auto_tools::kMedsam2Job]);
    wait();
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(m.engine && m.prepared && m.note);
    const auto engine = m.engine;
    const auto stack = m.prepared->stack;
    EXPECT_EQ(server.requests(), 1);
    const std::regex preview(R"(This slice: \d+ pixels in \d+\.\d s on CPU \(\d+ threads\))");
    const bool found = std::regex_match(*m.note, preview);
    if (!found) {
        EXPECT_EQ(*m.note, "Nothing found inside the box. Try a tighter box, an include click, or a different window.");
    }
    const std::size_t encoded = engine->prompted_encodings();

    // The same window and volume: the stack and the engine come back, and the slice's encoding too.
    m.prompt->a[0] += 2.0f;
    bs::start_medsam2(auto_tools::tooling(a()), false);
    wait();
    EXPECT_EQ(m.engine, engine);
    EXPECT_EQ(m.prepared->stack, stack);
    EXPECT_EQ(engine->prompted_encodings(), encoded);
    // Another window (the bone preset; the abdomen one is the views' default window): a new stack,
    // the same engine.
    m.window.preset = 2;
    bs::start_medsam2(auto_tools::tooling(a()), false);
    wait();
    EXPECT_EQ(m.engine, engine);
    EXPECT_NE(m.prepared->stack, stack);
    const auto abdomen = m.prepared->stack;
    // The same lattice shown from another volume (another phase of the group): a new stack too.
    a().model.slots[0].study->volume = std::make_shared<volume::Volume>(*a().model.slots[0].study->volume);
    bs::start_medsam2(auto_tools::tooling(a()), false);
    wait();
    EXPECT_NE(m.prepared->stack, abdomen);
    EXPECT_EQ(m.prepared->volume, a().model.slots[0].study->volume);

    // A propagation through three slices writes into the segment of the previews.
    const std::size_t before =
        a().model.slots[0].study->seg_series.empty()
            ? 0
            : a().model.slots[0].study->seg_series.at(a().model.slots[0].seg_series).segments.size();
    bs::start_medsam2(auto_tools::tooling(a()), true);
    wait();
    ASSERT_FALSE(a().model.status) << *a().model.status;
    const std::regex line(
        R"(✔ Propagated: \d+ voxels \(\d+\.\d\d cm³\) over (\d+ slice\(s\)|nothing) in \d+\.\d s on CPU \(\d+ threads\) - 3 slice\(s\) tracked)");
    if (!std::regex_match(*m.note, line)) {
        EXPECT_EQ(*m.note, "Nothing found inside the box. Try a tighter box, an include click, or a different window.");
    } else if (before > 0) {
        EXPECT_EQ(a().model.slots[0].study->seg_series.at(a().model.slots[0].seg_series).segments.size(), before);
    }
    EXPECT_EQ(server.requests(), 1);
}

}  // namespace
}  // namespace qrv::app::testing
