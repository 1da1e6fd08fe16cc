/*
 * Tests tiled prediction from the placement of tiles up to the final label volume. A fake hook
 * object stands in for the network: predict hands it each normalised tile, takes the logits back
 * and reports progress to it, and the hook can fail, return the wrong length or ask to stop. The
 * smaller tests fix single rules such as padding, ties and limits. The last one compares predict
 * with a plain accumulation over the whole grid, which shares its tile positions and weights but
 * none of its buffering.
 */
#include "autoseg/infer.hpp"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "base/par.hpp"
#include "support/result_matchers.hpp"

namespace qrv::autoseg::infer {
namespace {

// Hooks around a forward function, recording what the prediction hands them.
struct FakeHooks final : InferHooks {
    // Must be set before predict runs, because calling an empty function throws.
    std::function<Result<std::vector<float>>(std::span<const float>)> fn;
    std::size_t forwards = 0;
    std::vector<std::pair<std::size_t, std::size_t>> done;
    std::vector<std::vector<float>> tiles;
    // Off by default, since keeping tiles copies each one.
    bool keep_tiles = false;
    // The default is the largest value, so tile_done never asks to stop unless a test lowers it.
    std::size_t stop_after = std::numeric_limits<std::size_t>::max();

    Result<std::vector<float>> forward(std::span<const float> tile) override {
        // Counted before the call, so a forward that fails is included.
        ++forwards;
        // The span is valid for the call at most as far as this hook knows, so the values are
        // copied.
        if (keep_tiles) tiles.emplace_back(tile.begin(), tile.end());
        return fn(tile);
    }
    bool tile_done(std::size_t n, std::size_t total) override {
        done.emplace_back(n, total);
        // False asks predict to cancel. With stop_after = 1 the first call compares 1 < 1 and
        // stops there.
        return n < stop_after;
    }
};

// A forward returning `values` for every class and voxel of a tile.
std::function<Result<std::vector<float>>(std::span<const float>)> constant(std::size_t classes,
                                                                           std::vector<float> per_class) {
    // Captures by value because the returned function outlives the parameters.
    return [=](std::span<const float> tile) {
        std::vector<float> out;
        // Writes one whole tile per class, class after class, which is the layout predict expects.
        // A shorter list repeats, so {0.0f} serves 256 classes.
        for (std::size_t c = 0; c < classes; ++c) out.insert(out.end(), tile.size(), per_class[c % per_class.size()]);
        return Result<std::vector<float>>(std::move(out));
    };
}

// Bounds far outside the test data, mean 0 and std 1, so values reach the hook unchanged.
const Normalization kIdentity{-1e9f, 1e9f, 0.0f, 1.0f};

TEST(TilePositionsTest, CoverThePaddedAxisFlush) {
    struct Case {
        std::size_t d, p;
        std::vector<std::size_t> want;
    };
    // The expected starts divide the free span evenly, with gaps no wider than the step allows.
    // For 300 and 112 the span is 188 and the step 0.8 × 112 = 89.6, which needs three gaps of
    // 62.67: 0, 63, 125, 188. An axis no longer than the patch gives the single start 0.
    const Case cases[] = {
        {200, 128, {0, 72}},
        {300, 112, {0, 63, 125, 188}},
        {9, 4, {0, 3, 5}},  // a = 2.5 rounds away from zero
        {500, 128, {0, 93, 186, 279, 372}},
        {128, 128, {0}},
        {100, 128, {0}},
        {129, 128, {0, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(tile_positions(c.d, c.p, 0.8), c.want) << c.d << " / " << c.p;
    // A one-voxel patch repeats a position where the spacing rounds onto the same voxel.
    EXPECT_EQ(tile_positions(5, 1, 0.8), (std::vector<std::size_t>{0, 1, 2, 2, 3, 4}));
    // A vanishing step gives at most two positions per voxel, not a runaway list.
    EXPECT_EQ(tile_positions(10, 4, 1e-30), (std::vector<std::size_t>{0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}));
}

TEST(GaussianTest, PeakAtTheLowerMiddleAndUnnormalised) {
    const auto g = gaussian_weights(128);
    ASSERT_EQ(g.size(), 128u);
    // The peak is on index 64 = 128 / 2, not between 63 and 64. The values fit a sigma of 128 / 8
    // = 16: index 0 is 64 away, and 64² / (2 × 16²) = 8 gives exp(-8).
    EXPECT_EQ(g[64], 1.0f);
    EXPECT_EQ(g[0], static_cast<float>(std::exp(-8.0)));
    EXPECT_NEAR(g[0], 0.000335, 1e-6);
    EXPECT_NEAR(g[127], 0.000430, 1e-6);
    EXPECT_NE(g[0], g[127]);  // not symmetric about the tile's middle
    // Both are 63 voxels from the peak; index 0 has no partner on the other side.
    EXPECT_EQ(g[1], g[127]);
    EXPECT_EQ(g[63], g[65]);
    EXPECT_EQ(gaussian_weights(1), std::vector<float>{1.0f});
}

// A volume shorter than the patch is padded with the odd voxel after it; padded tile voxels read
// 0 and the rest are clipped and normalised.
TEST(PredictTest, PaddingAndNormalisation) {
    const Normalization norm{-1000.0f, 1000.0f, 10.0f, 2.0f};
    struct Case {
        std::size_t d, before, after;
    };
    // The padding fills the axis up to 128: 100 needs 28, split 14 and 14, while 101 needs 27,
    // split 13 and 14.
    for (const Case& c : {Case{100, 14, 14}, Case{101, 13, 14}, Case{128, 0, 0}}) {
        const std::size_t d = c.d, before = c.before;
        std::mt19937 rng(static_cast<unsigned>(d));
        std::uniform_real_distribution<float> val(-2000.0f, 2000.0f);
        std::vector<float> input(d);
        // Values reach ±2000 while the bounds are ±1000, so both sides of the clipping are
        // exercised.
        for (auto& v : input) v = std::trunc(val(rng));
        FakeHooks hooks;
        hooks.keep_tiles = true;
        hooks.fn = constant(2, {0.0f, 1.0f});
        const auto labels = predict(input, {d, 1, 1}, 2, {128, 1, 1}, norm, 0.8, hooks);
        ASSERT_TRUE(labels) << labels.error().chain();
        // Class 1 has the larger logit throughout. The result has d labels and not 128, so the
        // padding must be cut off again.
        EXPECT_EQ(*labels, std::vector<std::uint8_t>(d, 1));
        ASSERT_EQ(hooks.tiles.size(), 1u);
        const auto& tile = hooks.tiles[0];
        const std::size_t after = c.after;
        ASSERT_EQ(before + d + after, 128u);
        for (std::size_t z = 0; z < 128; ++z) {
            if (z < before || z >= 128 - after) {
                // Padding is 0 after normalisation. A padded input value of 0 would instead give
                // (0 - 10) × 0.5 = -5.
                EXPECT_EQ(tile[z], 0.0f) << "padding at " << z;
            } else {
                const float v = std::min(1000.0f, std::max(-1000.0f, input[z - before]));
                // An input of 1500 is clipped to 1000 and becomes 495. The comparison is exact
                // because the factor 0.5 is exactly 1 / std.
                EXPECT_EQ(tile[z], (v - 10.0f) * 0.5f) << z;
            }
        }
    }
}

TEST(PredictTest, ClassLimitAndLogitLength) {
    const std::vector<float> input(4 * 4 * 4, 0.0f);
    FakeHooks hooks;
    hooks.fn = constant(256, {0.0f});
    auto r = predict(input, {4, 4, 4}, 256, {4, 4, 4}, kIdentity, 0.8, hooks);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "too many classes for u8 labels"));
    // The class count is refused before a forward is spent on it.
    EXPECT_EQ(hooks.forwards, 0u);

    // 255 classes: the last one wins everywhere.
    std::vector<float> ramp(255);
    for (std::size_t c = 0; c < 255; ++c) ramp[c] = static_cast<float>(c);
    hooks.fn = constant(255, ramp);
    r = predict(input, {4, 4, 4}, 255, {4, 4, 4}, kIdentity, 0.8, hooks);
    ASSERT_TRUE(r) << r.error().chain();
    // The highest label is 254, so 255 classes still fit in a byte.
    EXPECT_EQ(*r, std::vector<std::uint8_t>(64, 254));

    // A grid no machine holds is refused before its ring or labels exist.
    const std::size_t calls = hooks.forwards;
    // The product is 2^80, which would wrap to 0 in 64 bits, so the size has to be judged without
    // a wrapped product. The input holds just 64 values and must not be read at this extent.
    r = predict(input, {std::size_t{1} << 40, std::size_t{1} << 40, 1}, 3, {4, 4, 4}, kIdentity, 0.8, hooks);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("the model grid of 1099511627776×1099511627776×1 voxels needs "))
        << r.error().chain();
    EXPECT_EQ(hooks.forwards, calls);

    // One tile has 64 voxels, so three classes need 192 logits. A shorter answer must be caught
    // before it is indexed.
    hooks.fn = [](std::span<const float>) { return Result<std::vector<float>>(std::vector<float>(5)); };
    r = predict(input, {4, 4, 4}, 3, {4, 4, 4}, kIdentity, 0.8, hooks);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "model returned 5 logits, expected 192"));

