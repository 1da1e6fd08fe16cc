// Multi-head attention: its defining cases, a double-precision oracle, and broken invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "nn/attention.hpp"

namespace qrv::nn {
namespace {

using tensor::Floats;
using tensor::Mat;

// Fills the matrix row by row with values from [-1, 1). The generator is passed by reference, so
// successive calls continue one sequence and a fixed seed gives the same matrices on each run with
// the same library.
Mat random_mat(std::size_t rows, std::size_t cols, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Floats v(rows * cols);
    for (auto& x : v) x = u(rng);
    return Mat::from_vec(rows, cols, std::move(v));
}

// softmax(q_h k_hᵀ / √dh) v_h per head, in double precision.
std::vector<double> oracle(const Mat& q, const Mat& k, const Mat& v, std::size_t heads, bool causal) {
    const std::size_t width = q.cols, dh = width / heads;
    std::vector<double> out(q.rows * width);
    std::vector<double> p(k.rows);
    for (std::size_t h = 0; h < heads; ++h)
        for (std::size_t i = 0; i < q.rows; ++i) {
            // m collects the largest score of this row. Key 0 is visible to each query even under
            // the causal mask, so m is finite whenever there is a key.
            double m = -INFINITY, s = 0;
            for (std::size_t j = 0; j < k.rows; ++j) {
                double d = 0;
                for (std::size_t c = h * dh; c < (h + 1) * dh; ++c)
                    d += double(q.data[i * width + c]) * k.data[j * width + c];
                // A masked key scores minus infinity, which exp turns into a weight of exactly 0,
                // so it needs no special case later.
                p[j] = causal && j > i ? -INFINITY : d / std::sqrt(double(dh));
                m = std::max(m, p[j]);
            }
            // Subtracting the maximum makes the largest term exp(0) = 1. Nothing can overflow, and
            // s is at least 1, so the division below is sound.
            for (std::size_t j = 0; j < k.rows; ++j) s += p[j] = std::exp(p[j] - m);
            for (std::size_t c = h * dh; c < (h + 1) * dh; ++c) {
                double o = 0;
                for (std::size_t j = 0; j < k.rows; ++j) o += p[j] / s * v.data[j * width + c];
                out[i * width + c] = o;
            }
        }
    return out;
}

TEST(Attention, MatchesADoubleOracle) {
    struct Row {
        std::size_t nq, nk, width, heads;
        bool causal;
    };
    const Row rows[] = {
        {1, 1, 4, 1, false},   {7, 5, 10, 1, false},  {130, 70, 48, 6, false},
        {66, 66, 32, 4, true}, {3, 200, 24, 3, true},  // more keys than queries: row i still sees keys 0 … i
    };
    std::mt19937 rng(12);
    for (const Row& r : rows) {
        const Mat q = random_mat(r.nq, r.width, rng), k = random_mat(r.nk, r.width, rng),
                  v = random_mat(r.nk, r.width, rng);
        const Mat got = attention::attention(q, k, v, r.heads, r.causal);
        // The shape is asserted first because the loop below indexes got.data by the oracle's
        // size.
        ASSERT_EQ(got.rows, r.nq);
        ASSERT_EQ(got.cols, r.width);
        const auto want = oracle(q, k, v, r.heads, r.causal);
        for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_NEAR(got.data[i], want[i], 1e-5) << r.nq << "x" << r.nk << " heads " << r.heads << " at " << i;
    }
}

TEST(Attention, DefiningCases) {
    std::mt19937 rng(2);
    // Causal with nq = nk: query 0 sees key 0 alone, so row 0 is v's row 0.
    const Mat q = random_mat(9, 16, rng), k = random_mat(9, 16, rng), v = random_mat(9, 16, rng);
    const Mat c = attention::attention(q, k, v, 4, true);
    // Exact equality is meant here: with one visible key its weight is exactly 1 in each of the 4
    // heads, so no rounding is allowed to creep in.
    for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(c.data[j], v.data[j]);
    // Identical keys: uniform weights, every output row the mean of v's rows.
    Mat same = Mat::zeros(5, 16);
    // Columns differ but all five rows are equal, so any query scores the same against each key
    // and the weights are 1/5.
    for (std::size_t i = 0; i < 5; ++i)
        for (std::size_t j = 0; j < 16; ++j) same.data[i * 16 + j] = static_cast<float>(j) * 0.1f;
    const Mat vv = random_mat(5, 16, rng);
    const Mat u = attention::attention(random_mat(3, 16, rng), same, vv, 2, false);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 16; ++j) {
            float mean = 0;
            for (std::size_t t = 0; t < 5; ++t) mean += vv.data[t * 16 + j];
            EXPECT_NEAR(u.data[i * 16 + j], mean / 5, 1e-6);
        }
    // No queries: 0 rows of the full width.
    const Mat none =
        attention::attention(Mat::zeros(0, 768), random_mat(4, 768, rng), random_mat(4, 768, rng), 12, false);
    EXPECT_EQ(none.rows, 0u);
    EXPECT_EQ(none.cols, 768u);
    // Width 768 over 12 heads: dh = 64 and the scores are scaled by 1/8. Key 1 scores
    // 8·ln 3 against key 0's 0, so the weights are 1/4 and 3/4 in every head.
    Mat q1 = Mat::zeros(1, 768), k2 = Mat::zeros(2, 768);
    // Each head sums 64 equal products of 8·ln 3 / 64, which gives 8·ln 3; dividing by √64 = 8
    // leaves ln 3. The exponentials are then 1 and 3, hence 1/4 and 3/4. Scaling by the full width
    // of 768 instead of the head's 64 would miss these weights.
    for (std::size_t j = 0; j < 768; ++j) {
        q1.data[j] = 1.0f;
        k2.data[768 + j] = static_cast<float>(8.0 * std::log(3.0) / 64.0);
    }
    const Mat v2 = random_mat(2, 768, rng);
    const Mat w = attention::attention(q1, k2, v2, 12, false);
    for (std::size_t j = 0; j < 768; ++j) ASSERT_NEAR(w.data[j], 0.25f * v2.data[j] + 0.75f * v2.data[768 + j], 1e-6);
}

using AttentionDeathTest = ::testing::Test;

TEST_F(AttentionDeathTest, PreconditionsInOrder) {
    // The threadsafe style runs the test binary anew for each death check instead of only forking,
    // which matters if other threads are alive in the process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each call meets the conditions tested before it and breaks the next one, so the expected
    // message also pins down which check fires.
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 8), Mat::zeros(3, 6), Mat::zeros(3, 6), 2, false),
                 "q and k must share the internal width");
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 8), Mat::zeros(3, 8), Mat::zeros(3, 6), 2, false),
                 "k and v must share the internal width");
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 8), Mat::zeros(5, 8), Mat::zeros(4, 8), 2, false),
                 "k and v must have the same number of tokens");
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 10), Mat::zeros(3, 10), Mat::zeros(3, 10), 3, false),
                 "3 heads do not divide an internal width of 10");
    // Zero heads must be caught before the remainder is taken, since an integer remainder by zero
    // is undefined. A width of 0 is no exception.
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 0), Mat::zeros(3, 0), Mat::zeros(3, 0), 0, false),
                 "0 heads do not divide an internal width of 0");
    // Without keys there is nothing for a softmax to normalise over, so this dies, whereas an
    // empty set of queries is a valid call that returns 0 rows.
    EXPECT_DEATH((void)attention::attention(Mat::zeros(2, 8), Mat::zeros(0, 8), Mat::zeros(0, 8), 2, false),
                 "assertion failed: cols > 0");
}

}  // namespace
}  // namespace qrv::nn
