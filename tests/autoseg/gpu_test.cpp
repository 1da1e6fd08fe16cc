// The organ network on the GPU (lavapipe, validation layer on) against the CPU pass and torch.
#include "autoseg/gpu.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "autoseg/autoseg_testing.hpp"
#include "autoseg/net.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/result_matchers.hpp"

QRV_GPU_LSAN_SUPPRESSIONS()

namespace qrv::autoseg {
namespace {

using nn::tensor::Act;

// Largest absolute difference over the length of the first argument. The second must be at least
// as long, so callers check the sizes where these could differ.
float worst_diff(std::span<const float> a, std::span<const float> b) {
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// Wraps one tile as a single-channel CPU input. The extent is ordered depth, height, width, and
// the values are copied, so the result doesn't depend on the span's lifetime.
Act one_channel(std::span<const float> v, Triple e) {
    Act a;
    a.channels = 1;
    a.d = e[0], a.h = e[1], a.w = e[2];
    a.data.assign(v.begin(), v.end());
    return a;
}

// Gives each test its own directory and the committed small network next to a GPU context from the
// base class.
class GpuUNet : public qrv::testing::GpuTest {
protected:
    qrv::testing::TempDir tmp;
    // Members are initialised in declaration order, and this one needs the directory above it.
    // Swapping the two would use tmp before it exists.
    qrv::testing::FixtureNet fx = qrv::testing::fixture_net(tmp / "model.safetensors");
};

// Compares the GPU pass with two references: the CPU pass of the same network and the logits
// stored from torch.
TEST_F(GpuUNet, LogitsEqualCpuAndTorchForThreeTiles) {
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net) << net.error().chain();
    auto gnet = gpu::GpuNet::create(context(), *net);
    ASSERT_TRUE(gnet) << gnet.error().chain();
    EXPECT_EQ(gnet->classes(), 3u);
    const auto tiles =
        qrv::testing::floats_of(qrv::testing::read_file(qrv::testing::autoseg_data() / "unet/tiles.bin"));
    const auto torch =
        qrv::testing::floats_of(qrv::testing::read_file(qrv::testing::autoseg_data() / "unet/logits.bin"));
    const Triple e{6, 12, 16};
    const std::size_t voxels = e[0] * e[1] * e[2];
    ASSERT_EQ(tiles.size(), 3 * voxels);
    // Three tiles of three classes with 1152 voxels each make 10368 floats.
    ASSERT_EQ(torch.size(), 3 * 3 * voxels);
    for (std::size_t t = 0; t < 3; ++t) {
        const std::span<const float> tile(tiles.data() + t * voxels, voxels);
        const auto logits = gnet->forward(tile, e);
        ASSERT_TRUE(logits) << logits.error().chain();
        ASSERT_EQ(logits->size(), 3 * voxels);
        const Act cpu = net->forward_cpu(one_channel(tile, e));
        EXPECT_LE(worst_diff(*logits, cpu.data), 1e-5f) << "tile " << t << " against the CPU";
        // Tile t starts at t × 1152 in the input but at t × 3456 in the logits, as each tile has
        // three classes there.
        EXPECT_LE(worst_diff(*logits, std::span<const float>(torch.data() + t * 3 * voxels, 3 * voxels)), 1e-5f)
            << "tile " << t << " against torch";
    }

    // The up-sampled channels come first: the other order gives other logits.
    const std::span<const float> tile0(tiles.data(), voxels);
    // The switch acts on a network that already exists, so no second upload is needed. It is
    // global state and is reset before the next assertion, because a failing ASSERT leaves the
    // test at once and would carry it into later tests.
    gpu::testing::set_swap_concat(true);
    const auto swapped = gnet->forward(tile0, e);
    gpu::testing::set_swap_concat(false);
    ASSERT_TRUE(swapped);
    // The difference must exceed a bound a thousand times the tolerance used above, so rounding
    // can't satisfy it.
    EXPECT_GT(worst_diff(*swapped, std::span<const float>(torch.data(), 3 * voxels)), 1e-2f);
}

TEST_F(GpuUNet, LogitsCountIsChecked) {
    const Triple e{128, 128, 128};
    // The check works on a plain vector: 25 × 128 × 128 × 128 = 52,428,800. Zero, one too few and
    // one too many must each be refused with the actual count in the message.
    const auto ok = gpu::check_logits(std::vector<float>(25 * 128 * 128 * 128), 25, e);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), 52'428'800u);
    for (std::size_t n : {std::size_t{0}, std::size_t{52'428'799}, std::size_t{52'428'801}}) {
        const auto bad = gpu::check_logits(std::vector<float>(n), 25, e);
        EXPECT_THAT(bad,
                    testing::FailsWith(ErrorKind::Failed, fmt::format("GPU returned unexpected logits size {}", n)));
    }
}

