// The registration module's choices: series labels, regions, start choices, settling the picks,
// the region of a run, the centroid start and the settings handed to the core.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/reg/choices.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/state.hpp"

namespace qrv::app::testing {
namespace {

using reg::RegPick;
using reg::RegRoi;

TEST(RegChoicesText, TheLabelCutNeverSplitsACharacter) {
    EXPECT_EQ(reg::first_chars("abc", 28), "abc");
    const std::string thirty = std::string(26, 'a') + "éüß";  // 29 characters, 32 bytes
    EXPECT_EQ(reg::first_chars(thirty, 28), std::string(26, 'a') + "éü");
    EXPECT_EQ(reg::first_chars("▣▣▣", 2), "▣▣");
    EXPECT_EQ(reg::first_chars("", 28), "");
}

TEST_F(ViewerTest, RegChoicesWithNothingLoaded) {
    h.start();
    auto& a = h.app();
    EXPECT_TRUE(reg::reg_choices(a).empty());
    const auto regions = reg::region_choices_for(a, 0);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].second, "Whole image");
    reg::settle_reg_picks(a.model, a.features.reg);
    EXPECT_EQ(a.features.reg.reg_fixed, (RegPick{0, 0}));
    EXPECT_EQ(a.features.reg.reg_moving, (RegPick{1, 0}));
    EXPECT_EQ(reg::init_choices_for(a, 0).size(), 3u);
}

TEST_F(RegTest, ChoicesOfTheLoadedWorkspaces) {
    load_pair();
    auto& a = h.app();
    const auto choices = reg::reg_choices(a);
    ASSERT_EQ(choices.size(), 2u);
    EXPECT_TRUE(choices[0].label.starts_with("A · 1 "));
    EXPECT_TRUE(choices[1].label.starts_with("B · 1 "));
    EXPECT_TRUE(choices[0].displayed && choices[1].displayed);

    const auto regions = reg::region_choices_for(a, 0);
    std::vector<std::string> labels;
    for (const auto& [r, l] : regions) labels.push_back(l);
    EXPECT_EQ(labels, (std::vector<std::string>{"Whole image", "▣ BODY", "▣ TARGET", "▣ CORD"}));
    const auto inits = reg::init_choices_for(a, 0);
    ASSERT_EQ(inits.size(), 6u);
    EXPECT_EQ(inits[4].second, "Centroids of ▣ TARGET");
    EXPECT_EQ(std::get<reg::Centroid>(inits[4].first).region, RegRoi::structure(1));

    // A ROI whose contours all have fewer than three points is no region.
    auto& target = a.model.slots[0].study->structure_sets[a.model.slots[0].set].rois[1];
    const auto kept = target.contours;
    for (auto& c : target.contours) c.points.resize(std::min<std::size_t>(c.points.size(), 2));
    EXPECT_EQ(reg::region_choices_for(a, 0).size(), 3u);
    a.features.reg.reg_region = RegRoi::structure(1);
    EXPECT_FALSE(reg::region_label(a, 0));
    target.contours = kept;
    EXPECT_EQ(reg::region_label(a, 0), "▣ TARGET");

    // The start values stay whatever the workspaces display.
    reg::settle_reg_picks(a.model, a.features.reg);
    EXPECT_EQ(a.features.reg.reg_fixed, (RegPick{0, 0}));
    EXPECT_EQ(a.features.reg.reg_moving, (RegPick{1, 0}));
}

