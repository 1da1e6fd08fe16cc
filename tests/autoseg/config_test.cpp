/*
 * Checks how plans JSON text becomes a ModelConfig, and which error chain comes back when it
 * can't. One valid document is built afresh for each table case, a lambda edits it, and the dumped
 * text goes through ModelConfig::from_plans_json, so the parser sees text and never the edited
 * object. An empty expected error means the case must parse and its fields are then inspected;
 * otherwise the whole chain must match. The remaining tests use text that the table can't express:
 * broken or deeply nested JSON, numbers at the 64-bit limit, and a fixture from the source tree.
 */
#include "autoseg/config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "support/paths.hpp"

namespace qrv::autoseg {
namespace {

using Json = nlohmann::json;

// A five-stage plans file of the published kind.
Json base_plans() {
    // Parsed anew on each call, so an edit in one case can't reach the next. The lengths belong
    // together: five pool entries, five kernel entries and five encoder counts, but four decoder
    // counts, one fewer than the stages. A case that changes the stage count has to change all
    // four lists.
    return Json::parse(R"({
      "dataset_name": "Dataset297",
      "transpose_forward": [0, 1, 2],
      "configurations": {
        "2d": {"UNet_class_name": "PlainConvUNet"},
        "3d_fullres": {
          "UNet_class_name": "PlainConvUNet",
          "normalization_schemes": ["CTNormalization"],
          "patch_size": [112, 112, 128],
          "spacing": [3.0, 3.0, 3.0],
          "UNet_base_num_features": 32,
          "unet_max_num_features": 320,
          "pool_op_kernel_sizes": [[1,1,1],[2,2,2],[2,2,2],[2,2,2],[2,2,2]],
          "conv_kernel_sizes": [[3,3,3],[3,3,3],[3,3,3],[3,3,3],[3,3,3]],
          "n_conv_per_stage_encoder": [2, 2, 2, 2, 2],
          "n_conv_per_stage_decoder": [2, 2, 2, 2]
        }
      },
      "foreground_intensity_properties_per_channel": {
        "0": {"percentile_00_5": -958.0, "percentile_99_5": 1391.0, "mean": 96.5, "std": 187.25}
      }
    })");
}

// JSON pointer prefix for the edits below. Every step of the path is an object key, including the
// one that begins with a digit.
const std::string kCfg = "/configurations/3d_fullres";

// The error text also selects the branch in the loop: empty means the text must parse, anything
// else means it must fail with exactly this chain. Failing cases pass {} as check, which leaves
// that function empty.
struct Case {
    std::string name;
    std::function<void(Json&)> edit;
    std::string error;                               // the whole chain, empty when it parses
    std::function<void(const ModelConfig&)> check;   // for the cases that parse
};

// Replaces a value or adds a missing key, because the non-const operator[] creates it. A number as
// the last step addresses an array element, as in /pool_op_kernel_sizes/2. A C++ string argument
// becomes JSON text, so "96.5" and "3" arrive as strings and not as numbers.
void set(Json& j, const std::string& ptr, Json v) { j[Json::json_pointer(ptr)] = std::move(v); }
// The parent must already be an object. A missing one would be created as null, and erasing a key
// from null throws.
void erase(Json& j, const std::string& parent, const std::string& key) { j[Json::json_pointer(parent)].erase(key); }

// Runs each edit through the parser and checks one outcome per row, with the row's name attached
// to any failure message.
TEST(Plans, EveryCaseOfTheTable) {
    const float inf = std::numeric_limits<float>::infinity();
    // Several rows fix how lists treat elements of the wrong type: they are dropped before the
    // length is checked. So [1.5, "a", 1.5, 1.5] is a valid spacing of three, [128, 128, 128.5] is
    // a patch size of two and fails, and [0, 1, 2.0] is reported as [0, 1].
    const std::vector<Case> cases = {
        {"published five stages", [](Json&) {}, "",
         [](const ModelConfig& c) {
             // The width doubles per stage from the base of 32 and is capped at 320: 32, 64, 128,
             // 256, then 512 becomes 320.
             EXPECT_EQ(c.features, (std::vector<std::size_t>{32, 64, 128, 256, 320}));
             EXPECT_EQ(c.patch_size, (Triple{112, 112, 128}));
             EXPECT_EQ(c.strides[0], (Triple{1, 1, 1}));
             // The decoder has one stage fewer than the encoder, so five stages give four counts.
             EXPECT_EQ(c.n_conv_decoder.size(), 4u);
             EXPECT_EQ(c.spacing, (std::array<double, 3>{3.0, 3.0, 3.0}));
             // CTNormalization leaves zscore off and takes the two percentiles as clip bounds.
             EXPECT_FALSE(c.zscore);
             EXPECT_EQ(c.clip_low, -958.0f);
             EXPECT_EQ(c.clip_high, 1391.0f);
             EXPECT_EQ(c.mean, 96.5f);
             EXPECT_EQ(c.std, 187.25f);
         }},
        {"six stages cap the features at the maximum",
         [](Json& j) {
             set(j, kCfg + "/pool_op_kernel_sizes", Json::parse("[[1,1,1],[2,2,2],[2,2,2],[2,2,2],[2,2,2],[1,2,2]]"));
             set(j, kCfg + "/conv_kernel_sizes", Json::parse("[[3,3,3],[3,3,3],[3,3,3],[3,3,3],[3,3,3],[3,3,3]]"));
             set(j, kCfg + "/n_conv_per_stage_encoder", Json::parse("[2,2,2,2,2,2]"));
             set(j, kCfg + "/n_conv_per_stage_decoder", Json::parse("[2,2,2,2,2]"));
         },
         "",
         [](const ModelConfig& c) { EXPECT_EQ(c.features, (std::vector<std::size_t>{32, 64, 128, 256, 320, 320})); }},
        {"spacing of three", [](Json& j) { set(j, kCfg + "/spacing", Json::parse("[1.5, 1.5, 1.5]")); }, "",
         [](const ModelConfig& c) { EXPECT_EQ(c.spacing, (std::array<double, 3>{1.5, 1.5, 1.5})); }},
        {"spacing of two",
         [](Json& j) { set(j, kCfg + "/spacing", Json::parse("[1.5, 1.5]")); },
         "plans.json: spacing is not length 3",
         {}},
        {"spacing with a text element",
         [](Json& j) { set(j, kCfg + "/spacing", Json::parse(R"([1.5, "a", 1.5, 1.5])")); }, "",
         [](const ModelConfig& c) { EXPECT_EQ(c.spacing, (std::array<double, 3>{1.5, 1.5, 1.5})); }},
        {"spacing missing", [](Json& j) { erase(j, kCfg, "spacing"); }, "spacing", {}},
        {"spacing not an array", [](Json& j) { set(j, kCfg + "/spacing", 1.5); }, "spacing", {}},
        {"transpose_forward with a float",
         [](Json& j) { set(j, "/transpose_forward", Json::parse("[0, 1, 2.0]")); },
         "plans.json: unsupported transpose_forward [0, 1]",
         {}},
        {"transpose_forward reversed",
         [](Json& j) { set(j, "/transpose_forward", Json::parse("[2, 1, 0]")); },
         "plans.json: unsupported transpose_forward [2, 1, 0]",
         {}},
        {"transpose_forward missing",
         [](Json& j) { j.erase("transpose_forward"); },
         "plans.json: transpose_forward missing",
         {}},
        {"root not an object",
         [](Json& j) { j = Json::array({0, 1, 2}); },
         "plans.json: transpose_forward missing",
         {}},
        {"z-score without intensity statistics",
         [](Json& j) {
             set(j, kCfg + "/normalization_schemes", Json::parse(R"(["ZScoreNormalization"])"));
             // Removing the statistics shows that z-score doesn't need them; the next row removes
             // the same key under CTNormalization and must fail.
             j.erase("foreground_intensity_properties_per_channel");
         },
         "",
         [inf](const ModelConfig& c) {
             EXPECT_TRUE(c.zscore);
             // Infinite bounds clip nothing, and mean 0 with std 1 changes no value.
             EXPECT_EQ(c.clip_low, -inf);
             EXPECT_EQ(c.clip_high, inf);
             EXPECT_EQ(c.mean, 0.0f);
             EXPECT_EQ(c.std, 1.0f);
         }},
        {"CT without intensity statistics",
         [](Json& j) { j.erase("foreground_intensity_properties_per_channel"); },
         "plans.json: intensity properties missing",
         {}},
        {"CT statistic not a number",
         [](Json& j) { set(j, "/foreground_intensity_properties_per_channel/0/mean", "96.5"); },
         "plans.json: intensity mean",
         {}},
        {"integer percentile",
         [](Json& j) { set(j, "/foreground_intensity_properties_per_channel/0/percentile_00_5", -1024); }, "",
         [](const ModelConfig& c) { EXPECT_EQ(c.clip_low, -1024.0f); }},
        {"empty pool lists",
         [](Json& j) {
             set(j, kCfg + "/pool_op_kernel_sizes", Json::array());
             set(j, kCfg + "/conv_kernel_sizes", Json::array());
         },
         "plans.json: inconsistent stage counts",
         {}},
        {"pool and kernel counts differ",
         [](Json& j) { set(j, kCfg + "/conv_kernel_sizes", Json::parse("[[3,3,3],[3,3,3]]")); },
         "plans.json: inconsistent stage counts",
         {}},
        {"5/5/5 convolution counts",
         [](Json& j) { set(j, kCfg + "/n_conv_per_stage_decoder", Json::parse("[2,2,2,2,2]")); },
         "plans.json: conv-per-stage lengths do not match stage count",
         {}},
        {"encoder counts missing",
         [](Json& j) { erase(j, kCfg, "n_conv_per_stage_encoder"); },
         "plans.json: n_conv_per_stage_encoder",
         {}},
        {"only 2d and 3d_lowres",
         [](Json& j) {
             // Copied before the erase, which destroys the original. The copy is a complete
             // configuration under another name, so the missing 3d_fullres key is the sole reason
             // for the refusal.
             Json low = j["configurations"]["3d_fullres"];
             j["configurations"].erase("3d_fullres");
             j["configurations"]["3d_lowres"] = low;
         },
         "plans.json: no 3d_fullres configuration",
         {}},
        {"another architecture",
         [](Json& j) { set(j, kCfg + "/UNet_class_name", "ResidualEncoderUNet"); },
         "plans.json: unsupported architecture \"ResidualEncoderUNet\" (only PlainConvUNet)",
         {}},
        {"architecture missing",
         [](Json& j) { erase(j, kCfg, "UNet_class_name"); },
         "plans.json: unsupported architecture (missing) (only PlainConvUNet)",
         {}},
        {"another normalisation",
         [](Json& j) { set(j, kCfg + "/normalization_schemes/0", "RescaleTo01Normalization"); },
         "plans.json: unsupported normalization scheme \"RescaleTo01Normalization\"",
         {}},
        {"normalisation missing",
         [](Json& j) { erase(j, kCfg, "normalization_schemes"); },
         "plans.json: unsupported normalization scheme \"\"",
         {}},
        {"patch_size missing", [](Json& j) { erase(j, kCfg, "patch_size"); }, "patch_size", {}},
        {"patch_size not an array",
         [](Json& j) { set(j, kCfg + "/patch_size", 112); },
         "plans.json: patch_size not an array",
         {}},
        {"patch_size with a fraction",
         [](Json& j) { set(j, kCfg + "/patch_size", Json::parse("[128, 128, 128.5]")); },
         "plans.json: patch_size is not length 3",
         {}},
        {"patch_size with a text element",
         [](Json& j) { set(j, kCfg + "/patch_size", Json::parse(R"([128, "x", 128, 128])")); }, "",
         [](const ModelConfig& c) { EXPECT_EQ(c.patch_size, (Triple{128, 128, 128})); }},
        {"base features as a float",
         [](Json& j) { set(j, kCfg + "/UNet_base_num_features", 32.0); },
         "UNet_base_num_features",
         {}},
        {"maximum features missing",
         [](Json& j) { erase(j, kCfg, "unet_max_num_features"); },
         "unet_max_num_features",
         {}},
        {"pool list missing", [](Json& j) { erase(j, kCfg, "pool_op_kernel_sizes"); }, "pool_op_kernel_sizes", {}},
        {"kernel list not an array",
         [](Json& j) { set(j, kCfg + "/conv_kernel_sizes", "3"); },
         "conv_kernel_sizes",
         {}},
        {"pool entry not an array",
         [](Json& j) { set(j, kCfg + "/pool_op_kernel_sizes/2", 2); },
         "plans.json: pool_op_kernel_sizes[i] not an array",
         {}},
        {"kernel entry of two",
         [](Json& j) { set(j, kCfg + "/conv_kernel_sizes/4", Json::parse("[3, 3]")); },
         "plans.json: conv_kernel_sizes[i] is not length 3",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh document per row keeps the rows independent of their order.
        Json j = base_plans();
        c.edit(j);
        // The dump keeps number types apart: 32.0 is written with its fraction and so comes back
        // as a float, which the row for the base features relies on.
        auto r = ModelConfig::from_plans_json(j.dump());
        if (c.error.empty()) {
            // ASSERT ends the whole test here, because the lines below dereference the result.
            ASSERT_TRUE(r.has_value()) << r.error().chain();
            // Holds for each row that parses, so the six-stage row must also yield six kernel
            // entries.
            EXPECT_EQ(r->kernel_sizes.size(), r->stages());
            // An empty std::function throws when called, hence the test before the call.
            if (c.check) c.check(*r);
        } else {
            ASSERT_FALSE(r.has_value());
            // The full chain is compared, so both wording and context are fixed. For some missing
            // or mistyped keys the chain is just the key, such as "spacing".
            EXPECT_EQ(r.error().chain(), c.error);
        }
    }
}

TEST(Plans, TextThatIsNoJson) {
    // The closing brace is missing. The test compares the context and not the JSON library's own
    // message, which may be worded differently.
    auto r = ModelConfig::from_plans_json("{\"transpose_forward\": [0, 1, 2]");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().contexts(), std::vector<std::string>{"parse plans.json"});
}

TEST(Plans, HostileTexts) {
    // Deep nesting where the configuration should be, and around the whole document.
    std::string deep = R"({"transpose_forward": [0, 1, 2], "configurations": {"3d_fullres": )";
    // The brackets balance and the two braces close the outer objects, so this is valid JSON that
    // is merely 200000 levels deep. Code that recursed once per level could exhaust the stack. The
    // value is an array, so looking up the architecture in it finds nothing.
    deep += std::string(200000, '[') + std::string(200000, ']') + "}}";
    auto r = ModelConfig::from_plans_json(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain(), "plans.json: unsupported architecture (missing) (only PlainConvUNet)");
    // Nested openings with no key and no end must give an error as well.
    EXPECT_FALSE(ModelConfig::from_plans_json(std::string(200000, '{')).has_value());
    // Numbers beyond 64 bits are no counts; a huge base saturates instead of wrapping.
    Json j = base_plans();
    set(j, kCfg + "/UNet_base_num_features", Json::parse("18446744073709551616"));
    // This number is 2^64, one more than an unsigned 64-bit integer holds. It is refused with the
    // same chain as the float 32.0 in the table.
    EXPECT_EQ(ModelConfig::from_plans_json(j.dump()).error().chain(), "UNet_base_num_features");
    // Starts over so that the previous edit is gone.
    j = base_plans();
    set(j, kCfg + "/UNet_base_num_features", Json::parse("18446744073709551615"));
    set(j, kCfg + "/unet_max_num_features", Json::parse("18446744073709551615"));
    auto big = ModelConfig::from_plans_json(j.dump());
    ASSERT_TRUE(big.has_value());
    // The base is 2^64 - 1 and the cap is equally large, so the cap hides nothing. Four wrapping
    // doublings would end at 2^64 - 16; saturation stays at the maximum.
    EXPECT_EQ(big->features[4], std::numeric_limits<std::size_t>::max());
    EXPECT_FALSE(ModelConfig::from_plans_json("").has_value());
    // The length is given explicitly because the literal begins with a NUL. Without it the view
    // would be empty and repeat the line above.
    EXPECT_FALSE(ModelConfig::from_plans_json(std::string_view("\0\xff", 2)).has_value());
}

TEST(Plans, CommittedFixtureParses) {
    // The path starts at the source directory, so the test doesn't depend on the working
    // directory.
    auto text =
        fsio::read_all(std::filesystem::path(qrv::testing::source_dir()) / "tests/data/autoseg/unet/plans.json");
    ASSERT_TRUE(text.has_value());
    auto c = ModelConfig::from_plans_json(*text);
    ASSERT_TRUE(c.has_value()) << c.error().chain();
    EXPECT_EQ(c->features, (std::vector<std::size_t>{4, 8, 16}));
    // The first kernel differs along its first axis, so a parser that reversed the triple would be
    // noticed.
    EXPECT_EQ(c->kernel_sizes[0], (Triple{1, 3, 3}));
    EXPECT_EQ(c->strides[2], (Triple{2, 2, 2}));
    // Three different extents reveal any exchange of axes.
    EXPECT_EQ(c->patch_size, (Triple{6, 12, 16}));
}

}  // namespace
}  // namespace qrv::autoseg
