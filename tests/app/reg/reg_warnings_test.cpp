// The checks a propagation's registration and landings make of themselves reach the viewer: the
// run report carries the registration's warnings and each structure's landing warning, lists them
// block by block, writes them into its text export and draws one line for each.
#include <gtest/gtest.h>

#include "app/reg/prop_state.hpp"
#include "app/reg/propagate.hpp"
#include "app/reg/reg_fixture.hpp"
#include "app/reg/report.hpp"
#include "app/reg/report_ui.hpp"
#include "app/reg/state.hpp"
#include "app/widgets/rects.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app::testing {
namespace {

using reg::SetPick;

TEST(RunReportWarnings, ListedBlockByBlockAndWrittenLast) {
    reg::RunReport r;
    reg::RunItem quiet;
    quiet.name = "Heart";
    quiet.source_cm3 = 10.0;
    reg::RunItem lost = quiet;
    lost.name = "GTV";
    lost.warning = "'GTV' landed empty";
    reg::RunBlock p0;
    p0.name = "0%";
    p0.reg = reg::RegFigures{"MSD", 10, 12, 30, 1.0, {"the similarity did not improve", "the transform folds"}};
    p0.items = {quiet, lost};
    reg::RunBlock p1;
    p1.name = "50%";
    p1.reg = reg::RegFigures{"MSD", 10, 5, 30, 1.0, {}};
    p1.items = {quiet};
    r.blocks = {p0, p1};
    EXPECT_EQ(r.warning_lines(), (std::vector<std::string>{"0%: the similarity did not improve",
                                                           "0%: the transform folds", "0%: 'GTV' landed empty"}));
    const std::string tsv = r.to_tsv();
    EXPECT_TRUE(
        tsv.ends_with("\nwarning\n0%: the similarity did not improve\n0%: the transform folds\n"
                      "0%: 'GTV' landed empty\n"))
        << tsv;
    // Without a name a block's warnings stand alone; a report without warnings has no such part.
    r.blocks = {p0};
    r.blocks[0].name.clear();
    EXPECT_EQ(r.warning_lines().front(), "the similarity did not improve");
    r.blocks = {p1};
    EXPECT_TRUE(r.warning_lines().empty());
    EXPECT_EQ(r.to_tsv().find("warning"), std::string::npos);
}

TEST(RunReportWarnings, TheRowOfALandingCarriesItsWarning) {
    propagate::Propagated p;
    p.name = "GTV";
    p.volume_before_cm3 = 53.3;
    const auto empty = reg::item_row(p);
    ASSERT_TRUE(empty.warning);
    EXPECT_EQ(*empty.warning, *p.warning());
    p.landed_voxels = 1000;
    p.volume_after_cm3 = 50.0;
    p.occupancy_cm3 = 50.0;
    EXPECT_FALSE(reg::item_row(p).warning);
}

class PropWarningsTest : public RegTest {};

// A registration that says it did not improve carries the structures out of the destination: the
// report of the run holds both warnings and draws a line for each.
TEST_F(PropWarningsTest, ARunsReportShowsItsRegistrationsAndLandingsWarnings) {
    load_pair();
    auto& a = h.app();
    install(std::make_shared<const registration::Transform3>(
        registration::Transform3::of_rigid(registration::RigidTransform::make({0, 0, 0, 4000, 0, 0}, {}))));
    const std::string said = registration::no_improvement_warning(registration::Metric::MeanSquares, 812.4, 812.4);
    a.model.registration->outcome.warnings = {said};
    reg::aim_propagate_module(a, 1, SetPick{SetPick::Kind::Rois, 0}, {1});
    reg::start_propagation(a, *a.features.prop.propagate);
    const auto t0 = std::chrono::steady_clock::now();
    while (a.model.jobs[reg::kPropJob] && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(180)) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(a.model.jobs[reg::kPropJob]) << "the propagation did not finish";
    const auto& rep = a.features.prop.propagate->report;
    ASSERT_EQ(rep.blocks.size(), 1u);
    ASSERT_TRUE(rep.blocks[0].reg);
    EXPECT_EQ(rep.blocks[0].reg->warnings, std::vector<std::string>{said});
    ASSERT_EQ(rep.blocks[0].items.size(), 1u);
    ASSERT_TRUE(rep.blocks[0].items[0].warning) << "the structure landed " << rep.blocks[0].items[0].landed_cm3;
    EXPECT_NE(rep.blocks[0].items[0].warning->find("landed empty"), std::string::npos)
        << *rep.blocks[0].items[0].warning;
    ASSERT_EQ(rep.warning_lines().size(), 2u);

    h.sections = [](ViewerApp& x) {
        const widgets::RectScope recording(x.frame.item_rects);
        reg::report_ui(x.features.prop.propagate->report, "prop_run", true);
    };
    a.frame.item_rects.clear();
    h.frame();
    EXPECT_TRUE(a.frame.item_rects.count("prop_runwarning 0"));
    EXPECT_TRUE(a.frame.item_rects.count("prop_runwarning 1"));
    EXPECT_FALSE(a.frame.item_rects.count("prop_runwarning 2"));
    h.sections = nullptr;
}

}  // namespace
}  // namespace qrv::app::testing
