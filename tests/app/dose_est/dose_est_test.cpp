// The Dose estimation section: column titles and typed columns, dose kinds, point-only
// structures, the CSV text, and the table on the phantom following a structure move with one
// recomputation (the old rows shown meanwhile), nothing recomputed while collapsed; the Dynamic
// log: its steps after moves, showing and playing them, "Now" keeping edits made after the last
// step, locked sets left alone, and the log's CSV.
#include <chrono>
#include <thread>

#include <imgui.h>

#include "app/dose_est/log.hpp"
#include "app/dose_est/section.hpp"
#include "app/dose_est/table.hpp"
#include "app/frame/contexts.hpp"
#include "app/playback/play.hpp"
#include "app/state/playback/state.hpp"
#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "base/fsio.hpp"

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
    for (const auto& [type, kind] : {std::pair{"EFFECTIVE", DoseKind::Effective},
                                     {"Effective", DoseKind::Effective},
                                     {"PHYSICAL", DoseKind::Physical},
                                     {"", DoseKind::Physical},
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

TEST(DoseEstLog, StatesAtCsvAndSize) {
    auto state = [](std::string name, std::size_t roi, double x, int ws = 0) {
        return RoiState{std::move(name), {{{{x, 0, 0}, {x, 1, 0}}, "CLOSED_PLANAR"}}, ws, 0, roi};
    };
    std::vector<LogEntry> log(4);
    log[0].states = {state("A", 0, 0), state("B", 1, 0), state("C", 2, 0)};
    log[1].states = {state("A", 0, 1)};
    log[2].states = {state("B", 1, 2)};
    log[3].states = {state("A", 0, 3), state("A", 0, 3, 1)};  // another workspace's A is a structure of its own
    for (std::size_t i = 0; i < log.size(); ++i) log[i].step = i;
    struct Case {
        std::size_t step;
        std::vector<std::pair<std::string, double>> want;  // (name, x) in order
        std::size_t count;
    } cases[] = {
        {0, {{"A", 0}, {"B", 0}, {"C", 0}}, 3}, {1, {{"A", 1}, {"B", 0}, {"C", 0}}, 3},
        {2, {{"A", 1}, {"B", 2}, {"C", 0}}, 3}, {3, {{"A", 3}, {"B", 2}, {"C", 0}}, 4},
        {9, {{"A", 3}, {"B", 2}, {"C", 0}}, 4},  // past the end: the whole log
    };
    for (const auto& c : cases) {
        const auto got = states_at(log, c.step);
        ASSERT_EQ(got.size(), c.count) << c.step;
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(got[i]->name, c.want[i].first) << c.step;
            EXPECT_EQ(got[i]->contours[0].points[0].x, c.want[i].second) << c.step;
        }
    }
    EXPECT_EQ(log_bytes(log), 7u * 2u * 24u);

    // Two steps, the second made after a V20 column was added: one more title than the first
    // step's lines have values; names and move texts quoted as in the table's CSV.
    std::vector<LogEntry> two(2);
    two[0].rows = {{"Lung, L", {1.0}, 0.0, {}}};
    two[1].step = 1;
    two[1].moved = "Lung, L";
    two[1].summary = {"image axes", "x +1.0 y +0.0 z +0.0", "", ""};
    two[1].rows = {{"Lung, L", {1.0, 50.0}, 0.125, {}}, {"Cord", {2.0, std::nullopt}, 0.0, {}}};
    two.push_back(LogEntry{"Cord", {}, {}, {}, 2});  // a step without rows writes no line
    EXPECT_EQ(log_csv({{Kind::Volume, 0}, {Kind::VolPct, 20}}, "GY", two),
              "step,moved_structure,relative_to,shift_mm,rotation_deg,scale_pct,structure,Volume [cm³],V20 [%],"
              "outside_dose_grid_pct\n"
              "0,,,,,,\"Lung, L\",1.0000,0.00\n"
              "1,\"Lung, L\",image axes,x +1.0 y +0.0 z +0.0,,,\"Lung, L\",1.0000,50.0000,12.50\n"
              "1,\"Lung, L\",image axes,x +1.0 y +0.0 z +0.0,,,Cord,2.0000,,0.00\n");
}

class DoseEstSection : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    void SetUp() override {
        ViewerTest::SetUp();
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(a().model.slots[0].has_volume());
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
            const bool had = a().model.jobs[dose_est::kDoseTableJob].has_value();
            h.frame();
            if (!had && a().model.jobs[dose_est::kDoseTableJob]) ++started;
            if (!a().model.jobs[dose_est::kDoseTableJob] && a().features.dose_est.shown_key &&
                *a().features.dose_est.shown_key ==
                    dose_est_key(a(), a().features.dose_est.workspace, dose_est_dose(a(), 0)))
                return started;
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    rtstruct::StructureSet& set() { return a().model.slots[0].study->structure_sets[a().model.slots[0].set]; }
    std::size_t index_of(const std::string& name) {
        for (std::size_t i = 0; i < set().rois.size(); ++i)
            if (set().rois[i].name == name) return i;
        ADD_FAILURE() << name;
        return 0;
    }
    double first_x(const std::string& name) { return set().rois[index_of(name)].contours.at(0).points.at(0).x; }
    // A move of a structure in the structure editor: its contours shifted and the move logged.
    void move(const std::string& name, double dx) {
        a().model.slots[0].edit_roi = index_of(name);
        for (auto& c : set().rois[index_of(name)].contours)
            for (auto& p : c.points) p.x += dx;
        structedit::log_move(editor::editing(a()), 0,
                             structedit::MoveStep{structedit::MoveStep::Shift, {dx, 0.0, 0.0}});
        ++a().model.model_revision;
    }
    bool drawn(const std::string& item) {
        a().frame.item_rects.clear();
        h.frame();
        return a().frame.item_rects.count(item) > 0;
    }
};

TEST_F(DoseEstSection, FollowsAMoveOncePointOnlyAndKindsAndCollapsed) {
    // A point-only marker never gets a row.
    rtstruct::Roi marker;
    marker.name = "MARK";
    marker.contours.push_back({{{0, 0, 0}}, "POINT"});
    set().rois.push_back(marker);
    ASSERT_EQ(settle_table(), 1);
    const auto first = a().features.dose_est.rows;
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size(), set().rois.size() - 1);
    EXPECT_TRUE(std::none_of(first.begin(), first.end(), [](const DoseRow& r) { return r.name == "MARK"; }));
    std::size_t target = 0;
    while (target < set().rois.size() && set().rois[target].name != "TARGET") ++target;
    ASSERT_LT(target, set().rois.size());

    // A move of TARGET by 30 mm (which, as every edit, raises the change counter): one
    // recomputation; the old rows stay while it runs.
    for (auto& c : set().rois[target].contours)
        for (auto& p : c.points) p.x += 30.0;
    ++a().model.model_revision;
    h.frame();
    ASSERT_TRUE(a().model.jobs[dose_est::kDoseTableJob]);
    EXPECT_EQ(a().features.dose_est.rows.size(), first.size());
    EXPECT_EQ(settle_table(), 0);  // no computation besides the one started above
    const auto moved = a().features.dose_est.rows;
    ASSERT_EQ(moved.size(), first.size());
    EXPECT_NE(moved[target].values, first[target].values);
    EXPECT_EQ(moved[0].values, first[0].values);
    // Unchanged inputs: the key stays and nothing recomputes.
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_FALSE(a().model.jobs[dose_est::kDoseTableJob]);

    // Collapsed: a move starts nothing.
    expanded(false);
    for (auto& c : set().rois[target].contours)
        for (auto& p : c.points) p.x -= 30.0;
    ++a().model.model_revision;
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_FALSE(a().model.jobs[dose_est::kDoseTableJob]);
    expanded(true);
    EXPECT_EQ(settle_table(), 1);
    EXPECT_EQ(a().features.dose_est.rows[target].values, first[target].values);

    // A second dose of the effective kind: each kind lists only its own.
    auto& doses = a().model.slots[0].study->doses;
    doses.push_back(doses.front());
    doses.back().dose_type = "EFFECTIVE";
    doses.front().dose_type = "PHYSICAL";
    auto c = dose_est_candidates(a(), 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, 0u);
    a().features.dose_est.effective = true;
    c = dose_est_candidates(a(), 0);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].first, 1u);
    EXPECT_EQ(dose_est_dose(a(), 0), 1u);
}