// A small two-stage network of 25 classes on a 128³ tile: 52,428,800 logits, as on the CPU.
TEST_F(GpuUNet, FullSizeTileWithTwentyFiveClasses) {
    // Built by hand and not from a plans text. The lists must agree: two stages, two encoder
    // counts, one decoder count.
    ModelConfig config;
    config.features = {2, 4};
    config.kernel_sizes = {Triple{3, 3, 3}, Triple{3, 3, 3}};
    config.strides = {Triple{1, 1, 1}, Triple{2, 2, 2}};
    config.n_conv_encoder = {1, 1};
    config.n_conv_decoder = {1};
    config.patch_size = {128, 128, 128};
    testing::RandomWeights w(5, 0.5f);
    w.block("encoder.stages.0.0.convs.0", 1, 2);
    w.block("encoder.stages.1.0.convs.0", 2, 4);
    // Takes the 4 channels of the lower stage to 2, with a 2 × 2 × 2 kernel that matches the
    // stride and brings 64 voxels per axis back to 128.
    w.put("decoder.transpconvs.0.weight", {4, 2, 2, 2, 2});
    w.put("decoder.transpconvs.0.bias", {2});
    // The input of 4 channels is 2 up-sampled ones joined with 2 from the first encoder stage.
    w.block("decoder.stages.0.convs.0", 4, 2);
    w.put("decoder.seg_layers.0.weight", {25, 2, 1, 1, 1});
    w.put("decoder.seg_layers.0.bias", {25});
    auto net = UNet::build(config, w.map);
    ASSERT_TRUE(net) << net.error().chain();
    auto gnet = gpu::GpuNet::create(context(), *net);
    ASSERT_TRUE(gnet) << gnet.error().chain();

    const Triple e{128, 128, 128};
    std::vector<float> tile(128 * 128 * 128);
    // Computed values keep the tile the same on each run. The second term repeats after 97 voxels,
    // which doesn't divide the row length of 128, so neighbouring rows differ.
    for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = std::sin(0.001f * float(i)) + 0.01f * float(i % 97);
    const auto logits = gnet->forward(tile, e);
    ASSERT_TRUE(logits) << logits.error().chain();
    EXPECT_EQ(logits->size(), 52'428'800u);
    const Act cpu = net->forward_cpu(one_channel(tile, e));
    EXPECT_LE(worst_diff(*logits, cpu.data), 1e-3f);
}

TEST_F(GpuUNet, DeviceFailures) {
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net);
    const auto tiles =
        qrv::testing::floats_of(qrv::testing::read_file(qrv::testing::autoseg_data() / "unet/tiles.bin"));
    const Triple e{6, 12, 16};
    const std::span<const float> tile(tiles.data(), 6 * 12 * 16);

    // Out of device memory while the weights go up: an error, not the end of the process.
    auto c1 = nn::device::GpuContext::try_new();
    ASSERT_TRUE(c1);
    // Armed before create, so the error strikes during the upload. The code -2 is the one that the
    // message must name below.
    nn::gpu::testing::fail_submission(5, -2);
    const auto upload = gpu::GpuNet::create(*c1, *net);
    ASSERT_FALSE(upload);
    EXPECT_TRUE(upload.error().chain().starts_with("GPU upload failed: ")) << upload.error().chain();
    EXPECT_NE(upload.error().chain().find("VK_ERROR_OUT_OF_DEVICE_MEMORY"), std::string::npos)
        << upload.error().chain();

    // A device lost in the middle of a pass; a second run then succeeds on a new context.
    auto c2 = nn::device::GpuContext::try_new();
    ASSERT_TRUE(c2);
    auto gnet = gpu::GpuNet::create(*c2, *net);
    ASSERT_TRUE(gnet);
    // Armed after create has succeeded, so it hits the forward pass and not the upload. In Vulkan
    // -4 means that the device is lost.
    nn::gpu::testing::fail_submission(20, -4);
    const auto lost = gnet->forward(tile, e);
    EXPECT_THAT(lost, testing::FailsWith(ErrorKind::Failed, "GPU inference failed (backend panic)"));
    // The result wraps an optional context, so both layers are checked here and both are
    // dereferenced below.
    auto c3 = nn::device::resolve(nn::device::DevicePref::Gpu);
    ASSERT_TRUE(c3 && c3->has_value());
    auto again = gpu::GpuNet::create(**c3, *net);
    ASSERT_TRUE(again);
    const auto ok = again->forward(tile, e);
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->size(), 3u * 6 * 12 * 16);

    // A tile that does not match its extent is a broken invariant inside the pass.
    const auto short_tile = again->forward(tile.subspan(1), e);
    // The span has 1151 values for an extent of 1152. The failure has to come back as an error
    // value, with the same text as the lost device.
    EXPECT_THAT(short_tile, testing::FailsWith(ErrorKind::Failed, "GPU inference failed (backend panic)"));
}

}  // namespace
}  // namespace qrv::autoseg
