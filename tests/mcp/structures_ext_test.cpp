// The combination, comparison and DVH tools against an independent python3 reading of the same
// files (pydicom + numpy + scipy, tests/mcp/structures_reference.py) and against plastimatch:
// voxel counts, margins, Dice, centroids, DVH metrics and cumulative curves.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "rt/gen_test_data.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::quoted;
using qrv::testing::run_command;
using qrv::testing::TempDir;

struct ExtSetup {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    Core core = make();

    Core make() const {
        config::Config c;
        c.roots = {base / "r"};
        c.phi_policy = config::PhiPolicy::Redact;
        return qrv::testing::core_with(std::move(c));
    }

    // The phantom as ds1 and a phantom whose target sits 4 mm along y, in its own frame of
    // reference, as ds2.
    bool open_pair() {
        qrv::testing::copy_phantom(base / "r" / "a");
        gen_test_data::GenParams shifted;
        shifted.target_shift_y = 4.0;
        return gen_test_data::generate(base / "r" / "b", shifted, [](std::string_view) {}) &&
               call(core, "open_dataset", {{"path", "root1/a"}}).ok &&
               call(core, "open_dataset", {{"path", "root1/b"}}).ok;
    }
};

double number_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + label.size()));
}

// The python reading of `study` (and of `other` compared on its lattice, when given), with curves
// at 0.01 Gy; with `ss_img`, its masks also written as a plastimatch structure-set image under
// that prefix.
json reference(const fs::path& study, const fs::path& other, const fs::path& out, const fs::path& ss_img = {}) {
    const auto run = run_command(
        "/usr/bin/python3 " + quoted(fs::path(qrv::testing::source_dir()) / "tests/mcp/structures_reference.py") + " " +
        quoted(study) + (other.empty() ? std::string() : " --other " + quoted(other)) + " --curve-width 0.01 --out " +
        quoted(out) + (ss_img.empty() ? std::string() : " --ss-img " + quoted(ss_img)));
    EXPECT_EQ(run.status, 0) << run.output;
    std::ifstream in(out);
    if (!in) return json();
    return json::parse(in, nullptr, false);
}

const json& find_dvh(const json& list, std::string_view name) {
    for (const auto& s : list)
        if (s["structure"] == name) return s;
    static const json none = json{{"metrics", {{"Dmax", 1e9}}}};
    return none;
}

// Rows of a curves CSV: the dose (times `scale`, rounded) to the cells after it.
std::map<long, std::vector<double>> curve_rows(const std::string& csv, double scale = 100.0) {
    std::map<long, std::vector<double>> rows;
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        const long row = std::lround(std::stod(cell) * scale);
        while (std::getline(cells, cell, ',')) rows[row].push_back(std::stod(cell));
    }
    return rows;
}

