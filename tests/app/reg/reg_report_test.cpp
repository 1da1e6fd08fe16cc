// The propagation run report: its text export byte for byte, the cut of long texts, the change
// figures and their colour rule, and the filing of measured volumes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/reg/report.hpp"
#include "app/reg/state.hpp"

namespace qrv::app::reg {
namespace {

// The landed volume is passed apart from the deformed one because the change column compares
// source with landed: 10.0, 9.0, 9.5 gives -5.00, not -10.00.
RunItem item(std::string name, double source, double deformed, double landed) {
    RunItem it;
    it.name = std::move(name);
    it.source_cm3 = source;
    it.deformed_cm3 = deformed;
    it.landed_cm3 = landed;
    return it;
}

TEST(RunReportText, EmptyAndPlainTables) {
    // A report without blocks still exports its header row, and a note goes on a line of its own
    // above it.
    RunReport r;
    EXPECT_EQ(r.to_tsv(), "phase\tstructure\tsource_cm3\tdeformed_cm3\tchange_pct\n");
    r.note = "Dice of the anchor";
    EXPECT_EQ(r.to_tsv(), "Dice of the anchor\nphase\tstructure\tsource_cm3\tdeformed_cm3\tchange_pct\n");
    r.note.clear();
    RunBlock b;
    // Heart's change is (90 - 100) / 100 = -10 %. A source of zero has no ratio, so Zero reads
    // +0.00 although 3.0 landed.
    b.items = {item("Heart", 100.0, 95.0, 90.0), item("Zero", 0.0, 0.0, 3.0)};
    r.blocks.push_back(b);
    EXPECT_EQ(r.to_tsv(),
              "phase\tstructure\tsource_cm3\tdeformed_cm3\tchange_pct\n"
              "\tHeart\t100.00\t95.00\t-10.00\n"
              "\tZero\t0.00\t0.00\t+0.00\n");
    // This flag only adds the filed_cm3 column; the change was taken from the landed volume before
    // too, so it stays the same.
    r.show_landed = true;
    EXPECT_EQ(r.to_tsv(),
              "phase\tstructure\tsource_cm3\tdeformed_cm3\tfiled_cm3\tchange_pct\n"
              "\tHeart\t100.00\t95.00\t90.00\t-10.00\n"
              "\tZero\t0.00\t0.00\t3.00\t+0.00\n");
}

TEST(RunReportText, RunsTableAndContourVolumes) {
    RunReport r;
    RunBlock p0;
    p0.name = "0%";
    // 3.25 seconds prints as 3.2, and so does 1.25 mm as 1.2 below: both are exact ties in binary,
    // which round to the even digit.
    p0.reg = RegFigures{"−MI", -0.5, -0.75, 120, 3.25, {}};
    p0.anchor = AnchorCheck{0.9, "GTV", "good", 1.25, 0.5};
    p0.filed_as = "RTSTRUCT 0%";
    p0.items = {item("GTV", 10.0, 9.0, 9.5)};
    RunBlock p1;
    p1.name = "10%";
    // A missing Dice leaves its cell empty rather than 0. This block also has no registration
    // figures, so its metric is blank and the numbers print as zeros, and without a filed name the
    // last cell is empty.
    p1.anchor = AnchorCheck{std::nullopt, "GTV", "failed", 7.0, 3.0};
    p1.items = {item("GTV", 10.0, 11.0, 11.0)};
    r.blocks = {p0, p1};
    const std::string runs =
        "phase\tmetric\tbefore\tafter\titerations\tseconds\tanchor\tdice\thd95_mm\tcentroid_mm\tlanded\n"
        "0%\t−MI\t-0.5000\t-0.7500\t120\t3.2\tGTV\t0.900\t1.2\t0.5\tRTSTRUCT 0%\n"
        "10%\t\t0.0\t0.0\t0\t0.0\tGTV\t\t7.0\t3.0\t\n"
        "\n";
    EXPECT_EQ(r.to_tsv(), runs +
                              "phase\tstructure\tsource_cm3\tdeformed_cm3\tchange_pct\n"
                              "0%\tGTV\t10.00\t9.00\t-5.00\n"
                              "10%\tGTV\t10.00\t11.00\t+10.00\n");
    // One item filed anywhere switches the whole report to the surface/voxel table.
    r.blocks[0].items[0].source_surface_cm3 = 10.5;
    // The block has one item, so the second volume is dropped. Surface and voxel changes each use
    // their own source: (11 - 10.5) / 10.5 = +4.76 % and (9 - 10) / 10 = -10 %. The 10% row, with
    // nothing filed, keeps only its source voxel volume.
    r.blocks[0].file_volumes({Filed{11.0, 9.0}, Filed{1.0, 1.0}});
    EXPECT_EQ(r.to_tsv(), runs +
                              "phase\tstructure\tsource_surface_cm3\tdeformed_surface_cm3\tchange_surface_pct\t"
                              "source_voxel_cm3\tdeformed_voxel_cm3\tchange_voxel_pct\n"
                              "0%\tGTV\t10.50\t11.00\t+4.76\t10.00\t9.00\t-10.00\n"
                              "10%\tGTV\t\t\t\t10.00\t\t\n");
}

// Mutual information of a pair that shares little lies within a few thousandths of zero: the
// runs table keeps its digits (it read "-0.0" and "-0" in the window).
TEST(RunReportText, MutualInformationNearZeroKeepsItsDigits) {
    RunReport r;
    RunBlock b;
    b.name = "50%";
    // Four fixed decimals would turn -0.00047 into -0.0005, so the smaller value has to print with
    // more places than -0.0014.
    b.reg = RegFigures{"−MI", -0.0014, -0.00047, 80, 1.0, {}};
    r.blocks = {b};
    const std::string tsv = r.to_tsv();
    EXPECT_NE(tsv.find("50%\t−MI\t-0.0014\t-0.00047\t80\t1.0\t"), std::string::npos) << tsv;
}

TEST(RunReportText, TabsAndLineBreaksInNamesKeepTheCells) {
    RunReport r;
    RunBlock b;
    // A raw tab or line break would shift the columns or split the row; each one becomes a single
    // space.
    b.name = "phase\t1";
    b.items = {item("Lung\tleft\nupper", 1.0, 1.0, 1.0)};
    r.blocks = {b};
    EXPECT_EQ(r.to_tsv(),
              "phase\tstructure\tsource_cm3\tdeformed_cm3\tchange_pct\n"
              "phase 1\tLung left upper\t1.00\t1.00\t+0.00\n");
}

TEST(RunReportValues, EllipsisChangeVerdictAndFiling) {
    // The limit includes the ellipsis itself and counts characters, not bytes: two-byte letters
    // are cut whole, and a limit of 0 still yields the ellipsis.
    EXPECT_EQ(ellipsis("abcdef", 4), "abc…");
    EXPECT_EQ(ellipsis("abcd", 4), "abcd");
    EXPECT_EQ(ellipsis(std::string(28, 'x'), 28), std::string(28, 'x'));
    EXPECT_EQ(ellipsis(std::string(29, 'x'), 28), fmt::format("{}…", std::string(27, 'x')));
    EXPECT_EQ(ellipsis("ééééé", 3), "éé…");
    EXPECT_EQ(ellipsis("ab", 0), "…");
    EXPECT_DOUBLE_EQ(change_pct(0.0, 5.0), 0.0);
    // A source this close to zero counts as zero, otherwise the quotient would explode.
    EXPECT_DOUBLE_EQ(change_pct(1e-10, 5.0), 0.0);
    EXPECT_NEAR(change_pct(10.0, 11.0), 10.0, 1e-12);
    // Exactly 10 % is still within bounds; the sign does not matter.
    EXPECT_FALSE(amber_change(10.0));
    EXPECT_TRUE(amber_change(10.01));
    EXPECT_TRUE(amber_change(-10.01));
    // Both Dice thresholds belong to the better verdict, and no Dice at all is a failure rather
    // than a poor match.
    const std::pair<std::optional<double>, std::string> verdicts[] = {
        {0.85, "good"}, {0.8499, "check"}, {0.70, "check"}, {0.69, "poor"}, {std::nullopt, "failed"}};
    for (const auto& [d, v] : verdicts) EXPECT_EQ(verdict_of(d), v);

    RunBlock b;
    b.items = {item("a", 1, 1, 1), item("b", 1, 1, 1), item("c", 1, 1, 1)};
    // Volumes pair with items by position, so a short list leaves the later items unfiled.
    b.file_volumes({Filed{std::nullopt, 2.0}});
    EXPECT_TRUE(b.items[0].filed);
    EXPECT_FALSE(b.items[1].filed);
    // Filing again overwrites: the empty first entry clears what the earlier call set, and the
    // fourth has no item to go to.
    b.file_volumes({std::nullopt, Filed{1.0, 1.0}, Filed{1.0, 1.0}, Filed{9.0, 9.0}});
    EXPECT_FALSE(b.items[0].filed);
    EXPECT_TRUE(b.items[2].filed);
}

TEST(RunReportValues, MeasuresTheLastRoiOfTheFiledName) {
    volume::Grid g;
    g.dims = {20, 20, 10};
    g.spacing = {1.0, 1.0, 2.0};
    auto square = [](double half, double z) {
        rtstruct::Contour c;
        c.points = {
            {10 - half, 10 - half, z}, {10 + half, 10 - half, z}, {10 + half, 10 + half, z}, {10 - half, 10 + half, z}};
        return c;
    };
    rtstruct::StructureSet set;
    // Two ROIs share a name, and the sizes tell which was measured: 4 x 4 mm squares in the first,
    // 8 x 8 mm in the second.
    set.rois.resize(2);
    set.rois[0].name = "GTV";
    set.rois[1].name = "GTV";
    for (double z = 4; z <= 12; z += 2) {
        set.rois[0].contours.push_back(square(2, z));
        set.rois[1].contours.push_back(square(4, z));
    }
    // The result keeps one entry per requested name, in order; an absent name and one the set does
    // not hold both come back empty.
    const auto v = measure_filed(set, {std::string("GTV"), std::nullopt, std::string("gone")}, g);
    ASSERT_EQ(v.size(), 3u);
    ASSERT_TRUE(v[0]);
    EXPECT_FALSE(v[1]);
    EXPECT_FALSE(v[2]);
    const auto first = Filed::measure(set.rois[0], g);
    EXPECT_GT(v[0]->voxel_cm3, first.voxel_cm3);  // the later, larger one
    EXPECT_TRUE(v[0]->surface_cm3);
}

}  // namespace
}  // namespace qrv::app::reg
