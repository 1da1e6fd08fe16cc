// The server lists a folder's image series as the folder load groups them: series that hold
// several images at each position, told apart by cardiac phase percentage or echo time, are
// split into the same series with the same descriptions, and `qrv-dev series` counts as many.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qrv::testing::call;

TEST(McpSeriesGrouping, SplitAsTheFolderLoadAndTheDriverSplit) {
    qrv::testing::TempDir made;
    const auto [rc, out] = qrv::testing::make_corpus(made.path());
    ASSERT_EQ(rc, 0) << out;
    const fs::path root = fs::canonical(made.path());
    Core core = qrv::testing::core_with([&] {
        config::Config c;
        c.roots = {root};
        c.output_dir = root;
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }());
    for (const char* folder : {"cardiac", "echo_time", "echoes", "phases"}) {
        SCOPED_TRACE(folder);
        progress::Progress p;
        const auto study = loader::load_directory(root / folder, p);
        ASSERT_TRUE(study) << study.error().chain();
        ASSERT_EQ(study->series.size(), 3u);
        std::vector<std::string> loaded;
        for (const auto& s : study->series) loaded.push_back(s.description);
        const auto opened = call(core, "open_dataset", {{"path", fmt::format("root1/{}", folder)}});
        ASSERT_TRUE(opened.ok) << opened.error << opened.result.dump();
        std::vector<std::string> served;
        for (const auto& s : opened.result["series"]) served.push_back(s["description"].get<std::string>());
        EXPECT_EQ(served, loaded) << opened.result["series"].dump();
        const auto [drc, dout] = qrv::testing::run(
            fmt::format("{} series {} 2>/dev/null", qrv::testing::dev_exe(), qrv::testing::quoted(root / folder)));
        ASSERT_EQ(drc, 0) << dout;
        EXPECT_EQ(json::parse(dout, nullptr, false)["series_count"], 3u) << dout;
    }
}

}  // namespace
}  // namespace qrv::mcp
