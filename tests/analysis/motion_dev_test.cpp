// `qrv-dev motion` run as a shell runs it, on a generated 10-phase 4D CT whose target moves
// ±5 mm along SI: the printed trajectory against the truth, the ITV and the CSV text.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <nlohmann/json.hpp>

#include "analysis/group.hpp"
#include "motion_cases.hpp"
#include "motion_phantom.hpp"
#include "study/fourd.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

using J = nlohmann::json;

double num(const J& v) { return std::stod(v.get<std::string>()); }

// The notes but those naming phases that hold the same images: the generated phases move by pure
// shifts, so two phases at one height of the sine are the very same images.
J besides_same_images(const J& notes) {
    J out = J::array();
    for (const auto& n : notes)
        if (!testing::names_same_images(n.get<std::string>())) out.push_back(n);
    return out;
}

TEST(MotionDev, TenPhaseFolder) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    std::vector<geometry::Vec3> shifts;
    std::vector<std::vector<const testing::Ball*>> drawn;
    for (int k = 0; k < 10; ++k) {
        shifts.push_back({0, 0, 5.0 * std::sin(2.0 * std::numbers::pi * k / 10.0)});
        if (k == 0)
            drawn.push_back({&testing::kGtv, &testing::kMarker});
        else
            drawn.push_back({&testing::kGtv});
    }
    testing::write_4d(dir.path(), base, shifts, drawn);
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    auto r = testing::run_command(exe + " motion " + testing::quoted(dir.path()) +
                                  " --targets GTV --reference Marker --models rigid,as-contoured --itv-margin 5"
                                  " --phase-segs --levels 2 --iterations 40 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const J j = J::parse(r.output);
    EXPECT_EQ(j["reference_phase"], "0%");
    ASSERT_EQ(j["phases"].size(), 10u);
    ASSERT_EQ(j["tracks"].size(), 2u);
    for (const auto& t : j["tracks"]) {
        EXPECT_EQ(t["name"], "GTV");
        ASSERT_EQ(t["samples"].size(), 10u);
        for (std::size_t k = 0; k < 10; ++k)
            EXPECT_NEAR(num(t["samples"][k]["displacement"][2]), shifts[k].z, 1.0) << t["model"] << " " << k;
    }
    ASSERT_EQ(j["itvs"].size(), 2u);
    EXPECT_EQ(j["itvs"][0]["name"], "ITV GTV +5mm (rigid)");
    EXPECT_TRUE(j["itv_series"]["label"].get<std::string>().starts_with("4D ITV - "));
    EXPECT_EQ(j["phase_series"].size(), 9u);
    EXPECT_TRUE(besides_same_images(j["notes"]).empty()) << j["notes"].dump();
    ASSERT_EQ(j["correlations"].size(), 1u);
    EXPECT_TRUE(j["csv"].get<std::string>().starts_with("Motion report,"));

    // A local rigid margin of 0 is one global rigid body per phase, as the server takes it; a
    // negative margin is refused.
    r = testing::run_command(exe + " motion " + testing::quoted(dir.path()) +
                             " --targets GTV --local-rigid 0 --levels 2 --iterations 40 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const J global = J::parse(r.output);
    ASSERT_EQ(global["quality"].size(), 9u);
    for (const auto& q : global["quality"]) {
        EXPECT_EQ(q["target"], nullptr);
        EXPECT_TRUE(q["text"].get<std::string>().starts_with("MSD ")) << q["text"];
    }
    ASSERT_EQ(global["tracks"].size(), 1u);
    for (std::size_t k = 0; k < 10; ++k)
        EXPECT_NEAR(num(global["tracks"][0]["samples"][k]["displacement"][2]), shifts[k].z, 1.0) << k;
    EXPECT_TRUE(besides_same_images(global["notes"]).empty()) << global["notes"].dump();
    r = testing::run_command(exe + " motion " + testing::quoted(dir.path()) + " --targets GTV --local-rigid -1 2>&1");
    EXPECT_EQ(r.status, 2);

    // A target not drawn on the reference phase, and no folder.
    r = testing::run_command(exe + " motion " + testing::quoted(dir.path()) +
                             " --targets Marker --reference-phase 50% 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("'Marker' is not drawn on the reference phase 50%"), std::string::npos) << r.output;
    r = testing::run_command(exe + " motion " + testing::quoted(dir.path()) + " --models sideways --targets GTV 2>&1");
    EXPECT_EQ(r.status, 2);
}

// A target that stays still (the phantom's cord) read as 0.00 mm by the rigid model and 0.29 mm by
// the deformable one: the two readings differ by noise, and the report says nothing of it.
TEST(MotionDev, TwoModelsReadingAStillTargetAlikeSayNothing) {
    testing::TempDir dir;
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    const std::string folder = testing::quoted(dir.path() / "4d");
    auto r = testing::run_command(exe + " gen-test-data --4d 4 " + folder + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    r = testing::run_command(exe + " motion " + folder +
                             " --targets CORD --models rigid,deformable --local-rigid 0 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const J j = J::parse(r.output);
    ASSERT_EQ(j["tracks"].size(), 2u);
    for (const auto& t : j["tracks"]) EXPECT_LT(num(t["peak_to_peak_mm"]), 0.5) << t["model"];
    EXPECT_TRUE(besides_same_images(j["notes"]).empty()) << j["notes"].dump();
}

// `qrv-dev load` shows each 4D group's notes as the library makes them: a five-phase set lacking
// its 40 % phase steps unevenly.
TEST(MotionDev, LoadShowsTheGroupsNotes) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 2}, {0, 0, 4}, {0, 0, 2}, {0, 0, 1}}, {});
    std::filesystem::remove_all(dir.path() / "P02");
    progress::Progress p;
    const auto study = loader::load_directory(dir.path(), p);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    ASSERT_EQ(study->fourd_groups.size(), 1u);
    const auto want = fourd::notes(study->fourd_groups, 0, study->series);
    ASSERT_EQ(want, (std::vector<std::string>{"the phases step unevenly: 20 apart, but not from 20% to 60%; a phase "
                                              "may be missing or mislabelled"}));
    const auto r = testing::run_command(testing::quoted(qrv::testing::dev_exe()) + " load " +
                                        testing::quoted(dir.path()) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const J j = J::parse(r.output);
    ASSERT_EQ(j["fourd_groups"].size(), 1u);
    EXPECT_EQ(j["fourd_groups"][0]["notes"], J(want)) << j["fourd_groups"].dump();
}

// `qrv-dev group` carries from the phase the structures are drawn on unless one is named, says
// which and why, and carries that phase itself unregistered.
TEST(GroupDev, CarriesFromTheContouredPhase) {
    testing::TempDir dir;
    const volume::Volume base = testing::motion_base();
    testing::write_4d(dir.path(), base, {{0, 0, 0}, {0, 0, 3}, {0, 0, -3}}, {{}, {&testing::kGtv}, {}});
    const std::string exe = testing::quoted(qrv::testing::dev_exe());
    const std::string common = " group " + testing::quoted(dir.path()) + " --structures GTV --levels 2 --iterations 20";
    auto r = testing::run_command(exe + common + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    const J j = J::parse(r.output);
    EXPECT_EQ(j["source_phase"], "33%");
    EXPECT_EQ(j["source_chosen"], "drawn on");
    ASSERT_EQ(j["phases"].size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        const bool source = k == 1;
        EXPECT_EQ(j["phases"][k]["note"] == workflow::group::kSourcePhaseNote, source) << j["phases"][k]["note"];
        EXPECT_EQ(j["phases"][k]["registration"].is_null(), source) << k;
    }
    // A phase named is taken as named, and refused when the structures are not drawn on it.
    r = testing::run_command(exe + common + " --source-phase 0% 2>&1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("'GTV' is not drawn on the source phase 0%"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace qrv
