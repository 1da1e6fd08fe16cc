// One pair, one answer through the server: drawn pairs (a rigid move that registers, a mirrored
// copy, a series moved onto a frame of reference of its own) written as image series, opened by
// the server and registered by its `register` tool, by `qrv-dev register` and through the
// library's request filled as both fill it: the same verdict, warnings, notes and landings.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/reg_service.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"
#include "support/reg_families.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;
using qrv::testing::reg_families::Family;

TEST(McpRegisterTool, DrawnPairsAnswerAsTheLibraryAndQrvDev) {
    ASSERT_TRUE(qrv::testing::reg_families::sources().complete());
    struct Drawn {
        const char* name;
        Family family;
        std::uint64_t seed;
    };
    const Drawn drawn[] = {
        {"sound", Family::Rigid, 11}, {"mirrored", Family::Mirrored, 11}, {"cross-frame", Family::CrossFrame, 11}};
    TempDir root, out;
    std::vector<qrv::testing::reg_families::Case> cases;
    for (const Drawn& d : drawn) {
        cases.push_back(qrv::testing::reg_families::draw(d.family, d.seed));
        qrv::testing::reg_families::write_series(*cases.back().fixed, root / "r" / fmt::format("{}-fixed", d.name),
                                                 fmt::format("2.25.1211{}1", static_cast<int>(d.family)));
        qrv::testing::reg_families::write_series(*cases.back().moving, root / "r" / fmt::format("{}-moving", d.name),
                                                 fmt::format("2.25.1211{}2", static_cast<int>(d.family)));
    }
    Core core = qrv::testing::core_with([&] {
        config::Config c;
        c.roots = {fs::canonical(root / "r")};
        c.output_dir = fs::canonical(out.path());
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }());
    const std::string exe = qrv::testing::quoted(qrv::testing::dev_exe());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const std::string name = drawn[i].name;
        const bool mi = c.metric == registration::Metric::MutualInformation;
        const auto f = call(core, "open_dataset", {{"path", fmt::format("root1/{}-fixed", name)}});
        const auto m = call(core, "open_dataset", {{"path", fmt::format("root1/{}-moving", name)}});
        ASSERT_TRUE(f.ok && m.ok) << name << ": " << f.error << m.error;
        const auto reg = call(core, "register",
                              {{"fixed", {{"dataset", f.result["dataset"]}}},
                               {"moving", {{"dataset", m.result["dataset"]}}},
                               {"metric", mi ? "mutual_information" : "mean_squares"}});
        ASSERT_TRUE(reg.ok) << name << ": " << reg.error;
        const json& a = reg.result["analysis"];

        progress::Progress progress;
        auto fixed = loader::load_directory(root / "r" / fmt::format("{}-fixed", name), progress);
        auto moving = loader::load_directory(root / "r" / fmt::format("{}-moving", name), progress);
        ASSERT_TRUE(fixed && moving) << name;
        const auto answered =
            reg_service::answer(qrv::testing::reg_families::request_of(*fixed, *moving, c.metric), progress);
        ASSERT_TRUE(answered) << name << ": " << answered.error().root();

        const auto dev = qrv::testing::run_command(
            fmt::format("{} register {} {} --method rigid --metric {}", exe,
                        qrv::testing::quoted(root / "r" / fmt::format("{}-fixed", name)),
                        qrv::testing::quoted(root / "r" / fmt::format("{}-moving", name)), mi ? "mi" : "msd"));
        ASSERT_EQ(dev.status, 0) << name << ": " << dev.output;
        const json j = json::parse(dev.output);

        const std::string verdict(reg_service::verdict_word(answered->verdict));
        EXPECT_EQ(verdict, name == "sound" ? "sound" : "failed") << name << "\n" << a.dump(1);
        for (const json* side : {&a, &j}) {
            EXPECT_EQ((*side)["verdict"], verdict) << name;
            EXPECT_EQ((*side)["failed"], answered->verdict == reg_service::Verdict::Failed) << name;
            EXPECT_EQ((*side)["held"], answered->held()) << name;
            EXPECT_EQ((*side)["warnings"].get<std::vector<std::string>>(), answered->warnings) << name;
            EXPECT_EQ((*side)["notes"].get<std::vector<std::string>>(), answered->notes) << name;
            EXPECT_EQ((*side)["landings"].size(), answered->landings.size()) << name;
        }
        EXPECT_EQ(reg.result["failed"], answered->verdict == reg_service::Verdict::Failed) << name;
        // The server holds a few datasets at a time.
        ASSERT_TRUE(call(core, "close_dataset", {{"dataset", f.result["dataset"]}}).ok);
        ASSERT_TRUE(call(core, "close_dataset", {{"dataset", m.result["dataset"]}}).ok);
    }
}

}  // namespace
}  // namespace qrv::mcp::tools
