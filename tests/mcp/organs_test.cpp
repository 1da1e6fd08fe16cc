// The organ tool and the model-assisted body outline through Core::call_public, on the phantom,
// with stand-in networks prepared in the models folder (nothing is downloaded).
#include <cmath>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "autoseg/standin_model.hpp"
#include "autoseg/weights.hpp"
#include "mcp/tools/segment.hpp"
#include "store/models.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

std::string weights_refusal(std::string_view label, std::uint64_t bytes) {
    return fmt::format(
        "the {} weights are not present ({} to download) and allow_model_download is off; fetch them once through "
        "the viewer's model manager (Tools > Models), or allow downloads in mcp.toml",
        label, models::human_bytes(bytes));
}

autoseg::ModelSpec spec_of(std::string_view id) {
    for (const auto& s : autoseg::weights::all_specs())
        if (s.id == id) return s;
    throw std::runtime_error(fmt::format("no catalogue entry {}", id));
}

// A session over one root holding the phantom twice, the models folder under `base`.
struct ModelsSetup {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path models = base / "models";
    fs::path organ_models = models / "totalsegmentator";
    config::Config config;

    ModelsSetup() {
        qrv::testing::copy_phantom(base / "r1" / "a");
        qrv::testing::copy_phantom(base / "r1" / "b");
        config.roots = {base / "r1"};
        config.phi_policy = config::PhiPolicy::Redact;
        config.models_dir = models;
        config.device = "cpu";
    }
};

TEST(McpSegmentOrgans, RefusalsComeBeforeTheDataset) {
    ModelsSetup s;
    Core core = qrv::testing::core_with(s.config);
    const auto high = autoseg::variant_specs(autoseg::Variant::High, {true, true, true, true, true});
    ASSERT_EQ(high.size(), 5u);
    // One part model in place: the refusal counts only the four missing ones.
    qrv::testing::write_standin_model(s.organ_models, high[1].id, {1, 2});
    std::uint64_t four = 0;
    for (std::size_t i = 0; i < high.size(); ++i)
        if (i != 1) four += high[i].size_bytes;

    struct Case {
        json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"dataset", "ds7"}, {"variant", "FAST"}}, "variant must be fast, high or preview (got 'FAST')"},
        {{{"dataset", "ds7"}, {"variant", "fast"}, {"parts", {"organs", "lungs"}}},
         "unknown part 'lungs'; the parts are organs, vertebrae, cardiac, muscles, ribs"},
        {{{"dataset", "ds7"}}, weights_refusal("TotalSegmentator", spec_of("total_3mm").size_bytes)},
        {{{"dataset", "ds7"}, {"variant", "preview"}},
         weights_refusal("TotalSegmentator", spec_of("total_6mm").size_bytes)},
        // A part in capitals is its lower-case name: only the organs model is asked for.
        {{{"dataset", "ds7"}, {"variant", "high"}, {"parts", {"ORGANS", "organs"}}},
         weights_refusal("TotalSegmentator", high[0].size_bytes)},
        {{{"dataset", "ds7"}, {"variant", "high"}}, weights_refusal("TotalSegmentator", four)},
        // With every needed model present, the dataset lookup is next.
        {{{"dataset", "ds7"}, {"variant", "high"}, {"parts", {"Vertebrae"}}}, "no open dataset 'ds7'"},
    };
    for (const Case& c : cases) {
        const auto out = call(core, "segment_organs", c.args);
        EXPECT_FALSE(out.ok) << c.args.dump();
        EXPECT_EQ(out.error, c.error) << c.args.dump();
    }

    // Downloads allowed: the weights check lets the call through to the dataset.
    config::Config allowed = s.config;
    allowed.allow_model_download = true;
    Core open = qrv::testing::core_with(allowed);
    EXPECT_EQ(call(open, "segment_organs", {{"dataset", "ds7"}}).error, "no open dataset 'ds7'");
}

