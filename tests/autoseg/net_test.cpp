/*
 * Checks the CPU segmentation network from single layers up to whole forward passes. Convolution
 * is held against a direct sum in double precision, instance norm against worked values and its
 * blocked variant, and whole networks against stored logits. The two forward implementations,
 * primitives and columns, are also run on the same input and compared. Approximate comparisons use
 * small tolerances, while runs that differ only in thread count must agree bit for bit. The last
 * tests edit a copy of the fixture's configuration or weights and check the exact error, or the
 * class count, that the build gives.
 */
#include "autoseg/net.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "autoseg/autoseg_testing.hpp"
#include "autoseg/cpu.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::autoseg {
namespace {

using nn::tensor::Act;

// The same shape and seed repeat the same values, so tests pass distinct seeds where tensors must
// differ. Values are drawn in flat storage order, channel first, then depth, height and width.
Act random_act(std::size_t c, std::size_t d, std::size_t h, std::size_t w, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n;
    Act a;
    a.channels = c;
    a.d = d;
    a.h = h;
    a.w = w;
    a.data.resize(c * d * h * w);
    for (auto& v : a.data) v = n(rng);
    return a;
}

// Direct convolution by the definition, in double precision.
std::vector<double> naive_conv(const Act& in, const std::vector<float>& w, const std::vector<float>& b, std::size_t O,
                               Triple k, Triple s, Triple& out) {
    // Half the kernel, rounded down, is padded on both sides: 1 for a kernel of 3, 0 for a kernel
    // of 1. The type is signed because the source positions below can be negative.
    const long pd = static_cast<long>(k[0] / 2), ph = static_cast<long>(k[1] / 2), pw = static_cast<long>(k[2] / 2);
    // Extent is (in + 2p - k) / s + 1 with integer division. A height of 7 with kernel 3 and
    // stride 2 gives (7 + 2 - 3) / 2 + 1 = 4. The arithmetic is unsigned, so the padded input must
    // be at least as large as the kernel.
    out = {(in.d + 2 * (k[0] / 2) - k[0]) / s[0] + 1, (in.h + 2 * (k[1] / 2) - k[1]) / s[1] + 1,
           (in.w + 2 * (k[2] / 2) - k[2]) / s[2] + 1};
    std::vector<double> r(O * out[0] * out[1] * out[2]);
    for (std::size_t o = 0; o < O; ++o)
        for (std::size_t z = 0; z < out[0]; ++z)
            for (std::size_t y = 0; y < out[1]; ++y)
                for (std::size_t x = 0; x < out[2]; ++x) {
                    // The bias enters once per output voxel, before the weighted sum.
                    double acc = b[o];
                    for (std::size_t c = 0; c < in.channels; ++c)
                        for (std::size_t i = 0; i < k[0]; ++i)
                            for (std::size_t j = 0; j < k[1]; ++j)
                                for (std::size_t l = 0; l < k[2]; ++l) {
                                    // Maps kernel position i at output z back to an input
                                    // position. With padding 1, z = 0 and i = 0 give -1, which
                                    // lies in the padding; an unsigned result would wrap to a huge
                                    // index instead.
                                    const long iz = static_cast<long>(z * s[0] + i) - pd;
                                    const long iy = static_cast<long>(y * s[1] + j) - ph;
                                    const long ix = static_cast<long>(x * s[2] + l) - pw;
                                    // Positions outside the input count as zeros, so skipping them
                                    // equals summing over zero padding.
                                    if (iz < 0 || iy < 0 || ix < 0 || iz >= static_cast<long>(in.d) ||
                                        iy >= static_cast<long>(in.h) || ix >= static_cast<long>(in.w))
                                        continue;
                                    // Weights are stored by output channel, input channel, then
                                    // kernel depth, height and width, with the last running
                                    // fastest. Casting one factor to double makes the product and
                                    // the sum double.
                                    acc += static_cast<double>(
                                               w[(((o * in.channels + c) * k[0] + i) * k[1] + j) * k[2] + l]) *
                                           in.data[((c * in.d + static_cast<std::size_t>(iz)) * in.h +
                                                    static_cast<std::size_t>(iy)) *
                                                       in.w +
                                                   static_cast<std::size_t>(ix)];
                                }
                    r[((o * out[0] + z) * out[1] + y) * out[2] + x] = acc;
                }
    return r;
}

TEST(Conv3d, MatchesTheDefinition) {
    // Input channels and extents, then the output channel count, then kernel and stride per axis
    // in depth, height, width order.
    struct Case {
        std::size_t c, d, h, w, o;
        Triple k, s;
    };
    // Together these cover unit and larger strides, even and odd extents, and kernels that differ
    // per axis. In the last one the height of 9 has kernel 1 and stride 3, giving (9 - 1) / 3 + 1
    // = 3, and the width of 11 gives (11 + 2 - 3) / 2 + 1 = 6.
    const Case cases[] = {
        {2, 5, 7, 9, 3, {3, 3, 3}, {1, 1, 1}},  {2, 5, 7, 9, 3, {1, 3, 3}, {1, 2, 2}},
        {3, 7, 6, 5, 2, {3, 3, 3}, {2, 2, 2}},  {1, 4, 5, 6, 4, {1, 1, 1}, {1, 1, 1}},
        {2, 3, 9, 11, 2, {3, 1, 3}, {1, 3, 2}},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.k[0] << c.k[1] << c.k[2] << " / " << c.s[0] << c.s[1] << c.s[2]);
        const Act in = random_act(c.c, c.d, c.h, c.w, seed++);
        // Only the flat count matters here: kernel depth and height are folded into one extent so
        // that the product is o × c × k0 × k1 × k2, the number of weights the convolution needs.
        const Act wa = random_act(c.o, c.c, c.k[0] * c.k[1], c.k[2], seed++);
        const Act ba = random_act(c.o, 1, 1, 1, seed++);
        const std::vector<float> w(wa.data.begin(), wa.data.end()), b(ba.data.begin(), ba.data.end());
        const Act got = cpu::conv3d(in, w, b, c.o, c.k, c.s);
        Triple ext;
        const auto want = naive_conv(in, w, b, c.o, c.k, c.s, ext);
        // Channels and extents are asserted before the values, because the loop below indexes the
        // result by the reference's size.
        ASSERT_EQ(got.channels, c.o);
        ASSERT_EQ((Triple{got.d, got.h, got.w}), ext);
        // The reference sums in double and the result is single precision, so rounding differences
        // are allowed for.
        for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got.data[i], want[i], 1e-4) << i;
    }
}

