// The organ auto-segmentation tool: the model-state texts, the merging of hits over phases, the
// landing of a finished run (and its refusal when the workspace moved on), the results window's
// texts and the filing of the picked organs; end to end with the fixture network served on
// loopback as the 3 mm model.
#include <chrono>
#include <thread>

#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/phases.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/support/editing_fixture.hpp"
#include "autoseg/organ_fixture.hpp"

namespace qrv::app::testing {
namespace {

namespace at = auto_tools;
namespace se = seg_engines;

autoseg::OrganHit hit(std::string name, std::uint8_t label, std::uint64_t voxels) {
    autoseg::OrganHit h;
    h.name = std::move(name);
    h.label = label;
    h.voxels = voxels;
    h.volume_ml = static_cast<double>(voxels) / 1000.0;
    h.color = {static_cast<std::uint8_t>(label * 10), 20, 30};
    return h;
}

// A result on `grid` whose label map holds `label` in the first `n` voxels for each (label, n).
autoseg::AutosegResult result_on(const volume::Grid& grid, std::vector<std::pair<std::uint8_t, std::size_t>> boxes) {
    autoseg::AutosegResult r;
    r.labels.assign(grid.voxel_count(), 0);
    std::size_t at_ = 0;
    for (auto [label, n] : boxes) {
        for (std::size_t i = 0; i < n; ++i) r.labels[at_ + i] = label;
        at_ += n;
        r.hits.push_back(hit(fmt::format("organ {}", label), label, n));
    }
    r.dims = grid.dims;
    r.device = "CPU";
    r.frame_of_reference_uid = grid.frame_of_reference_uid;
    r.seconds = 1.5;
    return r;
}

TEST(AutotoolsMerge, HitsAreAveragedOverTheResultsThatFoundThemAndSorted) {
    at::PhaseResults<autoseg::AutosegResult> list(3);
    list[0].second.hits = {hit("liver", 5, 10), hit("lung", 7, 4)};
    list[1].second.hits = {hit("liver", 5, 21), hit("heart", 9, 15)};
    list[2].second.hits = {hit("heart", 9, 15), hit("spleen", 3, 4)};
    const auto rows = at::merge_hits(list);
    ASSERT_EQ(rows.size(), 4u);
    // 10 and 21 voxels → 15 (whole-number division); heart 15 too, met later: liver stays first.
    EXPECT_EQ(rows[0].name, "liver");
    EXPECT_EQ(rows[0].voxels, 15u);
    EXPECT_DOUBLE_EQ(rows[0].volume_ml, 0.0155);
    EXPECT_EQ(rows[1].name, "heart");
    EXPECT_EQ(rows[1].voxels, 15u);
    EXPECT_EQ(rows[2].name, "lung");  // 4 voxels, first met before spleen's 4
    EXPECT_EQ(rows[3].name, "spleen");
}

TEST(AutotoolsTexts, ModelStatesNotesAndAddLabels) {
    qrv::testing::TempDir tmp;
    const auto folder = tmp.path() / "totalsegmentator";
    const autoseg::PartFlags all{true, true, true, true, true};
    EXPECT_EQ(at::variant_state(autoseg::Variant::Fast, all, folder), "downloads 135 MB once");
    EXPECT_EQ(at::variant_state(autoseg::Variant::High, all, folder), "downloads 1169 MB once");
    EXPECT_EQ(at::variant_state(autoseg::Variant::Preview, all, folder), "downloads 134 MB once");
    EXPECT_EQ(at::variant_state(autoseg::Variant::High, {false, false, false, false, true}, folder),
              "downloads 234 MB once");
    // A cached model counts nothing.
    fs::create_directories(folder / "total_3mm");
    for (auto f : {"model.safetensors", "plans.json"}) std::ofstream(folder / "total_3mm" / f) << "x";
    EXPECT_EQ(at::variant_state(autoseg::Variant::Fast, all, folder), "weights cached ✔");

    EXPECT_EQ(at::selection_note(3, 512ull * 512 * 100, 10), "3 selected · ≈ 786 MB of masks over all phases");
    EXPECT_EQ(at::selection_note(2, 1000, 1), "2 selected · ≈ 0 MB of masks");
    EXPECT_EQ(at::add_label(se::kSegments, 4), "Add 4 segment(s)");
    EXPECT_EQ(at::add_label(se::kStructures, 1), "Add 1 structure(s)");
    EXPECT_EQ(at::add_label(se::kBoth, 2), "Add 2 segment(s) and structure(s)");
    EXPECT_EQ(se::strip_phase_count("4DCT - Thorax (10 phases + 2)"), "4DCT - Thorax");
    EXPECT_EQ(se::strip_phase_count("Breathing (free)"), "Breathing (free)");
}

class AutotoolsOrganTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        auto st = one_series_study("1.1");
        st.series.push_back(series_info("1.2"));
        st.structure_sets.push_back(structure_set("Plan set", "1.1", "5.1"));
        a().model.slots[0].study = std::move(st);
        a().model.slots[0].roi_visible.clear();
    }
    ViewerApp& a() { return h.app(); }
    loader::LoadedStudy& st() { return *a().model.slots[0].study; }
    at::AutosegDone done_for(std::vector<std::pair<std::uint8_t, std::size_t>> boxes) {
        at::PhaseResults<autoseg::AutosegResult> list;
        const auto info = se::PhaseInfo::displayed(st());
        list.emplace_back(info, result_on(info.grid, std::move(boxes)));
        return at::AutosegDone{0, std::move(list)};
    }
};