TEST_F(RegTest, RegionOfARunAndItsErrors) {
    load_pair();
    auto& a = h.app();
    auto whole = reg::region_for(a, 0, RegRoi::whole(), 10.0);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(*whole);
    auto target = reg::region_for(a, 0, RegRoi::structure(1), 10.0);
    ASSERT_TRUE(target) << fmt::format("{:#}", target.error());
    EXPECT_EQ((*target)->label, "TARGET");
    auto tight = reg::region_for(a, 0, RegRoi::structure(1), 0.0);
    ASSERT_TRUE(tight);
    EXPECT_GT((*target)->count, (*tight)->count);  // the margin grows it

    const std::pair<RegRoi, std::string> cases[] = {
        {RegRoi::structure(99), "the selected structure is gone"},
        {RegRoi::segment(0), "the selected segmentation is gone"},
    };
    for (const auto& [roi, text] : cases) {
        auto r = reg::region_for(a, 0, roi, 10.0);
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt::format("{:#}", r.error()), text);
    }
    EXPECT_EQ(fmt::format("{:#}", reg::region_for(a, 2, RegRoi::structure(0), 0.0).error()),
              "workspace C is not loaded");

    // A ROI wholly outside the displayed volume.
    auto& roi = a.model.slots[0].study->structure_sets[a.model.slots[0].set].rois[2];
    for (auto& c : roi.contours)
        for (auto& p : c.points) p.z += 5000.0;
    EXPECT_EQ(fmt::format("{:#}", reg::region_for(a, 0, RegRoi::structure(2), 0.0).error()),
              "'CORD' has no planar contour inside the displayed volume");

    // A segmentation series on another lattice offers no segment and its stored choice is gone.
    dicomseg::SegSeries seg;
    seg.grid = a.model.slots[0].study->volume->grid();
    seg.grid.dims[2] += 1;
    seg.segments.push_back(segmentation::Segmentation::from_mask("S", {1, 2, 3},
                                                                 {seg.grid.dims[0], seg.grid.dims[1], seg.grid.dims[2]},
                                                                 std::vector<std::uint8_t>(seg.grid.voxel_count(), 1)));
    a.model.slots[0].study->seg_series.push_back(std::move(seg));
    a.model.slots[0].seg_series = 0;
    for (const auto& [r, l] : reg::region_choices_for(a, 0)) EXPECT_NE(r.kind, RegRoi::Kind::Segment) << l;
    EXPECT_EQ(fmt::format("{:#}", reg::region_for(a, 0, RegRoi::segment(0), 0.0).error()),
              "the selected segmentation is gone");
}

TEST_F(RegTest, CentroidStartAndRefineStartTransform) {
    load_pair();
    auto& a = h.app();
    a.features.reg.reg_init = reg::Centroid{RegRoi::structure(1)};
    auto init = reg::build_init(a);
    ASSERT_TRUE(init) << fmt::format("{:#}", init.error());
    const auto& pp = std::get<registration::init::PointPair>(*init);
    EXPECT_NEAR(pp.moving.x - pp.fixed.x, 5.0, 0.6);
    EXPECT_NEAR(pp.moving.y - pp.fixed.y, -3.0, 0.6);

    // No namesake on the moving series.
    a.model.slots[1].study->structure_sets[0].rois[1].name = "OTHER";
    EXPECT_EQ(fmt::format("{:#}", reg::build_init(a).error()),
              "workspace B has no structure 'TARGET' to match the centroids with");

    // The start transform follows the fixed workspace of the active registration only.
    install(truth());
    EXPECT_EQ(reg::current_reg_params(a, nullptr, true).start_transform, a.model.registration->transform);
    EXPECT_FALSE(reg::current_reg_params(a, nullptr, false).start_transform);
    a.features.reg.reg_fixed = {1, 0};
    EXPECT_FALSE(reg::current_reg_params(a, nullptr, true).start_transform);
    const auto p = reg::current_reg_params(a, nullptr, false);
    EXPECT_EQ(p.iterations, 300u);
    EXPECT_EQ(p.samples, 3000u);
    EXPECT_DOUBLE_EQ(p.grid_spacing_mm, 32.0);
    EXPECT_TRUE(std::holds_alternative<registration::init::Auto>(p.init));
}

