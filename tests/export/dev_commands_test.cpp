// qrv-dev's export and anonymize commands, black-box from a shell.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/dirwalk.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

testing::CommandResult dev(const std::string& args) {
    return testing::run_command(std::string(qrv::testing::dev_exe()) + " " + args + " 2>/dev/null");
}

TEST(ExportDevCommands, ExportAndAnonymizeFromAShell) {
    testing::TempDir tmp;
    const std::string ph = testing::quoted(testing::phantom());
    auto ex = dev("export " + ph + " " + testing::quoted(tmp / "out") + " --uids new --layout flat");
    ASSERT_EQ(ex.status, 0) << ex.output;
    json j = json::parse(ex.output);
    EXPECT_EQ(j["files"], 43);
    EXPECT_EQ(dirwalk::files(tmp / "out")->size(), 43u);

    auto scan = dev("anonymize " + ph + " --scan");
    ASSERT_EQ(scan.status, 0) << scan.output;
    j = json::parse(scan.output);
    EXPECT_EQ(j["files"], 47);
    EXPECT_EQ(j["findings"][0]["keyword"], "PatientName");
    EXPECT_FALSE(j.contains("written"));

    auto an = dev("anonymize " + ph + " " + testing::quoted(tmp / "anon"));
    ASSERT_EQ(an.status, 0) << an.output;
    EXPECT_EQ(json::parse(an.output)["written"], 47);
    EXPECT_EQ(dirwalk::files(tmp / "anon")->size(), 47u);

    EXPECT_EQ(dev("export " + ph).status, 2);
    EXPECT_EQ(dev("export " + ph + " x --uids maybe").status, 2);
    EXPECT_EQ(dev("anonymize " + testing::quoted(tmp / "missing") + " --scan").status, 1);
}

}  // namespace
}  // namespace qrv