TEST_F(AutotoolsOrganTest, FinishedRunBecomesThePendingResultOnlyWhileTheSameSeriesIsShown) {
    at::on_autoseg_done(auto_tools::tooling(a()), done_for({{5, 10}, {7, 30}}));
    ASSERT_TRUE(a().features.auto_tools.autoseg_pending);
    const auto& p = *a().features.auto_tools.autoseg_pending;
    ASSERT_EQ(p.organs.size(), 2u);
    EXPECT_EQ(p.organs[0].name, "organ 7");
    EXPECT_EQ(p.selected, (std::vector<bool>{true, true}));
    EXPECT_EQ(p.tool_output.output, se::kSegments);
    EXPECT_FALSE(a().model.status);

    // Another phase of the same frame and matrix is shown now: its images differ, so the result is
    // discarded even though dimensions and frame of reference agree.
    a().features.auto_tools.autoseg_pending.reset();
    auto other = done_for({{5, 10}});
    st().active_series = 1;
    at::on_autoseg_done(auto_tools::tooling(a()), std::move(other));
    EXPECT_FALSE(a().features.auto_tools.autoseg_pending);
    EXPECT_EQ(a().model.status,
              "Auto-segmentation finished, but the workspace changed while it was running - the result "
              "was discarded.");

    // Same series, other lattice.
    st().active_series = 0;
    a().model.status.reset();
    auto moved = done_for({{5, 10}});
    st().volume = volume_of({16, 16, 8}, {5.0, 0.0, 0.0});
    at::on_autoseg_done(auto_tools::tooling(a()), std::move(moved));
    EXPECT_FALSE(a().features.auto_tools.autoseg_pending);
    EXPECT_TRUE(a().model.status);

    // Nothing found; a cancellation says nothing; a failure is reported with its chain.
    st().volume = volume_of({16, 16, 8});
    a().model.status.reset();
    at::on_autoseg_done(auto_tools::tooling(a()), done_for({}));
    EXPECT_EQ(a().model.status, "Auto-segmentation found no organs in this volume.");
    a().model.status.reset();
    at::on_autoseg_done(auto_tools::tooling(a()),
                        at::AutosegDone{0, std::unexpected(Error("cancelled", ErrorKind::Cancelled))});
    EXPECT_FALSE(a().model.status);
    at::on_autoseg_done(auto_tools::tooling(a()),
                        at::AutosegDone{0, std::unexpected(Error("boom").context("inference"))});
    EXPECT_EQ(a().model.status, "Auto-segmentation failed: inference: boom");
}