TEST(Conv3d, OutputExtents) {
    // 40×128×128 with kernel (1, 3, 3) and stride (1, 2, 2) becomes 40×64×64; an odd 63 rounds up.
    const Act in{nn::tensor::Floats(40 * 128 * 128, 1.0f), 1, 40, 128, 128};
    const std::vector<float> w(9, 1.0f), b(1, 0.0f);
    const Act out = cpu::conv3d(in, w, b, 1, {1, 3, 3}, {1, 2, 2});
    // For 128 the formula gives (128 + 2 - 3) / 2 + 1 = 64, the division 127 / 2 rounding down to
    // 63.
    EXPECT_EQ((Triple{out.d, out.h, out.w}), (Triple{40, 64, 64}));
    // Padding 0 in depth, 1 in height and width: the corner sums 4 ones, the inside 9.
    EXPECT_EQ(out.data[0], 4.0f);
    // Index 64 + 1 is row 1, column 1 of the first slice. With stride 2 its kernel is centred on
    // input (2, 2) and covers rows and columns 1 to 3, clear of the border.
    EXPECT_EQ(out.data[64 + 1], 9.0f);
    const Act odd{nn::tensor::Floats(63 * 4 * 4, 1.0f), 1, 63, 4, 4};
    const Act o2 = cpu::conv3d(odd, std::vector<float>(27, 1.0f), b, 1, {3, 3, 3}, {2, 1, 1});
    // (63 + 2 - 3) / 2 + 1 = 32.
    EXPECT_EQ(o2.d, 32u);
}

