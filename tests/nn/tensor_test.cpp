// Mat and Act, and the transposed convolutions against a direct loop.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/par.hpp"
#include "nn/tensor.hpp"

namespace qrv::nn {
namespace {

using tensor::Act;
using tensor::Floats;
using tensor::Mat;

// Tests the Mat and Act containers on counting values, whose positions can be read off the
// numbers, and the transposed convolutions on random ones. direct_conv is the plain reference
// loop, and random_conv supplies matching input, weights and bias for it and for the routines
// under test. Further tests fix results that follow by hand, such as a single lit voxel, zero
// weights and empty extents. The final one checks that calls with wrong sizes end the process with
// the expected message.
Mat iota(std::size_t rows, std::size_t cols, float start) {
    Floats v(rows * cols);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = start + static_cast<float>(i);
    return Mat::from_vec(rows, cols, std::move(v));
}

TEST(Mat, AddWithAndWithoutRowBroadcast) {
    struct Row {
        std::size_t a_rows, b_rows;
    };
    // The right side has either one row, added to all rows of the left, or as many rows as the
    // left. The list includes 1+1, where both readings agree, and 0+0, which must pass without
    // touching data.
    for (const Row r : {Row{5, 1}, Row{1, 1}, Row{5, 5}, Row{0, 0}, Row{300, 1}}) {
        Mat a = iota(r.a_rows, 3, 0.0f);
        const Mat b = iota(r.b_rows, 3, 100.0f);
        a.add_assign(b);
        ASSERT_EQ(a.rows, r.a_rows);
        for (std::size_t i = 0; i < a.rows; ++i)
            for (std::size_t j = 0; j < 3; ++j) {
                // The sums are small whole numbers that float holds exactly, so equality is the
                // right test. Row 2, column 1 of the 5+1 case is 7 + 101 = 108.
                const float brow = r.b_rows == 1 ? 100.0f + j : 100.0f + i * 3 + j;
                EXPECT_EQ(a.row(i)[j], static_cast<float>(i * 3 + j) + brow) << r.a_rows << "+" << r.b_rows;
            }
    }
}

TEST(Mat, VcatAndRowAccess) {
    Mat top = iota(2, 3, 0.0f);
    const Mat below = iota(4, 3, 10.0f);
    // vcat is called on an rvalue, so top is given up here and not used again. Rows 0 and 1 come
    // from it and rows 2 to 5 from below, which puts 10 + 3·3 + 2 = 21 at the very end.
    Mat m = std::move(top).vcat(below);
    ASSERT_EQ(m.rows, 6u);
    ASSERT_EQ(m.cols, 3u);
    ASSERT_EQ(m.data.size(), 18u);
    EXPECT_EQ(m.row(1)[2], 5.0f);
    EXPECT_EQ(m.row(2)[0], 10.0f);
    EXPECT_EQ(m.row(5)[2], 21.0f);
    m.row_mut(3)[1] = -1.0f;
    // The range excludes its end, so the part holds rows 3 and 4 and its row 0 shows the −1 just
    // written.
    const Mat part = m.rows_range(3, 5);
    ASSERT_EQ(part.rows, 2u);
    EXPECT_EQ(part.row(0)[1], -1.0f);
    EXPECT_EQ(part.row(1)[0], 16.0f);
    // A range that begins and ends at the row count is valid and empty.
    EXPECT_EQ(m.rows_range(6, 6).rows, 0u);
}

TEST(Act, FromTokensIsDepthMajor) {
    // 6 tokens × 2 features on a 1 × 2 × 3 grid: channel c holds column c in token order.
    const Mat tokens = iota(6, 2, 0.0f);
    const Act a = Act::from_tokens(tokens, 1, 2, 3);
    ASSERT_EQ(a.channels, 2u);
    ASSERT_EQ(a.d, 1u);
    ASSERT_EQ(a.h, 2u);
    ASSERT_EQ(a.w, 3u);
    // Feature c of token t is 2t + c, so channel 0 collects the even numbers and channel 1 the odd
    // ones.
    const std::vector<float> want = {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11};
    EXPECT_EQ(std::vector<float>(a.data.begin(), a.data.end()), want);
    // Token t = (z·h + y)·w + x is voxel (z, y, x).
    const Act b = Act::from_tokens(iota(24, 3, 0.0f), 2, 3, 4);
    // Voxel (1, 2, 3) is token (1·3 + 2)·4 + 3 = 23, whose feature 2 is 23·3 + 2 = 71.
    EXPECT_EQ(b.data[((2 * 2 + 1) * 3 + 2) * 4 + 3], static_cast<float>((((1 * 3 + 2) * 4 + 3) * 3) + 2));
}

// output[o, z·sd + kd, y·sh + kh, x·sw + kw] = bias[o] + Σ_ci input[ci, z, y, x]·weight[ci, o, kd, kh, kw]
Act direct_conv(const Act& in, const std::vector<float>& w, const std::vector<float>& bias, std::size_t c_out,
                std::array<std::size_t, 3> s) {
    Act out;
    out.channels = c_out;
    out.d = in.d * s[0];
    out.h = in.h * s[1];
    out.w = in.w * s[2];
    // Starting from NaN means that an output voxel the loops fail to reach cannot pass the later
    // comparison.
    out.data.assign(c_out * out.d * out.h * out.w, std::nanf(""));
    // The kernel is as large as the stride, so the blocks written by neighbouring input voxels
    // never overlap. Each output voxel gets its value in one assignment, with no accumulation
    // across blocks.
    const std::size_t t = s[0] * s[1] * s[2];
    for (std::size_t o = 0; o < c_out; ++o)
        for (std::size_t z = 0; z < in.d; ++z)
            for (std::size_t y = 0; y < in.h; ++y)
                for (std::size_t x = 0; x < in.w; ++x)
                    for (std::size_t k = 0; k < t; ++k) {
                        // Unpacks the flat kernel index with the width running fastest. For
                        // strides {2, 1, 2}, k = 3 gives kd = 1, kh = 0 and kw = 1.
                        const std::size_t kd = k / (s[1] * s[2]), kh = k / s[2] % s[1], kw = k % s[2];
                        // Summing over the input channels in double keeps the reference's own
                        // rounding well below the tolerance used in the comparison.
                        double sum = 0.0;
                        for (std::size_t ci = 0; ci < in.channels; ++ci)
                            sum += static_cast<double>(in.data[((ci * in.d + z) * in.h + y) * in.w + x]) *
                                   w[(ci * c_out + o) * t + k];
                        out.data[((o * out.d + z * s[0] + kd) * out.h + y * s[1] + kh) * out.w + x * s[2] + kw] =
                            static_cast<float>(sum) + bias[o];
                    }
    return out;
}

// The inputs of one convolution. The weights are ordered by input channel, then output channel,
// then kernel voxel, so w holds channels · c_out · t values.
struct ConvFixture {
    Act in;
    std::vector<float> w, bias;
    std::size_t c_out;
};

// Here t is the number of kernel voxels and is not checked against any stride: the caller must
// pass the product of the strides it will use. Input, weights and bias are drawn in that order
// from one generator, so changing a size also changes the values drawn after it.
ConvFixture random_conv(std::size_t c_in, std::size_t c_out, std::size_t d, std::size_t h, std::size_t w, std::size_t t,
                        unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ConvFixture f;
    f.in.channels = c_in;
    f.in.d = d;
    f.in.h = h;
    f.in.w = w;
    f.in.data.resize(c_in * d * h * w);
    for (auto& x : f.in.data) x = u(rng);
    f.w.resize(c_in * c_out * t);
    for (auto& x : f.w) x = u(rng);
    f.bias.resize(c_out);
    for (auto& x : f.bias) x = u(rng);
    f.c_out = c_out;
    return f;
}

TEST(ConvTranspose3d, StridesMatchADirectLoop) {
    // The strides mix 1, 2 and 3 and differ between axes, so swapping two axes in a routine would
    // change the extents or the values.
    for (auto s : {std::array<std::size_t, 3>{2, 2, 2}, {1, 2, 2}, {1, 1, 1}, {2, 1, 2}, {3, 1, 2}, {1, 3, 1}}) {
        const ConvFixture f = random_conv(7, 5, 4, 3, 6, s[0] * s[1] * s[2], 9);
        const Act got = tensor::conv_transpose3d_stride(f.in, f.w, f.bias, f.c_out, s);
        const Act want = direct_conv(f.in, f.w, f.bias, f.c_out, s);
        ASSERT_EQ(got.channels, want.channels);
        ASSERT_EQ(got.d, want.d);
        ASSERT_EQ(got.h, want.h);
        ASSERT_EQ(got.w, want.w);
        for (std::size_t i = 0; i < want.data.size(); ++i)
            ASSERT_NEAR(got.data[i], want.data[i], 1e-5) << s[0] << s[1] << s[2] << " at " << i;
    }
}

// Float sums depend on the order of the additions, so the two routines must add the input channels
// in the same way; reordering just one of them can break this.
TEST(ConvTranspose3d, BothRoutinesGiveTheSameBits) {
    const ConvFixture f = random_conv(16, 8, 5, 9, 7, 8, 4);
    const Act a = tensor::conv_transpose3d_2x(f.in, f.w, f.bias, f.c_out);
    const Act b = tensor::conv_transpose3d_stride(f.in, f.w, f.bias, f.c_out, {2, 2, 2});
    ASSERT_EQ(a.data.size(), 8u * 10 * 18 * 14);
    ASSERT_EQ(0, std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)));
}