    hooks.fn = [](std::span<const float>) -> Result<std::vector<float>> {
        return std::unexpected(Error("out of device memory", ErrorKind::Io).context("run tile"));
    };
    r = predict(input, {4, 4, 4}, 3, {4, 4, 4}, kIdentity, 0.8, hooks);
    ASSERT_FALSE(r);
    // The hook's error passes through unchanged, with its kind and context and nothing added.
    EXPECT_EQ(r.error(), Error("out of device memory", ErrorKind::Io).context("run tile"));
}

TEST(PredictTest, TileProgressAndCancel) {
    const std::size_t d0 = 9, d1 = 300, d2 = 5;
    const std::vector<float> input(d0 * d1 * d2, 1.0f);
    FakeHooks hooks;
    hooks.fn = constant(2, {1.0f, 0.0f});
    auto r = predict(input, {d0, d1, d2}, 2, {4, 112, 5}, kIdentity, 0.8, hooks);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(*r, std::vector<std::uint8_t>(input.size(), 0));
    // The three axes give the starts {0, 3, 5}, {0, 63, 125, 188} and {0}.
    ASSERT_EQ(hooks.done.size(), 12u);  // 3 × 4 × 1 positions
    // Progress counts finished tiles from 1, in order, against a total that stays the same.
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(hooks.done[i], std::make_pair(i + 1, std::size_t{12}));
    EXPECT_EQ(hooks.forwards, 12u);

    FakeHooks stop;
    stop.fn = constant(2, {1.0f, 0.0f});
    stop.stop_after = 1;
    r = predict(input, {d0, d1, d2}, 2, {4, 112, 5}, kIdentity, 0.8, stop);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));
    // Cancelling after the first tile means that the second is never computed.
    EXPECT_EQ(stop.forwards, 1u);
}

