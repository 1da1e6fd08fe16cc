// The body outline tool on the phantom, through Core::call_public, and the settings it picks.
#include <cmath>
#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "mcp/tools/segment.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

// Checks the refusals first, in the order the tool makes them, then runs one outline with default
// settings and looks it up again through list_structures.
TEST(McpSegmentBody, ClassicalOutlineOfThePhantomIsFiled) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    qrv::testing::copy_phantom(base / "r1" / "study");
    config::Config c;
    c.roots = {base / "r1"};
    c.phi_policy = config::PhiPolicy::Redact;
    Core core = qrv::testing::core_with(c);

    // An unknown dataset is reported before a misspelt method.
    EXPECT_EQ(call(core, "segment_body", {{"dataset", "ds1"}, {"method", "Classical"}}).error, "no open dataset 'ds1'");
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    EXPECT_EQ(call(core, "segment_body", {{"dataset", "ds1"}, {"method", "Classical"}}).error,
              "method must be classical or model_assisted (got 'Classical')");
    // Series numbers are 1-based for the caller, so 2 is the first number out of range for a study
    // with one series.
    EXPECT_EQ(call(core, "segment_body", {{"dataset", "ds1"}, {"series", 2u}}).error,
              "dataset ds1 has 1 series; there is no series 2");

    // With only the dataset given, the tool falls back to series 1 and the name BODY, as checked
    // below.
    const auto out = call(core, "segment_body", {{"dataset", "ds1"}});
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["dataset"], "ds1");
    EXPECT_EQ(r["structure"], "BODY");
    EXPECT_EQ(r["series"], 1);
    // The phantom's body is a cylinder of radius 70 mm and length 80 mm.
    const double expected = M_PI * 70.0 * 70.0 * 80.0 / 1000.0;
    // The cylinder gives pi * 4900 * 80 = 1231504 mm3, or about 1231.5 cm3. The 2% margin accepts
    // roughly 1206.9 to 1256.1.
    EXPECT_NEAR(r["volume_cm3"].get<double>(), expected, 0.02 * expected);
    ASSERT_EQ(r["pieces"].size(), 1u);
    EXPECT_NEAR(r["pieces"][0].get<double>(), r["volume_cm3"].get<double>(), 0.01);

    const auto listed = call(core, "list_structures", {{"dataset", "ds1"}});
    ASSERT_TRUE(listed.ok);
    bool found = false;
    for (const auto& st : listed.result["structures"]) {
        // The name is not enough to pick out the new outline, because the phantom comes with a
        // BODY structure of its own; the set returned by the tool tells them apart.
        if (st["name"] != "BODY" || st["set"] != r["set"]) continue;
        found = true;
        EXPECT_EQ(st["color"], (json{0, 200, 0})) << st.dump();
    }
    // Without this flag the loop would pass silently when no entry matched.
    EXPECT_TRUE(found) << listed.result.dump();
}

TEST(McpSegmentBody, SeriesKindPicksTheSettings) {
    struct Case {
        const char* modality;
        bool mr;
    };
    // The modality matches as a whole word in either case: "Mr" counts, while "MRI" and "MR " with
    // its trailing space take the same settings as CT.
    for (const Case& c : {Case{"mr", true}, Case{"MR", true}, Case{"Mr", true}, Case{"MRI", false}, Case{"MR ", false},
                          Case{"CT", false}, Case{"", false}}) {
        const auto o = segment::body_options(c.modality, false);
        EXPECT_EQ(std::holds_alternative<bodymask::Percentile>(o.rule), c.mr) << c.modality;
        EXPECT_EQ(o.model, c.mr ? 2 : 0) << c.modality;
        if (c.mr) {
            // std::get throws if the rule holds the other alternative, so a wrong choice of rule
            // also ends the test here.
            EXPECT_FLOAT_EQ(std::get<bodymask::Percentile>(o.rule).fraction, 0.12f);
        } else {
            EXPECT_FLOAT_EQ(std::get<bodymask::Fixed>(o.rule).hu, -300.0f);
        }
        EXPECT_EQ(o.name, "BODY");
        EXPECT_EQ(o.method, bodymask::Method::Classical);
        EXPECT_TRUE(o.remove_equipment && o.keep_thin && o.solid);
        EXPECT_EQ(o.smooth_mm, 0.0);
    }
    // The second argument alone switches the method; the loop above passes false throughout and
    // expects Classical.
    EXPECT_EQ(segment::body_options("CT", true).method, bodymask::Method::ModelAssisted);
}

}  // namespace
}  // namespace qrv::mcp::tools