TEST(ConvTranspose3d, SingleVoxelSpreadsTheKernel) {
    Act in;
    in.channels = 1;
    in.d = 2;
    in.h = 2;
    in.w = 2;
    in.data.assign(8, 0.0f);
    in.data[(1 * 2 + 0) * 2 + 1] = 1.0f;  // voxel (z, y, x) = (1, 0, 1)
    const std::vector<float> w = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<float> bias = {0.5f};
    const Act out = tensor::conv_transpose3d_2x(in, w, bias, 1);
    for (std::size_t z = 0; z < 4; ++z)
        for (std::size_t y = 0; y < 4; ++y)
            for (std::size_t x = 0; x < 4; ++x) {
                // Output voxel o belongs to input voxel o / 2 on each axis and takes kernel
                // position o % 2. Output (2, 1, 3) comes from the lit voxel (1, 0, 1) at offset
                // (0, 1, 1), so it is w[3] + 0.5 = 4.5.
                const bool inside = z / 2 == 1 && y / 2 == 0 && x / 2 == 1;
                const float want = inside ? w[((z % 2) * 2 + y % 2) * 2 + x % 2] + 0.5f : 0.5f;
                EXPECT_EQ(out.data[(z * 4 + y) * 4 + x], want) << z << y << x;
            }
}