TEST(InstanceNorm, ValuesAndConstantChannel) {
    // Three channels of four voxels. The first has mean 2.5 and variance 1.25, dividing by the
    // voxel count and not by one less; the other two have variance 0.
    Act a{nn::tensor::Floats{1, 2, 3, 4, 5, 5, 5, 5, -7, -7, -7, -7}, 3, 1, 2, 2};
    const std::vector<float> scale{1.0f, 2.0f, 1.0f}, shift{0.0f, 0.5f, -0.5f};
    cpu::instance_norm_lrelu(a, scale, shift);
    // (1 - 2.5) / sqrt(1.25) is about -1.3416, and the leaky slope of 0.01 turns it into
    // -0.013416. The positive values below pass the activation unchanged.
    EXPECT_NEAR(a.data[0], -0.013416f, 1e-6);
    EXPECT_NEAR(a.data[1], -0.004472f, 1e-6);
    EXPECT_NEAR(a.data[2], 0.447212f, 1e-6);
    // Without a small term under the root this would be 1.341641. Adding 1e-5 to the variance
    // gives 1.341635, and the tolerance is tight enough to tell the two apart. The same term keeps
    // a constant channel from dividing zero by zero.
    EXPECT_NEAR(a.data[3], 1.341635f, 1e-6);
    // A constant channel normalises to its shift; a negative shift then passes the leaky slope.
    for (int i = 4; i < 8; ++i) EXPECT_FLOAT_EQ(a.data[static_cast<std::size_t>(i)], 0.5f);
    // The shift of -0.5 times the slope 0.01.
    for (int i = 8; i < 12; ++i) EXPECT_FLOAT_EQ(a.data[static_cast<std::size_t>(i)], -0.005f);
}

// In channel-first storage, joining along channels is appending one flat array to the other: the
// 48 values of the first input, then the 72 of the second. Reversed inputs would fail the
// comparisons.
TEST(Concat, ChannelOrder) {
    const Act a = random_act(2, 2, 3, 4, 7), b = random_act(3, 2, 3, 4, 8);
    const Act c = cpu::concat(a, b);
    ASSERT_EQ(c.channels, 5u);
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), c.data.begin()));
    EXPECT_TRUE(std::equal(b.data.begin(), b.data.end(), c.data.begin() + static_cast<std::ptrdiff_t>(a.data.size())));
}

TEST(InstanceNorm, BlockedLayoutMatchesChannelFirst) {
    // Channel counts that leave padding lanes, and voxel counts across the fixed summing chunks.
    struct Case {
        std::size_t channels, block, voxels;
    };
    // In order: 3 padding lanes and 8199 voxels, so two full chunks of 4096 and a rest of 7; two
    // groups with 12 padding lanes in the second; a full block and exactly one chunk; and a single
    // voxel, whose variance is 0, so that each channel reduces to its shift.
    const Case cases[] = {{5, 8, 2 * 4096 + 7}, {20, 16, 33}, {16, 16, 4096}, {3, 16, 1}};
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels, block " << c.block << ", " << c.voxels);
        Act plain = random_act(c.channels, 1, 1, c.voxels, seed++);
        // Stretches and offsets the samples so that their mean and variance are far from 0 and 1;
        // otherwise a normalisation that did almost nothing could come close to passing.
        for (std::size_t i = 0; i < plain.data.size(); ++i) plain.data[i] = 3.0f * plain.data[i] + 0.5f * (i % 7);
        // One tensor supplies both parameter sets: its first channel becomes the scales, its
        // second the shifts.
        const Act scales = random_act(2, 1, 1, c.channels, seed++);
        const std::vector<float> scale(scales.data.begin(), scales.data.begin() + c.channels);
        const std::vector<float> shift(scales.data.begin() + c.channels, scales.data.end());
        // Rounds up to whole blocks: 20 channels in blocks of 16 give 35 / 16 = 2 groups.
        const std::size_t groups = (c.channels + c.block - 1) / c.block;
        // Lanes without a channel keep NaN going in. If they leaked into a result or were left
        // unwritten, the comparisons below would fail, since NaN equals nothing.
        std::vector<float> blocked(groups * c.voxels * c.block, std::nanf(""));
        // Blocked order is group, voxel, lane. With 33 voxels and blocks of 16, channel 17 at
        // voxel 2 lands at ((1 × 33) + 2) × 16 + 1 = 561.
        for (std::size_t ch = 0; ch < c.channels; ++ch)
            for (std::size_t v = 0; v < c.voxels; ++v)
                blocked[((ch / c.block) * c.voxels + v) * c.block + ch % c.block] = plain.data[ch * c.voxels + v];
        // The normalisation works in place, so the second run needs its own copy of the input,
        // taken before the first run.
        std::vector<float> many = blocked;
        par::with_threads(
            1, [&] { cpu::instance_norm_lrelu_blocked(blocked.data(), c.channels, c.block, c.voxels, scale, shift); });
        par::with_threads(
            32, [&] { cpu::instance_norm_lrelu_blocked(many.data(), c.channels, c.block, c.voxels, scale, shift); });
        // Must come after the blocked copy was filled from this tensor, as it overwrites the input
        // with the expected result.
        cpu::instance_norm_lrelu(plain, scale, shift);
        // Floating-point sums depend on the order of addition, so equal bits show that the
        // grouping of the sums does not follow the number of threads.
        EXPECT_EQ(0, std::memcmp(blocked.data(), many.data(), blocked.size() * sizeof(float)));
        for (std::size_t g = 0; g < groups; ++g)
            for (std::size_t v = 0; v < c.voxels; ++v)
                for (std::size_t l = 0; l < c.block; ++l) {
                    const std::size_t ch = g * c.block + l;
                    const float got = blocked[(g * c.voxels + v) * c.block + l];
                    // Padding lanes must be written as zero, not merely ignored.
                    if (ch >= c.channels)
                        ASSERT_EQ(got, 0.0f) << "padding lane " << ch;
                    else
                        ASSERT_NEAR(got, plain.data[ch * c.voxels + v], 1e-5f) << ch << " " << v;
                }
    }
}