// Equal sums go to the lowest class; NaN never wins; all −∞ or NaN gives the background.
TEST(PredictTest, TieBreaks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> per_class;
        std::uint8_t want;
    };
    // A NaN must not block the classes after it: {-1, NaN, -0.5} gives 2. In {0, 2, 3, 3} the two
    // highest are equal and the lower index 2 wins.
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 0}, {{0.0f, 2.0f, 3.0f, 3.0f}, 2}, {{-1.0f, nan, -0.5f}, 2},
        {{nan, -inf, -inf}, 0},  {{-inf, nan, 1.0f}, 2},
    };
    const std::vector<float> input(3 * 5 * 2, 0.0f);
    for (const Case& c : cases) {
        FakeHooks hooks;
        hooks.fn = constant(c.per_class.size(), c.per_class);
        // The patch is smaller than the grid on two axes, so tiles overlap and the rules are
        // tested on weighted sums, not on single logits.
        const auto r = predict(input, {3, 5, 2}, c.per_class.size(), {2, 3, 2}, kIdentity, 0.8, hooks);
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(*r, std::vector<std::uint8_t>(input.size(), c.want))
            << "case with " << c.per_class.size() << " classes";
    }
}

// A forward whose logits depend on the tile's values, the tile's number and the voxel, with ties,
// −∞ and values of both signs, so that any misplaced, missed or doubled contribution shows.
std::vector<float> fake_logits(std::span<const float> tile, std::size_t tile_no, std::size_t classes) {
    std::vector<float> out(classes * tile.size());
    for (std::size_t c = 0; c < classes; ++c)
        for (std::size_t v = 0; v < tile.size(); ++v) {
            // Mixes tile, class and voxel into one number, so a logit taken from the wrong place
            // very likely differs. The unsigned product may wrap without harm.
            std::uint64_t h = (tile_no * 1000003u + c * 7919u + v) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
            // The remainder becomes a multiple of 0.5 from -2 to 2, for example 7 gives 1.5. So
            // few values make ties common. The cast to int comes before the subtraction, which
            // would wrap in unsigned arithmetic.
            float l = static_cast<float>(static_cast<int>(h % 9) - 4) * 0.5f;
            // Ties class 1 to the tile's content. With the normalisation used below, an input of
            // -1000 becomes about -2.97 and lowers the logit by 1, while 1000 becomes about 2.74
            // and adds 0, so wrong input can change labels.
            if (c == 1) l += std::floor(tile[v] * 0.01f);
            if (h % 211 == 0) l = -std::numeric_limits<float>::infinity();
            out[c * tile.size() + v] = l;
        }
    return out;
}

