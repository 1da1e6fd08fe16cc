// The Dose estimation section: column titles and typed columns, dose kinds, point-only
// structures, the CSV text, and the table on the phantom following a structure move with one
// recomputation (the old rows shown meanwhile), nothing recomputed while collapsed.
#include <chrono>
#include <thread>

#include <imgui.h>

#include "app/dose_est/section.hpp"
#include "app/dose_est/table.hpp"
#include "viewer_fixture.hpp"

namespace qrv::app::testing {
namespace {

using namespace dose_est;
using Kind = dvh::Metric::Kind;

TEST(DoseEstTable, TitlesTypedColumnsKindsAndCsv) {
    DoseEst e;
    std::vector<std::string> titles;
    for (const auto& m : e.metrics) titles.push_back(column_title(m, "GY"));
    EXPECT_EQ(titles, (std::vector<std::string>{"Volume [cm³]", "Dmean [Gy]", "Dmin [Gy]", "Dmax [Gy]", "D95% [Gy]",
                                                "D2% [Gy]"}));
    EXPECT_EQ(column_title({Kind::VolPct, 20}, "GY"), "V20 [%]");
    EXPECT_EQ(column_title({Kind::VolCc, 20}, "GY"), "V20cc [cm³]");

    const std::string number = "the number must be finite and not negative (a percentage at most 100)";
    struct Case {
        std::string typed;
        std::optional<std::string> error;
        std::string left;
        std::size_t columns;
    } cases[] = {
        {"D101%", fmt::format("\"D101%\": {}", number), "D101%", 6},
        {"xyz", "\"xyz\" is not a metric: try D95%, D2cc, V20 or V20cc", "xyz", 6},
        {" Dmean ", std::nullopt, "", 6},  // a duplicate clears the text and the error
        {"V20", std::nullopt, "", 7},
        {"  ", std::nullopt, "  ", 7},
    };
    for (const auto& c : cases) {
        e.column_text = c.typed;
        e.add_metric();
        EXPECT_EQ(e.error, c.error) << c.typed;
        EXPECT_EQ(e.column_text, c.left) << c.typed;
        EXPECT_EQ(e.metrics.size(), c.columns) << c.typed;
    }
    // D-3cc: refused, by the number rule when it reads as a metric, else as not a metric.
    e.column_text = "D-3cc";
    e.add_metric();
    ASSERT_TRUE(e.error);
    EXPECT_EQ(e.column_text, "D-3cc");
    EXPECT_EQ(e.metrics.size(), 7u);

    rtdose::DoseGrid g;
    for (const auto& [type, kind] : {std::pair{"EFFECTIVE", DoseKind::Effective}, {"Effective", DoseKind::Effective},
                                     {"PHYSICAL", DoseKind::Physical}, {"", DoseKind::Physical},
                                     {"EFFECTIVE ", DoseKind::Physical}}) {
        g.dose_type = type;
        EXPECT_EQ(kind_of(g), kind) << type;
    }

    rtstruct::Roi r;
    EXPECT_FALSE(point_only(r));
    r.contours.push_back({{{1, 2, 3}}, "CLOSED_PLANAR"});
    EXPECT_TRUE(point_only(r));
    r.contours.push_back({{{1, 2, 3}, {4, 5, 6}}, "POINT"});
    EXPECT_TRUE(point_only(r));
    r.contours.push_back({{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, "CLOSED_PLANAR"});
    EXPECT_FALSE(point_only(r));

    EXPECT_EQ(csv_field("a,b"), "\"a,b\"");
    EXPECT_EQ(csv_field("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csv_field("two\nlines"), "\"two\nlines\"");
    EXPECT_EQ(csv_field(" cr\r "), " cr\r ");
    const std::vector<DoseRow> rows{{"Lung, L", {1.0, std::nullopt}, 0.12345, {}}, {"Cord", {2.5, 3.0, 4.0}, 0.0, {}}};
    EXPECT_EQ(rows_csv({{Kind::Volume, 0}, {Kind::VolPct, 20}}, "GY", rows),
              "structure,Volume [cm³],V20 [%],outside_dose_grid_pct\n"
              "\"Lung, L\",1.0000,,12.35\n"
              "Cord,2.5000,3.0000,4.0000,0.00\n");
}

class DoseEstSection : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    void SetUp() override {
        ViewerTest::SetUp();
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(a().slots[0].has_volume());
        expanded(true);
    }
    void expanded(bool open) {
        if (open)
            h.sections = [](ViewerApp& app) { dose_est_body(app); };
        else
            h.sections = [](ViewerApp& app) {
                ImGui::SetNextItemOpen(false, ImGuiCond_Always);
                dose_est_section(app);
            };
    }
    // Frames until the table is current; counts the computations started on the way.
    int settle_table(double timeout = 120.0) {
        int started = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        for (;;) {
            const bool had = a().dose_table_job.has_value();
            h.frame();
            if (!had && a().dose_table_job) ++started;
            if (!a().dose_table_job && a().dose_est.shown_key &&
                *a().dose_est.shown_key == dose_est_key(a(), a().dose_est.workspace, dose_est_dose(a(), 0)))
                return started;
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    rtstruct::StructureSet& set() { return a().slots[0].study->structure_sets[a().slots[0].set]; }
};

TEST_F(DoseEstSection, FollowsAMoveOncePointOnlyAndKindsAndCollapsed) {
    // A point-only marker never gets a row.
    rtstruct::Roi marker;
    marker.name = "MARK";
    marker.contours.push_back({{{0, 0, 0}}, "POINT"});
    set().rois.push_back(marker);
    ASSERT_EQ(settle_table(), 1);
    const auto first = a().dose_est.rows;
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size(), set().rois.size() - 1);
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](const DoseRow& r) { return r.name == "MARK"; }));
    std::size_t target = 0;
    while (target < set().rois.size() && set().rois[target].name != "TARGET") ++target;
    ASSERT_LT(target, set().rois.size());

    // A move of TARGET by 30 mm: one recomputation; the old rows stay while it runs.
    for (auto& c : set().rois[target].contours)
        for (auto& p : c.points) p.x += 30.0;
    h.frame();
    ASSERT_TRUE(a().dose_table_job);
    EXPECT_EQ(a().dose_est.rows.size(), first.size());
    EXPECT_EQ(settle_table(), 0);  // no computation besides the one started above
    const auto moved = a().dose_est.rows;
    ASSERT_EQ(moved.size(), first.size());
    EXPECT_NE(moved[target].values, first[target].values);
    EXPECT_EQ(moved[0].values, first[0].values);
    // Unchanged inputs: the key stays and nothing recomputes.
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_FALSE(a().dose_table_job);

    // Collapsed: a move starts nothing.
    expanded(false);
    for (auto& c : set().rois[target].contours)
        for (auto& p : c.points) p.x -= 30.0;
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_FALSE(a().dose_table_job);
    expanded(true);
    EXPECT_EQ(settle_table(), 1);
    EXPECT_EQ(a().dose_est.rows[target].values, first[target].values);

    // A second dose of the effective kind: each kind lists only its own.
    auto& doses = a().slots[0].study->doses;
    doses.push_back(doses.front());
    doses.back().dose_type = "EFFECTIVE";
    doses.front().dose_type = "PHYSICAL";
    auto c = dose_est_candidates(a(), 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, 0u);
    a().dose_est.effective = true;
    c = dose_est_candidates(a(), 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, 1u);
    EXPECT_EQ(dose_est_dose(a(), 0), 1u);
}

}  // namespace
}  // namespace qrv::app::testing