// GoogleTest builds a new fixture object for each test, so a test may edit the configuration or
// weights without affecting the others.
class FixtureUNet : public ::testing::Test {
protected:
    // Declared before the network fixture because members are initialised in declaration order and
    // the next one needs this directory's path. It is also destroyed last.
    testing::TempDir tmp;
    testing::FixtureNet fx = testing::fixture_net(tmp / "model.safetensors");
};

TEST_F(FixtureUNet, LogitsEqualTorchForThreeTiles) {
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net.has_value()) << net.error().chain();
    EXPECT_EQ(net->classes(), 3u);
    EXPECT_EQ(net->encoder()[1].size(), 2u);
    EXPECT_EQ(net->decoder()[0].size(), 2u);
    EXPECT_EQ(net->decoder()[0][0].in_channels, 16u);  // 2 × F[1]
    EXPECT_EQ(net->decoder()[0][1].in_channels, 8u);
    const auto tiles = testing::floats_of(testing::read_file(testing::autoseg_data() / "unet/tiles.bin"));
    const auto logits = testing::floats_of(testing::read_file(testing::autoseg_data() / "unet/logits.bin"));
    // One tile holds 1152 voxels. The logits file has three classes for each of the three tiles,
    // 10368 values, stored tile by tile and channel first within a tile.
    const std::size_t voxels = 6 * 12 * 16;
    ASSERT_EQ(tiles.size(), 3 * voxels);
    ASSERT_EQ(logits.size(), 3 * 3 * voxels);
    for (std::size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        Act in;
        in.channels = 1;
        in.d = 6;
        in.h = 12;
        in.w = 16;
        in.data.assign(tiles.begin() + static_cast<std::ptrdiff_t>(t * voxels),
                       tiles.begin() + static_cast<std::ptrdiff_t>((t + 1) * voxels));
        const Act out = net->forward_cpu(in);
        ASSERT_EQ(out.channels, 3u);
        ASSERT_EQ((Triple{out.d, out.h, out.w}), (Triple{6, 12, 16}));
        // Tracks the largest absolute difference, so a tile yields one failure at most instead of
        // one per voxel.
        float worst = 0.0f;
        for (std::size_t i = 0; i < out.data.size(); ++i)
            worst = std::max(worst, std::fabs(out.data[i] - logits[t * 3 * voxels + i]));
        EXPECT_LE(worst, 1e-5f);
    }
}

TEST_F(FixtureUNet, OneAndManyWorkersGiveIdenticalLogits) {
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net.has_value());
    // The larger tile's layers are big enough to run on several threads each.
    for (const Act& in : {random_act(1, 6, 12, 16, 99), random_act(1, 32, 128, 128, 98)}) {
        SCOPED_TRACE(in.voxels());
        const Act one = par::with_threads(1, [&] { return net->forward_cpu(in); });
        const Act many = par::with_threads(32, [&] { return net->forward_cpu(in); });
        ASSERT_EQ(one.data.size(), many.data.size());
        // Compares bytes, not values within a tolerance: the thread count may change the speed but
        // not a single bit of the logits.
        EXPECT_EQ(0, std::memcmp(one.data.data(), many.data.data(), one.data.size() * sizeof(float)));
    }
}