TEST(McpStructuresExt, NumbersMatchAnIndependentReading) {
    ExtSetup s;
    ASSERT_TRUE(s.open_pair());
    const json ref = reference(s.base / "r" / "a", s.base / "r" / "b", s.base / "reference.json");
    ASSERT_TRUE(ref.is_object() && ref.contains("structures") && ref.contains("compare")) << ref.dump();
    const json& rs = ref["structures"];

    // The reference itself reads the phantom the way the figures quoted for it say.
    EXPECT_NEAR(rs["TARGET"]["volume_cm3"].get<double>(), 65.0, 0.65);
    EXPECT_NEAR(rs["TARGET"]["dmax"].get<double>(), 59.3, 0.6);
    EXPECT_NEAR(rs["TARGET"]["dmean"].get<double>(), 38.2, 0.4);
    EXPECT_NEAR(rs["TARGET"]["d95"].get<double>(), 28.1, 0.3);

    // DVH metrics: each within 1 % of the reference (and a hundredth of a gray for the small doses).
    const auto dvh = call(s.core, "compute_dvh", {{"dataset", "ds1"}, {"bin_width", 0.01}, {"include_curves", true}});
    ASSERT_TRUE(dvh.ok) << dvh.error;
    ASSERT_EQ(dvh.result["structures"].size(), 3u);
    for (const auto& st : dvh.result["structures"]) {
        const std::string name = st["structure"];
        const json& r = rs[name];
        const json& m = st["metrics"];
        const auto near = [&](const char* key, const json& ours, double theirs) {
            // A bin of 0.01 Gy and the rounding to two decimals bound the small doses.
            EXPECT_NEAR(ours.get<double>(), theirs, std::max(0.01 * std::abs(theirs), 0.015)) << name << " " << key;
        };
        near("volume", st["volume_cm3"], r["volume_cm3"]);
        near("Dmin", m["Dmin"], r["dmin"]);
        near("Dmean", m["Dmean"], r["dmean"]);
        near("Dmax", m["Dmax"], r["dmax"]);
        near("D95%", m["D95%"], r["d95"]);
        near("D2%", m["D2%"], r["d2"]);
    }
    EXPECT_LT(find_dvh(dvh.result["structures"], "CORD")["metrics"]["Dmax"].get<double>(), 2.0);

    // Cumulative curves: within 1 % of the volume at every dose row.
    const auto mine = curve_rows(dvh.result["curves_csv"]);
    std::size_t compared = 0;
    const char* order[] = {"BODY", "TARGET", "CORD"};
    for (std::size_t c = 0; c < 3; ++c) {
        const json& curve = rs[order[c]]["curve"];
        double worst = 0.0;
        for (std::size_t row = 0; row < curve.size(); ++row) {
            const auto it = mine.find(static_cast<long>(row));
            if (it == mine.end()) continue;
            ASSERT_GT(it->second.size(), c);
            worst = std::max(worst, std::abs(it->second[c] - curve[row].get<double>()));
            ++compared;
        }
        EXPECT_LT(worst, 1.0) << order[c];
    }
    EXPECT_GT(compared, 12000u);  // every row of the three curves, up to each maximum

    // Combination: voxel counts of the same rasterisation, and the 3 mm margin against a Euclidean
    // dilation (scipy) within 1 %.
    const auto combine = [&](const json& operands, const std::string& name) {
        const auto out = call(s.core, "combine_structures",
                              {{"dataset", "ds1"}, {"op", "union"}, {"operands", operands}, {"name", name}});
        EXPECT_TRUE(out.ok) << out.error;
        return out.ok ? out.result["voxels"].get<double>() : 0.0;
    };
    const double target = rs["TARGET"]["voxels"], cord = rs["CORD"]["voxels"];
    EXPECT_NEAR(combine({{{"structure", "TARGET"}}, {{"structure", "CORD"}}}, "T+C"), target + cord,
                0.002 * (target + cord));
    EXPECT_NEAR(combine({{{"structure", "TARGET"}, {"margin", {{"uniform_mm", 3}}}}}, "T3"),
                rs["TARGET"]["dilated3_voxels"].get<double>(), 0.01 * rs["TARGET"]["dilated3_voxels"].get<double>());

    // Comparison with the shifted phantom's target rasterised on this lattice.
    const auto cmp = call(
        s.core, "compare_structures",
        {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}}, {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}});
    ASSERT_TRUE(cmp.ok) << cmp.error;
    const json& rc = ref["compare"]["TARGET"];
    EXPECT_NEAR(cmp.result["dice"].get<double>(), rc["dice"].get<double>(), 0.001);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(cmp.result["centroid_shift_mm"][i].get<double>(), rc["centroid_shift_mm"][i].get<double>(), 0.01)
            << i;
}

TEST(McpStructuresExt, DiceAndHd95MatchPlastimatch) {
    ExtSetup s;
    ASSERT_TRUE(s.open_pair());
    const auto ours = call(
        s.core, "compare_structures",
        {{"a", {{"dataset", "ds1"}, {"structure", "TARGET"}}}, {"b", {{"dataset", "ds2"}, {"structure", "TARGET"}}}});
    ASSERT_TRUE(ours.ok) << ours.error;

    const fs::path pa = s.base / "pa", pb = s.base / "pb";
    auto conv = run_command("plastimatch convert --input " + quoted(s.base / "r" / "a") + " --output-prefix " +
                            quoted(pa) + " --prefix-format nrrd --output-img " + quoted(s.base / "ct.nrrd"));
    ASSERT_EQ(conv.status, 0) << conv.output;
    conv = run_command("plastimatch convert --input " + quoted(s.base / "r" / "b") + " --fixed " +
                       quoted(s.base / "ct.nrrd") + " --output-prefix " + quoted(pb) + " --prefix-format nrrd");
    ASSERT_EQ(conv.status, 0) << conv.output;
    const auto dice =
        run_command("plastimatch dice --all " + quoted(pa / "TARGET.nrrd") + " " + quoted(pb / "TARGET.nrrd"));
    ASSERT_EQ(dice.status, 0) << dice.output;
    const double their_dice = number_after(dice.output, "DICE:");
    const double their_hd95 = number_after(dice.output, "Percent (0.95) Hausdorff distance (boundary) =");
    ASSERT_GT(their_dice, 0.0) << dice.output;
    ASSERT_GE(their_hd95, 0.0) << dice.output;
    EXPECT_NEAR(ours.result["dice"].get<double>(), their_dice, 0.001);
    EXPECT_NEAR(ours.result["hd95_mm"].get<double>(), their_hd95, 2.0);  // one voxel
}

