// The comparison and DVH tools against plastimatch on the same files: Dice and the boundary
// HD95 of two rasterised targets, and the cumulative DVH curves.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "rt/gen_test_data.hpp"
#include "support/mcp_fixture.hpp"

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
};

double number_after(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + label.size()));
}

TEST(McpStructuresExt, DiceAndHd95MatchPlastimatch) {
    ExtSetup s;
    qrv::testing::copy_phantom(s.base / "r" / "a");
    gen_test_data::GenParams shifted;
    shifted.target_shift_y = 4.0;
    ASSERT_TRUE(gen_test_data::generate(s.base / "r" / "b", shifted, [](std::string_view) {}));
    ASSERT_TRUE(call(s.core, "open_dataset", {{"path", "root1/a"}}).ok);
    ASSERT_TRUE(call(s.core, "open_dataset", {{"path", "root1/b"}}).ok);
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

TEST(McpStructuresExt, CumulativeCurvesFollowPlastimatch) {
    ExtSetup s;
    qrv::testing::copy_phantom(s.base / "r" / "a");
    ASSERT_TRUE(call(s.core, "open_dataset", {{"path", "root1/a"}}).ok);
    const auto ours = call(s.core, "compute_dvh", {{"dataset", "ds1"}, {"bin_width", 0.01}, {"include_curves", true}});
    ASSERT_TRUE(ours.ok) << ours.error;
    const fs::path csv = s.base / "dvh.csv";
    const auto run = run_command("plastimatch dvh --input " + quoted(s.base / "r" / "a") + " --output-csv " +
                                 quoted(csv) + " --bin-width 0.01 --num-bins 6100");
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(fs::exists(csv)) << run.output;

    std::map<long, std::vector<double>> mine;
    std::istringstream lines(ours.result["curves_csv"].get<std::string>());
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        const long row = std::lround(std::stod(cell) * 100.0);
        while (std::getline(cells, cell, ',')) mine[row].push_back(std::stod(cell));
    }
    std::ifstream theirs(csv);
    std::getline(theirs, line);
    EXPECT_EQ(line, "Dose (Gy),BODY,TARGET,CORD");
    std::size_t compared = 0;
    double worst = 0.0;
    while (std::getline(theirs, line)) {
        std::istringstream cells(line);
        std::string cell;
        std::getline(cells, cell, ',');
        const auto it = mine.find(std::lround(std::stod(cell) * 100.0));
        if (it == mine.end()) continue;
        for (std::size_t i = 0; std::getline(cells, cell, ','); ++i) {
            ASSERT_LT(i, it->second.size());
            worst = std::max(worst, std::abs(it->second[i] - 100.0 * std::stod(cell)));
        }
        ++compared;
    }
    EXPECT_GT(compared, 5000u);
    // Both rasterise the contours their own way: the small cord differs by a few voxels at
    // the edge of the dose fall-off.
    EXPECT_LT(worst, 4.0);
}

}  // namespace
}  // namespace qrv::mcp::tools