// The whole-grid accumulation the ring stands in for: every tile's weighted logits summed into a
// full C × d0 × d1 × d2 volume in tile order, then the strict argmax.
std::vector<std::uint8_t> brute_force(const std::vector<float>& input, Dims3 d, std::size_t classes, Dims3 p,
                                      const Normalization& norm, double step) {
    std::array<std::vector<std::size_t>, 3> pos;
    std::array<std::vector<float>, 3> g;
    std::array<std::size_t, 3> pad{};
    for (std::size_t k = 0; k < 3; ++k) {
        pos[k] = tile_positions(d[k], p[k], step);
        g[k] = gaussian_weights(p[k]);
        // Voxels of padding before the grid; the odd one goes after it. Extent 4 with patch 7
        // gives 3 / 2 = 1 in front and 2 behind.
        pad[k] = (std::max(d[k], p[k]) - d[k]) / 2;
    }
    const std::size_t nvox = d[0] * d[1] * d[2];
    std::vector<float> acc(classes * nvox, 0.0f);
    std::vector<float> tile(p[0] * p[1] * p[2]);
    const float scale = 1.0f / std::max(norm.std, 1e-8f);
    // Counts tiles with the last axis running fastest. The prediction must call its hook in the
    // same order, because the number enters the logits.
    std::size_t tile_no = 0;
    for (std::size_t a : pos[0])
        for (std::size_t b : pos[1])
            for (std::size_t e : pos[2]) {
                // Turns a position inside the tile into an index of the unpadded volume, or -1 in
                // the padding. With pad 1 and extent 4, padded positions 1 to 4 map to 0 to 3, and
                // 0 or 5 give -1.
                const auto volume_index = [&](std::size_t z, std::size_t y, std::size_t x) -> std::ptrdiff_t {
                    const std::size_t q[3] = {a + z, b + y, e + x};
                    for (std::size_t k = 0; k < 3; ++k)
                        if (q[k] < pad[k] || q[k] >= pad[k] + d[k]) return -1;
                    return static_cast<std::ptrdiff_t>(((q[0] - pad[0]) * d[1] + (q[1] - pad[1])) * d[2] +
                                                       (q[2] - pad[2]));
                };
                for (std::size_t z = 0; z < p[0]; ++z)
                    for (std::size_t y = 0; y < p[1]; ++y)
                        for (std::size_t x = 0; x < p[2]; ++x) {
                            const auto vi = volume_index(z, y, x);
                            // Stays 0 for padding, which bypasses clipping and normalisation.
                            float v = 0.0f;
                            if (vi >= 0)
                                v = (std::min(norm.clip_high,
                                              std::max(norm.clip_low, input[static_cast<std::size_t>(vi)])) -
                                     norm.mean) *
                                    scale;
                            tile[(z * p[1] + y) * p[2] + x] = v;
                        }
                const auto logits = fake_logits(tile, tile_no++, classes);
                for (std::size_t z = 0; z < p[0]; ++z)
                    for (std::size_t y = 0; y < p[1]; ++y)
                        for (std::size_t x = 0; x < p[2]; ++x) {
                            const auto vi = volume_index(z, y, x);
                            // Logits over padding are dropped, as no label exists there.
                            if (vi < 0) continue;
                            for (std::size_t c = 0; c < classes; ++c) {
                                const float l = logits[((c * p[0] + z) * p[1] + y) * p[2] + x];
                                // Float products round differently in another order, and the
                                // labels are compared exactly, so reordering the factors could tip
                                // a near tie.
                                acc[c * nvox + static_cast<std::size_t>(vi)] += g[1][y] * g[0][z] * l * g[2][x];
                            }
                        }
            }
    std::vector<std::uint8_t> labels(nvox, 0);
    for (std::size_t v = 0; v < nvox; ++v) {
        // Starting at -∞ with a strict comparison gives three results at once: the lowest class
        // wins a tie, a NaN sum never wins, and a voxel whose sums are all -∞ keeps label 0.
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < classes; ++c)
            if (acc[c * nvox + v] > best) {
                best = acc[c * nvox + v];
                labels[v] = static_cast<std::uint8_t>(c);
            }
    }
    return labels;
}

