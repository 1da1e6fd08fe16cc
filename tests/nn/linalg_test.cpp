// Layer norm, softmax, activations and the two products: edge cases and broken invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "nn/linalg.hpp"

namespace qrv::nn {
namespace {

using tensor::Floats;
using tensor::Mat;

constexpr float inf = std::numeric_limits<float>::infinity();
const float nan = std::numeric_limits<float>::quiet_NaN();

// Comparing the bytes tells −0 from +0, which == treats as equal, so the sign of a zero result can
// be tested.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(Linalg, LinearAndMatmulEdgeShapes) {
    // R = 0 keeps the output width.
    const Mat empty = linalg::linear(Mat::zeros(0, 4), std::vector<float>(12, 1.0f), 3);
    // The input has no rows, so the width of 3 can only come from the `out` argument; the weight
    // holds 3 × 4 = 12 values to match.
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 3u);
    // in = 0: every row is the bias, or zeros without one.
    const std::vector<float> bias = {1.5f, -2.0f};
    const Mat b = linalg::linear(Mat::zeros(3, 0), {}, 2, bias);
    ASSERT_EQ(b.data.size(), 6u);
    // The result is 3 rows of 2 outputs in row-major order, so i % 2 is the output index and each
    // row must repeat 1.5, −2.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(b.data[i], bias[i % 2]);
    for (float x : linalg::linear(Mat::zeros(3, 0), {}, 2).data) EXPECT_EQ(x, 0.0f);
    // The weight is [out, in]: output o uses row o.
    const Mat x = Mat::from_vec(1, 3, {1, 2, 3});
    // Output 0 uses {1, 0, 0}: 1 + 10 = 11. Output 1 uses {0, 1, 1}: 2 + 3 + 20 = 25. Reading the
    // same six weights as [in, out] would give 14 and 23, so a transposed layout can't pass.
    const Mat y = linalg::linear(x, std::vector<float>{1, 0, 0, 0, 1, 1}, 2, std::vector<float>{10, 20});
    EXPECT_EQ(y.data[0], 11.0f);
    EXPECT_EQ(y.data[1], 25.0f);
    // K = 0 gives zeros; 1 × K by K × 1 is the dot product.
    const Mat z = linalg::matmul(Mat::zeros(2, 0), Mat::zeros(0, 3));
    EXPECT_EQ(z.rows, 2u);
    EXPECT_EQ(z.cols, 3u);
    for (float v : z.data) EXPECT_EQ(v, 0.0f);
    const Mat dot = linalg::matmul(Mat::from_vec(1, 3, {1, 2, 3}), Mat::from_vec(3, 1, {4, 5, 6}));
    ASSERT_EQ(dot.data.size(), 1u);
    EXPECT_EQ(dot.data[0], 32.0f);
}

TEST(Linalg, LinearOnATokenMatrixMatchesADoubleLoop) {
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // None of these sizes is a multiple of 4, so a kernel that works in blocks must also get its
    // leftover rows and columns right.
    const std::size_t rows = 150, in = 97, out = 131;
    Floats xv(rows * in);
    for (auto& v : xv) v = u(rng);
    const Mat x = Mat::from_vec(rows, in, std::move(xv));
    std::vector<float> w(out * in), bias(out);
    for (auto& v : w) v = u(rng);
    for (auto& v : bias) v = u(rng);
    const Mat y = linalg::linear(x, w, out, bias);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
            // The reference sum is kept in double, so the tolerance below is left almost entirely
            // to the rounding of the float product under test.
            double s = 0;
            for (std::size_t i = 0; i < in; ++i) s += static_cast<double>(x.data[r * in + i]) * w[o * in + i];
            ASSERT_NEAR(y.data[r * out + o], s + bias[o], 2e-5) << r << "," << o;
        }
}