TEST_F(FixtureUNet, PrimitivePassMatchesColumnPassAtEachExtent) {
    // Tiles of other extents than the plans' (each gets its own primitives), run alternately so
    // that a cached plan is used for a later tile of its extent, and by a copy of the network.
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net.has_value());
    const UNet copy = *net;
    // The first and last tiles share their extents but not their values, so the last one would
    // expose a reused plan that still held results of the first.
    const Act tiles[] = {random_act(1, 4, 24, 8, 5), random_act(1, 6, 12, 16, 6), random_act(1, 2, 4, 36, 7),
                         random_act(1, 4, 24, 8, 8)};
    for (const Act& in : tiles) {
        SCOPED_TRACE(::testing::Message() << in.d << "x" << in.h << "x" << in.w);
        const auto fast = cpu::forward_primitives(*net, in);
        ASSERT_TRUE(fast.has_value());
        const Act slow = cpu::forward_columns(*net, in);
        ASSERT_EQ((std::array{fast->channels, fast->d, fast->h, fast->w}),
                  (std::array{slow.channels, slow.d, slow.h, slow.w}));
        float worst = 0.0f;
        for (std::size_t i = 0; i < slow.data.size(); ++i)
            worst = std::max(worst, std::fabs(fast->data[i] - slow.data[i]));
        EXPECT_LE(worst, 1e-5f);
        // The copy must reproduce the primitive pass exactly, which is stricter than the tolerance
        // allowed between the two implementations.
        const Act again = copy.forward_cpu(in);
        EXPECT_EQ(0, std::memcmp(again.data.data(), fast->data.data(), slow.data.size() * sizeof(float)));
    }
}

// A network of the given stages (kernels 3³; stage 0 stride 1, the others `stride`) with
// random weights, every name and shape as the build reads them.
UNet random_unet(const std::vector<std::size_t>& features, Triple stride, std::size_t classes, Triple tile,
                 unsigned seed) {
    ModelConfig c;
    c.features = features;
    const std::size_t n = features.size();
    c.kernel_sizes.assign(n, Triple{3, 3, 3});
    c.strides.assign(n, stride);
    // Overrides the stride just assigned to the first stage, which works at full resolution. The
    // tile must therefore divide by the stride raised to the number of remaining stages: 8 × 16 ×
    // 12 by 2² = 4 on each axis.
    c.strides[0] = {1, 1, 1};
    c.n_conv_encoder.assign(n, 2);
    // One decoder level fewer than stages, since the deepest stage has no level of its own.
    c.n_conv_decoder.assign(n - 1, 2);
    c.patch_size = tile;
    testing::RandomWeights w(seed, 0.3f);
    // The first convolution of a stage takes the channels of the stage before it, or the single
    // image channel at stage 0; the second keeps the stage's own count.
    for (std::size_t s = 0; s < n; ++s)
        for (std::size_t b = 0; b < 2; ++b)
            w.block(fmt::format("encoder.stages.{}.0.convs.{}", s, b),
                    b == 0 ? (s == 0 ? 1 : features[s - 1]) : features[s], features[s]);
    for (std::size_t d = 0; d + 1 < n; ++d) {
        // The encoder stage whose resolution decoder level d restores. With three stages, level 0
        // joins stage 1 and level 1 joins stage 0, so the decoder runs from deep to shallow.
        const std::size_t L = n - 2 - d;
        // Transposed weights put the input channels first, unlike the convolutions. The kernel
        // equals the stride, so up-sampled patches meet without overlap or gap.
        w.put(fmt::format("decoder.transpconvs.{}.weight", d),
              {features[L + 1], features[L], stride[0], stride[1], stride[2]});
        w.put(fmt::format("decoder.transpconvs.{}.bias", d), {features[L]});
        // The first convolution of a level sees the up-sampled channels and the encoder's channels
        // side by side, hence twice the count.
        for (std::size_t b = 0; b < 2; ++b)
            w.block(fmt::format("decoder.stages.{}.convs.{}", d, b), b == 0 ? 2 * features[L] : features[L],
                    features[L]);
    }
    // Only the head of the last, full-resolution level is supplied; the build does not need the
    // deeper ones.
    w.put(fmt::format("decoder.seg_layers.{}.weight", n - 2), {classes, features[0], 1, 1, 1});
    w.put(fmt::format("decoder.seg_layers.{}.bias", n - 2), {classes});
    auto net = UNet::build(std::move(c), w.map);
    // A fatal GoogleTest assertion needs a function returning void, so this helper throws to fail
    // the calling test.
    if (!net) throw std::runtime_error(net.error().chain());
    return std::move(*net);
}

