// The DVH window: metric columns and their units, the job (order, cancel, refused pairs, the
// outside-the-grid summary), the chart's ranges, ticks, dashes, legend and read-out, protocol
// files (unreadable, comment-only, FIFO, round trip) and CSV writes; then the window on the
// phantom against the library driver's numbers.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include "app/dvh/dialog.hpp"
#include "app/dvh/window.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/structure/tools/items.hpp"
#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/widgets/browser.hpp"
#include "app/widgets/widgets.hpp"
#include "base/fsio.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/unprivileged.hpp"

namespace qrv::app::testing {
namespace {

using namespace dvh_win;
using Kind = dvh::Metric::Kind;

// A histogram with explicit bins (cm³) of width 1 Gy.
dvh::Dvh curve(std::string name, std::vector<double> bins, std::string dose = "D1") {
    dvh::Dvh c;
    c.name = std::move(name);
    c.dose_label = std::move(dose);
    c.units = "GY";
    c.bins = std::move(bins);
    c.bin_width = 1.0;
    for (double b : c.bins) c.volume_cc += b;
    c.colour = {255, 0, 0};
    return c;
}

TEST(DvhColumns, TypedMetricsAndPercentOfReference) {
    DvhDialog d;
    struct Case {
        std::string typed;
        std::size_t columns;
        std::string field;
        std::optional<std::string> message;
    } cases[] = {
        {" D50% ", 7, "", std::nullopt},
        {"D95%", 7, "", std::nullopt},  // already a column: nothing added, the field still cleared
        {"foo", 7, "foo", "'foo' is not a metric - try D95%, D2cc, V20Gy or Dmean."},
        {"   ", 7, "   ", "'foo' is not a metric - try D95%, D2cc, V20Gy or Dmean."},
        // Outside the catalogue's ranges: refused with the range, as every front end refuses them.
        {"D-5%", 7, "D-5%",
         "metric 'D-5%' is out of range: x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
        {" D150% ", 7, " D150% ",
         "metric 'D150%' is out of range: x of Dx% (dose received by at least x % of the volume) runs from 0 to 100"},
        {"V-10", 7, "V-10",
         "metric 'V-10' is out of range: x of Vx (% of the volume receiving at least x dose units) is at least 0"},
    };
    for (const auto& c : cases) {
        d.metric_text = c.typed;
        add_typed_metric(d);
        EXPECT_EQ(d.metrics.size(), c.columns) << c.typed;
        EXPECT_EQ(d.metric_text, c.field) << c.typed;
        EXPECT_EQ(d.message, c.message) << c.typed;
    }
    EXPECT_EQ(d.metrics.back().label(), "D50%");

    auto c = curve("PTV", std::vector<double>(64, 0.0));
    c.bins[63] = 1.0;
    c.volume_cc = 1.0;
    c.max = 63.0;
    const dvh::Metric dmax{Kind::Dmax, 0}, v20{Kind::VolPct, 20}, vol{Kind::Volume, 0};
    d.reference_dose = 60.0;
    d.volume_percent = false;
    EXPECT_EQ(metric_header(dmax, "Gy", d), "Dmax [Gy]");
    d.dose_percent = true;
    EXPECT_EQ(metric_header(dmax, "Gy", d), "Dmax [%]");
    EXPECT_EQ(fmt::format("{:.2f}", shown_value(dmax, c, d)), "105.00");
    EXPECT_EQ(metric_header(v20, "Gy", d), "V20 [%]");
    EXPECT_DOUBLE_EQ(shown_value(v20, c, d), v20.evaluate(c));  // the threshold stays 20 Gy
    EXPECT_EQ(metric_header(vol, "Gy", d), "Volume [cm³]");
    d.reference_dose = 0.0;  // "% of" without a reference is not in force
    EXPECT_EQ(metric_header(dmax, "Gy", d), "Dmax [Gy]");
    EXPECT_DOUBLE_EQ(shown_value(dmax, c, d), 63.0);
}

// A 10 × 10 × 4 lattice of 2 mm voxels and dose grids on the same place.
struct Small {
    volume::Grid grid = [] {
        volume::Grid g;
        g.dims = {10, 10, 4};
        g.spacing = {2, 2, 2};
        return g;
    }();
    rtdose::DoseGrid dose(float value, std::string label, std::size_t cols = 10) const {
        rtdose::DoseGrid g;
        g.cols = cols;
        g.rows = 10;
        g.frames = 4;
        g.spacing = {2.0, 2.0};
        g.frame_offsets = {0, 2, 4, 6};
        g.origin = {0, 0, 0};
        g.row_dir = {1, 0, 0};
        g.col_dir = {0, 1, 0};
        g.normal = {0, 0, 1};
        g.units = "GY";
        g.label = std::move(label);
        g.dose.assign(cols * 10 * 4, value);
        g.max_dose = value;
        return g;
    }
    DvhInput mask(std::string name, std::size_t x0, std::size_t x1) const {
        std::vector<std::uint8_t> m(400, 0);
        for (std::size_t z = 0; z < 4; ++z)
            for (std::size_t y = 2; y < 8; ++y)
                for (std::size_t x = x0; x < x1; ++x) m[z * 100 + y * 10 + x] = 1;
        return {workflow::select::Structure{
                    std::move(name), workflow::select::SegmentGeometry{std::move(m), grid}, {0, 0, 0}, ""},
                grid};
    }
};

TEST(DvhJob, DoseMajorOrderSkippedPairsCancelAndOutside) {
    Small s;
    const std::vector<DvhInput> masks{s.mask("A", 1, 4), s.mask("EMPTY", 0, 0), s.mask("C", 5, 9)};
    const std::vector<rtdose::DoseGrid> doses{s.dose(10.0f, "first"), s.dose(20.0f, "second")};
    const auto metrics = default_metrics();
    progress::Progress p;
    const DvhDone done = run_dvh(masks, doses, metrics, p);
    std::vector<std::string> order;
    for (const auto& c : done.curves) order.push_back(c.name + "@" + c.dose_label);
    EXPECT_EQ(order, (std::vector<std::string>{"A@first", "C@first", "A@second", "C@second"}));
    EXPECT_EQ(p.get(), "Done");
    EXPECT_GE(done.seconds, 0.0);
    EXPECT_FALSE(done.refused);
    EXPECT_FALSE(done.cancelled);
    EXPECT_TRUE(done.notes.empty());
    // A structure that does not compute is skipped with its reason, on every dose.
    EXPECT_EQ(done.skipped, (std::vector<std::string>{"EMPTY on first: 'EMPTY' has no voxels on this lattice",
                                                      "EMPTY on second: 'EMPTY' has no voxels on this lattice"}));
    EXPECT_EQ(summary_message(done.curves, 0.25, done.skipped.size()), "4 curve(s) in 0.25 s - 2 skipped");
    EXPECT_EQ(skipped_warning(done.skipped), "⚠ Skipped: " + done.skipped[0] + "; " + done.skipped[1]);
    EXPECT_FALSE(outside_warning(done.curves));

    // A contoured structure that fills nothing of its lattice, and one of another frame of
    // reference than the dose's, are skipped; the others still compute (inputs of two lattices:
    // the order is still the inputs').
    DvhInput nothing{workflow::select::Structure::from_roi(rtstruct::Roi{}), s.grid};
    nothing.structure.name = "NOTHING";
    DvhInput elsewhere = s.mask("ELSEWHERE", 1, 4);
    elsewhere.structure.frame_of_reference_uid = "1.2.3.4";
    rtdose::DoseGrid framed = s.dose(10.0f, "framed");
    framed.frame_of_reference_uid = "1.2.3";
    DvhInput shifted = s.mask("B", 1, 4);
    shifted.lattice->origin = {0, 0, 1};
    progress::Progress r;
    const DvhDone mixed = run_dvh({s.mask("A", 1, 4), nothing, shifted, elsewhere}, {framed}, metrics, r);
    ASSERT_EQ(mixed.curves.size(), 2u);
    EXPECT_EQ(mixed.curves[0].name, "A");
    EXPECT_EQ(mixed.curves[1].name, "B");
    EXPECT_EQ(mixed.skipped, (std::vector<std::string>{
                                 "NOTHING: 'NOTHING' fills no voxel of the image lattice",
                                 "ELSEWHERE: the structure set's frame of reference 1.2.3.4 is not the dose's (1.2.3), "
                                 "so its contours do not lie in the dose's space"}));

    progress::Progress cancelled;
    cancelled.cancel();
    const DvhDone stopped = run_dvh(masks, doses, metrics, cancelled);
    EXPECT_TRUE(stopped.cancelled);
    EXPECT_TRUE(stopped.curves.empty());

    // Without an image, a dose grid of one frame is no lattice: the whole run is refused, with why.
    rtdose::DoseGrid flat = s.dose(10.0f, "flat");
    flat.frames = 1;
    flat.frame_offsets = {0};
    flat.dose.resize(100);
    DvhInput alone{nothing.structure, std::nullopt};
    progress::Progress f;
    const DvhDone refused = run_dvh({alone}, {flat}, metrics, f);
    EXPECT_EQ(refused.refused,
              "the study holds no image series, and the dose grid has one frame, which gives no "
              "slice spacing to fill structures with");
    EXPECT_TRUE(refused.curves.empty());

    // A dose grid covering the first 6 columns only: C (columns 5–8) lies three quarters outside.
    progress::Progress q;
    const DvhDone part = run_dvh({s.mask("A", 1, 4), s.mask("C", 5, 9)}, {s.dose(10.0f, "narrow", 6)}, metrics, q);
    ASSERT_EQ(part.curves.size(), 2u);
    EXPECT_EQ(summary_message(part.curves, 1.0), "2 curve(s) in 1.00 s - 1 extend outside the dose grid");
    EXPECT_EQ(outside_warning(part.curves),
              "⚠ Outside the dose grid, not counted (each curve is of the part inside it): C (75 %)");

    // The service's notes on each curve land with it: C's part outside the grid in cm³ (96 voxels
    // of 8 mm³, three quarters outside); a value the histogram cannot give (D5cc of a 0.768 cm³
    // structure) is no curve note, its cell shows that text as the hover of its "—".
    auto with_d5cc = metrics;
    with_d5cc.push_back(dvh::Metric{Kind::DoseCc, 5});
    progress::Progress n;
    const DvhDone noted = run_dvh({s.mask("A", 1, 4), s.mask("C", 5, 9)}, {s.dose(10.0f, "narrow", 6)}, with_d5cc, n);
    ASSERT_EQ(noted.curves.size(), 2u);
    ASSERT_EQ(noted.curve_notes.size(), 2u);
    EXPECT_EQ(noted.curve_notes[0], std::vector<std::string>{});
    EXPECT_EQ(noted.curve_notes[1],
              std::vector<std::string>{"'C': 0.576 cm³ of its 0.768 cm³ lie outside the dose grid; every dose "
                                       "metric is of the 0.192 cm³ inside it"});
    for (const auto& c : noted.curves) EXPECT_TRUE(with_d5cc.back().unanswered(c, std::nullopt)) << c.name;
}

// Every note once: the request's, then each curve's in the curves' order; with two dose groups a
// curve's note is led by the doses it holds on, one line for a note alike on both.
TEST(DvhJob, NoteLinesEachOnceWithTheirDoses) {
    const auto with = [](std::vector<dvh::Dvh> curves, std::vector<std::vector<std::string>> notes,
                         std::vector<std::string> request) {
        DvhDialog d;
        d.curves = std::move(curves);
        d.curve_notes = std::move(notes);
        d.notes = std::move(request);
        return d;
    };
    const struct {
        std::string what;
        DvhDialog d;
        std::vector<std::string> lines;
    } cases[] = {
        {"nothing", with({curve("A", {1})}, {{}}, {}), {}},
        {"one dose",
         with({curve("A", {1}), curve("B", {1})}, {{"'A': one", "'A': two"}, {"'B': one"}}, {"lattice"}),
         {"Note: lattice.", "Note: 'A': one.", "Note: 'A': two.", "Note: 'B': one."}},
        {"one dose, a text twice",
         with({curve("A", {1}), curve("A", {1})}, {{"'A': one"}, {"'A': one"}}, {}),
         {"Note: 'A': one."}},
        {"two doses",
         with({curve("A", {1}, "D1"), curve("B", {1}, "D1"), curve("A", {1}, "D2"), curve("B", {1}, "D2")},
              {{"'A': same"}, {"'B': first only"}, {"'A': same"}, {"'B': second only"}}, {"lattice"}),
         {"Note: lattice.", "Note: D1, D2: 'A': same.", "Note: D1: 'B': first only.", "Note: D2: 'B': second only."}},
        // Notes of an older computation whose lists are shorter than the curves: only those held.
        {"fewer lists than curves", with({curve("A", {1}), curve("B", {1})}, {{"'A': one"}}, {}), {"Note: 'A': one."}},
    };
    for (const auto& c : cases) EXPECT_EQ(note_lines(c.d), c.lines) << c.what;
}

TEST(DvhPlot, ThinnedPointsKeepEveryColumnsExtremes) {
    using P = std::array<float, 2>;
    struct Case {
        const char* what;
        std::vector<P> in, out;
    } cases[] = {
        {"short", {{0, 5}, {3, 7}}, {{0, 5}, {3, 7}}},
        {"a flat run keeps its ends", {{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}}, {{0, 5}, {4, 5}}},
        {"one column: first, lowest and highest, last",
         {{0.1f, 5}, {0.3f, 2}, {0.5f, 9}, {0.7f, 6}},
         {{0.1f, 5}, {0.3f, 2}, {0.5f, 9}, {0.7f, 6}}},
        {"a drop between two plateaus",
         {{0, 10}, {1, 10}, {2, 10}, {2.2f, 8}, {2.4f, 4}, {2.6f, 1}, {3, 1}, {4, 1}},
         {{0, 10}, {2, 10}, {2.6f, 1}, {4, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(thin_columns(c.in), c.out) << c.what;

    // Random curves: the result is a part of the input in order, with its first and last point,
    // and every column that held points of different heights keeps its lowest and highest.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<P> in;
        float x = 0.0f;
        const int n = 2 + static_cast<int>(rng() % 300);
        for (int i = 0; i < n; ++i) {
            x += static_cast<float>(rng() % 100) / 100.0f;
            in.push_back({x, static_cast<float>(rng() % 4 == 0 ? rng() % 50 : 20)});
        }
        const auto out = thin_columns(in);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), in.front());
        EXPECT_EQ(out.back(), in.back());
        std::size_t at = 0;
        for (const auto& p : out) {
            while (at < in.size() && in[at] != p) ++at;
            ASSERT_LT(at, in.size()) << "not a part of the input in order";
        }
        std::map<float, std::pair<float, float>> want, got;
        for (const auto& p : in) {
            auto [it, fresh] = want.try_emplace(std::floor(p[0]), p[1], p[1]);
            it->second = {std::min(it->second.first, p[1]), std::max(it->second.second, p[1])};
        }
        for (const auto& p : out) {
            auto [it, fresh] = got.try_emplace(std::floor(p[0]), p[1], p[1]);
            it->second = {std::min(it->second.first, p[1]), std::max(it->second.second, p[1])};
        }
        for (const auto& [column, range] : want) {
            if (range.first != range.second) {
                EXPECT_EQ(got[column], range) << "column " << column;
            }
        }
    }
}

TEST(DvhPlot, RangesTicksDashesLegendAndReadOut) {
    DvhDialog d;
    d.curves = {curve("A", {0, 2, 6}), curve("B", {1, 1, 0, 8})};  // volumes 8 and 10 cm³
    struct Case {
        bool cumulative, percent;
        double y_max;
    } cases[] = {{true, true, 100.0}, {true, false, 10.0 * 1.05}, {false, false, 8.0 * 1.1}, {false, true, 80.0 * 1.1}};
    for (const auto& c : cases) {
        d.cumulative = c.cumulative;
        d.volume_percent = c.percent;
        EXPECT_NEAR(axes(d).y_max, c.y_max, 1e-9) << c.cumulative << c.percent;
    }
    EXPECT_NEAR(axes(d).x_max, 4.0 * 1.02, 1e-12);
    EXPECT_EQ(axes(d).unit, "Gy");

    const double step = tick_step(1.6, 8);
    EXPECT_NEAR(step, 0.2, 1e-12);
    std::vector<std::string> labels;
    for (double t : ticks(1.6 * 1.02, step)) labels.push_back(tick_label(t, step));
    EXPECT_EQ(labels,
              (std::vector<std::string>{"0.00", "0.20", "0.40", "0.60", "0.80", "1.00", "1.20", "1.40", "1.60"}));
    EXPECT_EQ(tick_label(20.0, tick_step(100.0, 6)), "20");
    EXPECT_DOUBLE_EQ(tick_step(100.0, 6), 20.0);

    // 6/4 dashes and 2/3 dots along a straight 30 px line.
    const std::vector<std::array<float, 2>> line{{0, 0}, {15, 0}, {30, 0}};
    auto spans = [](const auto& pieces) {
        std::vector<std::pair<float, float>> out;
        for (const auto& p : pieces) out.emplace_back(p.front()[0], p.back()[0]);
        return out;
    };
    const std::vector<std::pair<float, float>> dashes{{0, 6}, {10, 16}, {20, 26}};
    EXPECT_EQ(spans(dashed(line, 6, 4)), dashes);
    const auto dots = spans(dashed(line, 2, 3));
    ASSERT_EQ(dots.size(), 6u);
    EXPECT_EQ(dots[1], (std::pair<float, float>{5, 7}));

    const Rect area{60, 10, 400, 100};
    const auto rows = legend_rows(area, 20);
    ASSERT_FALSE(rows.empty());
    EXPECT_LE(rows.back(), area.bottom - 12.0f);
    EXPECT_GT(rows.back() + 13.0f, area.bottom - 12.0f);
    EXPECT_EQ(legend_rows(Rect{0, 0, 10, 5}, 3).size(), 1u);  // the first row always
    EXPECT_EQ(legend_text(d.curves[0], 1), "A");
    EXPECT_EQ(legend_text(d.curves[0], 2), "A · D1");

    // The read-out: full volume at 0 on the frame's left edge, nothing past the last bin.
    d.cumulative = true;
    d.volume_percent = true;
    const auto ax = axes(d);
    EXPECT_EQ(hover_lines(d, ax, area, area.left), (std::vector<std::string>{"0.0 Gy", "A: 100.0 %", "B: 100.0 %"}));
    d.volume_percent = false;
    EXPECT_EQ(hover_lines(d, ax, area, area.right)[2], "B: 0.00 cm³");
    EXPECT_NEAR(volume_at_least(d.curves[1], 1.5), 9.0 - 0.5 * 1.0, 1e-12);
    EXPECT_TRUE(inside(area, area.left, area.top));
    EXPECT_TRUE(inside(area, area.right, area.bottom));
    EXPECT_FALSE(inside(area, area.right + 1, area.bottom));
    EXPECT_FALSE(inside(area, area.left - 1, 50));
    // Mapped points stay inside the frame.
    const auto p = map_point(99.0, 1e6, d.curves[0], d, ax, area);
    EXPECT_EQ(p[0], area.right);
    EXPECT_EQ(p[1], area.top);
}

class DvhFiles : public ::testing::Test {
protected:
    qrv::testing::TempDir tmp;
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path p = tmp / name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

TEST_F(DvhFiles, ProtocolLoadVerdictsAndFailures) {
    DvhDialog d;
    d.curves = {curve("Cord", {0, 0, 1}), curve("PTV_high", std::vector<double>(60, 0.0))};
    d.curves[1].bins[58] = 1.0;
    d.curves[1].volume_cc = 1.0;
    const auto p =
        write("p.txt", "# plan\nCord Dmax <= 45\nPTV* D95% >= 57 # target\n\"Parotid L\" Dmean <= 26\nnonsense\n");
    EXPECT_TRUE(load_protocol(d, p));
    ASSERT_EQ(d.constraints.size(), 3u);
    EXPECT_EQ(d.protocol_name, "p.txt");
    EXPECT_TRUE(d.constraints_open);
    const auto verdicts = dvh::check(d.constraints, d.curves);
    EXPECT_FALSE(verdicts[2].value);  // "Parotid L" (not found)
    EXPECT_EQ(constraints_header(d),
              fmt::format("Constraints - {} of 3 met",
                          std::count_if(verdicts.begin(), verdicts.end(), [](const auto& v) { return v.pass; })));

    // A value exactly at the limit passes both ways.
    for (const char* op : {"<=", ">="}) {
        const auto at = dvh::parse_protocol(fmt::format("Cord Dmax {} {}", op, d.curves[0].max));
        ASSERT_EQ(at.size(), 1u);
        EXPECT_TRUE(dvh::check(at, d.curves)[0].pass) << op;
    }

    // Comment-only and empty files keep the list; the error names the expected form.
    const auto before = d.constraints;
    for (const auto& text : {std::string("# nothing\n   # here\n"), std::string()}) {
        const auto e = load_protocol(d, write("c.txt", text));
        ASSERT_FALSE(e);
        EXPECT_TRUE(e.error().root().starts_with("No constraints were recognised in that file.")) << e.error().root();
        EXPECT_EQ(d.constraints, before);
        EXPECT_EQ(d.protocol_name, "p.txt");
    }

    // A FIFO is refused at once, not read (a reader would wait for a writer forever).
    const fs::path fifo = tmp / "fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto e = load_protocol(d, fifo);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().root().starts_with("Could not read the protocol: ")) << e.error().root();
    const auto missing = load_protocol(d, tmp / "missing.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().root().starts_with("Could not read the protocol: "));
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(d.constraints, before);

    // Save, then load the saved file: the same constraints.
    const fs::path saved = tmp / "saved.txt";
    EXPECT_TRUE(save_protocol(d, saved));
    DvhDialog e2;
    EXPECT_TRUE(load_protocol(e2, saved));
    EXPECT_EQ(e2.constraints, d.constraints);
}

TEST_F(DvhFiles, FailedWritesKeepTheOldFile) {
    // A file whose name leaves no room for the temporary sibling's: the write fails, even for root.
    const auto longest = write(std::string(250, 'x'), "old\n");
    const auto too_long = write_csv(longest, "new\n");
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().root().starts_with("Could not write the file: "));
    EXPECT_EQ(*fsio::read_all(longest), "old\n");
    if (!qrv::testing::unprivileged_or_rerun()) return;  // root writes into read-only folders
    const fs::path dir = tmp / "ro";
    fs::create_directories(dir);
    const auto old = write("ro/dvh.csv", "old\n");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    const auto written = write_csv(old, "new\n");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().root().starts_with("Could not write the file: ")) << written.error().root();
    DvhDialog d;
    d.constraints = dvh::parse_protocol("Cord Dmax <= 45");
    const auto e = save_protocol(d, dir / "dvh.csv");
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().root().starts_with("Could not write the protocol: ")) << e.error().root();
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(*fsio::read_all(old), "old\n");
    const auto written_again = write_csv(old, "new\n");
    ASSERT_TRUE(written_again);
    EXPECT_EQ(*written_again, "Written to " + old.string());
}

// ---- the window on the phantom ---------------------------------------------------------------

class DvhWindow : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    void SetUp() override {
        ViewerTest::SetUp();
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        ASSERT_TRUE(a().model.slots[0].study);
    }
    std::optional<ItemRef> roi(const std::string& name) {
        for (const auto& [ref, label] : editor::combine_candidates(a().model.slots, 0))
            if (label.ends_with("/ " + name)) return ref;
        return std::nullopt;
    }
    bool finished(double timeout = 120.0) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (a().model.jobs[dvh_win::kDvhJob]) {
            if (std::chrono::steady_clock::now() > end) return false;
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        h.frame();
        return true;
    }
};

TEST_F(DvhWindow, TargetCurveMatchesTheLibraryDriverAndExports) {
    const auto target = roi("TARGET");
    ASSERT_TRUE(target);
    open_dvh_dialog(a(), 0, {*target});
    ASSERT_TRUE(a().open.dvh_open);
    ASSERT_TRUE(finished());
    const DvhDialog& d = *a().features.dvh_dialog;
    ASSERT_EQ(d.curves.size(), 1u);
    const auto doses = dvh_dose_candidates(a());
    ASSERT_EQ(doses.size(), 1u);
    EXPECT_EQ(d.curves[0].dose_label, a().model.slots[0].study->doses[0].label);
    EXPECT_EQ(doses[0].second, a().model.slots[0].study->doses[0].label);  // one workspace: no letter
    ASSERT_TRUE(d.message);
    EXPECT_TRUE(d.message->starts_with("1 curve(s) in ")) << *d.message;
    EXPECT_TRUE(d.message->ends_with(" s")) << *d.message;
    EXPECT_EQ(d.computed_at, a().model.model_revision);
    EXPECT_NE(std::find(a().features.dialogs.drawn.begin(), a().features.dialogs.drawn.end(), "dvh"),
              a().features.dialogs.drawn.end());

    // The metrics equal the library driver's on the same structure.
    const auto r =
        qrv::testing::run_command(fmt::format("{} dvh {} --structures TARGET --metrics {}", qrv::testing::dev_exe(),
                                              qrv::testing::quoted(phantom_dir()), "Volume,Dmin,Dmean,Dmax,D95%,D2%"));
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output.substr(r.output.find('{')));
    EXPECT_EQ(dvh::metrics_csv(d.curves, d.metrics), j["metrics_csv"].get<std::string>());