// With the module's start values a run gets exactly the settings the server and the command line
// start from, for every method and metric (the bending weight follows the metric until it is set);
// the metric reaches the dense method only, the one whose rows offer it, and every other method
// runs mean squares; a value the user set in the panel wins.
TEST_F(ViewerTest, RunSettingsAreTheFrontEndDefaultsUnlessSet) {
    h.start();
    auto& a = h.app();
    using registration::Metric;
    using registration::RegMethod;
    for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation})
        for (const RegMethod method : {RegMethod::ElastixRigid, RegMethod::ElastixBSpline,
                                       RegMethod::PlastimatchBSpline, RegMethod::Landmarks}) {
            a.features.reg.reg_method = method;
            a.features.reg.reg_metric = metric;
            const auto p = reg::current_reg_params(a, nullptr, false);
            const Metric runs = method == RegMethod::PlastimatchBSpline ? metric : Metric::MeanSquares;
            const auto want = registration::front_end_defaults(method, runs);
            const std::string m =
                fmt::format("method {} metric {}", static_cast<int>(method), static_cast<int>(metric));
            EXPECT_EQ(p.method, method) << m;
            EXPECT_EQ(p.levels, want.levels) << m;
            EXPECT_EQ(p.iterations, want.iterations) << m;
            EXPECT_EQ(p.samples, want.samples) << m;
            EXPECT_DOUBLE_EQ(p.grid_spacing_mm, want.grid_spacing_mm) << m;
            EXPECT_DOUBLE_EQ(p.regularization, registration::front_end_bending_weight(runs)) << m;
            EXPECT_EQ(p.min_stride, want.min_stride) << m;  // the dense engine's voxel stride, 2
            EXPECT_FLOAT_EQ(p.fixed_threshold, want.fixed_threshold) << m;
            EXPECT_EQ(p.metric, runs) << m;
        }
    a.features.reg.reg_method = RegMethod::PlastimatchBSpline;  // the method that takes the metric
    a.features.reg.reg_metric = Metric::MeanSquares;
    a.features.reg.reg_levels = 2;
    a.features.reg.reg_iterations = 40;
    a.features.reg.reg_samples = 500;
    a.features.reg.reg_grid_mm = 20.0;
    a.features.reg.reg_regularization = 1.5;
    a.features.reg.reg_threshold_hu = -200.0f;
    a.features.reg.reg_metric = registration::Metric::MutualInformation;
    const auto p = reg::current_reg_params(a, nullptr, false);
    EXPECT_EQ(p.levels, 2u);
    EXPECT_EQ(p.iterations, 40u);
    EXPECT_EQ(p.samples, 500u);
    EXPECT_DOUBLE_EQ(p.grid_spacing_mm, 20.0);
    EXPECT_DOUBLE_EQ(p.regularization, 1.5);
    EXPECT_FLOAT_EQ(p.fixed_threshold, -200.0f);
    EXPECT_EQ(p.metric, registration::Metric::MutualInformation);
    // A weight that was set stays when the metric changes.
    a.features.reg.reg_metric = Metric::MeanSquares;
    EXPECT_DOUBLE_EQ(reg::current_reg_params(a, nullptr, false).regularization, 1.5);
}

TEST_F(ViewerTest, SettlingWithOneWorkspaceOfTwoSeries) {
    h.start();
    auto& a = h.app();
    loader::LoadedStudy st;
    st.series.resize(2);
    st.active_series = 1;
    a.model.slots[0].study = std::move(st);
    a.features.reg.reg_fixed = {0, 0};
    a.features.reg.reg_moving = {2, 0};  // a closed workspace
    reg::settle_reg_picks(a.model, a.features.reg);
    EXPECT_EQ(a.features.reg.reg_moving, (RegPick{0, 1}));  // the candidate A's displayed series
    a.features.reg.reg_fixed = {0, 1};
    a.features.reg.reg_moving = {3, 0};
    reg::settle_reg_picks(a.model, a.features.reg);
    EXPECT_EQ(a.features.reg.reg_moving, (RegPick{0, 1}));  // the same as the fixed pick: a run refuses it
    reg::start_registration(a, false);
    EXPECT_EQ(a.model.refusal, "The fixed and the moving image are the same series.");
    EXPECT_FALSE(a.model.jobs[reg::kRegJob]);
}

}  // namespace
}  // namespace qrv::app::testing