TEST(PrimitivePass, ConcatenationWrittenInPlaceMatchesTheColumnPass) {
    // Channel counts in whole blocks of 16 (and so of 8): every decoder level's up-sampling step
    // and encoder stage write straight into the concatenation. Counts of 24 and 40 are whole
    // blocks of 8 only, so where the kernels use 16 lanes those levels are concatenated by copy.
    struct Case {
        std::vector<std::size_t> features;
        Triple stride;
        Triple tile;
        bool all_in_place;
    };
    // The second case has stride 1 in depth, which permits the odd depth of 5.
    const Case cases[] = {
        {{16, 32, 48}, {2, 2, 2}, {8, 16, 12}, true},
        {{16, 32}, {1, 2, 2}, {5, 8, 8}, true},
        {{24, 40, 48}, {2, 2, 2}, {4, 8, 8}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.features.size());
        SCOPED_TRACE(c.features.front());
        const UNet net = random_unet(c.features, c.stride, 4, c.tile, 11);
        // The count is checked only where it holds for blocks of 8 and of 16 alike. In the last
        // case it depends on the lane width in use, so only the results are compared.
        if (c.all_in_place) {
            std::size_t in_place = 0;
            for (const std::string& line : cpu::primitive_kinds(net, c.tile))
                in_place += line.find("into the concatenation") != std::string::npos ? 1 : 0;
            // There is one concatenation per decoder level, one fewer than the stages.
            EXPECT_EQ(in_place, c.features.size() - 1);
        }
        const Act in = random_act(1, c.tile[0], c.tile[1], c.tile[2], 12);
        const Act slow = cpu::forward_columns(net, in);
        for (const int threads : {1, 32}) {
            SCOPED_TRACE(threads);
            const auto fast = par::with_threads(threads, [&] { return cpu::forward_primitives(net, in); });
            ASSERT_TRUE(fast.has_value());
            ASSERT_EQ(fast->data.size(), slow.data.size());
            float worst = 0.0f, largest = 0.0f;
            for (std::size_t i = 0; i < slow.data.size(); ++i) {
                worst = std::max(worst, std::fabs(fast->data[i] - slow.data[i]));
                largest = std::max(largest, std::fabs(slow.data[i]));
            }
            // Guards the comparison itself: if the logits were all near zero, two wrong passes
            // could agree within the tolerance.
            EXPECT_GT(largest, 0.1f);
            // The bound grows with the largest logit once that exceeds 1: a largest value of 5
            // allows 1e-4, while anything below 1 keeps 2e-5.
            EXPECT_LE(worst, 2e-5f * std::max(1.0f, largest));
        }
    }
}