// "💾 Export CSV" writes the table as it stands and says where it went, answered at once by the
// desktop's dialog or frames later by the in-app browser.
TEST_F(DoseEstSection, ExportWritesTheTableAnsweredAtOnceOrLater) {
    ASSERT_GE(settle_table(), 0);
    const DoseEst& e = a().features.dose_est;
    ASSERT_FALSE(e.rows.empty());
    const std::string csv = rows_csv(e.metrics, e.unit, e.rows);
    const fs::path now = tmp / "now.csv", later = tmp / "later" / "dose_estimation.csv";
    h.shell.path_answers.push_back(now);
    click_on(h, a().frame.item_rects.at("dose_est.export"));
    EXPECT_EQ(fsio::read_all(now).value_or(""), csv);
    EXPECT_EQ(a().model.notice, "Written to " + now.string());

    fs::create_directories(later.parent_path());
    h.shell.no_dialog_service = true;
    click_on(h, a().frame.item_rects.at("dose_est.export"));
    ASSERT_TRUE(a().features.picker.browser);
    h.sections = {};  // the harness's section window would stand over the browser
    a().features.picker.browser->navigate(later.parent_path());
    h.frame();
    ASSERT_TRUE(a().features.picker.browser);
    click_on(h, a().features.picker.browser->rects.at("Save"));
    EXPECT_FALSE(a().features.picker.browser);
    EXPECT_EQ(fsio::read_all(later).value_or(""), csv);
    EXPECT_EQ(a().model.notice, "Written to " + later.string());
}

