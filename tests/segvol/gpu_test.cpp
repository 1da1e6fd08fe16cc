// The SegVol image encoder on the GPU (lavapipe, validation layer on) against the CPU encoder,
// its build errors, its read-back check and the network's fallback to the CPU.
#include "segvol/gpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "net_fixture.hpp"
#include "nn/gpu_transformer.hpp"
#include "nn/linalg.hpp"
#include "segvol/net.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

QRV_GPU_LSAN_SUPPRESSIONS()

namespace qrv::segvol {
namespace {

using namespace testing;

class SegvolGpu : public qrv::testing::GpuTest {};

TEST_F(SegvolGpu, TransformerOpsMatchTheCpuKernels) {
    const auto& dev = context().device();
    // 2 × 3 by 3 × 2, and the transposed right operand read in place.
    const std::vector<float> a = {1, 2, 3, 4, 5, 6}, b = {1, 0, 0, 1, 1, 1};
    const auto ta = nn::gpu::upload(dev, a, {1, 2, 3}), tb = nn::gpu::upload(dev, b, {3, 2});
    EXPECT_EQ(nn::gpu::read(nn::gpu::matmul(ta, tb)), (std::vector<float>{4, 5, 10, 11}));
    auto c = nn::gpu::empty(dev, {2, 2});
    nn::gpu::strided_matmul(ta, {0, 0, 3, 1}, ta, {0, 0, 1, 3}, c, {0, 0, 2, 1}, 1, 2, 2, 3, 0.5f);
    EXPECT_EQ(nn::gpu::read(c), (std::vector<float>{7, 16, 16, 38.5f}));
    // Softmax rows and GELU against the CPU kernels.
    std::vector<float> x = {-3, -1, 0, 0.5f, 2, 7, -1e9f, 1e-3f};
    auto sm = x;
    nn::linalg::softmax_rows(sm, 4);
    const auto gs = nn::gpu::read(nn::gpu::softmax_last(nn::gpu::upload(dev, x, {2, 4})));
    auto ge = x;
    nn::linalg::gelu(ge);
    const auto gg = nn::gpu::read(nn::gpu::gelu(nn::gpu::upload(dev, x, {8})));
    for (std::size_t i = 0; i < x.size(); ++i) {
        EXPECT_NEAR(gs[i], sm[i], 1e-6f) << i;
        EXPECT_NEAR(gg[i], ge[i], 1e-5f * (1 + std::abs(ge[i]))) << i;
    }
}

TEST_F(SegvolGpu, ForwardMatchesTheCpuEncoder) {
    const nn::params::Params params(net_weights());
    auto g = gpu::GpuVit::create(context(), params, stand_in());
    ASSERT_TRUE(g) << g.error().chain();
    const auto out = g->forward(volume());
    ASSERT_TRUE(out) << out.error().chain();
    ASSERT_EQ(out->rows, 2048u);
    ASSERT_EQ(out->cols, 48u);
    expect_close(out->data, ref("vit"), 1e-3, "GPU image tokens");

    // A read-back of the wrong size is an error, never truncated or padded.
    g->set_readback_filter_for_tests([](std::vector<float>& v) { v.pop_back(); });
    const auto short_read = g->forward(volume());
    EXPECT_THAT(short_read, qrv::testing::FailsWith(ErrorKind::Failed, "GPU returned 98303 values, expected 98304"));
}

TEST_F(SegvolGpu, BuildErrors) {
    const std::string pe = "image_encoder.patch_embedding.patch_embeddings.1";
    const std::vector<std::pair<nn::cache::WeightMap, std::string>> cases = {
        {edited({}, {{"image_encoder.blocks.1.attn.qkv.bias", zeros({144})}}),
         "image_encoder.blocks.1.attn.qkv has a bias; this is not the network this port implements"},
        {edited({pe + ".weight"}), "checkpoint is missing " + pe + ".weight"},  // no "patch embedding" context
        {edited({"image_encoder.blocks.0.mlp.linear1.bias"}), "mlp.linear1 needs a bias"},
        {edited({pe + ".bias"}), "patch embedding needs a bias"},
    };
    for (const auto& [map, message] : cases) {
        const auto g = gpu::GpuVit::create(context(), nn::params::Params(map), stand_in());
        EXPECT_THAT(g, qrv::testing::FailsWith(ErrorKind::Failed, message)) << message;
    }
}

TEST_F(SegvolGpu, FailedPassFallsBackToTheCpuAndTheNextTriesAgain) {
    auto n = net::SegVolNet::build(nn::params::Params(net_weights()), stand_in());
    ASSERT_TRUE(n);
    const auto cpu = n->forward(volume(), points(), boxes(), std::nullopt);
    auto g = gpu::GpuVit::create(context(), nn::params::Params(net_weights()), stand_in());
    ASSERT_TRUE(g) << g.error().chain();
    auto shared = std::make_shared<gpu::GpuVit>(std::move(*g));
    n->gpu = [shared](std::span<const float> image) { return shared->forward(image); };
    nn::gpu::testing::fail_submission(3, -4);  // device lost in the middle of the encoder
    const auto failed = n->forward(volume(), points(), boxes(), std::nullopt);
    EXPECT_EQ(failed.masks, cpu.masks);
    EXPECT_EQ(failed.warnings, std::vector<std::string>{"segvol: GPU encode failed (GPU image encoder: GPU inference "
                                                        "failed (backend panic)); falling back to the CPU"});
}

TEST_F(SegvolGpu, DeviceFailureDuringUploadIsAnError) {
    auto c = nn::device::GpuContext::try_new();
    ASSERT_TRUE(c);
    nn::gpu::testing::fail_submission(4, -2);
    const auto g = gpu::GpuVit::create(*c, nn::params::Params(net_weights()), stand_in());
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().chain().starts_with("GPU upload failed: ")) << g.error().chain();
}

TEST_F(SegvolGpu, DevPassOnTheGpu) {
    qrv::testing::TempDir tmp;
    {
        std::ofstream f(tmp.path() / "window.f32", std::ios::binary);
        f.write(reinterpret_cast<const char*>(volume().data()), static_cast<std::streamsize>(volume().size() * 4));
    }
    const std::string manifest = qrv::testing::lavapipe_manifest();
    const auto r = qrv::testing::run_with_env(
        qrv::testing::dev_exe(),
        {"segvol-pass", (data_dir() / "net.safetensors").string(), (tmp.path() / "window.f32").string(), "--box",
         "2,50,60,18,150,170", "--device", "gpu"},
        {"HOME=" + tmp.path().string(), "VK_DRIVER_FILES=" + manifest, "ASAN_OPTIONS=detect_leaks=0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["iou"].size(), 4u);
    EXPECT_EQ(j["warnings"], nlohmann::json::array());
}

// A whole run with the image encoder on the GPU equals the float64 torch reference as the CPU
// run does (16 windows; minutes on a software device, hence the slow label).
class SegvolGpuSlow : public qrv::testing::GpuTest {
protected:
    // The stand-in network with its image encoder on the GPU; the passes and failures are counted.
    net::SegVolNet gpu_net() {
        const nn::params::Params params(net_weights());
        auto net = net::SegVolNet::build(params, stand_in());
        EXPECT_TRUE(net) << net.error().chain();
        auto g = gpu::GpuVit::create(context(), params, stand_in());
        EXPECT_TRUE(g) << g.error().chain();
        if (!net || !g) throw std::runtime_error("the GPU stand-in could not be built");
        auto shared = std::make_shared<const gpu::GpuVit>(std::move(*g));
        net->gpu = [this, shared](std::span<const float> image) {
            auto r = shared->forward(image);
            ++passes;
            failures += !r;
            return r;
        };
        return std::move(*net);
    }
    std::size_t passes = 0, failures = 0;
};

TEST_F(SegvolGpuSlow, WholeRunMatchesTheReference) {
    const auto net = gpu_net();
    const auto c = run_cases().front();
    infer::SegmentOptions o;
    o.skip_search = c.skip_search;
    progress::Quiet quiet;
    const auto r = infer::segment(net, run_volume({70, 300, 300}), c.points, c.boxes, std::nullopt, o, quiet);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(failures, 0u);
    EXPECT_EQ(r->windows, 16u);
    expect_reference_mask(c.name, r->mask);
}

// The phantom end to end with the image encoder on the GPU (three passes; over a minute on a
// software device).
TEST_F(SegvolGpuSlow, PhantomEndToEndMatchesTheReference) {
    const auto net = gpu_net();
    expect_phantom_end_to_end(net);
    EXPECT_EQ(failures, 0u);
    EXPECT_GT(passes, 0u);
}

}  // namespace
}  // namespace qrv::segvol