TEST(ConvTranspose3d, ZeroWeightsGiveTheBias) {
    ConvFixture f = random_conv(3, 4, 2, 3, 2, 4, 1);
    std::fill(f.w.begin(), f.w.end(), 0.0f);
    const Act out = tensor::conv_transpose3d_stride(f.in, f.w, f.bias, 4, {1, 2, 2});
    // Channels are stored one after another, so i / per is the channel of value i; here per is
    // 2·6·4 = 48.
    const std::size_t per = out.d * out.h * out.w;
    for (std::size_t i = 0; i < out.data.size(); ++i) ASSERT_EQ(out.data[i], f.bias[i / per]);
}

TEST(ConvTranspose3d, EmptyExtentsGiveEmptyOutputs) {
    struct Row {
        std::size_t d, h, w;
        std::array<std::size_t, 3> s;
        std::array<std::size_t, 3> want;
    };
    // The first three rows have an empty input axis, the last three a zero stride, which also
    // leaves the weights empty. The other extents must still be multiplied out, as in {0, 6, 6}.
    const Row rows[] = {
        {0, 3, 3, {2, 2, 2}, {0, 6, 6}}, {2, 0, 3, {1, 2, 2}, {2, 0, 6}}, {2, 3, 0, {1, 2, 2}, {2, 6, 0}},
        {2, 3, 3, {0, 2, 2}, {0, 6, 6}}, {2, 3, 3, {1, 0, 2}, {2, 0, 6}}, {2, 3, 3, {1, 2, 0}, {2, 6, 0}},
    };
    for (const Row& r : rows) {
        const ConvFixture f = random_conv(3, 2, r.d, r.h, r.w, r.s[0] * r.s[1] * r.s[2], 2);
        const Act out = tensor::conv_transpose3d_stride(f.in, f.w, f.bias, 2, r.s);
        EXPECT_EQ(out.channels, 2u);
        EXPECT_EQ((std::array<std::size_t, 3>{out.d, out.h, out.w}), r.want);
        EXPECT_TRUE(out.data.empty());
    }
}