TEST(Linalg, LayerNormCases) {
    struct Row {
        std::vector<float> x;
        std::vector<float> w, b;
        std::vector<float> want;
        float tol;
    };
    // The first row has mean 2.5 and variance 5 / 4 = 1.25, divided by n and not n − 1; with
    // epsilon under the root, −1.5 / sqrt(1.25001) = −1.3416355. The last row has a spread of 1 on
    // an offset of 1e4, where a variance taken as the difference of large squares would lose its
    // digits in float.
    const Row rows[] = {
        {{1, 2, 3, 4}, {1, 1, 1, 1}, {0, 0, 0, 0}, {-1.3416355f, -0.4472118f, 0.4472118f, 1.3416355f}, 1e-6f},
        {{7, 7, 7}, {2, 3, 4}, {0.5f, -1, 9}, {0.5f, -1, 9}, 0.0f},        // identical values give the bias
        {{3, -8, 1e6f}, {5, 5, 5}, {1, 2, 3}, {}, 0.0f},                    // group 1: every value is the bias
        {{1e4f, 1e4f + 1, 1e4f + 2}, {1, 1, 1}, {0, 0, 0}, {-1.2247357f, 0, 1.2247357f}, 1e-5f},
    };
    for (const Row& r : rows) {
        std::vector<float> x = r.x;
        // An empty `want` marks the group 1 case. Each value is then its own mean, so its
        // deviation is 0 and the result is 0 × 5 + 1 = 1, whatever the size of the input.
        if (r.want.empty()) {
            linalg::layer_norm(x, 1, std::vector<float>{5}, std::vector<float>{1}, 1e-5f);
            for (float v : x) EXPECT_EQ(v, 1.0f);
            continue;
        }
        linalg::layer_norm(x, x.size(), r.w, r.b, 1e-5f);
        // With a tolerance of 0, as in the row of sevens, this demands exact equality.
        for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], r.want[i], r.tol) << r.x[0] << " at " << i;
    }
}

TEST(Linalg, SoftmaxRows) {
    struct Row {
        std::vector<float> in;
        std::vector<float> want;
    };
    // Where the maximum is infinite, the expected row is uniform at 1 / cols. One NaN beside
    // finite values has a finite maximum, so the NaN reaches the sum and every output becomes NaN.
    // A −∞ beside finite values gets exactly 0.
    const Row rows[] = {
        {{3.5f}, {1}},
        {{-inf, -inf, -inf, -inf}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{1, inf, 2, 3}, {0.25f, 0.25f, 0.25f, 0.25f}},       // uniform, not one-hot
        {{nan, nan}, {0.5f, 0.5f}},                             // only NaN: the maximum stays −∞
        {{1, nan, 2}, {nan, nan, nan}},
        {{2, 2}, {0.5f, 0.5f}},
        {{0, -inf, 0, -inf}, {0.5f, 0, 0.5f, 0}},
    };
    for (const Row& r : rows) {
        std::vector<float> x = r.in;
        linalg::softmax_rows(x, x.size());
        // NaN is unequal to itself, so an expected NaN needs its own check.
        for (std::size_t i = 0; i < x.size(); ++i)
            if (std::isnan(r.want[i]))
                EXPECT_TRUE(std::isnan(x[i])) << i;
            else
                EXPECT_FLOAT_EQ(x[i], r.want[i]) << r.in[0] << " at " << i;
    }
    // Rows are independent: a row of −∞ beside a finite one.
    std::vector<float> two = {-inf, -inf, 0, 0};
    // Taken as one row of four, the same data would give {0, 0, 0.5, 0.5}; a width of 2 must yield
    // two separate uniform rows.
    linalg::softmax_rows(two, 2);
    EXPECT_EQ(two, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
}

TEST(Linalg, ActivationValues) {
    struct Row {
        float x, gelu, quick;
    };
    // The gelu column is x times the normal distribution function, so 1 gives 0.8413447. The quick
    // column is x times the sigmoid of 1.702x, so 1 gives 0.84579577.
    const Row rows[] = {
        {0.0f, 0.0f, 0.0f},        {1.0f, 0.8413447f, 0.84579577f}, {-6.0f, -5.92e-9f, -2.2035355e-4f},
        {5.36f, 5.36f, 5.359415f}, {9.79f, 9.79f, 9.79f},           {-8.39f, -0.0f, -5.2739017e-6f},
        {-60.0f, -0.0f, -0.0f},
    };
    for (const Row& r : rows) {
        // The absolute term carries the rows whose expected value is zero or tiny. At −6 it is
        // larger than the expected 5.92e-9, which is why the sign there is checked separately
        // below.
        EXPECT_NEAR(linalg::gelu_value(r.x), r.gelu, std::fabs(r.gelu) * 2e-2 + 1e-7) << r.x;
        EXPECT_NEAR(linalg::quick_gelu_value(r.x), r.quick, std::fabs(r.quick) * 1e-5 + 1e-9) << r.x;
    }
    // Signs and saturation points exactly.
    EXPECT_TRUE(same_bits(linalg::gelu_value(-0.0f), -0.0f));
    EXPECT_TRUE(same_bits(linalg::gelu_value(0.0f), 0.0f));
    EXPECT_LT(linalg::gelu_value(-6.0f), 0.0f);
    // Together with the next check this places the switch to −0 between −8.3 and −8.4: before it
    // the result is still a negative number, after it exactly −0. The pair at 5.3 and 5.36 does
    // the same for the point from which gelu returns x itself.
    EXPECT_LT(linalg::gelu_value(-8.3f), 0.0f);
    EXPECT_TRUE(same_bits(linalg::gelu_value(-8.4f), -0.0f));
    EXPECT_TRUE(same_bits(linalg::gelu_value(-20.0f), -0.0f));
    EXPECT_LT(linalg::gelu_value(5.3f), 5.3f);
    for (float x : {5.36f, 6.0f, 100.0f}) EXPECT_EQ(linalg::gelu_value(x), x);
    // The quick variant saturates elsewhere: to −0 between −52 and −52.2, and to x between 9.7 and
    // 9.79.
    EXPECT_TRUE(same_bits(linalg::quick_gelu_value(-52.2f), -0.0f));
    EXPECT_LT(linalg::quick_gelu_value(-52.0f), 0.0f);
    EXPECT_LT(linalg::quick_gelu_value(9.7f), 9.7f);
    for (float x : {9.79f, 20.0f}) EXPECT_EQ(linalg::quick_gelu_value(x), x);
    // relu keeps NaN and −0; the in-place passes match the value functions.
    std::vector<float> r = {-1.0f, -0.0f, nan, 2.0f, -inf};
    linalg::relu(r);
    EXPECT_EQ(r[0], 0.0f);
    EXPECT_TRUE(same_bits(r[1], -0.0f));
    EXPECT_TRUE(std::isnan(r[2]));
    EXPECT_EQ(r[3], 2.0f);
    EXPECT_EQ(r[4], 0.0f);
    std::vector<float> g(10000), q;
    // The inputs run from −12 to about 11.998 in steps of 0.0024, so they cross both gelu
    // saturation points and the upper one of quick_gelu.
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = -12.0f + 0.0024f * static_cast<float>(i);
    q = g;
    const std::vector<float> x = g;
    linalg::gelu(g);
    linalg::quick_gelu(q);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // Bits are compared, not nearness, so an in-place pass may not use a different
        // approximation from the value function or lose the sign of a zero.
        ASSERT_TRUE(same_bits(g[i], linalg::gelu_value(x[i])));
        ASSERT_TRUE(same_bits(q[i], linalg::quick_gelu_value(x[i])));
    }
}

using LinalgDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, and the alias above gives
// this one such a name.
TEST_F(LinalgDeathTest, BrokenInvariantsStopTheProcess) {
    // In this style each death test starts the test binary afresh instead of going on in a forked
    // copy, which matters if threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Mat x = Mat::zeros(2, 3);
    EXPECT_DEATH((void)linalg::linear(x, std::vector<float>(11), 4), "weight is not \\[4, 3\\]");
    EXPECT_DEATH((void)linalg::linear(x, std::vector<float>(12), 4, std::vector<float>(3)), "bias is not \\[4\\]");
    // An empty weight and an empty bias do match an output width of 0, so it is the zero width
    // itself that must be refused.
    EXPECT_DEATH((void)linalg::linear(x, {}, 0, std::vector<float>{}), "broken invariant");
    EXPECT_DEATH((void)linalg::matmul(Mat::zeros(2, 3), Mat::zeros(4, 5)), "cannot multiply 2x3 by 4x5");
    std::vector<float> d(6);
    EXPECT_DEATH(linalg::layer_norm(d, 4, std::vector<float>(4), std::vector<float>(4), 1e-5f),
                 "assertion failed: group > 0 && data.len\\(\\).is_multiple_of\\(group\\)");
    EXPECT_DEATH(linalg::layer_norm(d, 0, {}, {}, 1e-5f), "assertion failed: group > 0");
    // A group of 3 divides the 6 values, so the call gets past the group check and stops at the
    // weight length of 2. On the next line the weight fits and the bias length of 4 is reported.
    EXPECT_DEATH(linalg::layer_norm(d, 3, std::vector<float>(2), std::vector<float>(3), 1e-5f), "left: 2");
    EXPECT_DEATH(linalg::layer_norm(d, 3, std::vector<float>(3), std::vector<float>(4), 1e-5f), "left: 4");
    EXPECT_DEATH(linalg::softmax_rows(d, 4), "assertion failed: cols > 0 && data.len\\(\\).is_multiple_of\\(cols\\)");
    EXPECT_DEATH(linalg::softmax_rows(d, 0), "assertion failed: cols > 0");
}

}  // namespace
}  // namespace qrv::nn