    // Export both tables through the save dialog; python3's csv reads what the library wrote.
    const fs::path curves = tmp / "dvh.csv", table = tmp / "dvh_metrics.csv";
    h.shell.path_answers = {curves, table};
    dvh_effects(a(), DvhRequests{.export_ = Export::Curves}, false);
    EXPECT_EQ(a().model.notice, "Written to " + curves.string());
    dvh_effects(a(), DvhRequests{.export_ = Export::Metrics}, false);
    EXPECT_EQ(a().model.notice, "Written to " + table.string());
    EXPECT_EQ(*fsio::read_all(curves), dvh::curves_csv(d.curves, d.volume_percent));
    for (const auto& [file, text] : {std::pair{curves, dvh::curves_csv(d.curves, d.volume_percent)},
                                     std::pair{table, dvh::metrics_csv(d.curves, d.metrics)}}) {
        const auto py = qrv::testing::run_command(
            "python3 -c \"import csv,sys; rows=list(csv.reader(open(sys.argv[1], newline=''))); "
            "print(len(rows), len(rows[0]), rows[-1][0])\" " +
            qrv::testing::quoted(file));
        ASSERT_EQ(py.status, 0) << py.output;
        std::size_t lines = std::count(text.begin(), text.end(), '\n');
        const std::string first = text.substr(0, text.find('\n'));
        const auto cols = std::count(first.begin(), first.end(), ',') + 1;
        const auto last_start = text.rfind('\n', text.size() - 2) + 1;
        const std::string last_first = text.substr(last_start, text.find(',', last_start) - last_start);
        EXPECT_EQ(py.output, fmt::format("{} {} {}\n", lines, cols, last_first)) << file;
    }
    // Doses in per cent still write Gy.
    a().features.dvh_dialog->dose_percent = true;
    a().features.dvh_dialog->reference_dose = 60.0;
    h.shell.path_answers = {table};
    dvh_effects(a(), DvhRequests{.export_ = Export::Metrics}, false);
    EXPECT_EQ(*fsio::read_all(table), dvh::metrics_csv(d.curves, d.metrics));