TEST(PredictTest, RingMatchesWholeGridAccumulationOnRandomGrids) {
    std::mt19937 rng(2026);
    // Patches of 1 to 7 against extents of 1 to 13 give padded axes, single tiles and overlapping
    // ones, often mixed within one trial.
    std::uniform_int_distribution<std::size_t> dim(1, 13), pat(1, 7), cls(1, 6);
    std::uniform_real_distribution<float> hu(-1200.0f, 1500.0f);
    const double steps[] = {0.5, 0.8, 1.0};
    for (int trial = 0; trial < 100; ++trial) {
        // Braces evaluate from left to right, so the seed fixes which axis gets which number.
        const Dims3 d{dim(rng), dim(rng), dim(rng)};
        const Dims3 p{pat(rng), pat(rng), pat(rng)};
        const std::size_t classes = cls(rng);
        const double step = steps[trial % 3];
        const Normalization norm{-1000.0f, 1000.0f, 40.0f, 350.0f};
        std::vector<float> input(d[0] * d[1] * d[2]);
        for (auto& v : input) v = std::trunc(hu(rng));
        // Computed once per trial and used for both thread counts, so the two runs must also agree
        // with each other.
        const auto want = brute_force(input, d, classes, p, norm, step);
        for (const int threads : {1, 32}) {
            FakeHooks hooks;
            // Restarts at 0 for each run, like the counter in brute_force; carried over, it would
            // change the logits of the second run. The lambda holds it by reference, so it must be
            // declared outside the lambda.
            std::size_t tile_no = 0;
            hooks.fn = [&](std::span<const float> tile) {
                return Result<std::vector<float>>(fake_logits(tile, tile_no++, classes));
            };
            // One worker and 32 must give identical labels, so no sum may depend on how the work
            // is split.
            const auto got =
                par::with_threads(threads, [&] { return predict(input, d, classes, p, norm, step, hooks); });
            ASSERT_TRUE(got) << got.error().chain();
            ASSERT_EQ(*got, want) << "trial " << trial << " on " << threads << " workers: grid " << d[0] << "×" << d[1]
                                  << "×" << d[2] << ", patch " << p[0] << "×" << p[1] << "×" << p[2] << ", " << classes
                                  << " classes";
        }
    }
}

}  // namespace
}  // namespace qrv::autoseg::infer
