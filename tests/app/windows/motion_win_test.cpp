// The Structure motion window and its run: the same-named structures across the phases of a 4D
// group, the per-frame repair of the window's choices, the checks of "▶ Analyse" in their order,
// the request it assembles (run against the library directly as the reference), the recipe, the
// completion's filing and messages, cancelling, and real runs through the window's job.
#include <chrono>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analysis/motion_run.hpp"
#include "app/reg/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/dev_4d.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/windows/motion_win.hpp"
#include "qrv-ui/motion_cmds.hpp"
#include "study/fourd.hpp"
#include "support/dicom_testing.hpp"
#include "support/fourd_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

namespace mw = motion_win;
namespace wm = workflow::motion;
using motion::MotionModel;

struct Phased10 {
    fs::path dir;
    qrv::testing::FourDFixture fx;
};

// The 10-phase 4D CT, written once per process.
const Phased10& phased10() {
    static qrv::testing::TempDir tmp;
    static const Phased10 p = [] {
        Phased10 out;
        out.dir = tmp / "4d10";
        out.fx = qrv::testing::make_4d_ct(out.dir, 10, false);
        return out;
    }();
    return p;
}

class MotionWinTest : public ViewerTest {
protected:
    // Loads the 4D CT into A and writes the structures: "GTV" on every phase (a box following the
    // phantom's target), "Heart" on phases 0, 2 and 4, "gtv" on phase 3 only.
    void SetUp() override {
        ViewerTest::SetUp();
        const auto& p = phased10();
        h.start(p.dir);
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(app().model.slots[0].has_volume());
        auto& st = study();
        ASSERT_EQ(st.fourd_groups.size(), 1u);
        const auto& g = st.fourd_groups[0];
        ASSERT_EQ(g.phase_members().size(), 10u);
        const auto grid = st.volume->grid();
        const auto d = st.volume->dims;
        const auto& sp = st.volume->spacing;
        for (std::size_t i = 0; i < 10; ++i) {
            const std::size_t member = g.phase_members()[i];
            auto ss =
                dicomseg::SegSeries::make(fmt::format("Phase {}", i), grid, g.members[member].series_uid, g.study_uid);
            const int pct = static_cast<int>(i) * 10;
            const double shift = 8.0 * (1.0 - std::abs(pct - 50.0) / 50.0);
            const auto dy = static_cast<std::size_t>(std::lround(shift / sp.y));
            const std::size_t cx = d[0] / 2, cy = d[1] / 2, cz = d[2] / 2;
            ss.segments.push_back(box_segment("GTV", d, {cx - 4, cy - 4 + dy, cz - 2}, {cx + 4, cy + 4 + dy, cz + 2}));
            if (i == 0 || i == 2 || i == 4)
                ss.segments.push_back(box_segment("Heart", d, {cx - 10, cy - 10, cz - 2}, {cx - 5, cy - 5, cz + 2}));
            if (i == 3) ss.segments.push_back(box_segment("gtv", d, {cx, cy, cz}, {cx + 2, cy + 2, cz + 2}));
            st.seg_series.push_back(std::move(ss));
        }
    }
    ViewerApp& app() { return h.app(); }
    loader::LoadedStudy& study() { return *app().model.slots[0].study; }
    mw::MotionState& motion() { return app().features.windows.motion; }
    mw::MotionDialog& dialog() { return *motion().dialog; }
    std::size_t member(std::size_t phase) { return study().fourd_groups[0].phase_members()[phase]; }
    // The index of the candidate with this label.
    std::size_t candidate(const std::string& label) {
        const auto c = editor::combine_candidates(app().model.slots, 0);
        for (std::size_t i = 0; i < c.size(); ++i)
            if (c[i].second == label) return i;
        ADD_FAILURE() << "no candidate " << label;
        return 0;
    }
    // Opens the window and lets one frame reconcile it.
    void open() {
        mw::open_motion_dialog(app(), 0, std::nullopt);
        h.frame();
        ASSERT_TRUE(motion().dialog);
    }
    // A cheap run: GTV from the left column, rigid (and as contoured), three phases.
    void cheap_choices() {
        auto& d = dialog();
        d.every_phase_targets.assign(3, false);
        d.every_phase_targets[0] = true;
        d.deformable = false;
        d.local_rigid = false;
        d.levels = 1;
        d.iterations = 50;
        d.samples = 500;
        d.phases.assign(10, false);
        d.phases[2] = d.phases[5] = true;
    }
    // A run that lasts: the cheap one deformable on every phase, with a message left before it.
    void long_choices(const std::string& message) {
        cheap_choices();
        dialog().deformable = true;
        dialog().phases.assign(10, true);
        dialog().message = message;
    }
    std::string analyse_message() {
        auto r = mw::build_motion_request(app(), dialog());
        return r ? std::string("(accepted)") : fmt::format("{:#}", r.error());
    }
    // Frames until the motion job ended; false after `timeout` seconds.
    bool wait_job(double timeout = 300.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (app().model.jobs[mw::kMotionJob]) {
            h.frame();
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
};

TEST_F(MotionWinTest, GroupsAcrossPhasesAndTheWindowsDefaults) {
    const auto groups = mw::motion_groups(app(), 0, 0);
    ASSERT_EQ(groups.size(), 3u);
    // On every phase first; then by name in byte order, so "Heart" before "gtv" (case kept apart).
    EXPECT_EQ(groups[0].name, "GTV");
    EXPECT_TRUE(groups[0].complete());
    EXPECT_EQ(groups[1].name, "Heart");
    EXPECT_EQ(groups[2].name, "gtv");
    EXPECT_FALSE(groups[1].complete());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(groups[1].per_phase[i].has_value(), i == 0 || i == 2 || i == 4);
    EXPECT_TRUE(groups[2].per_phase[3].has_value());
    EXPECT_TRUE(mw::motion_groups(app(), 0, 7).empty());
    EXPECT_TRUE(mw::motion_groups(app(), 1, 0).empty());

    open();
    auto& d = dialog();
    EXPECT_EQ(d.workspace, 0);
    EXPECT_EQ(d.group, 0u);
    EXPECT_EQ(d.reference_phase, *study().fourd_groups[0].default_reference());
    EXPECT_EQ(d.targets, std::vector<bool>(editor::combine_candidates(app().model.slots, 0).size(), false));
    EXPECT_TRUE(d.rigid && d.local_rigid && d.deformable && d.contoured && d.build_itv);
    EXPECT_FALSE(d.keep_phase_segs);
    EXPECT_EQ(d.local_rigid_margin_mm, 15.0);
    EXPECT_EQ(d.itv_margin_mm, 0.0);
    // The registration values are the registration panel's.
    const auto& reg = app().features.reg;
    EXPECT_EQ(d.levels, reg.reg_levels);
    EXPECT_EQ(d.iterations, reg.reg_iterations);
    EXPECT_EQ(d.samples, reg.reg_samples);
    EXPECT_EQ(d.grid_spacing_mm, reg.reg_grid_mm);
    EXPECT_EQ(d.fixed_threshold, reg.reg_threshold_hu);
    // The first frame sized the ticks: phases ticked, targets and groups not.
    EXPECT_EQ(d.phases, std::vector<bool>(10, true));
    EXPECT_EQ(d.every_phase_targets, std::vector<bool>(3, false));
    EXPECT_NE(std::find(app().features.dialogs.drawn.begin(), app().features.dialogs.drawn.end(), "motion"),
              app().features.dialogs.drawn.end());
    const auto choices = mw::group_choices(app(), 0);
    EXPECT_EQ(mw::phase_count(d, choices[0]), std::make_pair(std::size_t{10}, std::size_t{10}));
    // "None" still counts the reference.
    std::fill(d.phases.begin(), d.phases.end(), false);
    EXPECT_EQ(mw::phase_count(d, choices[0]), std::make_pair(std::size_t{1}, std::size_t{10}));

    // The panel's values when the window opens, copied: later edits on either side stay there.
    auto& panel = app().features.reg;
    panel.reg_levels = 2;
    panel.reg_iterations = 120;
    panel.reg_samples = 900;
    panel.reg_grid_mm = 44.0;
    panel.reg_threshold_hu = -300.0f;
    open();
    EXPECT_EQ(dialog().levels, 2u);
    EXPECT_EQ(dialog().iterations, 120u);
    EXPECT_EQ(dialog().samples, 900u);
    EXPECT_EQ(dialog().grid_spacing_mm, 44.0);
    EXPECT_EQ(dialog().fixed_threshold, -300.0f);
    panel.reg_levels = 4;
    dialog().iterations = 77;
    h.frame();
    EXPECT_EQ(dialog().levels, 2u);
    EXPECT_EQ(panel.reg_iterations, 120u);
}

// Until the user picks one, the reference phase is the one the ticked structures are drawn on,
// as the library takes it for every front end; a phase the user picks stays.
TEST_F(MotionWinTest, TheReferenceIsThePhaseTheTickedStructuresAreDrawnOn) {
    // A node drawn on phase 60 % alone.
    {
        auto& st = study();
        const auto& g = st.fourd_groups[0];
        auto ss = dicomseg::SegSeries::make("Node", st.volume->grid(), g.members[member(6)].series_uid, g.study_uid);
        const auto d = st.volume->dims;
        ss.segments.push_back(box_segment("Node", d, {2, 2, 2}, {6, 6, 6}));
        st.seg_series.push_back(std::move(ss));
    }
    open();
    auto& d = dialog();
    EXPECT_EQ(d.reference_phase, member(0));
    const auto c = editor::combine_candidates(app().model.slots, 0);
    std::optional<std::size_t> node;
    for (std::size_t i = 0; i < c.size(); ++i)
        if (mw::item_name(app(), 0, c[i].first) == std::optional<std::string>("Node")) node = i;
    ASSERT_TRUE(node);
    d.targets.assign(c.size(), false);
    d.targets[*node] = true;
    h.frame();
    EXPECT_EQ(dialog().reference_phase, member(6));
    const auto r = mw::build_motion_request(app(), dialog());
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    EXPECT_EQ(r->phases[r->reference].first, "60%");
    dialog().reference_picked = true;
    dialog().reference_phase = member(5);
    h.frame();
    EXPECT_EQ(dialog().reference_phase, member(5));

    // A script ticks such a target by its place among the candidates.
    std::ostringstream out;
    const std::string at = std::to_string(*node);
    ASSERT_TRUE(qrv::ui::motion_command(h, {"motion", "tick", "target", at, "off"}, out));
    EXPECT_FALSE(dialog().targets[*node]);
    ASSERT_TRUE(qrv::ui::motion_command(h, {"motion", "tick", "target", at, "on"}, out));
    EXPECT_TRUE(dialog().targets[*node]);
    EXPECT_THROW(qrv::ui::motion_command(h, {"motion", "tick", "target", std::to_string(c.size()), "on"}, out),
                 std::runtime_error);
    EXPECT_THROW(qrv::ui::motion_command(h, {"motion", "tick", "targets", at, "on"}, out), std::runtime_error);
}

// The structures drawn on 50 % alone, then copies of them landed on every phase as a group
// propagation files them (once, then twice): the window opens on the drawn phase each time, as the
// server's listing and the library's run take it, and its run measures from there.
TEST_F(MotionWinTest, TheReferenceStaysTheDrawnPhaseAfterCopiesLand) {
    auto& st = study();
    std::erase_if(st.seg_series, [&](const dicomseg::SegSeries& ss) {
        return ss.referenced_series_uid != st.fourd_groups[0].members[member(5)].series_uid;
    });
    ASSERT_EQ(st.seg_series.size(), 1u);
    const dicomseg::SegSeries drawn = st.seg_series[0];
    for (int landings = 0; landings <= 2; ++landings) {
        SCOPED_TRACE(fmt::format("after {} landings", landings));
        if (landings > 0)
            for (std::size_t p = 0; p < 10; ++p) {
                auto copy = drawn;
                copy.description = fmt::format("4D {}0%", p);
                copy.referenced_series_uid = st.fourd_groups[0].members[member(p)].series_uid;
                copy.file_name = std::string(workflow::group::kLandedSetFile);
                st.seg_series.push_back(std::move(copy));
            }
        EXPECT_EQ(workflow::motion::group_default_reference(st, 0), std::optional<std::size_t>(5));
        open();
        EXPECT_EQ(dialog().reference_phase, member(5));
        const auto groups = mw::motion_groups(app(), 0, 0);
        ASSERT_FALSE(groups.empty());
        dialog().every_phase_targets.assign(groups.size(), false);
        if (landings == 0) {
            dialog().targets.assign(editor::combine_candidates(app().model.slots, 0).size(), false);
            dialog().targets[candidate("Phase 5 / GTV")] = true;
        } else {
            ASSERT_EQ(groups[0].name, "GTV");
            ASSERT_TRUE(groups[0].complete());
            dialog().every_phase_targets[0] = true;
        }
        h.frame();
        EXPECT_EQ(dialog().reference_phase, member(5));
        const auto r = mw::build_motion_request(app(), dialog());
        ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->phases[r->reference].first, "50%");
    }
}

TEST_F(MotionWinTest, ReconciliationRepairsStaleChoices) {
    // A derived image as the group's member and as the reference: replaced by the first phase.
    auto& g = study().fourd_groups[0];
    g.members.push_back(fourd::Member{g.members[0].series_uid, "MIP", std::nullopt, fourd::Role::Mip});
    const std::size_t mip = g.members.size() - 1;
    open();
    auto& d = dialog();
    d.reference_phase = mip;
    EXPECT_EQ(analyse_message(), "the reference must be one of the phases");
    d.group = 4;
    d.reference_structure = mw::ReferencePick{mw::ReferencePick::Kind::EveryPhase, 9};
    d.targets.push_back(true);
    h.frame();
    EXPECT_EQ(d.group, 0u);
    EXPECT_EQ(d.reference_phase, g.phase_members().front());
    EXPECT_FALSE(d.reference_structure);
    EXPECT_EQ(d.targets.size(), editor::combine_candidates(app().model.slots, 0).size());
    // A workspace without a 4D group keeps its choices untouched.
    mw::MotionDialog e;
    e.group = 3;
    mw::reconcile(e, {}, 5, 5);
    EXPECT_EQ(e.group, 3u);
    EXPECT_TRUE(e.targets.empty());
}

TEST_F(MotionWinTest, AnalyseRefusesInOrder) {
    open();
    auto& d = dialog();
    const std::size_t heart0 = candidate("Phase 0 / Heart");
    const std::size_t gtv5 = candidate("Phase 5 / GTV");
    struct Case {
        const char* what;
        std::function<void(mw::MotionDialog&)> edit;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"workspace", [](auto& x) { x.workspace = 1; }, "workspace B is not loaded"},
        {"group", [](auto& x) { x.group = 3; }, "no 4D group selected"},
        {"only the reference", [](auto& x) { x.phases.assign(10, false); },
         "select at least one phase besides the reference"},
        {"stale every-phase tick", [](auto& x) { x.every_phase_targets.push_back(true); },
         "the target list changed - tick again"},
        {"no target", [](auto&) {}, "tick at least one target structure"},
        {"an incomplete group's tick is ignored", [](auto& x) { x.every_phase_targets[1] = true; },
         "tick at least one target structure"},
        {"candidate gone", [](auto& x) { x.targets.push_back(true); }, "'?' is gone"},
        {"stale reference",
         [&](auto& x) {
             x.targets[heart0] = true;
             x.reference_structure = mw::ReferencePick{mw::ReferencePick::Kind::Candidate, 999};
         },
         "the reference-structure choice is stale - pick it again"},
        {"reference missing on the reference phase",
         [&](auto& x) {
             x.every_phase_targets[0] = true;
             x.reference_phase = member(1);
             x.reference_structure = mw::ReferencePick{mw::ReferencePick::Kind::EveryPhase, 1};
         },
         "'Heart' is not drawn on the reference phase 10%: it is drawn on phase 0%, 20%, 40%; take one of them as "
         "the reference"},
        {"a target drawn on another phase is not measured there",
         [&](auto& x) {
             x.targets[heart0] = true;
             x.reference_phase = member(1);
         },
         "'Heart' is not drawn on the reference phase 10%: it is drawn on phase 0%; take that phase as the "
         "reference"},
        {"target and reference",
         [&](auto& x) {
             x.every_phase_targets[0] = true;
             x.reference_structure = mw::ReferencePick{mw::ReferencePick::Kind::Candidate, gtv5};
         },
         "'GTV' cannot be both target and reference"},
        {"no model: as contoured without a complete contoured entry",
         [&](auto& x) {
             x.targets[heart0] = true;
             x.rigid = x.deformable = false;
         },
         "choose at least one model (rigid / deformable / as contoured)"},
        {"local alone is no model",
         [&](auto& x) {
             x.every_phase_targets[0] = true;
             x.rigid = x.deformable = x.contoured = false;
             x.local_rigid = true;
         },
         "choose at least one model (rigid / deformable / as contoured)"},
    };
    const mw::MotionDialog base = d;
    for (const auto& c : cases) {
        d = base;
        c.edit(d);
        EXPECT_EQ(analyse_message(), c.message) << c.what;
    }
    // A refusal through the window changes only the message and starts nothing.
    d = base;
    mw::motion_requests(app(), mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    EXPECT_EQ(d.message, "tick at least one target structure");
    EXPECT_FALSE(app().model.jobs[mw::kMotionJob]);
    EXPECT_FALSE(motion().recipe);
}

TEST_F(MotionWinTest, TheRequestCarriesTheChoices) {
    open();
    cheap_choices();
    auto& d = dialog();
    d.targets[candidate("Phase 0 / Heart")] = true;
    d.itv_margin_mm = 2.5;
    auto r = mw::build_motion_request(app(), d);
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
    const auto& g = study().fourd_groups[0];
    EXPECT_EQ(r->title, fmt::format("#1 A · {} · ref {}", g.name, g.members[d.reference_phase].label));
    EXPECT_EQ(r->workspace, "A");
    EXPECT_EQ(r->patient.find('^'), std::string::npos);
    EXPECT_EQ(r->group_name, g.name);
    EXPECT_EQ(r->study_uid, g.study_uid);
    ASSERT_EQ(r->phases.size(), 3u);
    EXPECT_EQ(r->phases[r->reference].first, g.members[d.reference_phase].label);
    EXPECT_EQ(r->phases[1].second.series_instance_uid, g.members[member(2)].series_uid);
    ASSERT_EQ(r->targets.size(), 2u);
    EXPECT_EQ(r->targets[0].name, "GTV");
    EXPECT_EQ(r->targets[1].name, "Heart");
    // Each target as drawn on every phase's own series: Heart on 0 % and 20 %, not on 50 %.
    ASSERT_EQ(r->contoured.size(), 2u);
    EXPECT_EQ(r->contoured[0].per_phase.size(), 3u);
    EXPECT_EQ(r->contoured[1].name, "Heart");
    ASSERT_EQ(r->contoured[1].per_phase.size(), 3u);
    EXPECT_TRUE(r->contoured[1].per_phase[0] && r->contoured[1].per_phase[1]);
    EXPECT_FALSE(r->contoured[1].per_phase[2]);
    EXPECT_EQ(r->models, (std::vector<MotionModel>{MotionModel::Rigid, MotionModel::AsContoured}));
    EXPECT_FALSE(r->local_rigid_margin_mm);
    EXPECT_TRUE(r->build_itv);
    EXPECT_EQ(r->itv_margin_mm, 2.5);
    EXPECT_EQ(r->params.levels, 1u);
    EXPECT_EQ(r->params.min_stride, 2u);
    // The motion run's settings are the front ends' for mean squares, the metric's bending weight
    // with them.
    EXPECT_EQ(r->params.metric, registration::Metric::MeanSquares);
    EXPECT_EQ(r->params.regularization, registration::front_end_bending_weight(registration::Metric::MeanSquares));
    // The run number follows the kept runs.
    motion().runs.emplace_back();
    EXPECT_EQ(mw::build_motion_request(app(), d)->title.rfind("#2 A · ", 0), 0u);
}

TEST_F(MotionWinTest, RecipeTicksOnlyWhatTheColumnsShow) {
    open();
    auto& d = dialog();
    mw::MotionRecipe rec;
    rec.targets = {"GTV", "Heart"};
    rec.reference_structure = "gtv";
    rec.rigid = false;
    rec.levels = 2;
    const auto phases = d.phases;
    const auto ref = d.reference_phase;
    d.message = "kept";
    mw::apply_recipe(app(), d, rec);
    // GTV on every phase: the left tick. Heart is on three phases only: its candidates, never the
    // hidden left entry.
    EXPECT_EQ(d.every_phase_targets, (std::vector<bool>{true, false, false}));
    const auto c = editor::combine_candidates(app().model.slots, 0);
    for (std::size_t i = 0; i < c.size(); ++i) {
        const bool heart = c[i].second.ends_with("/ Heart");
        EXPECT_EQ(d.targets[i], heart) << c[i].second;
    }
    ASSERT_TRUE(d.reference_structure);
    EXPECT_EQ(*d.reference_structure,
              (mw::ReferencePick{mw::ReferencePick::Kind::Candidate, candidate("Phase 3 / gtv")}));
    EXPECT_FALSE(d.rigid);
    EXPECT_EQ(d.levels, 2u);
    EXPECT_EQ(d.phases, phases);
    EXPECT_EQ(d.reference_phase, ref);
    EXPECT_EQ(d.message, "kept");
    // The recipe read back from these choices names the same structures.
    const auto back = mw::motion_recipe_of(app(), d);
    EXPECT_EQ(back.targets, (std::vector<std::string>{"GTV", "Heart", "Heart", "Heart"}));
    EXPECT_EQ(back.reference_structure, "gtv");
    // A left reference wins over a candidate of the same name.
    rec.reference_structure = "GTV";
    mw::apply_recipe(app(), d, rec);
    EXPECT_EQ(*d.reference_structure, (mw::ReferencePick{mw::ReferencePick::Kind::EveryPhase, 0}));
}

wm::OutSeries out_series(std::string label, const volume::Grid& grid, std::string uid) {
    wm::OutSeries s;
    s.label = std::move(label);
    s.grid = grid;
    s.series_uid = std::move(uid);
    s.segments.push_back({"GTV", {1, 2, 3}, std::vector<std::uint8_t>(grid.dims[0] * grid.dims[1] * grid.dims[2], 0)});
    return s;
}

TEST_F(MotionWinTest, CompletionFilesSeriesAndReports) {
    open();
    const auto grid = study().volume->grid();
    const auto& g = study().fourd_groups[0];
    auto outcome = [&](std::string uid) {
        wm::MotionOutcome o;
        o.report.title = "#1 A · G · ref 0%";
        o.study_uid = std::move(uid);
        o.itv_series = out_series("ITV (motion)", grid, g.members[member(0)].series_uid);
        o.phase_series.push_back(out_series("GTV 10%", grid, g.members[member(1)].series_uid));
        o.phase_series.push_back(out_series("GTV 20%", grid, g.members[member(2)].series_uid));
        return o;
    };
    const std::size_t before = study().seg_series.size();
    mw::complete_motion(app(), mw::MotionDone{0, outcome(g.study_uid)});
    EXPECT_EQ(dialog().message,
              "Motion analysis finished: #1 A · G · ref 0% ITVs stored as segmentation series 'ITV (motion)' on the "
              "reference phase. 2 per-phase series kept.");
    ASSERT_EQ(study().seg_series.size(), before + 3);
    EXPECT_EQ(study().seg_series[before].description, "ITV (motion)");
    EXPECT_EQ(study().seg_series[before + 2].referenced_series_uid, g.members[member(2)].series_uid);
    EXPECT_EQ(motion().runs.size(), 1u);
    EXPECT_EQ(motion().selected, 0u);
    EXPECT_TRUE(motion().results_open);
    // The kept series stay bound to their own phases.
    for (std::size_t k = before + 1; k < before + 3; ++k)
        EXPECT_TRUE(std::any_of(g.members.begin(), g.members.end(), [&](const fourd::Member& mb) {
            return mb.series_uid == study().seg_series[k].referenced_series_uid;
        })) << study().seg_series[k].description;

    // The workspace no longer holds the run's study: the report stays, the series go.
    mw::complete_motion(app(), mw::MotionDone{0, outcome("9.9.9")});
    EXPECT_EQ(dialog().message,
              "Motion analysis finished: #1 A · G · ref 0% The workspace changed while it ran - segmentations were "
              "discarded.");
    EXPECT_EQ(study().seg_series.size(), before + 3);
    EXPECT_EQ(motion().runs.size(), 2u);
    EXPECT_EQ(motion().selected, 1u);

    // Failures: a cancellation is said in the window, with nothing stored; anything else goes to
    // the status line.
    dialog().message = "old";
    mw::complete_motion(app(), mw::MotionDone{0, std::unexpected(Error("cancelled", ErrorKind::Cancelled))});
    EXPECT_FALSE(app().model.status);
    EXPECT_EQ(dialog().message, "Motion analysis cancelled: nothing was stored.");
    dialog().message = "old";
    mw::complete_motion(app(), mw::MotionDone{0, std::unexpected(Error("boom"))});
    EXPECT_EQ(app().model.status, "Structure motion failed: boom");
    EXPECT_EQ(dialog().message, "old");
    EXPECT_EQ(motion().runs.size(), 2u);

    // With the window closed the messages are dropped and the report still kept.
    motion().dialog.reset();
    mw::complete_motion(app(), mw::MotionDone{0, outcome(g.study_uid)});
    EXPECT_EQ(motion().runs.size(), 3u);
}

TEST_F(MotionWinTest, TheWindowFollowsItsWorkspace) {
    // The data tree's "📈 Motion / ITV analysis" opens the window on the clicked group.
    app().model.fourd_action = FourDAction{FourDAction::MotionAnalysis{0, 0}};
    h.frame();
    h.frame();
    ASSERT_TRUE(motion().dialog);
    EXPECT_EQ(dialog().group, 0u);
    EXPECT_EQ(dialog().workspace, 0);
    dialog().message = "x";
    dialog().targets[0] = true;
    // A switch to the same workspace through the row opens a fresh window.
    mw::motion_requests(app(), mw::BodyRequests{0, true, false, false, false}, true);
    ASSERT_TRUE(motion().dialog);
    EXPECT_FALSE(dialog().message);
    EXPECT_FALSE(dialog().targets[0]);
    // Closing the workspace closes the window on the next frame.
    app().close_workspace(0);
    h.frame();
    EXPECT_FALSE(motion().dialog);
}

TEST_F(MotionWinTest, ARunThroughTheWindowEqualsTheLibrarysRun) {
    open();
    cheap_choices();
    dialog().keep_phase_segs = true;
    auto reference = mw::build_motion_request(app(), dialog());
    ASSERT_TRUE(reference);
    const std::size_t before = study().seg_series.size();
    mw::motion_requests(app(), mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    ASSERT_TRUE(app().model.jobs[mw::kMotionJob]);
    ASSERT_TRUE(motion().recipe);
    EXPECT_EQ(motion().recipe->targets, std::vector<std::string>{"GTV"});
    // A second Analyse while it runs is ignored without a word.
    dialog().message.reset();
    mw::motion_requests(app(), mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    EXPECT_FALSE(dialog().message);
    ASSERT_TRUE(wait_job());
    ASSERT_FALSE(app().model.status) << *app().model.status;
    ASSERT_EQ(motion().runs.size(), 1u);
    ASSERT_TRUE(dialog().message);
    EXPECT_EQ(dialog().message->rfind(fmt::format("Motion analysis finished: {}", reference->title), 0), 0u)
        << *dialog().message;
    // The ITV series and one series per phase carried onto (the two besides the reference).
    EXPECT_NE(dialog().message->find("ITVs stored as segmentation series"), std::string::npos) << *dialog().message;
    EXPECT_NE(dialog().message->find("2 per-phase series kept."), std::string::npos) << *dialog().message;
    ASSERT_EQ(study().seg_series.size(), before + 3);
    EXPECT_TRUE(motion().results_open);

    progress::Progress p;
    auto direct = wm::run(std::move(*reference), p);
    ASSERT_TRUE(direct) << fmt::format("{:#}", direct.error());
    // Equal but for the registrations' wall-clock times.
    auto untimed = [](const std::string& csv) {
        std::string out;
        std::size_t at = 0;
        while (at < csv.size()) {
            const std::size_t end = std::min(csv.find('\n', at), csv.size());
            const std::string_view line(csv.data() + at, end - at);
            if (!line.starts_with("Time,s,")) out.append(line).push_back('\n');
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(untimed(motion().runs[0].csv()), untimed(direct->report.csv()));
    EXPECT_NE(untimed(direct->report.csv()).find("Peak-to-peak"), std::string::npos);
    EXPECT_FALSE(motion().runs[0].tracks.empty());
}

TEST_F(MotionWinTest, CancelLeavesNothingBehind) {
    open();
    long_choices("before");
    const std::size_t before = study().seg_series.size();
    mw::motion_requests(app(), mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    ASSERT_TRUE(app().model.jobs[mw::kMotionJob]);
    mw::motion_requests(app(), mw::BodyRequests{std::nullopt, false, false, false, true}, true);
    ASSERT_TRUE(wait_job());
    EXPECT_FALSE(app().model.status);
    EXPECT_TRUE(motion().runs.empty());
    EXPECT_EQ(dialog().message, "Motion analysis cancelled: nothing was stored.");
    EXPECT_EQ(study().seg_series.size(), before);
}

// A run started by a click keeps frames coming with the pointer still: the frame of the click
// asks for the next one at the poll interval (the job started after that frame's polls), the
// next frame shows the progress row with its Cancel in place of the last run's message, and a
// click on Cancel stops the run.
TEST_F(MotionWinTest, AClickedRunShowsItsProgressWithNoFurtherInput) {
    open();
    long_choices("the last run's message");
    for (int i = 0; i < 2; ++i) h.frame();
    const auto& rects = app().frame.item_rects;
    ASSERT_TRUE(rects.count("▶ Analyse"));
    EXPECT_FALSE(rects.count("motion/cancel"));
    click_on(h, rects.at("▶ Analyse"));
    ASSERT_TRUE(app().model.jobs[mw::kMotionJob]) << dialog().message.value_or("");
    ASSERT_TRUE(h.shell.repaint.has_value()) << "the frame that started the run asked for no other";
    EXPECT_LE(*h.shell.repaint, kJobPollSeconds);
    h.frame();
    // Ten deformable phases take far longer than a frame; a run ended already would show no row.
    ASSERT_TRUE(app().model.jobs[mw::kMotionJob]);
    EXPECT_TRUE(rects.count("motion/cancel"));
    EXPECT_FALSE(rects.count("▶ Analyse"));
    EXPECT_FALSE(dialog().message);
    EXPECT_LE(h.shell.repaint.value_or(1.0), kJobPollSeconds);
    ASSERT_TRUE(rects.count("motion/cancel"));
    click_on(h, rects.at("motion/cancel"));
    ASSERT_TRUE(wait_job());
    EXPECT_EQ(dialog().message, "Motion analysis cancelled: nothing was stored.");
    EXPECT_TRUE(motion().runs.empty());
}

// The window with its defaults and `qrv-dev motion` with its own, run as a child on the same
// three-phase 4D CT (each phase with its own structure set): the same report, to the last printed
// digit, but for the run's title and the registrations' wall-clock times.
class MotionWinAgainstDevSlow : public ViewerTest {
protected:
    // The harness started on `dir`, the window opened on A's group with TARGET ticked, `choose`
    // applied to its choices, and the window's run taken to its end: the run's report, or a failure.
    template <class Choose>
    ::testing::AssertionResult window_run(const fs::path& dir, Choose choose, const qrv::motion::MotionReport*& out) {
        h.start(dir);
        if (!h.settle()) return ::testing::AssertionFailure() << "the folder did not load";
        ViewerApp& app = h.app();
        if (!app.model.slots[0].has_volume()) return ::testing::AssertionFailure() << "no volume in A";
        mw::open_motion_dialog(app, 0, std::nullopt);
        h.frame();
        if (!app.features.windows.motion.dialog) return ::testing::AssertionFailure() << "the window did not open";
        auto& d = *app.features.windows.motion.dialog;
        const auto groups = mw::motion_groups(app, 0, d.group);
        bool ticked = false;
        for (std::size_t j = 0; j < groups.size() && j < d.every_phase_targets.size(); ++j)
            if (groups[j].name == "TARGET") d.every_phase_targets[j] = ticked = true;
        if (!ticked) return ::testing::AssertionFailure() << "no TARGET on every phase";
        choose(d);
        mw::motion_requests(app, mw::BodyRequests{std::nullopt, true, false, false, false}, true);
        if (!app.model.jobs[motion_win::kMotionJob])
            return ::testing::AssertionFailure() << "the run did not start: " << d.message.value_or("");
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (app.model.jobs[motion_win::kMotionJob] && std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (app.model.jobs[motion_win::kMotionJob])
            return ::testing::AssertionFailure() << "the run did not end in time";
        if (app.model.status) return ::testing::AssertionFailure() << *app.model.status;
        if (app.features.windows.motion.runs.size() != 1)
            return ::testing::AssertionFailure() << app.features.windows.motion.runs.size() << " runs";
        out = &app.features.windows.motion.runs[0];
        return ::testing::AssertionSuccess();
    }
};

TEST_F(MotionWinAgainstDevSlow, TheWindowsDefaultRunEqualsTheCommandLines) {
    const fs::path dir = tmp / "4d3";
    const auto gen = dev_4d_ct(dir, 3);
    ASSERT_EQ(gen.status, 0) << gen.output;
    const std::string dev = qrv::testing::quoted(qrv::testing::dev_exe());

    const auto t0 = std::chrono::steady_clock::now();
    const qrv::motion::MotionReport* run = nullptr;
    ASSERT_TRUE(window_run(dir, [](mw::MotionDialog&) {}, run));
    const double window_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const auto t1 = std::chrono::steady_clock::now();
    const auto r = qrv::testing::run_command(dev + " motion " + qrv::testing::quoted(dir) +
                                             " --targets TARGET --models rigid,deformable,as-contoured"
                                             " --itv-margin 0 2>/dev/null");
    const double dev_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    // Everything below the title line, the registrations' times left out.
    auto body = [](const std::string& csv) {
        std::string out;
        std::size_t at = csv.find('\n');
        at = at == std::string::npos ? csv.size() : at + 1;
        while (at < csv.size()) {
            const std::size_t stop = std::min(csv.find('\n', at), csv.size());
            const std::string_view line(csv.data() + at, stop - at);
            if (!line.starts_with("Time,s,")) out.append(line).push_back('\n');
            at = stop + 1;
        }
        return out;
    };
    const std::string mine = body(run->csv());
    EXPECT_EQ(mine, body(j["csv"].get<std::string>()));
    EXPECT_NE(mine.find("TARGET,Displacement |d|,mm,deformable"), std::string::npos) << mine;
    std::printf("motion run on 3 phases: window %.1f s, qrv-dev %.1f s (its load included)\n", window_s, dev_s);
}

// The motion half of the check that every front end gives one answer: on the ten-phase 4D CT with
// its 50 % phase described "CT exhale" (left out of the group) and its 60 % phase "CT 65%" (an
// uneven step), the window's run with the command's settings and `qrv-dev motion` give the same
// phases, reference, notes (the group's own among them), per-phase displacements of every model
// and ITVs. The library and the server are held to the command's answer on the same set by the
// server's tests.
TEST_F(MotionWinAgainstDevSlow, ASetWithGroupNotesGivesTheCommandLinesAnswer) {
    const fs::path dir = tmp / "named";
    const auto gen = dev_4d_ct(dir, 10);
    ASSERT_EQ(gen.status, 0) << gen.output;
    for (const auto& [folder, description] : {std::pair{"P05", "CT exhale"}, std::pair{"P06", "CT 65%"}}) {
        const auto mod = qrv::testing::run_command(fmt::format("dcmodify -nb -m \"SeriesDescription={}\" {}/CT* 2>&1",
                                                               description, qrv::testing::quoted(dir / folder)));
        ASSERT_EQ(mod.status, 0) << mod.output;
    }
    // A second structure set on the "CT exhale" series, its TARGET named "EXHALE TARGET": drawn only
    // outside the group.
    const fs::path outside = dir / "P05" / "RS_outside.dcm";
    fs::copy_file(dir / "P05" / "RS_synth.dcm", outside);
    const auto renamed = qrv::testing::run_command(fmt::format(
        "dcmodify -nb -gin -m \"(3006,0020)[1].(3006,0026)=EXHALE TARGET\" {} 2>&1", qrv::testing::quoted(outside)));
    ASSERT_EQ(renamed.status, 0) << renamed.output;
    // The command's models and settings: rigid (on the target's region) and as contoured.
    const qrv::motion::MotionReport* run = nullptr;
    ASSERT_TRUE(window_run(
        dir,
        [](mw::MotionDialog& d) {
            d.deformable = false;
            d.levels = 2;
            d.iterations = 20;
            d.samples = 2000;
            d.build_itv = true;
            d.itv_margin_mm = 0.0;
        },
        run));
    const auto& rep = *run;

    const auto r = qrv::testing::run_command(
        fmt::format("{} motion {} --targets TARGET --models rigid,as-contoured --levels 2 --iterations 20 "
                    "--samples 2000 --itv-margin 0 2>/dev/null",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(dir)));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto cli = nlohmann::json::parse(r.output);

    EXPECT_EQ(cli["phases"], nlohmann::json(rep.phases));
    EXPECT_EQ(cli["reference_phase"], rep.reference_phase);
    EXPECT_EQ(cli["notes"], nlohmann::json(rep.notes));
    const auto has = [&](const char* text) {
        return std::any_of(rep.notes.begin(), rep.notes.end(),
                           [&](const std::string& n) { return n.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("'CT exhale'")) << "the group's notes no longer reach the window's run";
    EXPECT_TRUE(has("the phases step unevenly")) << "the group's notes no longer reach the window's run";
    ASSERT_EQ(rep.tracks.size(), 2u);
    ASSERT_EQ(cli["tracks"].size(), rep.tracks.size());
    for (std::size_t t = 0; t < rep.tracks.size(); ++t) {
        const auto& track = rep.tracks[t];
        const std::string model = motion::label(track.model);
        EXPECT_EQ(cli["tracks"][t]["model"], model);
        const auto disp = track.displacements();
        ASSERT_EQ(cli["tracks"][t]["samples"].size(), disp.size()) << model;
        for (std::size_t k = 0; k < disp.size(); ++k) {
            const double want[3] = {disp[k].x, disp[k].y, disp[k].z};
            for (int a = 0; a < 3; ++a)
                EXPECT_EQ(std::stod(cli["tracks"][t]["samples"][k]["displacement"][a].get<std::string>()), want[a])
                    << model << " " << rep.phases[k];
        }
    }
    ASSERT_EQ(rep.itvs.size(), 2u);
    ASSERT_EQ(cli["itvs"].size(), rep.itvs.size());
    for (std::size_t i = 0; i < rep.itvs.size(); ++i) {
        EXPECT_EQ(cli["itvs"][i]["name"], rep.itvs[i].name);
        EXPECT_EQ(std::stod(cli["itvs"][i]["volume_cm3"].get<std::string>()), rep.itvs[i].volume_cm3);
        EXPECT_EQ(cli["itvs"][i]["warning"].is_null(), rep.itvs[i].warning.empty());
    }

    // The structure drawn only outside the group, ticked in the window, is refused with the
    // command's text (where it is drawn, what to do), and nothing starts.
    const auto refused = qrv::testing::run_command(
        fmt::format("{} motion {} --targets \"EXHALE TARGET\" --models rigid,as-contoured 2>&1",
                    qrv::testing::quoted(qrv::testing::dev_exe()), qrv::testing::quoted(dir)));
    ASSERT_EQ(refused.status, 1) << refused.output;
    const std::string text = nlohmann::json::parse(refused.output)["error"];
    EXPECT_NE(text.find("outside the group"), std::string::npos) << text;
    ViewerApp& app = h.app();
    mw::open_motion_dialog(app, 0, std::nullopt);
    h.frame();
    ASSERT_TRUE(app.features.windows.motion.dialog);
    auto& d = *app.features.windows.motion.dialog;
    const auto candidates = editor::combine_candidates(app.model.slots, 0);
    d.targets.assign(candidates.size(), false);
    std::size_t ticked = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (mw::item_name(app, 0, candidates[i].first) == std::optional<std::string>("EXHALE TARGET")) {
            d.targets[i] = true;
            ++ticked;
        }
    ASSERT_EQ(ticked, 1u);
    h.frame();
    mw::motion_requests(app, mw::BodyRequests{std::nullopt, true, false, false, false}, true);
    EXPECT_EQ(d.message, text);
    EXPECT_FALSE(app.model.jobs[motion_win::kMotionJob]);
}

}  // namespace
}  // namespace qrv::app::testing