    // The read-out under the pointer: the full volume on the plot frame's left edge at 0 Gy,
    // nothing one pixel outside it.
    a().open.dvh_open = true;
    h.frame();
    ASSERT_TRUE(a().frame.item_rects.contains("dvh_plot"));
    const auto plot_rect = a().frame.item_rects.at("dvh_plot");
    const float left = plot_rect[0] + 60.0f, mid = (plot_rect[1] + plot_rect[3]) / 2;
    rest_on(h, {left, mid, left, mid});
    EXPECT_EQ(widgets::shown_tip(), "0.0 %\nTARGET: 100.0 %");  // doses in % of 60 Gy by now
    rest_on(h, {left - 1, mid, left - 1, mid});
    EXPECT_EQ(widgets::shown_tip(), "");
    ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);

    // " D50% " typed into the window's field and Enter: a seventh column, the field cleared.
    a().open.dvh_open = true;
    h.frame();
    ASSERT_TRUE(a().frame.item_rects.contains("dvh_metric"));
    click_on(h, a().frame.item_rects.at("dvh_metric"));
    ImGui::GetIO().AddInputCharactersUTF8(" D50% ");
    h.frame();
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = 257;  // the harness maps no keys of its own
    auto& keys = ImGui::GetIO().KeysDown[257];
    keys = true;
    h.frame();
    keys = false;
    h.frame();
    ASSERT_EQ(a().features.dvh_dialog->metrics.size(), 7u);
    EXPECT_EQ(a().features.dvh_dialog->metrics.back().label(), "D50%");
    EXPECT_EQ(a().features.dvh_dialog->metric_text, "");

