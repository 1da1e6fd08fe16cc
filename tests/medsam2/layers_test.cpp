// Layer modules and the encoder's size record: loading (transposition, exact shapes, first
// failure wins) and the forward passes' defining cases.
#include "medsam2/layers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "medsam2/config.hpp"
#include "nn/cache.hpp"

namespace qrv::medsam2::layers {
namespace {

using Bk = nn::tl::Cpu;
using T = Bk::Tensor;
using nn::cache::WeightMap;
using nn::cache::WTensor;

std::vector<float> filled(std::size_t n, float v) { return std::vector<float>(n, v); }

// The seed makes the values repeatable within a build, but the standard leaves the normal
// distribution's algorithm open, so expectations are computed from the same weights rather than
// written as literals.
std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

template <class R>
std::string error_of(const R& r) {
    // Success becomes a word no error text equals, so a load that should have failed shows up as a
    // plain mismatch in the case tables.
    return r ? std::string("loaded") : r.error().chain();
}

void put(WeightMap& m, const std::string& name, std::vector<std::size_t> shape, std::vector<float> data) {
    // Assignment replaces an entry of the same name; the caller keeps the data's length in step
    // with the shape.
    m[name] = WTensor{std::move(shape), std::move(data)};
}
void put_linear(WeightMap& m, const std::string& prefix, std::size_t out, std::size_t in, unsigned seed) {
    // Stored as [out, in], the checkpoint's order, which loading transposes. The bias takes its
    // own seed so that it doesn't repeat the weight's first values.
    put(m, prefix + ".weight", {out, in}, random_values(out * in, seed));
    put(m, prefix + ".bias", {out}, random_values(out, seed + 1000));
}

TEST(Layers, LinearLoadsTransposed) {
    WeightMap m;
    put(m, "l.weight", {2, 3}, {1, 2, 3, 4, 5, 6});
    put(m, "l.bias", {2}, {0.5f, -0.5f});
    const auto lin = Lin<Bk>::load(Params(m), "l", 2, 3);
    ASSERT_TRUE(lin) << lin.error().chain();
    EXPECT_EQ(lin->weight.shape(), (Shape{3, 2}));
    EXPECT_EQ(Bk::to_vec(lin->weight), (std::vector<float>{1, 4, 2, 5, 3, 6}));
    // The input picks row 0 of the transposed weight, {1, 4}, and the bias of {0.5, -0.5} makes it
    // {1.5, 3.5}.
    EXPECT_EQ(Bk::to_vec((*lin)(Bk::from_slice(std::vector<float>{1, 0, 0}, Shape{1, 1, 3}))),
              (std::vector<float>{1.5f, 3.5f}));
}

TEST(Layers, LoadFailuresNameTheFirstBadKey) {
    WeightMap m;
    put(m, "a.weight", {2, 3}, filled(6, 1));                 // no bias
    put(m, "t.weight", {3, 2}, filled(6, 1));                 // stored transposed
    put(m, "t.bias", {2}, filled(2, 0));
    // 256 channels at rate 2 leave 128 inside the attention, so these weights suit rate 2; the
    // case that loads them with rate 1 expects 256 and stops at the query weight.
    put_linear(m, "att.q_proj", 128, 256, 1);
    put_linear(m, "att.k_proj", 128, 64, 2);                  // v_proj missing, out_proj present
    put_linear(m, "att.out_proj", 256, 128, 3);
    // With 16 groups over 16 channels each kernel sees one input channel, so the second dimension
    // has to be 1.
    put(m, "dw.weight", {16, 16, 7, 7}, filled(16 * 16 * 49, 0));  // a full kernel, not a depthwise one
    put(m, "dw.bias", {16}, filled(16, 0));
    const Params p(m);
    // The loads run while this table is built, and the loop below only compares their texts.
    const struct {
        std::string what;
        std::string got;
        std::string text;
    } cases[] = {
        {"missing bias", error_of(Lin<Bk>::load(p, "a", 2, 3)), "checkpoint is missing a.bias"},
        {"transposed weight", error_of(Lin<Bk>::load(p, "t", 2, 3)), "t.weight has shape [3, 2], expected [2, 3]"},
        {"attention stops at v", error_of(SamAttention<Bk>::load(p, "att", 8, 2, 64)),
         "checkpoint is missing att.v_proj.weight"},
        {"rate 2 wants [128, 256] queries", error_of(SamAttention<Bk>::load(p, "att", 8, 1, 64)),
         "att.q_proj.weight has shape [128, 256], expected [256, 256]"},
        {"depthwise wants [16, 1, 7, 7]", error_of(Conv<Bk>::load(p, "dw", 16, 16, 7, 1, 3, 16)),
         "dw.weight has shape [16, 16, 7, 7], expected [16, 1, 7, 7]"},
        {"norm", error_of(Norm<Bk>::load_eps(p, "n", 4, 1e-6)), "checkpoint is missing n.weight"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got, c.text) << c.what;
    }
}

TEST(Layers, MlpCases) {
    WeightMap m;
    put_linear(m, "mlp.layers.0", 5, 3, 10);
    // This layer gives -1 everywhere, which the activation turns to 0, so the last layer adds
    // nothing to its bias and both rows come out as that bias. Its -2 also shows that no
    // activation follows the last layer.
    put(m, "mlp.layers.1.weight", {5, 5}, filled(25, 0));
    put(m, "mlp.layers.1.bias", {5}, filled(5, -1));
    put(m, "mlp.layers.2.weight", {4, 5}, random_values(20, 11));
    put(m, "mlp.layers.2.bias", {4}, {-2, 0.5f, 3, -0.25f});
    const Params p(m);
    const std::vector<float> x{0.3f, -1, 2, 4, 0, -5};
    const T xt = Bk::from_slice(x, Shape{2, 3});
    // Layers lie between neighbouring entries, so four sizes make three layers and a single size
    // makes none. The cases hold spans into these arrays, which must outlive them.
    const std::size_t dims[] = {3, 5, 5, 4};
    const std::size_t none[] = {3};
    const struct {
        const char* what;
        std::span<const std::size_t> dims;
        bool sigmoid;
        std::vector<float> want;
    } cases[] = {
        {"zero layers pass the input through", none, false, x},
        {"zero layers with the sigmoid", none, true, {}},
        {"a zeroed middle layer leaves the last bias", dims, false, {-2, 0.5f, 3, -0.25f, -2, 0.5f, 3, -0.25f}},
        {"the same with the sigmoid", dims, true, {}},
    };
    for (const auto& c : cases) {
        const auto mlp = Mlp<Bk>::load_with(p, "mlp", c.dims, c.sigmoid);
        ASSERT_TRUE(mlp) << c.what << ": " << mlp.error().chain();
        const auto y = Bk::to_vec(mlp->apply(xt));
        if (!c.sigmoid) {
            EXPECT_EQ(y, c.want) << c.what;
            continue;
        }
        // With the sigmoid only the open range is checked here; one exact value follows after the
        // loop.
        for (float v : y) EXPECT_TRUE(v > 0.0f && v < 1.0f) << c.what;
    }
    // The sigmoid of the pass-through is the sigmoid of the input.
    const auto mlp = Mlp<Bk>::load_with(p, "mlp", none, true);
    // Element 1 of the input is -1, and its sigmoid is 1 / (1 + e), about 0.269.
    EXPECT_FLOAT_EQ(Bk::to_vec(mlp->apply(xt))[1], 1.0f / (1.0f + std::exp(1.0f)));
}

TEST(Layers, AttentionSplitsHeadsAndAttends) {
    std::vector<float> x(5 * 128);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    const T s = SamAttention<Bk>::split(Bk::from_slice(x, Shape{1, 5, 128}), 8, 128);
    ASSERT_EQ(s.shape(), (Shape{1, 8, 5, 16}));
    // Each of the 8 heads takes 16 neighbouring channels, so head 1, token 3, channel 1 comes from
    // channel 16 + 1 = 17 of token 3, which holds 3 · 128 + 17 = 401.
    EXPECT_EQ(s.values()[(1 * 5 + 3) * 16 + 1], static_cast<float>(3 * 128 + 17));

    WeightMap m;
    put_linear(m, "att.q_proj", 128, 256, 1);
    put_linear(m, "att.k_proj", 128, 64, 2);
    put_linear(m, "att.v_proj", 128, 64, 3);
    put_linear(m, "att.out_proj", 256, 128, 4);
    const auto att = SamAttention<Bk>::load(Params(m), "att", 8, 2, 64);
    ASSERT_TRUE(att) << att.error().chain();
    const T q = Bk::from_slice(random_values(5 * 256, 5), Shape{1, 5, 256});
    // With a single key the softmax gives it weight 1 whatever the scores, so the result doesn't
    // depend on the queries and can be worked out without the attention.
    const T kv = Bk::from_slice(random_values(64, 6), Shape{1, 1, 64});
    const T y = att->forward(q, kv, kv);
    ASSERT_EQ(y.shape(), (Shape{1, 5, 256}));
    // One key: every query gets out_proj(v_proj(v)).
    const auto want = Bk::to_vec(att->out_proj(att->v_proj(kv)));
    for (std::size_t t = 0; t < 5; ++t)
        for (std::size_t c = 0; c < 256; ++c) ASSERT_NEAR(y.values()[t * 256 + c], want[c], 1e-5);
}

TEST(Config, BlockTable) {
    const auto rows = config::blocks();
    ASSERT_EQ(rows.size(), 12u);
    const std::size_t window[] = {8, 8, 4, 4, 14, 0, 14, 0, 14, 0, 14, 7};
    for (std::size_t i = 0; i < 12; ++i) {
        // The width of a head stays at 96 while the number of heads grows: 768 channels make 8
        // heads.
        EXPECT_EQ(rows[i].dim_out / rows[i].heads, 96u) << i;
        if (i > 0) {
            EXPECT_EQ(rows[i].dim_in, rows[i - 1].dim_out) << i;
        }
        EXPECT_EQ(rows[i].window, window[i]) << i;
        EXPECT_EQ(rows[i].q_pool, i == 1 || i == 3 || i == 10) << i;
        // The three pooling blocks take the grid from 128 to 64, 32 and 16, the sides of the four
        // levels the neck reads.
        EXPECT_EQ(rows[i].grid_out, rows[i].q_pool ? rows[i].grid_in / 2 : rows[i].grid_in) << i;
    }
    EXPECT_EQ(rows[0].dim_in, 96u);
    EXPECT_EQ(rows[11].dim_out, 768u);
    const auto small = config::scaled(4, 32);
    // This 32 is the base width 4 doubled three times, not the second argument, which sets the
    // neck's width. The heads stay at 8, so each is only 4 channels wide, and the grid isn't
    // scaled at all.
    EXPECT_EQ(small.blocks[11].dim_out, 32u);
    EXPECT_EQ(small.blocks[11].heads, 8u);
    EXPECT_EQ(small.grid, 128u);
}

}  // namespace
}  // namespace qrv::medsam2::layers
