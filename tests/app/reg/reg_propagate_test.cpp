// Structure propagation with real jobs: choices, refusals, a run onto the other image of the
// registration landed as contours and as segments, the report it leaves, and group runs onto the
// phases of a 4D CT with their kept transforms.
#include <gtest/gtest.h>

#include "analysis/motion.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/report_ui.hpp"
#include "app/reg/state.hpp"
#include "support/fourd_fixture.hpp"

namespace qrv::app::testing {
namespace {

using reg::PropagateDialog;
using reg::SetPick;

TEST(PropagateText, StripPhaseCount) {
    const std::pair<std::string, std::string> cases[] = {
        {"4D CT (10 phases)", "4D CT"},
        {"Lung 4D (10 phases)   ", "Lung 4D"},
        {"Lung 4D (ten phases)", "Lung 4D (ten phases)"},
        {"4D CT (phase 10)", "4D CT (phase 10)"},
        {"4D CT", "4D CT"},
        {"4D CT ()", "4D CT ()"},
        {"4DCT - Thorax (10 phases + 2)", "4DCT - Thorax"},
        {"A (2 Phases)", "A (2 Phases)"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(reg::strip_phase_count(in), out) << in;
}

class PropTest : public RegTest {
protected:
    // The registration A → B from the truth, the module aimed at B's structures (the moving side).
    PropagateDialog& aim_at_b(std::vector<std::size_t> ticks) {
        install(truth());
        reg::aim_propagate_module(h.app(), 1, SetPick{SetPick::Kind::Rois, 0}, ticks);
        return *h.app().features.prop.propagate;
    }
    const rtstruct::StructureSet& last_set(int ws) { return h.app().model.slots[ws].study->structure_sets.back(); }
};

TEST_F(PropTest, ChoicesAndRefusals) {
    load_pair();
    auto& a = h.app();
    const auto sets = reg::set_choices(a, 1);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_TRUE(sets[0].second.starts_with("▣ ")) << sets[0].second;
    EXPECT_TRUE(sets[0].second.ends_with(" (on series 1)")) << sets[0].second;
    const auto entries = reg::set_entries(a, 1, sets[0].first);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(std::get<0>(entries[1]), "TARGET");

    reg::open_propagate_module(a, 1);
    ASSERT_TRUE(a.features.prop.propagate);
    EXPECT_TRUE(a.prefs.module_switches[2]);
    auto d = *a.features.prop.propagate;
    EXPECT_EQ(d.set, (SetPick{SetPick::Kind::Rois, 0}));
    EXPECT_EQ(d.picked.size(), 3u);
    // The series destinations leave the source out.
    for (const auto& [t, label] : reg::propagate_series_choices(a, d))
        EXPECT_NE(std::get<reg::SeriesTarget>(t).ws, 1) << label;

    // A refusal tells what to pick or do ("Not started"); a failure is an error.
    using Kind = std::optional<std::string> Model::*;
    const Kind refusal = &Model::refusal, error = &Model::status;
    struct Case {
        std::function<void(PropagateDialog&)> set;
        std::string text;
        Kind kind;
    };
    const Case cases[] = {
        {[](PropagateDialog&) {}, "Run a registration first - propagation needs one.", refusal},
        {[](PropagateDialog& x) { x.set.reset(); }, "Propagation: pick a structure set or a segmentation series",
         refusal},
        {[](PropagateDialog&) {}, "Propagation: tick at least one structure", refusal},
        {[](PropagateDialog& x) {
             x.picked[1] = true;
             x.source_series = 9;
         },
         "Through a registration the structures come from one of its two images: pick the fixed or the moving image "
         "as the source.",
         refusal},
        {[](PropagateDialog& x) {
             x.picked[1] = true;
             x.target = reg::SeriesTarget{3, 0};
         },
         "That series is gone - pick it again.", refusal},
        {[](PropagateDialog& x) {
             x.picked[1] = true;
             x.target = reg::GroupTarget{0, 4};
         },
         "That 4D group is gone - pick it again.", refusal},
        {[](PropagateDialog& x) {
             x.picked[1] = true;
             x.refine_region = reg::RegRoi::structure(42);
         },
         "Local refinement: the selected structure is gone", error},
    };
    bool first = true;
    for (const auto& c : cases) {
        if (!first && !a.model.registration) install(truth());
        first = false;
        auto dd = d;
        c.set(dd);
        a.model.status.reset();
        a.model.refusal.reset();
        reg::start_propagation(a, dd);
        EXPECT_EQ(a.model.*c.kind, c.text);
        EXPECT_FALSE(a.model.*(c.kind == refusal ? error : refusal)) << c.text;
        EXPECT_FALSE(a.model.jobs[reg::kPropJob]);
    }
}

TEST_F(PropTest, ContoursLandUnderTheirSourceLetterAndTheShiftIsUndone) {
    load_pair();
    auto& a = h.app();
    auto& d = aim_at_b({1});
    d.landing = 1;
    const auto sets_before = a.model.slots[0].study->structure_sets.size();
    reg::start_propagation(a, d);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]);
    // Another registration replaces the one the run started from: the report still names the first.
    reg::RegOutcome other;
    other.result.transform = truth();
    other.result.method = registration::RegMethod::PlastimatchBSpline;
    other.fixed = {"x", a.model.slots[0].study->volume, 0};
    other.moving = {"y", a.model.slots[1].study->volume, 1};
    reg::install_registration(a, std::move(other));
    ASSERT_TRUE(wait_prop());
    ASSERT_FALSE(a.model.status) << *a.model.status;
    const auto& rep = a.features.prop.propagate->report;
    ASSERT_EQ(rep.blocks.size(), 1u);
    EXPECT_TRUE(rep.blocks[0].method.starts_with("Rigid (elastix) · ")) << rep.blocks[0].method;
    ASSERT_TRUE(rep.blocks[0].filed_as);
    ASSERT_EQ(rep.blocks[0].items.size(), 1u);
    EXPECT_EQ(rep.blocks[0].items[0].name, "TARGET");
    ASSERT_TRUE(rep.blocks[0].items[0].filed);

    // A's own set is where B's structures landed: "TARGET (from B)", on A's TARGET within a voxel.
    auto& st = *a.model.slots[0].study;
    EXPECT_EQ(st.structure_sets.size(), sets_before);
    const auto& set = st.structure_sets[0];
    EXPECT_EQ(*rep.blocks[0].filed_as, set.label);
    const auto grid = st.volume->grid();
    const auto landed = std::find_if(set.rois.begin(), set.rois.end(),
                                     [](const rtstruct::Roi& r) { return r.name == "TARGET (from B)"; });
    ASSERT_NE(landed, set.rois.end());
    const auto own =
        std::find_if(set.rois.begin(), set.rois.end(), [](const rtstruct::Roi& r) { return r.name == "TARGET"; });
    const auto m1 = segmentation::rasterize_roi(grid, *landed);
    const auto m2 = segmentation::rasterize_roi(grid, *own);
    ASSERT_TRUE(m1 && m2);
    const auto c1 = motion::centroid_mm(*m1, grid);
    const auto c2 = motion::centroid_mm(*m2, grid);
    ASSERT_TRUE(c1 && c2);
    EXPECT_LT(std::abs(c1->x - c2->x), grid.spacing.x);
    EXPECT_LT(std::abs(c1->y - c2->y), grid.spacing.y);
    EXPECT_LT(std::abs(c1->z - c2->z), grid.spacing.z);
    EXPECT_NEAR(rep.blocks[0].items[0].filed->voxel_cm3, rep.blocks[0].items[0].source_cm3,
                0.15 * rep.blocks[0].items[0].source_cm3);

    // A second landing counts the name up, and its measure is of the newest ROI.
    install(truth());
    reg::start_propagation(a, *a.features.prop.propagate);
    ASSERT_TRUE(wait_prop());
    EXPECT_EQ(st.structure_sets[0].rois.back().name, "TARGET (from B) (2)");

    // An approved set is never written: the ROIs go into a new set, which "Filed as" names.
    st.structure_sets[0].approved = true;
    const auto rois = st.structure_sets[0].rois.size();
    install(truth());
    reg::start_propagation(a, *a.features.prop.propagate);
    ASSERT_TRUE(wait_prop());
    EXPECT_EQ(st.structure_sets[0].rois.size(), rois);
    ASSERT_EQ(st.structure_sets.size(), sets_before + 1);
    EXPECT_EQ(a.features.prop.propagate->report.blocks[0].filed_as, st.structure_sets.back().label);
    EXPECT_TRUE(a.features.prop.propagate->report.blocks[0].items[0].filed);

    // The report draws in a frame: the contour tables, then the plain ones with a runs table of
    // two named blocks.
    h.sections = [](ViewerApp& x) { reg::report_ui(x.features.prop.propagate->report, "prop_run", true); };
    h.frame();
    auto& rep2 = a.features.prop.propagate->report;
    rep2.blocks.push_back(rep2.blocks[0]);
    rep2.blocks[0].name = "0%";
    rep2.blocks[1].name = "50%";
    rep2.blocks[1].anchor = reg::AnchorCheck{std::nullopt, "GTV", "failed", 1.0, 2.0};
    rep2.blocks[1].items[0].rigid_rms_mm = 0.4;
    rep2.note = "Dice is the anchor against that phase's own contour - the run's own check on itself.";
    h.frame();
    for (auto& b : rep2.blocks)
        for (auto& it : b.items) it.filed.reset();
    rep2.show_landed = true;
    h.frame();
    h.sections = nullptr;
}

TEST_F(PropTest, SegmentsLandAsPropagatedSeriesOrOnTheDisplayedImage) {
    load_pair();
    auto& a = h.app();
    auto& d = aim_at_b({1, 2});
    d.landing = 0;
    d.options.fill = true;  // the report then shows the landed column
    auto& st = *a.model.slots[0].study;
    // Not on display: a new series "Propagated {n + 1}".
    const auto volume = st.volume;
    st.volume = std::make_shared<const volume::Volume>();
    const auto n = st.seg_series.size();
    reg::start_propagation(a, d);
    ASSERT_TRUE(wait_prop());
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_EQ(st.seg_series.size(), n + 1);
    EXPECT_EQ(st.seg_series.back().description, fmt::format("Propagated {}", n + 1));
    ASSERT_EQ(st.seg_series.back().segments.size(), 2u);
    EXPECT_EQ(st.seg_series.back().segments[0].name, "TARGET (from B)");
    EXPECT_EQ(a.features.prop.propagate->report.blocks[0].filed_as, st.seg_series.back().description);
    EXPECT_TRUE(a.features.prop.propagate->report.show_landed);
    // On display: segments of the displayed image's series, "Filed as" empty.
    st.volume = volume;
    install(truth());
    a.features.prop.propagate->options.fill = false;
    reg::start_propagation(a, *a.features.prop.propagate);
    ASSERT_TRUE(wait_prop());
    ASSERT_FALSE(a.model.status) << *a.model.status;
    EXPECT_FALSE(a.features.prop.propagate->report.blocks[0].filed_as);
    EXPECT_FALSE(a.features.prop.propagate->report.show_landed);
    const auto segs = a.model.slots[0].segs();
    ASSERT_GE(segs.size(), 2u);
    EXPECT_EQ(segs.back().name, "CORD (from B)");
}

TEST_F(PropTest, LandingCountsSeriesAndSkipsEmptyMasks) {
    load_pair();
    auto& a = h.app();
    aim_at_b({1});
    auto& st = *a.model.slots[0].study;
    st.volume = std::make_shared<const volume::Volume>();  // the destination is not on display
    const auto grid = a.model.slots[1].study->volume->grid();
    const auto uid = st.series[0].series_instance_uid;
    auto outcome = [&](bool filled) {
        reg::SingleOutcome o;
        o.dest_uid = uid;
        o.grid = grid;
        o.source.letter = 'B';
        propagate::Propagated p;
        p.name = "Heart";
        p.mask.assign(grid.voxel_count(), 0);
        if (filled) p.mask[grid.voxel_count() / 2] = 1;
        o.items = {p, p};
        return o;
    };
    st.seg_series.resize(2);
    // Nothing landed: no series, no "Filed as", one row per structure all the same.
    auto rep = reg::install_one(a, 0, outcome(false));
    EXPECT_EQ(st.seg_series.size(), 2u);
    ASSERT_EQ(rep.blocks.size(), 1u);
    EXPECT_FALSE(rep.blocks[0].filed_as);
    EXPECT_EQ(rep.blocks[0].items.size(), 2u);
    rep = reg::install_one(a, 0, outcome(true));
    ASSERT_EQ(st.seg_series.size(), 3u);
    EXPECT_EQ(st.seg_series.back().description, "Propagated 3");
    EXPECT_EQ(rep.blocks[0].filed_as, "Propagated 3");
    EXPECT_EQ(st.seg_series.back().segments.at(0).name, "Heart (from B)");
    EXPECT_EQ(st.seg_series.back().referenced_series_uid, uid);
    // A workspace emptied meanwhile: nothing lands, an empty report.
    a.clear_slot(0);
    EXPECT_TRUE(reg::install_one(a, 0, outcome(true)).blocks.empty());
}

TEST_F(PropTest, CancelLeavesTheOldReportAndSaysNothing) {
    load_pair();
    auto& a = h.app();
    auto& d = aim_at_b({0, 1, 2});
    d.report.note = "old";
    reg::start_propagation(a, d);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]);
    a.model.jobs[reg::kPropJob]->progress->cancel();
    ASSERT_TRUE(wait_prop());
    EXPECT_FALSE(a.model.status);
    EXPECT_EQ(a.features.prop.propagate->report.note, "old");
}