TEST_F(FixtureUNet, BuildFailuresNameTheTensor) {
    using Edit = std::function<void(ModelConfig&, nn::cache::WeightMap&)>;
    // An edit applied to a fresh copy of the fixture and the full error text expected from the
    // build. An empty text means that the build must succeed.
    struct Case {
        std::string name;
        Edit edit;
        std::string error;
    };
    // Shape and data are edited separately, so a case can have a correct shape with the wrong
    // number of values, or the reverse. The texts are compared whole, so rewording a build error
    // means changing it here too.
    const std::vector<Case> cases = {
        {"deep-supervision heads are not needed",
         [](ModelConfig&, nn::cache::WeightMap& m) {
             m.erase("decoder.seg_layers.0.weight");
             m.erase("decoder.seg_layers.0.bias");
         },
         ""},
        {"seg layer n − 2 missing",
         [](ModelConfig&, nn::cache::WeightMap& m) { m.erase("decoder.seg_layers.1.weight"); },
         "checkpoint tensor missing: decoder.seg_layers.1.weight"},
        {"missing norm bias before a wrong weight shape",
         [](ModelConfig&, nn::cache::WeightMap& m) {
             // Plants two errors in one block. The missing tensor must be the one reported, which
             // fixes the order of the checks: presence of the block's tensors before the shape of
             // its weight.
             m.erase("encoder.stages.0.0.convs.0.norm.bias");
             m["encoder.stages.0.0.convs.0.conv.weight"].shape = {4, 1, 3, 3};
         },
         "checkpoint tensor missing: encoder.stages.0.0.convs.0.norm.bias"},
        {"four-dimensional first weight",
         [](ModelConfig&, nn::cache::WeightMap& m) {
             // 4 × 1 × 3 × 3 is the same 36 values as the expected 4 × 1 × 1 × 3 × 3, so a check
             // of the element count alone would accept this.
             m["encoder.stages.0.0.convs.0.conv.weight"].shape = {4, 1, 3, 3};
         },
         "encoder.stages.0.0.convs.0.conv.weight has shape [4, 1, 3, 3], expected [4, 1, 1, 3, 3]"},
        {"norm scale of the wrong length",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.stages.1.convs.0.norm.weight"].data.pop_back(); },
         "decoder.stages.1.convs.0: bias/norm length mismatch"},
        {"seg head of four dimensions",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.seg_layers.1.weight"].shape = {3, 4, 1, 1}; },
         "seg head has shape [3, 4, 1, 1], expected [classes, 4, 1, 1, 1]"},
        {"seg head on the wrong channels",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.seg_layers.1.weight"].shape = {2, 8, 1, 1, 1}; },
         "seg head has shape [2, 8, 1, 1, 1], expected [classes, 4, 1, 1, 1]"},
        {"up-sampling weight of the wrong shape",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.transpconvs.0.weight"].shape = {16, 8, 1, 2, 2}; },
         "decoder.transpconvs.0.weight has shape [16, 8, 1, 2, 2], expected [16, 8, 2, 2, 2]"},
        {"up-sampling bias of the wrong length",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.transpconvs.1.bias"].data.push_back(0.0f); },
         "decoder.transpconvs.1.bias has 5 values, expected 4"},
        {"seg bias of the wrong length",
         [](ModelConfig&, nn::cache::WeightMap& m) { m["decoder.seg_layers.1.bias"].data.pop_back(); },
         "decoder.seg_layers.1.bias has 2 values, expected 3"},
        {"one stage",
         [](ModelConfig& c, nn::cache::WeightMap&) {
             // The per-stage lists shrink together, and the decoder list to none, so that their
             // lengths stay consistent and the stage count is the only thing to reject.
             c.features.resize(1), c.kernel_sizes.resize(1), c.strides.resize(1), c.n_conv_encoder.resize(1);
             c.n_conv_decoder.clear();
         },
         "the network needs at least two stages, the plans have 1"},
        {"stage without convolutions", [](ModelConfig& c, nn::cache::WeightMap&) { c.n_conv_encoder[1] = 0; },
         "encoder stage 1 has no convolution"},
        {"decoder level without convolutions", [](ModelConfig& c, nn::cache::WeightMap&) { c.n_conv_decoder[1] = 0; },
         "decoder level 1 has no convolution"},
        {"stride of 0", [](ModelConfig& c, nn::cache::WeightMap&) { c.strides[2][1] = 0; },
         "stage 2 has a stride of 0"},
        {"tile not divisible by the strides", [](ModelConfig& c, nn::cache::WeightMap&) { c.patch_size = {6, 10, 16}; },
         "patch size 10 on axis 1 is not divisible by the product of the strides"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both are copied for each case, so one case's edit cannot carry over into the next.
        ModelConfig config = fx.config;
        nn::cache::WeightMap map = fx.weights;
        c.edit(config, map);
        auto net = UNet::build(config, map);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the check fails, so the error is not
            // read from a result that holds a network.
            EXPECT_TRUE(net.has_value()) << net.error().chain();
        } else {
            // Fatal, because the next line reads the error, which exists only if the build failed.
            ASSERT_FALSE(net.has_value());
            EXPECT_EQ(net.error().chain(), c.error);
        }
    }
}

TEST_F(FixtureUNet, SegHeadGivesTheClassCount) {
    // A head [25, F0, 1, 1, 1] makes a 25-class network.
    fx.weights["decoder.seg_layers.1.weight"] = {{25, 4, 1, 1, 1}, std::vector<float>(100, 0.5f)};
    fx.weights["decoder.seg_layers.1.bias"] = {{25}, std::vector<float>(25, 0.0f)};
    auto net = UNet::build(fx.config, fx.weights);
    ASSERT_TRUE(net.has_value()) << net.error().chain();
    EXPECT_EQ(net->classes(), 25u);
    EXPECT_EQ(net->seg_in_channels(), 4u);
}

}  // namespace
}  // namespace qrv::autoseg