TEST_F(AutotoolsOrganTest, FilingThePickedOrgans) {
    // Segments: only the ticked organs, with their voxels.
    at::on_autoseg_done(auto_tools::tooling(a()), done_for({{5, 10}, {7, 30}}));
    auto p = std::move(*a().features.auto_tools.autoseg_pending);
    p.selected = {true, false};  // organ 7 only
    at::apply_autoseg_selection(auto_tools::tooling(a()), p);
    ASSERT_EQ(st().seg_series.size(), 1u);
    ASSERT_EQ(st().seg_series[0].segments.size(), 1u);
    EXPECT_EQ(st().seg_series[0].segments[0].name, "organ 7");
    EXPECT_EQ(st().seg_series[0].segments[0].voxel_count(), 30u);

    // Both into a new set with no name: "Auto-segmentation" holding ORGAN ROIs.
    p.selected = {true, true};
    p.tool_output.output = se::kBoth;
    p.tool_output.target_set.reset();
    at::apply_autoseg_selection(auto_tools::tooling(a()), p);
    ASSERT_EQ(st().structure_sets.size(), 2u);
    const auto& set = st().structure_sets[1];
    EXPECT_EQ(set.label, "Auto-segmentation");
    ASSERT_EQ(set.rois.size(), 2u);
    for (const auto& r : set.rois) EXPECT_EQ(r.interpreted_type, "ORGAN");
    EXPECT_EQ(st().seg_series[0].segments.size(), 3u);

    // A locked target set: the locked notice, nothing filed at all.
    st().structure_sets[0].approved = true;
    p.tool_output.target_set = 0;
    at::apply_autoseg_selection(auto_tools::tooling(a()), p);
    EXPECT_EQ(a().model.notice, "'Plan set' is locked. Unlock it in the RT structures list to change it.");
    EXPECT_TRUE(st().structure_sets[0].rois.empty());
    EXPECT_EQ(st().seg_series[0].segments.size(), 3u);

    // A phase switch before "Add": discarded with the text.
    st().active_series = 1;
    p.tool_output.output = se::kSegments;
    at::apply_autoseg_selection(auto_tools::tooling(a()), p);
    EXPECT_EQ(a().model.status, "Workspace changed - auto-segmentation result discarded.");
    EXPECT_EQ(st().seg_series[0].segments.size(), 3u);
}

TEST_F(AutotoolsOrganTest, PhaseResultsLandOnlyWhereTheOrganWasFound) {
    at::AutosegPending p;
    p.workspace = 0;
    for (const char* uid : {"1.1", "1.2"}) {
        se::PhaseInfo info = se::PhaseInfo::displayed(st());
        info.series_uid = uid;
        info.study_uid = "9.1";
        info.label = uid == std::string("1.1") ? "0%" : "50%";
        info.group = "Breathing";
        auto r = uid == std::string("1.1") ? result_on(info.grid, {{5, 10}, {7, 4}}) : result_on(info.grid, {{5, 21}});
        p.results.emplace_back(std::move(info), std::move(r));
    }
    p.organs = at::merge_hits(p.results);
    p.selected.assign(p.organs.size(), true);
    at::apply_autoseg_selection(auto_tools::tooling(a()), p);
    ASSERT_EQ(st().seg_series.size(), 2u);
    std::map<std::string, std::vector<std::string>> on;
    for (const auto& s : st().seg_series)
        for (const auto& seg : s.segments) on[s.referenced_series_uid].push_back(seg.name);
    EXPECT_EQ(on["1.1"], (std::vector<std::string>{"organ 5", "organ 7"}));
    EXPECT_EQ(on["1.2"], (std::vector<std::string>{"organ 5"}));
}