TEST(ConvTranspose3d, NoInputChannelsGiveTheBias) {
    Act in;
    in.d = 2;
    in.h = 2;
    in.w = 1;
    const std::vector<float> bias = {3.0f, -1.0f};
    // The input keeps its default channels and data, and the weights are empty, so nothing is
    // summed. The extents still give 2·2·2 = 8 voxels per channel, each holding that channel's
    // bias.
    const Act out = tensor::conv_transpose3d_stride(in, {}, bias, 2, {1, 1, 2});
    ASSERT_EQ(out.data.size(), 2u * 2 * 2 * 2);
    for (std::size_t i = 0; i < out.data.size(); ++i) EXPECT_EQ(out.data[i], bias[i / 8]);
}

using MatDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, while few threads are
// likely to exist. Each expected text is searched for in what the dying child writes to stderr.
TEST_F(MatDeathTest, BrokenInvariantsStopTheProcess) {
    // This style starts the test binary afresh for each death statement, so the child does not
    // inherit a fork of a process with running threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(Mat::from_vec(3, 4, Floats(11)), "3x4 needs 12 values");
    EXPECT_DEATH(
        {
            Mat a = iota(5, 3, 0);
            a.add_assign(iota(2, 3, 0));
        },
        "cannot add 2 rows to 5 rows");
    EXPECT_DEATH(
        {
            Mat a = iota(5, 3, 0);
            a.add_assign(iota(5, 2, 0));
        },
        "broken invariant");
    EXPECT_DEATH((void)std::move(iota(2, 3, 0)).vcat(iota(1, 4, 0)), "broken invariant");
    EXPECT_DEATH((void)iota(2, 3, 0).row(2), "row 2 is outside");
    EXPECT_DEATH((void)Act::from_tokens(iota(5, 2, 0), 1, 2, 3), "broken invariant");
    // No tokens on a grid of depth 0 agree in number, yet the call must stop, whereas the
    // convolution accepts empty extents.
    EXPECT_DEATH((void)Act::from_tokens(iota(0, 2, 0), 0, 2, 3), "must not be empty");
    // The fixture has 3·2·8 = 48 weights and 2 biases, so the spans below are each one value
    // short.
    const ConvFixture f = random_conv(3, 2, 2, 2, 2, 8, 2);
    EXPECT_DEATH((void)tensor::conv_transpose3d_2x(f.in, std::span(f.w).first(47), f.bias, 2), "weight holds 47");
    EXPECT_DEATH((void)tensor::conv_transpose3d_2x(f.in, f.w, std::span(f.bias).first(1), 2), "bias holds 1");
}

}  // namespace
}  // namespace qrv::nn