TEST_F(DoseEstSection, DynamicLogStepsAndShowingThem) {
    ASSERT_EQ(settle_table(), 1);
    const double target0 = first_x("TARGET"), cord0 = first_x("CORD");
    // A move made before the log starts: step 0 already names it.
    move("TARGET", 10.0);
    ASSERT_GE(settle_table(), 0);
    DoseEst& e = a().features.dose_est;
    e.dynamic = true;
    restart_log(a());
    ASSERT_EQ(e.log.size(), 1u);
    EXPECT_EQ(e.log[0].step, 0u);
    EXPECT_EQ(e.log[0].states.size(), set().rois.size());
    EXPECT_EQ(e.log[0].moved, "TARGET");
    EXPECT_FALSE(drawn("dose_est.play"));  // the transport waits for a second step

    // Two moves of TARGET, then one of CORD: a step each once its table is in; TARGET's second
    // step sums both of its moves since its origin and holds only its own state.
    move("TARGET", 5.0);
    ASSERT_GE(settle_table(), 0);
    move("CORD", 7.0);
    ASSERT_GE(settle_table(), 0);
    ASSERT_EQ(e.log.size(), 3u);
    EXPECT_EQ(e.log[1].moved, "TARGET");
    EXPECT_NE(e.log[1].summary.shift_mm.find("x +15.0"), std::string::npos) << e.log[1].summary.shift_mm;
    ASSERT_EQ(e.log[1].states.size(), 1u);
    EXPECT_EQ(e.log[1].states[0].name, "TARGET");
    EXPECT_EQ(e.log[2].moved, "CORD");
    EXPECT_NE(e.log[1].rows, e.log[0].rows);
    // A recomputation not caused by a move logs nothing.
    e.metrics.push_back({Kind::VolPct, 20});
    ASSERT_EQ(settle_table(), 1);
    EXPECT_EQ(e.log.size(), 3u);
    EXPECT_TRUE(drawn("dose_est.play"));
    EXPECT_FALSE(a().frame.item_rects.count("dose_est.now"));

    // A brush stroke on CORD after the last step: no move, so no step.
    for (auto& c : set().rois[index_of("CORD")].contours)
        for (auto& p : c.points) p.y += 1.0;
    ++a().model.model_revision;
    ASSERT_EQ(settle_table(), 1);
    EXPECT_EQ(e.log.size(), 3u);
    const auto cord_edited = set().rois[index_of("CORD")].contours;
    const auto rows_now = e.rows;

    // Step 1: TARGET where it stood then, CORD at its step-0 place; the logged rows, no recomputation.
    ASSERT_TRUE(show_log_step(a(), 1));
    EXPECT_EQ(first_x("TARGET"), target0 + 15.0);
    EXPECT_EQ(first_x("CORD"), cord0);
    EXPECT_EQ(e.shown_step, 1u);
    EXPECT_EQ(e.rows, e.log[1].rows);
    EXPECT_EQ(settle_table(), 0);
    ASSERT_TRUE(show_log_step(a(), 0));
    EXPECT_EQ(first_x("TARGET"), target0 + 10.0);
    EXPECT_FALSE(show_log_step(a(), 3));
    EXPECT_EQ(e.shown_step, 0u);
    EXPECT_TRUE(drawn("dose_est.now"));

    // "Now": the contours as they stood before the log was left, the brushed CORD included.
    click_on(h, a().frame.item_rects.at("dose_est.now"));
    EXPECT_FALSE(e.shown_step);
    EXPECT_EQ(first_x("TARGET"), target0 + 15.0);
    const auto& cord = set().rois[index_of("CORD")].contours;
    ASSERT_EQ(cord.size(), cord_edited.size());
    for (std::size_t i = 0; i < cord.size(); ++i) EXPECT_EQ(cord[i].points, cord_edited[i].points);
    EXPECT_EQ(e.rows, rows_now);
    EXPECT_EQ(settle_table(), 0);

    // A locked set is never written by a shown step.
    set().approved = true;
    ASSERT_TRUE(show_log_step(a(), 0));
    EXPECT_EQ(first_x("TARGET"), target0 + 15.0);
    back_to_now(a());
    set().approved = false;

    // Playing with the end mode that stops: from "Now" it stops at once; from step 0 it shows
    // steps 1 and 2 and stops there.
    auto& ps = a().features.playback.play;
    ps.end_mode = play::EndMode::Once;
    ASSERT_TRUE(drawn("dose_est.play"));
    click_on(h, a().frame.item_rects.at("dose_est.play"));
    for (int i = 0; i < 40 && ps.run; ++i) h.frame();
    EXPECT_FALSE(ps.run);
    EXPECT_FALSE(e.shown_step);
    ASSERT_TRUE(show_log_step(a(), 0));
    ASSERT_TRUE(drawn("dose_est.play"));
    click_on(h, a().frame.item_rects.at("dose_est.play"));
    std::vector<std::size_t> seen;
    for (int i = 0; i < 400 && ps.run; ++i) {
        h.frame();
        if (e.shown_step && (seen.empty() || seen.back() != *e.shown_step)) seen.push_back(*e.shown_step);
    }
    EXPECT_FALSE(ps.run);
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(first_x("CORD"), cord0 + 7.0);

    // Clear log with an empty table empties it and makes no step.
    e.rows.clear();
    restart_log(a());
    EXPECT_TRUE(e.log.empty());
}