    // An edit since the computation makes the curves stale.
    ++a().model.model_revision;
    EXPECT_NE(a().features.dvh_dialog->computed_at, a().model.model_revision);
}

// Without a dialog program the protocol's file choices go to the in-app browser, whose answer comes
// frames later, when the window's context that asked is gone: the save writes the window's
// constraints and the load reads them back into the window.
TEST_F(DvhWindow, ProtocolFilesChosenInTheInAppBrowserLandFramesLater) {
    const auto target = roi("TARGET");
    ASSERT_TRUE(target);
    open_dvh_dialog(a(), 0, {*target});
    ASSERT_TRUE(finished());
    const fs::path dir = tmp / "protocols";
    fs::create_directories(dir);
    a().features.dvh_dialog->constraints = dvh::parse_protocol("TARGET Dmax <= 70\nTARGET D95% >= 50\n");
    ASSERT_EQ(a().features.dvh_dialog->constraints.size(), 2u);
    h.shell.no_dialog_service = true;
    auto answer = [&](const std::string& action, const std::optional<std::string>& file) {
        ASSERT_TRUE(a().features.picker.browser);
        a().features.picker.browser->navigate(dir);
        if (file) a().features.picker.browser->click_file(pick::Entry{*file, dir / *file, 1, false});
        h.frame();
        ASSERT_TRUE(a().features.picker.browser);
        click_on(h, a().features.picker.browser->rects.at(action));
        EXPECT_FALSE(a().features.picker.browser);
    };

    dvh_effects(a(), DvhRequests{.save_protocol = true}, false);
    h.frame();
    answer("Save", std::nullopt);
    const auto saved = fsio::read_all(dir / "protocol.txt");
    ASSERT_TRUE(saved);

    a().features.dvh_dialog->constraints.clear();
    a().features.dvh_dialog->protocol_name.clear();
    dvh_effects(a(), DvhRequests{.load_protocol = true}, false);
    h.frame();
    answer("Open", "protocol.txt");
    EXPECT_EQ(a().features.dvh_dialog->protocol_name, "protocol.txt");
    EXPECT_EQ(a().features.dvh_dialog->constraints.size(), 2u);
    EXPECT_FALSE(a().model.status) << *a().model.status;
}