TEST(McpSegmentOrgans, StandInRunOnThePhantom) {
    ModelsSetup s;
    const std::uint8_t heart = qrv::testing::organ_label("heart");
    const std::uint8_t liver = qrv::testing::organ_label("liver");
    qrv::testing::write_standin_model(s.organ_models, "total_3mm", {heart, liver});
    Core core = qrv::testing::core_with(s.config);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/a"}}).ok);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/b"}}).ok);

    const auto out = call(core, "segment_organs", {{"dataset", "ds1"}});
    ASSERT_TRUE(out.ok) << out.error;
    const json& r = out.result;
    EXPECT_EQ(r["dataset"], "ds1");
    EXPECT_EQ(r["series"], 1);
    EXPECT_EQ(r["set"], "Segmentations 1");
    EXPECT_EQ(r["variant"], "3 mm (fast)");
    EXPECT_TRUE(r["device"].get<std::string>().starts_with("CPU")) << r["device"];
    EXPECT_TRUE(r["elapsed_s"].is_number());
    ASSERT_EQ(r["structures"].size(), 2u) << r.dump();
    EXPECT_GE(r["structures"][0]["volume_cm3"].get<double>(), r["structures"][1]["volume_cm3"].get<double>());
    std::set<std::string> names;
    for (const auto& st : r["structures"]) names.insert(st["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"heart", "liver"}));

    // The filed segments carry the class colours and the volumes the tool reported.
    const auto listed = call(core, "list_structures", {{"dataset", "ds1"}});
    ASSERT_TRUE(listed.ok);
    std::size_t seen = 0;
    for (const auto& st : listed.result["structures"]) {
        if (st["set"] != "Segmentations 1") continue;
        for (const auto& mine : r["structures"]) {
            if (mine["name"] != st["name"]) continue;
            ++seen;
            EXPECT_EQ(st["volume_cm3"], mine["volume_cm3"]) << st.dump();
            const auto c = autoseg::classes::class_color(st["name"] == "heart" ? heart : liver);
            EXPECT_EQ(st["color"], (json{c.r, c.g, c.b})) << st.dump();
        }
    }
    EXPECT_EQ(seen, 2u) << listed.result.dump();

    // `keep` matches whole names in any case and says nothing about names no class has.
    const auto kept = call(core, "segment_organs", {{"dataset", "ds2"}, {"keep", {"HEART", "nosuch"}}});
    ASSERT_TRUE(kept.ok) << kept.error;
    ASSERT_EQ(kept.result["structures"].size(), 1u);
    EXPECT_EQ(kept.result["structures"][0]["name"], "heart");
    for (const auto& st : r["structures"]) {
        if (st["name"] == "heart") {
            EXPECT_EQ(kept.result["structures"][0]["volume_cm3"], st["volume_cm3"]);
        }
    }
    const auto none = call(core, "segment_organs", {{"dataset", "ds2"}, {"keep", {"hear", "lung"}}});
    EXPECT_EQ(none.error, fmt::format("none of the requested organs was found; found: {}, {}",
                                      r["structures"][0]["name"].get<std::string>(),
                                      r["structures"][1]["name"].get<std::string>()));
}

TEST(McpSegmentOrgans, NothingFoundFilesNothing) {
    ModelsSetup s;
    qrv::testing::write_standin_model(s.organ_models, "total_3mm", {1, 2}, std::uint8_t{0});
    Core core = qrv::testing::core_with(s.config);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/a"}}).ok);
    const auto before = call(core, "list_structures", {{"dataset", "ds1"}});
    EXPECT_EQ(call(core, "segment_organs", {{"dataset", "ds1"}}).error, "no organs were found in this volume");
    EXPECT_EQ(call(core, "list_structures", {{"dataset", "ds1"}}).result, before.result);
}

TEST(McpSegmentBody, ModelAssistedOutline) {
    ModelsSetup s;
    Core core = qrv::testing::core_with(s.config);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/a"}}).ok);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/b"}}).ok);
    const json assisted{{"dataset", "ds1"}, {"method", "model_assisted"}};

    // Without the body model, downloads off: refused, and the classical method still runs.
    EXPECT_EQ(call(core, "segment_body", assisted).error,
              weights_refusal("body-outline", spec_of("body_6mm").size_bytes));
    const auto classical = call(core, "segment_body", {{"dataset", "ds2"}});
    ASSERT_TRUE(classical.ok) << classical.error;

    // A network that finds no patient ends the call with the outline's own sentence.
    qrv::testing::write_standin_model(s.organ_models, "body_6mm", {1, 2}, std::uint8_t{0});
    EXPECT_EQ(call(core, "segment_body", assisted).error, "the body-outline network found no patient in this volume");

    // A network that calls everything patient leaves the classical outline as it is.
    qrv::testing::write_standin_model(s.organ_models, "body_6mm", {1, 2}, std::uint8_t{1});
    const auto out = call(core, "segment_body", assisted);
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.result["structure"], "BODY");
    EXPECT_EQ(out.result["volume_cm3"], classical.result["volume_cm3"]);
    EXPECT_EQ(out.result["pieces"], classical.result["pieces"]);
    EXPECT_EQ(out.result["removed_voxels"], classical.result["removed_voxels"]);
}

}  // namespace
}  // namespace qrv::mcp::tools
