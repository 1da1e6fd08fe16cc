// The SegVol mask decoder and the whole network pass against torch's stand-in network.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "net_fixture.hpp"
#include "nn/gpu.hpp"
#include "nn/params.hpp"
#include "segvol/infer.hpp"
#include "segvol/net.hpp"
#include "support/result_matchers.hpp"

namespace qrv::segvol {
namespace {

using namespace testing;

const net::SegVolNet& network() {
    static const net::SegVolNet n = [] {
        auto r = net::SegVolNet::build(nn::params::Params(net_weights()), stand_in());
        if (!r) throw std::runtime_error(r.error().chain());
        return std::move(*r);
    }();
    return n;
}

std::vector<float> strided(std::span<const float> v, std::size_t step) {
    std::vector<float> out;
    for (std::size_t i = 0; i < v.size(); i += step) out.push_back(v[i]);
    return out;
}

TEST(SegvolNet, PassMatchesTorchAndIsTheSameOnOneAndManyWorkers) {
    const auto t = ref("text");
    const auto run = [&] { return network().forward(volume(), points(), boxes(), std::span<const float>(t)); };
    const auto one = par::with_threads(1, run);
    ASSERT_EQ(one.count, 4u);
    EXPECT_EQ(one.d, 32u);
    EXPECT_EQ(one.h, 64u);
    EXPECT_EQ(one.w, 64u);
    ASSERT_EQ(one.masks.size(), 4u * 32 * 64 * 64);
    expect_close(strided(one.masks, 61), ref("masks_full"), 1e-4, "mask logits");
    expect_close(one.iou, ref("iou_full"), 1e-4, "quality scores");
    const auto many = par::with_threads(32, run);
    EXPECT_EQ(0, std::memcmp(one.masks.data(), many.masks.data(), one.masks.size() * sizeof(float)));
    EXPECT_EQ(0, std::memcmp(one.iou.data(), many.iou.data(), one.iou.size() * sizeof(float)));
}

TEST(SegvolDecoder, TextShiftsEveryMaskByOneRow) {
    const auto& n = network();
    const nn::tensor::Mat emb = nn::tensor::Mat::from_span(2048, 48, ref("vit"));
    const auto t = ref("text");
    // Without text and with clicks only: torch's pass.
    const auto p = n.prompt.encode(points(), {}, std::nullopt);
    const auto plain = n.decoder.forward(emb, n.dense_pe, p.sparse, p.dense, std::nullopt);
    expect_close(strided(plain.masks, 61), ref("masks_points"), 1e-4, "mask logits without text");
    expect_close(plain.iou, ref("iou_points"), 1e-4, "quality scores without text");
    // The same sparse rows with the text term: every mask moves by one and the same row.
    const auto shifted = n.decoder.forward(emb, n.dense_pe, p.sparse, p.dense, std::span<const float>(t));
    EXPECT_EQ(shifted.iou, plain.iou);
    const std::size_t v = 32 * 64 * 64;
    for (std::size_t i : {0u, 777u, 131071u}) {
        const float d0 = shifted.masks[i] - plain.masks[i];
        for (std::size_t m = 1; m < 4; ++m)
            EXPECT_NEAR(shifted.masks[m * v + i] - plain.masks[m * v + i], d0, 1e-4f * (1 + std::abs(d0)));
    }
    // No prompt rows at all: the five output tokens alone.
    const auto empty = n.prompt.encode({}, {}, std::nullopt);
    const auto bare = n.decoder.forward(emb, n.dense_pe, empty.sparse, empty.dense, std::nullopt);
    EXPECT_EQ(bare.masks.size(), 4 * v);
    for (float x : bare.iou) EXPECT_TRUE(std::isfinite(x));
}

TEST(SegvolDecoder, BuildErrors) {
    const std::string l1 = "mask_decoder.transformer.layers.1";
    const std::vector<std::pair<nn::cache::WeightMap, std::string>> cases = {
        {edited({"mask_decoder.txt_align_upscaled_embedding.bias"}), "txt_align needs a bias"},
        {edited({l1 + ".cross_attn_image_to_token.out_proj.bias"}),
         l1 + ".cross_attn_image_to_token.out_proj needs a bias"},
        {edited({l1 + ".mlp.lin2.bias"}), "mlp.lin2 needs a bias"},
        {edited({"mask_decoder.iou_prediction_head.layers.2.bias"}),
         "mask_decoder.iou_prediction_head.layers.2 needs a bias"},
        {edited({"mask_decoder.output_upscaling.1.bias"}),
         "checkpoint is missing mask_decoder.output_upscaling.1.bias"},
        {edited({}, {{"mask_decoder.output_upscaling.1.weight", zeros({12, 16, 32, 16})}}),
         "mask_decoder.output_upscaling.1.weight has shape [12, 16, 32, 16], expected [12, 16, 32, 32]"},
    };
    for (const auto& [map, message] : cases) {
        const auto d = decoder::MaskDecoder::build(nn::params::Params(map), stand_in());
        EXPECT_THAT(d, qrv::testing::FailsWith(ErrorKind::Failed, message)) << message;
        // The network passes the sub-build error on unchanged.
        const auto n = net::SegVolNet::build(nn::params::Params(map), stand_in());
        EXPECT_THAT(n, qrv::testing::FailsWith(ErrorKind::Failed, message)) << message;
    }
}

}  // namespace
}  // namespace qrv::segvol

