// The motion report's CSV texts against checked-in files, byte for byte, and the cell rules.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "analysis/motion_report.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

using motion::MotionModel;
using motion::PhaseSample;
using motion::Track;

// Opened in binary so that newline translation cannot alter the bytes being compared. A file that
// cannot be opened comes back as an empty string, so a missing golden file shows up as a failed
// comparison and not as a read error.
std::string golden(const std::string& name) {
    std::ifstream in(std::filesystem::path(qrv::testing::source_dir()) / "tests/data/motion" / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Leaving out `grey` gives a sample with no grey levels, which is distinct from levels of zero.
PhaseSample sample(std::string phase, geometry::Vec3 c, double volume,
                   std::optional<std::array<double, 3>> grey = std::nullopt) {
    PhaseSample s;
    s.phase = std::move(phase);
    s.centroid = c;
    s.volume = volume;
    s.grey = grey;
    return s;
}

// The first sample is the one displacements are measured from, so callers list the reference phase
// first.
Track track(std::string name, MotionModel m, std::vector<PhaseSample> samples) {
    Track t;
    t.name = std::move(name);
    t.model = m;
    t.samples = std::move(samples);
    t.reference = 0;
    return t;
}

// Filled in by hand, with no registration run, so the CSV texts depend on these values alone. Both
// checked-in files are compared with text built from this report: changing a value here can mean
// changing both. Each call returns a fresh report that a test may alter.
motion::MotionReport first_report() {
    motion::MotionReport r;
    r.title = "Run 1 - A - 4DCT (ref 0%)";
    r.workspace = "A";
    r.patient = "DOE JOHN";  // never written
    r.phases = {"0%", "50%", "75%"};
    r.reference_phase = "0%";
    r.reference_structure = "Diaphragm";
    // A track with grey levels on one sample only, and a displacement of −0.0004 mm.
    r.tracks.push_back(track("GTV", MotionModel::Rigid,
                             {sample("0%", {10, 20, 30}, 14.137, std::array<double, 3>{-12.5, 40.25, 98}),
                              sample("50%", {10.5, 19.9996, 35}, 14.1, std::nullopt),
                              sample("75%", {10.25, 20, 32.5}, 14.2, std::nullopt)}));
    // A track lacking the 75% sample (it holds an 80% one instead).
    r.tracks.push_back(track("GTV", MotionModel::Deformable,
                             {sample("0%", {10, 20, 30}, 14.137), sample("50%", {10.4, 20.1, 34.2}, 13.8),
                              sample("80%", {10.2, 20, 31}, 14.0)}));
    // A name with a comma, a leading blank and an inner quote; another with a minus sign and an arrow.
    r.tracks.push_back(
        track(" Node \"2\", left", MotionModel::Rigid,
              {sample("0%", {-5, 0, 1}, 2), sample("50%", {-5, 0, 2}, 2), sample("75%", {-5, 0, 1.5}, 2)}));
    r.tracks.push_back(track("CTV\u2212a\u2192b", MotionModel::Rigid,
                             {sample("0%", {0, 0, 0}, 1), sample("50%", {0, 0, 0}, 1), sample("75%", {0, 0, 0}, 1)}));
    r.reference_tracks.push_back(
        track("Diaphragm", MotionModel::Rigid,
              {sample("0%", {0, 50, 0}, 100), sample("50%", {0, 50, 6}, 100), sample("75%", {0, 50, 3}, 100)}));
    // Entered directly and not worked out from the tracks above, so editing a sample leaves these
    // figures as they are.
    r.correlations.push_back(
        {"GTV", MotionModel::Rigid, {{"RL", 0.5, 0.00005}, {"AP", -1.0, 0.0}, {"SI", 0.99991, 0.0001}}});
    motion::RegQa a;
    a.phase = "50%";
    a.model = MotionModel::Deformable;
    a.text = "\u2212MI -0.4 \u25B6 -0.9  (100 iters, 1.2 s)";
    a.image_dice = std::make_pair(0.8123456, 0.95);
    a.metric = motion::RegQa::Metric{"\u2212MI", -0.41234, -0.91234, 100, 1.25};
    a.folding_pct = 0.0125;
    a.displacement_p95_mm = 4.5;
    a.structure_dice = {{"GTV", 0.91234}};
    motion::RegQa b;
    b.phase = "50%";
    b.model = MotionModel::Rigid;
    b.target = "GTV";
    b.text = "GTV: MSD 1234.5 \u25B6 56.7  (200 iters, 0.4 s)";
    b.metric = motion::RegQa::Metric{"MSD", 1234.5, 56.789, 200, 0.44};
    b.displacement_p95_mm = 5.0;
    // The copy takes the metric with it, so `c.metric` holds a value and can be written through
    // below, while `b` keeps its own 1234.5 and 56.789.
    motion::RegQa c = b;
    c.phase = "75%";
    c.metric->start = 99.994;
    c.metric->end = 9.99;
    c.structure_dice = {{"GTV", 0.9}, {"Node", 0.5}};
    r.quality = {a, b, c};
    r.itvs.push_back({"GTV", "ITV GTV +5mm (rigid)", 5.0, 45.6789, MotionModel::Rigid});
    r.notes = {"'Node' is not drawn on phase 75%'s own series: no as-contoured sample there"};
    return r;
}

TEST(MotionCsv, RunReportMatchesTheCheckedInFile) {
    const auto r = first_report();
    const std::string text = r.csv();
    // `csv_file_bytes` puts a mark in front of text that is not ASCII, so getting the text back
    // unchanged shows that the minus signs and arrows in the names and quality texts were not
    // written as such.
    EXPECT_EQ(text, golden("report.csv"));
    // Plain ASCII: no byte-order mark.
    EXPECT_EQ(motion::csv_file_bytes(text), text);
    // The description holds commas, so it has to be quoted to stay one cell.
    EXPECT_NE(text.find("Coordinates,\"patient LPS in mm: RL = x (right to left), AP = y (anterior to posterior), "
                        "SI = z (inferior to superior)\"\n"),
              std::string::npos);
}

TEST(MotionCsv, ComparisonMatchesTheCheckedInFile) {
    const auto a = first_report();
    auto b = first_report();
    // The ë is what makes the comparison text non-ASCII, and so brings in the byte-order mark
    // expected at the end.
    b.title = "Run 2 - B - Zoë";
    b.tracks.erase(b.tracks.begin());  // the rigid GTV only in the first run
    // A track only the second run has. Its 50% sample lies 5 mm from the reference, from 3 mm RL
    // and 4 mm AP.
    b.tracks.push_back(track("Lung", MotionModel::AsContoured,
                             {sample("0%", {0, 0, 0}, 1), sample("50%", {3, 4, 0}, 1), sample("75%", {0, 0, 0}, 1)}));
    // Replaces the rigid ITV, which leaves that one to the first run only. The deformable ITV is
    // in both, at 40.0 in the first and 50.0 in the second.
    b.itvs = {{"GTV", "ITV GTV (deformable)", 0, 50.0, MotionModel::Deformable}};
    auto c = a;
    c.itvs.push_back({"GTV", "ITV GTV (deformable)", 0, 40.0, MotionModel::Deformable});
    const std::string text = motion::comparison_csv(c, b);
    const std::string bytes = motion::csv_file_bytes(text);
    EXPECT_EQ(bytes, golden("comparison.csv"));
    EXPECT_TRUE(bytes.starts_with("\xEF\xBB\xBF"));
}

TEST(MotionCsv, CellsNumbersAndSmallReports) {
    struct Num {
        double v;
        int d;
        const char* want;
    };
    // A value that rounds to zero loses its minus sign: -0.0004 at three decimals is 0.000, while
    // -0.0005 still rounds to -0.001. Infinity and NaN give an empty cell. The tie 2.5 goes to the
    // even 2.
    const Num nums[] = {{-0.0004, 3, "0.000"}, {-0.0005, 3, "-0.001"}, {1.0 / 0.0, 3, ""},      {0.0 / 0.0, 1, ""},
                        {2.5, 0, "2"},         {-0.4, 0, "0"},         {12.34567, 4, "12.3457"}};
    for (const auto& n : nums) EXPECT_EQ(motion::num(n.v, n.d), n.want) << n.v;
    // The tab and the newline each become a blank, so a name holding them cannot break a row.
    EXPECT_EQ(motion::plain_text("a\u00B1b \u00B5m\u00B3 \u2264\u2265 \u2026 \u2190 \u201Cq\u201D\u00A0\u00D7\t\n"),
              "a+/-b um3 <=>= ... <- \"q\" x  ");
    // `cell` writes no separator itself. The bars stand in for commas here to show where each cell
    // ends, including the empty one, which writes nothing.
    motion::Csv c;
    c.cell("a,b");
    c.text += '|';
    c.cell("say \"hi\"");
    c.text += '|';
    c.cell("trail ");
    c.text += '|';
    c.cell("plain");
    c.text += '|';
    c.cell("");
    EXPECT_EQ(c.text, "\"a,b\"|\"say \"\"hi\"\"\"|\"trail \"|plain|");
    // The expected literal is split after the mark because c, a and f are hex digits and would
    // otherwise be read as part of the \xBF escape.
    EXPECT_EQ(motion::csv_file_bytes("caf\xC3\xA9"),
              "\xEF\xBB\xBF"
              "caf\xC3\xA9");

    // Without reference structure, quality, ITVs and notes: four summary columns and nothing after.
    motion::MotionReport r;
    r.title = "t";
    r.phases = {"a", "b"};
    r.reference_phase = "a";
    // Displacements of 0 and 3 mm along SI make both the peak-to-peak and the largest length
    // 3.000.
    r.tracks.push_back(track("GTV", MotionModel::Rigid, {sample("a", {0, 0, 0}, 1), sample("b", {0, 0, 3}, 1)}));
    const std::string text = r.csv();
    EXPECT_EQ(text.find("Reference structure"), std::string::npos);
    EXPECT_EQ(text.find("Offset to"), std::string::npos);
    EXPECT_EQ(text.find("Grey level"), std::string::npos);
    EXPECT_TRUE(text.ends_with("Summary\nStructure,Method,Peak-to-peak (mm),Largest |d| (mm)\nGTV,rigid,3.000,3.000\n"))
        << text;
}

}  // namespace
}  // namespace qrv