// The largest difference, in % of the volume, between our curves (rows in units of `scale`⁻¹ Gy)
// and a plastimatch CSV (fractions) at every dose row both hold; `compared` counts those rows.
double worst_against(const std::map<long, std::vector<double>>& mine, const fs::path& csv, double scale,
                     std::size_t& compared) {
    std::ifstream theirs(csv);
    std::string line;
    std::getline(theirs, line);
    EXPECT_EQ(line, "Dose (Gy),BODY,TARGET,CORD");
    double worst = 0.0;
    compared = 0;
    while (std::getline(theirs, line)) {
        std::istringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        const auto it = mine.find(std::lround(std::stod(cell) * scale));
        if (it == mine.end()) continue;
        for (std::size_t i = 0; std::getline(cells, cell, ','); ++i) {
            if (i >= it->second.size()) return 100.0;
            worst = std::max(worst, std::abs(it->second[i] - 100.0 * std::stod(cell)));
        }
        ++compared;
    }
    return worst;
}

TEST(McpStructuresExt, CumulativeCurvesFollowPlastimatch) {
    ExtSetup s;
    qrv::testing::copy_phantom(s.base / "r" / "a");
    ASSERT_TRUE(call(s.core, "open_dataset", {{"path", "root1/a"}}).ok);

    // On the same voxels: the contours rasterised on the CT lattice (by the python reading, whose
    // masks are ours voxel for voxel) and the same dose file. plastimatch files a dose in the bin
    // of the nearest bin centre, so its row at k·w counts doses from (k − ½)·w: at 0.001 Gy bins
    // that half bin stays far below 1 % of any volume.
    const fs::path prefix = s.base / "ss", ss_img = s.base / "ss.nrrd", ss_list = s.base / "ss.txt";
    reference(s.base / "r" / "a", {}, s.base / "reference.json", prefix);
    ASSERT_TRUE(fs::exists(ss_img));
    const fs::path same_csv = s.base / "same.csv";
    const auto same = run_command("plastimatch dvh --input-ss-img " + quoted(ss_img) + " --input-ss-list " +
                                  quoted(ss_list) + " --input-dose " + quoted(s.base / "r" / "a" / "RD_synth.dcm") +
                                  " --output-csv " + quoted(same_csv) + " --bin-width 0.001 --num-bins 61000");
    ASSERT_EQ(same.status, 0) << same.output;
    ASSERT_TRUE(fs::exists(same_csv)) << same.output;
    const auto fine = call(s.core, "compute_dvh", {{"dataset", "ds1"}, {"bin_width", 0.001}, {"include_curves", true}});
    ASSERT_TRUE(fine.ok) << fine.error;
    std::size_t compared = 0;
    EXPECT_LT(worst_against(curve_rows(fine.result["curves_csv"], 1000.0), same_csv, 1000.0, compared), 1.0);
    EXPECT_GT(compared, 59000u);

    // On the DICOM folder itself plastimatch rasterises on a lattice of its own: 512 × 512 cells
    // over the contours' box (0.29 mm here, against the CT's 2 mm) on 39 planes for the 40
    // contoured slices, the top one left out. The BODY and the cord, which reach that slice,
    // differ by a few % of their volume where the dose falls off.
    const auto ours = call(s.core, "compute_dvh", {{"dataset", "ds1"}, {"bin_width", 0.01}, {"include_curves", true}});
    ASSERT_TRUE(ours.ok) << ours.error;
    const fs::path csv = s.base / "dvh.csv";
    const auto run = run_command("plastimatch dvh --input " + quoted(s.base / "r" / "a") + " --output-csv " +
                                 quoted(csv) + " --bin-width 0.01 --num-bins 6100");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(fs::exists(csv)) << run.output;
    EXPECT_LT(worst_against(curve_rows(ours.result["curves_csv"], 100.0), csv, 100.0, compared), 4.0);
    EXPECT_GT(compared, 5000u);
}

}  // namespace
}  // namespace qrv::mcp::tools