TEST_F(DoseEstSection, AHandDragIsOneStepWithItsFinalPosition) {
    ASSERT_EQ(settle_table(), 1);
    DoseEst& e = a().features.dose_est;
    e.dynamic = true;
    restart_log(a());
    ASSERT_EQ(e.log.size(), 1u);
    a().model.slots[0].edit_roi = index_of("TARGET");
    // Each drag moves TARGET by 3 × 4 mm along x with the table recomputed between the steps;
    // the first is let go where its last table was computed, the second while its last
    // computation is still running.
    const double step_mm = 4.0 * a().model.slots[0].study->volume->spacing.x;
    for (const bool settled_before_release : {true, false}) {
        const std::size_t before = e.log.size();
        const double x_before = first_x("TARGET");
        ASSERT_TRUE(structedit::hand_drag_start(editor::editing(a()), 0));
        for (int i = 0; i < 3; ++i) {
            structedit::hand_drag_step(editor::editing(a()), 0, {step_mm, 0.0, 0.0});
            ++a().model.model_revision;
            if (i < 2 || settled_before_release) {
                ASSERT_GE(settle_table(), 1) << i;
            }
        }
        if (!settled_before_release) h.frame();  // the last position's computation is in flight
        EXPECT_EQ(e.log.size(), before) << "a mid-drag position became a step";
        structedit::hand_drag_end(editor::editing(a()));
        ASSERT_GE(settle_table(), 0);
        for (int i = 0; i < 5; ++i) h.frame();
        ASSERT_EQ(e.log.size(), before + 1) << settled_before_release;
        const auto& last = e.log.back();
        EXPECT_EQ(last.moved, "TARGET");
        ASSERT_EQ(last.states.size(), 1u);
        // The step holds where the drag was let go, with that position's table.
        const auto& now = set().rois[index_of("TARGET")].contours;
        ASSERT_EQ(last.states[0].contours.size(), now.size());
        for (std::size_t i = 0; i < now.size(); ++i) EXPECT_EQ(last.states[0].contours[i].points, now[i].points);
        EXPECT_NEAR(first_x("TARGET") - x_before, 3 * step_mm, 1.0);
        EXPECT_EQ(last.rows, e.rows);
    }
}

}  // namespace
}  // namespace qrv::app::testing
