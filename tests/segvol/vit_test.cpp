// The SegVol image encoder against torch's stand-in network, its patch layout and its build errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.hpp"
#include "nn/params.hpp"
#include "segvol/vit.hpp"

namespace qrv::segvol {
namespace {

using namespace testing;

TEST(SegvolVit, PatchifyCutsFourBySixteenBySixteenPatchesInTokenOrder) {
    // Each voxel holds its own linear index, so a value found in a patch tells exactly which voxel
    // it came from. The volume has 2048 × 1024 = 2,097,152 values, below 2^24, so a float holds
    // every index exactly and the test can compare without a tolerance.
    std::vector<float> vol(vit::kVolumeValues);
    for (std::size_t i = 0; i < vol.size(); ++i) vol[i] = static_cast<float>(i);
    const auto m = vit::Vit::patchify(vol);
    ASSERT_EQ(m.rows, 2048u);
    ASSERT_EQ(m.cols, 1024u);
    // The same as reshape(8,4,16,16,16,16).transpose(0,2,4,1,3,5).reshape(2048,1024).
    for (std::size_t r : {0u, 1u, 17u, 300u, 2047u})
        for (std::size_t e : {0u, 15u, 16u, 255u, 256u, 1023u}) {
            // Tokens count through an 8 × 16 × 16 grid with axis 0 slowest: token 300 = 1·256 +
            // 2·16 + 12 sits at gz 1, gy 2, gx 12. Inside a patch, e is split the same way into 4
            // × 16 × 16.
            const std::size_t gz = r / 256, gy = r / 16 % 16, gx = r % 16;
            const std::size_t dz = e / 256, dy = e / 16 % 16, dx = e % 16;
            // The strides are 256 · 256 = 65536 for a slice and 256 for a line. Token 300 with e =
            // 256 (dz 1) gives (4 + 1) · 65536 + 32 · 256 + 192 = 336064.
            const std::size_t at = (4 * gz + dz) * 65536 + (16 * gy + dy) * 256 + 16 * gx + dx;
            EXPECT_EQ(m.row(r)[e], static_cast<float>(at)) << r << " " << e;
        }
    EXPECT_EQ(m.row(0)[0], 0.0f);
    // The last token, written out apart from the loop's formula: gz 7 starts at slice 28, gy and
    // gx 15 start at 240.
    EXPECT_EQ(m.row(2047)[0], static_cast<float>(28 * 65536 + 240 * 256 + 240));
}

TEST(SegvolVit, ForwardMatchesTorch) {
    const auto v = vit::Vit::build(nn::params::Params(net_weights()), stand_in());
    ASSERT_TRUE(v) << v.error().chain();
    const auto out = v->forward(volume());
    ASSERT_EQ(out.rows, 2048u);
    ASSERT_EQ(out.cols, 48u);
    expect_close(out.data, ref("vit"), 1e-4, "image tokens");
}

TEST(SegvolVit, BuildErrors) {
    const std::string b0 = "image_encoder.blocks.0", b1 = "image_encoder.blocks.1";
    const std::string pe = "image_encoder.patch_embedding.patch_embeddings.1";
    struct Case {
        const char* what;
        nn::cache::WeightMap map;
        std::string outer, root;
    };
    // The first argument of edited() takes keys away, the second puts tensors in. The qkv bias has
    // 144 = 3 · 48 values, fitting the width of 48. With a bias in both blocks the error names
    // block 0, so the blocks' order decides which one is told.
    const std::vector<Case> cases = {
        {"qkv bias in block 1", edited({}, {{b1 + ".attn.qkv.bias", zeros({144})}}), "",
         b1 + ".attn.qkv has a bias; MONAI's SABlock builds it with bias=False, so this checkpoint is not the network "
              "this port implements"},
        {"qkv bias in both", edited({}, {{b1 + ".attn.qkv.bias", zeros({144})}, {b0 + ".attn.qkv.bias", zeros({144})}}),
         "",
         b0 + ".attn.qkv has a bias; MONAI's SABlock builds it with bias=False, so this checkpoint is not the "
              "network this port implements"},
        {"out_proj bias", edited({b1 + ".attn.out_proj.bias"}), "", "attn.out_proj needs a bias"},
        {"linear2 bias", edited({b0 + ".mlp.linear2.bias"}), "", "mlp.linear2 needs a bias"},
        {"position shape", edited({}, {{"image_encoder.patch_embedding.position_embeddings", zeros({1, 4096, 48})}}),
         "", "image_encoder.patch_embedding.position_embeddings has shape [1, 4096, 48], expected [1, 2048, 48]"},
        {"patch shape", edited({}, {{pe + ".weight", zeros({48, 512})}}), "patch embedding",
         pe + ".weight has shape [48, 512], expected [48, 1024]"},
        {"patch weight missing", edited({pe + ".weight"}), "patch embedding",
         "checkpoint is missing " + pe + ".weight"},
        {"patch bias", edited({pe + ".bias"}), "", "patch embedding needs a bias"},
        // The missing patch bias is noticed only after everything else has been read.
        {"patch bias and norm", edited({pe + ".bias", "image_encoder.norm.bias"}), "",
         "checkpoint is missing image_encoder.norm.bias"},
    };
    for (const auto& c : cases) {
        const auto v = vit::Vit::build(nn::params::Params(c.map), stand_in());
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error().root(), c.root) << c.what;
        // Errors without a context are expected as "", and outer() is asked only when there is
        // one.
        EXPECT_EQ(v.error().contexts().empty() ? "" : v.error().outer(), c.outer) << c.what;
    }
}

TEST(SegvolVitDeathTest, WrongVolumeLengthStops) {
    std::vector<float> vol(1000);
    // The text is a regular expression, hence the escaped brackets.
    EXPECT_DEATH(vit::Vit::patchify(vol), "the image encoder only accepts a \\[32, 256, 256\\] volume");
}

}  // namespace
}  // namespace qrv::segvol