TEST(AutotoolsPhases, RunOverPhasesPrefixesCancelsAndNamesThePhase) {
    std::vector<se::PhaseInput> inputs;
    for (int i = 0; i < 3; ++i) {
        se::PhaseInput in;
        in.series = series_info(fmt::format("2.{}", i), "9.1", "PID", "DOE^J", true);
        in.label = fmt::format("{}0%", i);
        if (i != 1) in.volume = volume_of({4, 4, 2});
        inputs.push_back(std::move(in));
    }
    progress::Progress p;
    std::vector<std::string> seen;
    // The middle phase has no volume and its file does not exist: the failure names the phase.
    auto r = se::run_on_phases<int>("Breathing", inputs, p, [&](const volume::Volume&, progress::Progress& pr) {
        seen.push_back(pr.get());
        return Result<int>(1);
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{:#}", r.error()).rfind("phase '10%' of Breathing: ", 0), 0u)
        << fmt::format("{:#}", r.error());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].rfind("Phase 00% (1/3): ", 0), 0u);

    // With every volume at hand: one result per phase, in order, with its identity.
    inputs[1].volume = volume_of({4, 4, 2});
    progress::Progress q;
    auto ok = se::run_on_phases<int>("Breathing", inputs, q, [&](const volume::Volume& v, progress::Progress& pr) {
        EXPECT_NEAR(pr.fraction(), static_cast<float>(seen.size() - 1) / 3.0f, 1e-6f);
        seen.push_back(pr.get());
        return Result<int>(static_cast<int>(v.dims[0]));
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[2].first.label, "20%");
    EXPECT_EQ((*ok)[2].first.series_uid, "2.2");
    EXPECT_EQ((*ok)[2].first.group, "Breathing");
    EXPECT_EQ(seen[3].rfind("Phase 20% (3/3): ", 0), 0u);
    EXPECT_EQ(q.get().rfind("Phase", 0), std::string::npos);  // the prefix is cleared at the end

    // Cancelled: no partial list.
    progress::Progress c;
    c.cancel();
    auto none = se::run_on_phases<int>("Breathing", inputs, c,
                                       [](const volume::Volume&, progress::Progress&) { return Result<int>(1); });
    ASSERT_FALSE(none);
    EXPECT_TRUE(is_cancellation(none.error()));
}

// The tool end to end: the form's start on the phantom with the fixture network served as
// total_3mm, the poll, the results window's rows and the filing of the masks.
class AutotoolsEndToEnd : public ViewerTest {};

TEST_F(AutotoolsEndToEnd, OrganToolRunsOnThePhantomAndFilesItsResult) {
    qrv::testing::ServedFixture served(qrv::testing::kTotal3mmArchive);
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    ViewerApp& app = h.app();
    app.prefs.models_dir_text = (tmp / "models").string();
    app.features.auto_tools.autoseg.emplace();
    app.features.auto_tools.autoseg->output.target_set.reset();
    at::start_autoseg(auto_tools::tooling(app));
    ASSERT_TRUE(app.model.jobs[auto_tools::kAutosegJob]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(600);
    while (app.model.jobs[auto_tools::kAutosegJob] && std::chrono::steady_clock::now() < end) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(app.model.jobs[auto_tools::kAutosegJob]);
    ASSERT_FALSE(app.model.status) << *app.model.status;
    ASSERT_TRUE(app.features.auto_tools.autoseg_pending);
    auto& p = *app.features.auto_tools.autoseg_pending;
    ASSERT_FALSE(p.organs.empty());
    // The results window is drawn by the dispatcher.
    h.frame();
    const auto& drawn = app.features.dialogs.drawn;
    EXPECT_NE(std::find(drawn.begin(), drawn.end(), "autoseg_results"), drawn.end());
    // "Add" files the masks the run found, voxel for voxel.
    const auto labels = p.results.front().second.labels;
    const auto organs = p.organs;
    at::apply_autoseg_selection(auto_tools::tooling(app), std::move(*app.features.auto_tools.autoseg_pending));
    app.features.auto_tools.autoseg_pending.reset();
    const auto& st = *app.model.slots[0].study;
    ASSERT_FALSE(st.seg_series.empty());
    const auto& segs = st.seg_series[app.model.slots[0].seg_series].segments;
    ASSERT_GE(segs.size(), organs.size());
    for (std::size_t i = 0; i < organs.size(); ++i) {
        const auto& s = segs[segs.size() - organs.size() + i];
        EXPECT_EQ(s.name, organs[i].name);
        EXPECT_EQ(s.voxel_count(), static_cast<std::size_t>(std::count(labels.begin(), labels.end(), organs[i].label)));
    }
}

}  // namespace
}  // namespace qrv::app::testing