// The window draws every note line under the tables: one wider than the window shortened with
// "…" and its whole text as the hover, a short one whole; a new computation's notes replace them.
TEST_F(DvhWindow, EveryNoteDrawnWholeOrShortenedWithItsHover) {
    const auto target = roi("TARGET");
    ASSERT_TRUE(target);
    open_dvh_dialog(a(), 0, {*target});
    ASSERT_TRUE(finished());
    DvhDialog& d = *a().features.dvh_dialog;
    ASSERT_EQ(d.curves.size(), 1u);
    ASSERT_EQ(d.curve_notes.size(), 1u);
    const std::string long_note = "'TARGET': " + std::string(400, 'x') + " the end";
    d.curve_notes[0] = {"'TARGET': short", long_note};
    a().open.dvh_open = true;
    h.frame();
    h.frame();
    const auto lines = note_lines(d);
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string name = fmt::format("dvh_note{}", i);
        ASSERT_TRUE(widgets::drawn_texts().contains(name)) << name;
        const auto& t = widgets::drawn_texts().at(name);
        EXPECT_EQ(t.whole, lines[i]);
        EXPECT_LE(t.width, t.room + 0.5f) << name;
    }
    EXPECT_EQ(widgets::drawn_texts().at("dvh_note0").shown, "Note: 'TARGET': short.");
    const auto& cut = widgets::drawn_texts().at("dvh_note1");
    EXPECT_TRUE(cut.shown.ends_with("…")) << cut.shown;
    EXPECT_TRUE(cut.shown.starts_with("Note: 'TARGET': xxx")) << cut.shown;
    ASSERT_TRUE(a().frame.item_rects.contains("dvh_note1"));
    const auto r = a().frame.item_rects.at("dvh_note1");
    rest_on(h, {r[0] + 5, (r[1] + r[3]) / 2, r[0] + 5, (r[1] + r[3]) / 2});
    EXPECT_TRUE(widgets::shown_tip().starts_with("Note: 'TARGET': " + std::string(400, 'x') + " the end."))
        << widgets::shown_tip();
    ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);

    // A recompute lands the service's own notes (none on the target), so the lines above go.
    start_dvh(a());
    ASSERT_TRUE(finished());
    EXPECT_EQ(a().features.dvh_dialog->curve_notes, std::vector<std::vector<std::string>>{{}});
    EXPECT_TRUE(note_lines(*a().features.dvh_dialog).empty());
}