namespace qrv::segvol {
namespace {

// A GPU encoder that fails (as an error or as a failure of the GPU layer) falls back to the CPU
// for that pass only, with one warning; a working one is used as it is.
TEST(SegvolNet, GpuEncoderFallsBackToTheCpuPerPass) {
    auto n = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(n);
    const auto t = testing::ref("text");
    const auto pass = [&] {
        return n->forward(testing::volume(), testing::points(), testing::boxes(), std::span<const float>(t));
    };
    const auto cpu = pass();
    EXPECT_TRUE(cpu.warnings.empty());

    int calls = 0;
    n->gpu = [&](std::span<const float>) -> Result<nn::tensor::Mat> {
        ++calls;
        return fail("GPU returned {} values, expected {}", 5, 1572864);
    };
    const auto failed = pass();
    EXPECT_EQ(failed.masks, cpu.masks);
    EXPECT_EQ(failed.iou, cpu.iou);
    EXPECT_EQ(failed.warnings,
              std::vector<std::string>{"segvol: GPU encode failed (GPU image encoder: GPU returned 5 values, expected "
                                       "1572864); falling back to the CPU"});
    (void)pass();
    EXPECT_EQ(calls, 2);  // tried again on the next pass

    n->gpu = [&](std::span<const float>) -> Result<nn::tensor::Mat> { throw nn::gpu::Failure("device lost", -4); };
    const auto panicked = pass();
    EXPECT_EQ(panicked.masks, cpu.masks);
    EXPECT_EQ(panicked.warnings, std::vector<std::string>{"segvol: GPU encode failed (GPU image encoder: GPU inference "
                                                          "failed (backend panic)); falling back to the CPU"});
    // A whole run carries the fallback's warning in its result, once, for the caller to show.
    {
        preprocess::Prepared prepared;
        prepared.data = testing::volume();
        prepared.dims = infer::MODEL_GRID;
        prepared.canonical_dims = infer::MODEL_GRID;
        infer::SegmentOptions o;
        o.skip_search = true;
        progress::Quiet quiet;
        const auto run = infer::segment(*n, prepared, {}, testing::boxes(), std::nullopt, o, quiet);
        ASSERT_TRUE(run) << run.error().chain();
        EXPECT_EQ(run->warnings, panicked.warnings);
    }

    // A working encoder's tokens are the ones decoded.
    n->gpu = [&](std::span<const float> image) -> Result<nn::tensor::Mat> {
        ++calls;
        return n->vit.forward(image);
    };
    const auto ok = pass();
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(ok.warnings.empty());
    EXPECT_EQ(ok.masks, cpu.masks);
}

}  // namespace
}  // namespace qrv::segvol
