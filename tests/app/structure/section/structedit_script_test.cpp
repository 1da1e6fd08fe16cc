// The structure editor through qrv-ui scripts on the phantom (water cylinder, a 25 mm target
// ball of 100 HU, a cord of 40 HU): generators, moves with their log, Back, Combine and a derived
// structure kept current.
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/support/viewer_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {
namespace {

using StructEditScriptTest = ViewerTest;

double cm3_of(const std::string& message) { return std::stod(message.substr(message.find(": ") + 2)); }

TEST_F(StructEditScriptTest, GenerateMoveCombineAndDeriveOnThePhantom) {
    const fs::path script = tmp / "structedit.txt";
    ASSERT_TRUE(fsio::write_atomic(script, fmt::format(R"(start {}
settle
se-form low 50
se-form high 200
se-form largest on
se-form name Ball
se-create A
se-dump A
se-form kind 1
se-form radius 20
se-form name Sphere
se-create A
se-dump A
se-set shift 10 0 0
se-act A move
se-dump A
se-act A back
se-dump A
se-combine-row A 0 0 1
se-combine-row A 0 0 2 5
se-combine-start
se-wait
se-dump A
se-combine-clear
se-combine-row A 0 0 1
se-combine-row A 0 0 2 5
se-combine-as rt derived
se-combine-name PTV
se-combine-start
se-wait
se-update-all A
se-dump A
dump-rois A
)",
                                                       phantom_dir().string())));
    const auto r = qrv::testing::run_command(fmt::format("'{}' '{}'", qrv::testing::ui_exe(), script.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 7u) << r.output;

    // The target ball, 25 mm: 65.45 cm³ (traced on 2 mm voxels).
    const std::string ball = lines[0]["message"];
    EXPECT_EQ(ball.rfind("✔ Ball created: ", 0), 0u) << ball;
    EXPECT_NEAR(cm3_of(ball), 65.45, 65.45 * 0.05) << ball;
    EXPECT_TRUE(lines[0]["error"].is_null()) << lines[0]["error"];
    const std::string sphere = lines[1]["message"];
    EXPECT_NEAR(cm3_of(sphere), 33.51, 33.51 * 0.03) << sphere;

    // Move x +10 is logged; Back takes the move and its entry back.
    ASSERT_EQ(lines[2]["move_log"].size(), 1u);
    EXPECT_EQ(lines[2]["summary"]["shift_mm"], "x +10.0 y +0.0 z +0.0");
    EXPECT_EQ(lines[2]["summary"]["name"], "Sphere");
    EXPECT_EQ(lines[3]["move_log"].size(), 0u);
    EXPECT_EQ(lines[3]["undo"], 0);

    // TARGET ∪ (CORD +5 mm): two separate pieces.
    const std::string note = lines[4]["combine_note"];
    EXPECT_EQ(note.rfind("✔ Combined → a segmentation: ", 0), 0u) << note;
    EXPECT_NE(note.find(", in 2 separate pieces in "), std::string::npos) << note;

    // The derived PTV is current.
    EXPECT_EQ(lines[5]["done"], "Every derived structure here is up to date.");
    const auto& rois = lines[6]["sets"][lines[6]["set"].get<std::size_t>()]["rois"];
    EXPECT_EQ(rois.back()["name"], "PTV");
    EXPECT_EQ(lines[5]["derived"].back(), "up to date");
}

}  // namespace
}  // namespace qrv::app::testing