TEST_F(DvhWindow, PicksLabelsRefusalsAndRecomputeWhileRunning) {
    const auto target = roi("TARGET"), cord = roi("CORD");
    ASSERT_TRUE(target && cord);
    open_dvh_dialog(a(), 0, {*target, *cord});
    // A second opening with the same items adds none; a recompute while the job runs starts none.
    const auto* first_job =
        a().model.jobs[dvh_win::kDvhJob] ? a().model.jobs[dvh_win::kDvhJob]->receiver.get() : nullptr;
    open_dvh_dialog(a(), 0, {*target});
    dvh_effects(a(), DvhRequests{.recompute = true}, a().model.jobs[dvh_win::kDvhJob].has_value());
    EXPECT_EQ(a().model.jobs[dvh_win::kDvhJob] ? a().model.jobs[dvh_win::kDvhJob]->receiver.get() : nullptr, first_job);
    ASSERT_TRUE(finished());
    EXPECT_EQ(a().features.dvh_dialog->structures.size(), 2u);
    EXPECT_EQ(a().features.dvh_dialog->curves.size(), 2u);

    // With B open, every label carries its workspace letter.
    a().model.open[1] = true;
    for (const auto& [ref, label] : dvh_dose_candidates(a())) EXPECT_TRUE(label.starts_with("A · ")) << label;
    for (const auto& [ref, label] : dvh_struct_candidates(a())) EXPECT_TRUE(label.starts_with("A · ")) << label;
    a().model.open[1] = false;

    // A structure that is gone refuses the run and keeps the curves.
    a().features.dvh_dialog->structures.push_back(StructRef{0, ItemRef{0, 999, 0}});
    start_dvh(a());
    EXPECT_FALSE(a().model.jobs[dvh_win::kDvhJob]);
    EXPECT_EQ(a().model.status, std::string(kGoneStructure));
    EXPECT_EQ(a().features.dvh_dialog->curves.size(), 2u);

    // No structures: the curves go at once, no job.
    a().features.dvh_dialog->structures.clear();
    start_dvh(a());
    EXPECT_FALSE(a().model.jobs[dvh_win::kDvhJob]);
    EXPECT_TRUE(a().features.dvh_dialog->curves.empty());

    // Closing the window keeps the dialog; a result landing while closed is installed.
    a().features.dvh_dialog->structures.push_back(StructRef{0, *target});
    start_dvh(a());
    a().open.dvh_open = false;
    ASSERT_TRUE(finished());
    EXPECT_EQ(a().features.dvh_dialog->curves.size(), 1u);
}

}  // namespace
}  // namespace qrv::app::testing