// A 4D CT of 10 phases in A, the phantom in B as the source.
// The whole group run takes minutes: a suite of its own, labelled slow.
class PropTestSlow : public PropTest {};

TEST_F(PropTestSlow, GroupRunsKeepAndReuseThePhaseTransforms) {
    static qrv::testing::TempDir dir;
    static const auto fx = qrv::testing::make_4d_ct(dir / "4d", 10, false);
    h.start(dir / "4d", plain_phantom_dir());
    ASSERT_TRUE(h.settle());
    auto& a = h.app();
    ASSERT_EQ(a.model.slots[0].study->fourd_groups.size(), 1u);
    a.features.reg.reg_levels = 1;
    a.features.reg.reg_iterations = 10;
    a.features.reg.reg_samples = 500;
    // The dense engine: every phase's transform deforms.
    a.features.reg.reg_method = registration::RegMethod::PlastimatchBSpline;
    reg::aim_propagate_module(a, 1, SetPick{SetPick::Kind::Rois, 0}, {1});
    auto& d = *a.features.prop.propagate;
    const auto groups = reg::propagate_group_choices(a);
    ASSERT_EQ(groups.size(), 11u);
    d.target = groups[0].first;
    reg::start_propagation(a, d);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]);
    ASSERT_TRUE(wait_prop(600));
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_TRUE(a.features.prop.group_registration);
    const auto& g = *a.features.prop.group_registration;
    ASSERT_EQ(g.phases.size(), 10u);
    EXPECT_EQ(g.dest_ws, 0);
    EXPECT_EQ(g.source_ws, 1);
    EXPECT_EQ(a.features.prop.propagate->report.blocks.size(), 10u);
    // The phase on display became the active registration, labelled by group and phase.
    ASSERT_TRUE(a.model.registration);
    const auto& group = a.model.slots[0].study->fourd_groups[0];
    const auto shown = a.model.slots[0].study->series[a.model.slots[0].study->active_series].series_instance_uid;
    std::size_t shown_phase = 0;
    while (shown_phase < 10 && g.phases[shown_phase].series_uid != shown) ++shown_phase;
    ASSERT_LT(shown_phase, 10u);
    EXPECT_EQ(a.model.registration->note, fmt::format("{} · {}", g.label, g.phases[shown_phase].label));
    EXPECT_EQ(a.model.registration->fixed_slot, 0);
    EXPECT_EQ(a.model.registration->moving_slot, 1);
    EXPECT_EQ(a.model.registration->outcome.method, registration::RegMethod::ElastixBSpline);  // a deforming phase
    EXPECT_EQ(a.model.registration->outcome.metric, registration::Metric::MeanSquares);
    EXPECT_TRUE(a.features.reg.field_deform_only);
    (void)group;
    std::vector<const registration::Transform3*> first;
    for (const auto& p : g.phases) first.push_back(p.transform.get());
    // A second run onto the same group from the same source reuses every transform.
    reg::start_propagation(a, *a.features.prop.propagate);
    ASSERT_TRUE(wait_prop(600));
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_EQ(a.features.prop.group_registration->phases.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(a.features.prop.group_registration->phases[i].transform.get(), first[i]);
    // A phase not on display: the workspace switches to it, the group registration survives the
    // switch, and the phase is installed once its series is shown.
    const std::size_t other = (shown_phase + 3) % 10;
    a.display.field_style = registration::dvf::FieldStyle::ColourOnly;
    reg::show_group_phase(a, other);
    ASSERT_TRUE(a.features.reg.pending_group_phase);
    ASSERT_TRUE(h.settle());
    for (int i = 0; i < 5; ++i) h.frame();
    EXPECT_FALSE(a.features.reg.pending_group_phase);
    ASSERT_TRUE(a.features.prop.group_registration);
    ASSERT_TRUE(a.model.registration);
    EXPECT_EQ(a.model.registration->note, fmt::format("{} · {}", g.label, g.phases[other].label));
    EXPECT_EQ(a.display.field_style, registration::dvf::FieldStyle::Arrows);
    EXPECT_TRUE(a.display.field_show);
    // Figures of "−MI" give the mutual-information metric kind.
    // (A reused transform carries no figures of its own: give it some.)
    a.features.prop.group_registration->phases[other].figures = reg::RegFigures{"−MI", -0.4, -0.6, 77, 1.5, {}};
    reg::show_group_phase(a, other);
    EXPECT_EQ(a.model.registration->outcome.metric, registration::Metric::MutualInformation);
    EXPECT_EQ(a.model.registration->outcome.method, registration::RegMethod::ElastixBSpline);
    EXPECT_EQ(a.model.registration->outcome.iterations, 77u);
    // A phase without figures installs as a given transform; a phase whose series is gone says so.
    a.features.prop.group_registration->phases[other].figures.reset();
    reg::show_group_phase(a, other);
    EXPECT_EQ(a.model.registration->outcome.method, registration::RegMethod::Given);
    EXPECT_EQ(a.model.registration->outcome.iterations, 0u);
    a.features.prop.group_registration->phases[other].series_uid = "1.2.3.gone";
    const auto before = a.model.registration->transform;
    reg::show_group_phase(a, other);
    EXPECT_EQ(a.model.status, fmt::format("Phase {} is no longer in workspace A.", g.phases[other].label));
    EXPECT_EQ(a.model.registration->transform, before);
    a.model.status.reset();
    ASSERT_TRUE(a.model.registration);
    // One phase only.
    a.features.prop.propagate->target = groups[3].first;
    reg::start_propagation(a, *a.features.prop.propagate);
    ASSERT_TRUE(wait_prop(600));
    ASSERT_FALSE(a.model.status) << *a.model.status;
    ASSERT_EQ(a.features.prop.group_registration->phases.size(), 1u);
    EXPECT_EQ(
        a.features.prop.group_registration->phases[0].label,
        a.model.slots[0].study->fourd_groups[0].members[std::get<reg::PhaseTarget>(groups[3].first).member].label);

    // Anchored: an anchor missing from the phases is refused before anything starts.
    auto& dlg = *a.features.prop.propagate;
    dlg.picked.assign(dlg.picked.size(), false);
    dlg.anchor = 2;  // CORD: drawn on no phase
    a.model.status.reset();
    a.model.refusal.reset();
    reg::start_propagation(a, dlg);
    EXPECT_FALSE(a.model.jobs[reg::kPropJob]);
    EXPECT_FALSE(a.model.status) << *a.model.status;
    ASSERT_TRUE(a.model.refusal);
    EXPECT_TRUE(a.model.refusal->ends_with("has no structure 'CORD'; an anchored run needs it on every phase."))
        << *a.model.refusal;
    a.model.refusal.reset();
    // TARGET drawn on every phase: nothing ticked, only the anchor travels, and the report carries
    // the anchor's check with its verdict.
    auto& st4 = *a.model.slots[0].study;
    const auto& target_roi = a.model.slots[1].study->structure_sets[0].rois[1];
    for (std::size_t m : st4.fourd_groups[0].phase_members()) {
        rtstruct::StructureSet ss;
        ss.label = "phase set";
        ss.referenced_series_uid = st4.fourd_groups[0].members[m].series_uid;
        ss.rois = {target_roi};
        st4.structure_sets.push_back(std::move(ss));
    }
    dlg.anchor = 1;
    dlg.refine_deformably = false;
    dlg.anchor_name = "   ";
    a.model.status.reset();
    reg::start_propagation(a, dlg);
    ASSERT_TRUE(a.model.jobs[reg::kPropJob]) << a.model.status.value_or("");
    ASSERT_TRUE(wait_prop(600));
    ASSERT_FALSE(a.model.status) << *a.model.status;
    const auto& rep = a.features.prop.propagate->report;
    EXPECT_EQ(rep.note, "Dice is the anchor against that phase's own contour - the run's own check on itself.");
    ASSERT_EQ(rep.blocks.size(), 1u);
    ASSERT_TRUE(rep.blocks[0].anchor);
    EXPECT_EQ(rep.blocks[0].anchor->verdict, reg::verdict_of(rep.blocks[0].anchor->dice));
    ASSERT_EQ(rep.blocks[0].items.size(), 1u);  // the anchor alone
}

}  // namespace
}  // namespace qrv::app::testing
