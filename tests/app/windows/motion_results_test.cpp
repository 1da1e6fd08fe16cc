// The Motion results window: the chart's axis, labels and dashes, the bars, the choosers' width,
// the series and drift rows of a report, the ITV comparison (with the CSV's sign), the export's
// file name and bytes, and the window's selection and comparison handling over frames.
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/motion_report.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/windows/state.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/table.hpp"
#include "app/windows/motion_results.hpp"
#include "base/fsio.hpp"

namespace qrv::app::testing {
namespace {

namespace mr = motion_results;
using motion::MotionModel;
using motion::MotionReport;
using motion::Track;

// Builds a track that moves along y only, with its first centroid at ys[0], so expected
// displacements can be read straight off the list. Phases are named in steps of ten and volumes
// count up from 10: {0, 2, 5} gives 0%, 10% and 20% with volumes 10, 11 and 12.
Track track(std::string name, MotionModel model, std::vector<double> ys) {
    Track t;
    t.name = std::move(name);
    t.model = model;
    for (std::size_t i = 0; i < ys.size(); ++i) {
        motion::PhaseSample s;
        s.phase = fmt::format("{}%", i * 10);
        s.centroid = {0.0, ys[i], 0.0};
        s.volume = 10.0 + static_cast<double>(i);
        t.samples.push_back(s);
    }
    return t;
}

// One target under two models, so a label or pairing that ignored the model would mix the tracks
// up. The three phases match the three samples of each track. Reference tracks, ITVs and notes
// stay empty, and the tests that need them add their own.
MotionReport report(std::string title, std::string ws) {
    MotionReport r;
    r.title = std::move(title);
    r.workspace = std::move(ws);
    r.patient = "DOE J";
    r.phases = {"0%", "10%", "20%"};
    r.reference_phase = "0%";
    r.tracks = {track("GTV", MotionModel::Rigid, {0, 2, 5}), track("GTV", MotionModel::Deformable, {0, 1, 3})};
    return r;
}

TEST(MotionChart, AxisTicks) {
    struct Case {
        double lo, hi;
        int n;
        double y_min, y_max, step;
        int decimals;
        std::size_t ticks;
    };
    // The last row traced: the range of 0.3 is widened to 1 around -0.05, giving [-0.55, 0.45]. A
    // sixth of that is about 0.17, taken as a step of 0.2, and the ends move outward to whole
    // steps, -0.6 and 0.6, which makes seven ticks.
    const Case cases[] = {
        {0.0, 0.0, 5, 0.0, 1.0, 0.2, 1, 6},   // all zero
        {0.0, 7.3, 4, 0.0, 8.0, 2.0, 0, 5},   // raw step 1.825
        {-3.0, 0.0, 4, -3.0, 0.0, 1.0, 0, 4},  // all negative (0 added by the caller)
        {0.0, 0.3, 4, 0.0, 1.0, 0.2, 1, 6},    // below one: widened to [0, 1]
        {-0.2, 0.1, 6, -0.6, 0.6, 0.2, 1, 7},  // negative and narrow: centred on -0.05
    };
    for (const auto& c : cases) {
        const auto a = mr::axis_for(c.lo, c.hi, c.n);
        EXPECT_NEAR(a.y_min, c.y_min, 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(a.y_max, c.y_max, 1e-9) << c.lo << ".." << c.hi;
        EXPECT_NEAR(a.step, c.step, 1e-12) << c.lo << ".." << c.hi;
        EXPECT_EQ(a.decimals, c.decimals) << c.lo << ".." << c.hi;
        EXPECT_EQ(a.ticks.size(), c.ticks) << c.lo << ".." << c.hi;
    }
    // Ticks are integer multiples of the step, not sums.
    const auto a = mr::axis_for(0.0, 0.0, 5);
    EXPECT_EQ(fmt::format("{:.1f}", a.ticks[3]), "0.6");
    // The expected value is written as a product because 3 * 0.2 in doubles is not the literal
    // 0.6, and this comparison is exact.
    EXPECT_EQ(a.ticks[3], 3 * 0.2);
    EXPECT_EQ(mr::tick_target(150.0f, 13.0f), 3);
    EXPECT_EQ(mr::tick_target(100.0f, 13.0f), 2);
    EXPECT_EQ(mr::tick_target(380.0f, 13.0f), 8);
}

TEST(MotionChart, LabelsSegmentsBarsAndWidths) {
    // The last label is kept even off the stride. Of nine labels at stride 3, index 6 gives way
    // because it is only two places from 8; of ten, 9 falls on the stride itself and nothing is
    // dropped.
    EXPECT_EQ(mr::shown_labels(9, 3), (std::vector<std::size_t>{0, 3, 8}));
    EXPECT_EQ(mr::shown_labels(10, 3), (std::vector<std::size_t>{0, 3, 6, 9}));
    EXPECT_EQ(mr::shown_labels(1, 1), (std::vector<std::size_t>{0}));
    // Five points have four segments, starting at 0 to 3. A dashed line draws every other one (0
    // and 2), a solid line draws them all, and a single point has none.
    EXPECT_EQ(mr::segment_starts(5, true), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(mr::segment_starts(4, false), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_TRUE(mr::segment_starts(1, false).empty());
    // Bars scale to the largest value: 2.0 takes the full 120, so 0.5 takes 30. Zero and NaN still
    // get a width of 1, and the NaN does not disturb the scale of the other rows.
    const std::vector<mr::BarRow> rows = {{"a", 2.0, {}}, {"b", 0.5, {}}, {"c", 0.0, {}}, {"d", NAN, {}}};
    EXPECT_EQ(mr::bar_widths(rows), (std::vector<float>{120.0f, 30.0f, 1.0f, 1.0f}));
    EXPECT_EQ(mr::chooser_width(400.0f), 140.0f);
    EXPECT_EQ(mr::chooser_width(500.0f), 155.0f);
    EXPECT_EQ(mr::chooser_width(1000.0f), 320.0f);
    // Colours repeat from index 8, so a ninth series shares the first one's colour.
    EXPECT_EQ(mr::palette(8), mr::palette(0));
    EXPECT_EQ(mr::palette(1), (mr::Rgba{56, 161, 105, 255}));
}

TEST(MotionReportView, SeriesDriftAndComparison) {
    auto r = report("#1 A · G · ref 0%", "A");
    EXPECT_EQ(mr::chart_series(r).size(), 2u);
    EXPECT_TRUE(mr::drift_rows(r).empty());
    // The chart shows only the deformable track of the reference structure, yet the drift has a
    // row for both target tracks. In the last phase the rigid row is 5 - 1 = 4 and the deformable
    // row 3 - 1 = 2.
    r.reference_tracks = {track("Heart", MotionModel::Rigid, {0, 1, 1}),
                          track("Heart", MotionModel::Deformable, {0, 0, 1})};
    const auto series = mr::chart_series(r);
    ASSERT_EQ(series.size(), 3u);
    EXPECT_EQ(series[0].label, "GTV (rigid)");
    EXPECT_EQ(series[1].colour, mr::palette(1));
    EXPECT_EQ(series[2].label, "Heart (reference, deformable)");
    EXPECT_TRUE(series[2].dashed);
    EXPECT_EQ(series[2].colour, mr::kReferenceColour);
    EXPECT_EQ(series[0].values, (std::vector<double>{0, 2, 5}));
    const auto drift = mr::drift_rows(r);
    ASSERT_EQ(drift.size(), 2u);
    EXPECT_DOUBLE_EQ(drift[0].value, 4.0);  // (0, 1, 4) in y
    EXPECT_DOUBLE_EQ(drift[1].value, 2.0);  // (0, 1, 2)
    // A drift row keeps the colour its target track has in the chart, so the two can be read
    // together.
    EXPECT_EQ(drift[1].colour, mr::palette(1));

    auto a = report("#1", "A"), b = report("#2", "B");
    a.itvs = {{"GTV", "ITV GTV", 0.0, 12.5, MotionModel::Rigid},
              {"GTV", "ITV GTV d", 0.0, 0.0, MotionModel::Deformable}};
    b.itvs = {{"GTV", "ITV GTV", 0.0, 10.0, MotionModel::Rigid},
              {"GTV", "ITV GTV d", 0.0, 3.0, MotionModel::Deformable}};
    const auto pairs = mr::itv_pairs(a, b);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].label, "GTV (rigid)");
    EXPECT_EQ(pairs[0].first, "12.50 cm³");
    EXPECT_EQ(pairs[0].second, "10.00 cm³");
    // The change is relative to the first report: (10.0 - 12.5) / 12.5 = -20 %. Swapping the
    // arguments would change both sign and size. The second pair starts from a volume of zero,
    // where no percentage exists.
    EXPECT_EQ(pairs[0].change, "-20.0 %");  // the sign of the comparison CSV
    EXPECT_EQ(pairs[1].change, "-");        // no base
    // After these edits b still has one rigid and one deformable ITV under the same ITV names, but
    // for another target. The empty result shows that neither model nor ITV name is enough to make
    // a pair.
    b.itvs[0].model = MotionModel::Deformable;
    b.itvs[1].model = MotionModel::Rigid;
    b.itvs[0].target = "CTV";
    b.itvs[1].target = "CTV";
    EXPECT_TRUE(mr::itv_pairs(a, b).empty());
}

TEST(MotionExport, NamesAndTexts) {
    // Each replaced character becomes one underscore, however many bytes it takes in UTF-8: " · "
    // turns into three, and the four letters of the next case into four after the prefix's own.
    EXPECT_EQ(mr::csv_name("#2 A · Lung · ref 0%"), "motion__2_A___Lung___ref_0_.csv");
    EXPECT_EQ(mr::csv_name("Äöüß"), "motion_____.csv");
    const std::vector<MotionReport> runs = {report("#1", "A"), report("#2", "B")};
    EXPECT_EQ(mr::export_text(runs, 0, false, 0), runs[0].csv());
    // The selected run comes first and is also the base of the comparison, whichever order the
    // runs were made in.
    EXPECT_EQ(mr::export_text(runs, 1, true, 0),
              runs[1].csv() + "\n" + runs[0].csv() + "\n" + motion::comparison_csv(runs[1], runs[0]));
    // A compared index past the end falls back to the selected run alone.
    EXPECT_EQ(mr::export_text(runs, 0, true, 7), runs[0].csv());
}

class MotionResultsWindow : public ViewerTest {};

TEST_F(MotionResultsWindow, SelectionComparisonAndExport) {
    h.start();
    auto& m = h.app().features.windows.motion;
    // The runs are put straight into the window's state, so no analysis is needed. Only the second
    // has a note, which is why "note 0" can only come from the selected run.
    m.runs = {report("#1 A · G · ref 0%", "A"), report("#2 A · Lung · ref 0%", "A")};
    // What the run says about itself is shown with it, and only with it.
    m.runs[1].notes = {"the models disagree on 'GTV': peak to peak 5.00 mm (rigid) against 3.00 mm (deformable)"};
    m.results_open = true;
    m.selected = 1;
    m.compared = 1;  // equal to the selection: cleared
    h.frame();
    EXPECT_FALSE(m.compared);
    EXPECT_TRUE(h.app().frame.item_rects.contains("motion_results/note 0"));
    EXPECT_FALSE(h.app().frame.item_rects.contains("motion_results/note 1"));
    EXPECT_NE(std::find(h.app().features.dialogs.drawn.begin(), h.app().features.dialogs.drawn.end(), "motion_results"),
              h.app().features.dialogs.drawn.end());
    EXPECT_TRUE(h.app().frame.item_rects.contains("motion_results/chart"));
    EXPECT_FALSE(h.app().frame.item_rects.contains("💾 Export comparison CSV"));
    // Another run than the selected one, and within range, so the frame leaves the choice alone
    // and offers the comparison export.
    m.compared = 0;
    h.frame();
    EXPECT_EQ(m.compared, std::optional<std::size_t>(0));
    EXPECT_TRUE(h.app().frame.item_rects.contains("💾 Export comparison CSV"));

    const fs::path out = tmp / "out.csv";
    // The answer to the file dialog has to be queued before the export that asks for it.
    h.shell.path_answers.push_back(out);
    mr::export_motion_csv(h.app(), 1, true, 0);
    h.frame();
    const auto bytes = fsio::read_all(out);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, motion::csv_file_bytes(mr::export_text(m.runs, 1, true, 0)));
    EXPECT_EQ(h.app().model.notice, fmt::format("✔ report written to {}", out.string()));
    // An ASCII run has no byte-order mark.
    h.shell.path_answers.push_back(out);
    mr::export_motion_csv(h.app(), 0, false, 0);
    // The same path is written again, so equality also shows that the longer comparison report was
    // replaced and not appended to.
    EXPECT_EQ(*fsio::read_all(out), m.runs[0].csv());
    // A folder as the destination fails with the reason; a cancelled dialog says nothing.
    h.app().model.status.reset();
    h.shell.path_answers.push_back(fs::path(tmp / ""));
    mr::export_motion_csv(h.app(), 0, false, 0);
    ASSERT_TRUE(h.app().model.status);
    EXPECT_EQ(h.app().model.status->rfind("CSV export: ", 0), 0u);
    h.app().model.status.reset();
    // The earlier exports left a notice; without clearing it the check below that nothing is said
    // would fail.
    h.app().model.notice.reset();
    h.shell.path_answers.push_back(std::nullopt);
    mr::export_motion_csv(h.app(), 0, false, 0);
    // Index 5 is beyond the two runs. No dialog answer is queued for this call, and it must end
    // without a message.
    mr::export_motion_csv(h.app(), 5, false, 0);
    EXPECT_FALSE(h.app().model.status);
    EXPECT_FALSE(h.app().model.notice);

    // With no runs left to show, the next frame closes the window.
    m.runs.clear();
    h.frame();
    EXPECT_FALSE(m.results_open);
}

// The per-phase table of a run with every model, at the window's default size: each column is as
// wide as the widest line of its header and its widest value, so every cell reads whole (the
// grid scrolls sideways rather than squeezing its columns).
TEST_F(MotionResultsWindow, ThePerPhaseTableShowsEveryHeaderAndValueWhole) {
    h.start();
    auto& m = h.app().features.windows.motion;
    MotionReport r = report("#1 A · GTV_Mass_CT · ref 0%", "A");
    r.tracks.clear();
    for (const MotionModel model : {MotionModel::Rigid, MotionModel::Deformable, MotionModel::AsContoured})
        r.tracks.push_back(track("GTV_Mass_CT", model, {0.0, 12.345, 3.5}));
    m.runs = {r};
    m.results_open = true;
    h.frame();
    const auto& rects = h.app().frame.item_rects;
    ASSERT_TRUE(rects.contains("motion_results/per-phase table"));
    // The table is not drawn until its header is clicked, and the frame after the click gives it a
    // chance to be laid out.
    click_on(h, rects.at("motion_results/per-phase table"));
    h.frame();
    const auto& tables = widgets::drawn_tables();
    ASSERT_TRUE(tables.contains("motion_grid0"));
    const auto& t = tables.at("motion_grid0");
    // Guards against measuring widths recorded in an earlier frame.
    EXPECT_EQ(t.frame, ImGui::GetFrameCount()) << "the table is drawn in the last frame";
    ASSERT_EQ(t.widths.size(), r.tracks.size() + 1);
    // Width of the widest line, measured after the same glyph mapping for headers and values. For
    // "ab\ncd" the lines start at 0 and 3, then from becomes 6, past the size of 5, and the loop
    // ends. An empty string gives one empty line and width 0.
    auto widest = [](const std::string& s) {
        float w = 0.0f;
        std::size_t from = 0;
        while (from <= s.size()) {
            const std::size_t to = std::min(s.find('\n', from), s.size());
            const std::string line = glyphs::map(s.substr(from, to - from));
            w = std::max(w, ImGui::CalcTextSize(line.c_str()).x);
            from = to + 1;
        }
        return w;
    };
    EXPECT_GE(t.widths[0], widest("Phase"));
    for (std::size_t c = 0; c < r.tracks.size(); ++c) {
        const Track& tr = r.tracks[c];
        float need = widest(fmt::format("{} ({})\n|d| mm · cm³", tr.name, motion::label(tr.model)));
        const auto mags = tr.magnitudes();
        // Values are formatted as magnitude and volume together, since the cell shows both: the
        // third phase reads "3.50 · 12.00".
        for (std::size_t p = 0; p < mags.size(); ++p)
            need = std::max(need, widest(fmt::format("{:.2f} · {:.2f}", mags[p], tr.samples[p].volume)));
        // Column 0 holds the phases, so track c is in column c + 1.
        EXPECT_GE(t.widths[c + 1], need) << "column " << c + 1;
    }
}

}  // namespace
}  // namespace qrv::app::testing
