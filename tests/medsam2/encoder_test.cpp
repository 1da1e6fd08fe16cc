// The image encoder (trunk and neck): the committed stand-in checkpoint against torch's levels
// (scripts/make_medsam2_fixtures.py), loading at published sizes, load failures, the windowing
// sizes of the padded blocks, the neck's top-down step and the sine position encoding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/hiera.hpp"
#include "medsam2/neck.hpp"
#include "nn/cache.hpp"
#include "nn/gpu_tensor_layer.hpp"
#include "standin.hpp"
#include "support/dicom_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"

namespace qrv::medsam2 {
namespace {

using Bk = nn::tl::Cpu;
using T = Bk::Tensor;
using nn::cache::WeightMap;
using nn::params::Params;
using nn::tl::Shape;

using testing_standin::data_dir;
using testing_standin::read_json;

// The stand-in's weights through the checkpoint conversion the model uses.
const WeightMap& standin() {
    // Converted on the first call and shared by the tests as one const map, so a test that wants
    // other weights has to copy it, as the load cases below do with the zeros.
    static const WeightMap map = testing_standin::convert("standin.pt");
    return map;
}

// Every published encoder key with zeros of its shape.
WeightMap published_zeros() {
    WeightMap m;
    const auto keys = read_json("encoder_keys.json");
    for (const auto& [name, shape] : keys.items()) {
        nn::cache::WTensor t;
        t.shape = shape.get<std::vector<std::size_t>>();
        // The product starts at 1, so an empty shape still gets one value and the data always has
        // as many floats as the shape calls for.
        std::size_t n = 1;
        for (auto d : t.shape) n *= d;
        // Zeros are enough for the loaders, which judge keys and shapes; a pass through these
        // weights would say nothing about values.
        t.data.assign(n, 0.0f);
        m.emplace(name, std::move(t));
    }
    return m;
}

// The test slices: the script's formulas, in double, rounded to float.
T synthetic_slice(int kind) {
    // Laid out as channel, row, column: value (1, 2, 3) sits at (1 · 512 + 2) · 512 + 3 = 263171.
    std::vector<float> v(3 * 512 * 512);
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = 0; y < 512; ++y)
            for (std::size_t x = 0; x < 512; ++x) {
                // The fixtures hold torch's levels for exactly these slices, so a change to a
                // formula here needs the same change in the script and new fixtures.
                const double cd = double(c), yd = double(y), xd = double(x);
                const double val =
                    kind == 0 ? std::sin(0.05 * xd * (cd + 1) + 0.031 * yd) * std::cos(0.017 * (xd - yd))
                              : std::cos(0.011 * xd * yd / 64 + cd) + 0.5 * std::sin(0.07 * yd - 0.03 * xd * (cd + 2));
                v[(c * 512 + y) * 512 + x] = static_cast<float>(val);
            }
    return Bk::from_slice(v, Shape{1, 3, 512, 512});
}

// A trunk and a neck loaded with the same sizes, since the neck's 1 × 1 kernels take the trunk's
// level widths as their input channels.
struct Encoder {
    hiera::Hiera<Bk> trunk;
    neck::Neck<Bk> neck;
    std::vector<T> run(T slice) const {
        auto levels = trunk.forward(std::move(slice));
        // An ASSERT returns without a value and so can't stand in a function that returns levels;
        // EXPECT records the failure instead. The streamed chain is evaluated only when the check
        // fails.
        EXPECT_TRUE(levels) << levels.error().chain();
        return neck.forward(*levels);
    }
};

Encoder load_standin() {
    const Params p(standin());
    // The first number is the width of level 0, which doubles with each level, and the second the
    // neck's output width: the trunk's levels are 4, 8, 16 and 32 wide, and the neck gives 32
    // channels for each of them.
    const auto cfg = config::scaled(4, 32);
    auto trunk = hiera::Hiera<Bk>::load(p, {}, cfg);
    EXPECT_TRUE(trunk) << trunk.error().chain();
    auto nk = neck::Neck<Bk>::load(p, {}, cfg);
    EXPECT_TRUE(nk) << nk.error().chain();
    return {std::move(*trunk), std::move(*nk)};
}

TEST(EncoderStandin, StandinMatchesTorchAndIsPoolIndependent) {
    const Encoder enc = load_standin();
    const auto manifest = read_json("encoder.json");
    std::ifstream bf(data_dir() / "encoder.bin", std::ios::binary);
    const std::string blob((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>());
    for (int kind = 0; kind < 2; ++kind) {
        const auto out = enc.run(synthetic_slice(kind));
        ASSERT_EQ(out.size(), 4u);
        for (const auto& lv : manifest.at("levels")) {
            // The manifest lists the levels of both slices together, so the entries of the other
            // slice are skipped here.
            if (lv.at("slice") != kind) continue;
            const std::size_t u = lv.at("level");
            const T& t = out[u];
            EXPECT_EQ(t.shape(), Shape(lv.at("shape").get<std::vector<std::size_t>>())) << kind << "/" << u;
            // Offset and count are in floats, not bytes: with offset 10, value i = 2 starts at
            // byte 48. The fixture keeps one value out of every step, so with step 7 that value is
            // element 14 of the level.
            const std::size_t step = lv.at("step"), count = lv.at("count"), off = lv.at("offset");
            // The tolerance follows the level's largest magnitude: a level that peaks at 2.5 may
            // differ by 2.5e-4 at any element, small ones included.
            const double tol = 1e-4 * lv.at("max_abs").get<double>();
            // Checked before any read, so a short blob, or the empty one a missing file gives,
            // ends the test here and the copies below stay inside the buffer.
            ASSERT_LE((off + count) * 4, blob.size());
            for (std::size_t i = 0; i < count; ++i) {
                float want;
                // The blob is a run of chars, so each float is copied out rather than read through
                // a cast pointer, which would break the aliasing rules.
                std::memcpy(&want, blob.data() + (off + i) * 4, 4);
                ASSERT_NEAR(t.values()[i * step], want, tol)
                    << "slice " << kind << " level " << u << " at " << i * step;
            }
        }
    }
    // The same bytes on pools of one and 32 workers.
    const auto one = par::with_threads(1, [&] { return enc.run(synthetic_slice(1)); });
    const auto many = par::with_threads(32, [&] { return enc.run(synthetic_slice(1)); });
    // Comparing bytes is stricter than comparing floats: 0 and -0 would differ here. A sum whose
    // order depended on the number of workers would show up as a changed last bit.
    for (std::size_t u = 0; u < 4; ++u)
        EXPECT_EQ(std::memcmp(one[u].data(), many[u].data(), one[u].numel() * 4), 0) << "level " << u;
}

TEST(EncoderStandin, DevCommandPrintsEachLevel) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qrv_medsam2_dev_{}", ::getpid());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(nn::cache::save_tensor_map(dir / "w.safetensors", standin()));
    const T slice = synthetic_slice(0);
    const auto bytes = nn::cache::pack_le(slice.values());
    ASSERT_TRUE(fsio::write_atomic(dir / "slice.f32",
                                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    // 1000 bytes are 250 floats, where a whole slice takes 3 · 512 · 512 · 4 = 3145728 bytes.
    ASSERT_TRUE(
        fsio::write_atomic(dir / "short.f32", std::string_view(reinterpret_cast<const char*>(bytes.data()), 1000)));
    // The expected levels come from the weights in memory, while the command reads the saved file,
    // so the comparison covers the round trip through the saved map too.
    const auto want = load_standin().run(slice);

    // Ends in a space, so that each run below only has to append its quoted slice path.
    const std::string exe =
        std::string(qrv::testing::dev_exe()) + " medsam2-encode " + testing::quoted(dir / "w.safetensors") + " ";
    // Whatever goes to stderr is dropped, since the output is parsed as one JSON value and stray
    // text would make the parse throw.
    const auto r = testing::run_command(exe + testing::quoted(dir / "slice.f32") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j.at("device"), "cpu");
    EXPECT_GE(j.at("seconds").get<double>(), 0.0);
    ASSERT_EQ(j.at("levels").size(), 4u);
    for (std::size_t u = 0; u < 4; ++u) {
        const auto& l = j.at("levels")[u];
        EXPECT_EQ(Shape(l.at("shape").get<std::vector<std::size_t>>()), want[u].shape()) << u;
        // The hash covers the packed values, so the command has to give the same bits as the pass
        // in this process; no tolerance applies.
        EXPECT_EQ(l.at("sha256"), hash::sha256(nn::cache::pack_le(want[u].values()))) << u;
    }
    // A file of the wrong length and a path that is a directory must both end with status 1 and
    // the same message.
    const struct {
        std::string args, error;
    } failures[] = {
        {testing::quoted(dir / "short.f32"), "is not a file of 3 × 512 × 512 32-bit floats"},
        {testing::quoted(dir), "is not a file of 3 × 512 × 512 32-bit floats"},
    };
    for (const auto& f : failures) {
        const auto e = testing::run_command(exe + f.args);
        EXPECT_EQ(e.status, 1) << f.args << "\n" << e.output;
        EXPECT_NE(e.output.find(f.error), std::string::npos) << e.output;
    }

    // On lavapipe: the same shapes.
    testing::use_lavapipe();
    // Here stderr is merged into the output, so a failed run shows its messages in the assertion.
    // The parse then relies on a successful run writing nothing but the JSON to either stream.
    const auto g = testing::run_command(testing::gpu_child_env() + exe + testing::quoted(dir / "slice.f32") +
                                        " --device gpu 2>&1");
    ASSERT_EQ(g.status, 0) << g.output;
    const auto gj = nlohmann::json::parse(g.output);
    EXPECT_EQ(gj.at("device"), "gpu");
    ASSERT_EQ(gj.at("levels").size(), 4u);
    // Shapes only: device values are held to a tolerance in the test at the end, so their hashes
    // need not equal the host's.
    for (std::size_t u = 0; u < 4; ++u)
        EXPECT_EQ(Shape(gj.at("levels")[u].at("shape").get<std::vector<std::size_t>>()), want[u].shape()) << u;
    // A failed ASSERT returns before this line, which leaves the files in place to look at.
    std::filesystem::remove_all(dir);
}

TEST(EncoderStandin, LoadsAtPublishedSizes) {
    const WeightMap m = published_zeros();
    const Params p(m);
    const auto trunk = hiera::Hiera<Bk>::load(p);
    ASSERT_TRUE(trunk) << trunk.error().chain();
    EXPECT_EQ(trunk->blocks.size(), 12u);
    // The checkpoint stores this as [1, 96, 7, 7]; loading brings it to the 128 × 128 patch grid
    // and moves the channels last.
    EXPECT_EQ(trunk->pos_embed.shape(), (Shape{1, 128, 128, 96}));
    const auto nk = neck::Neck<Bk>::load(p);
    ASSERT_TRUE(nk) << nk.error().chain();
    // The neck's convolutions run from the deepest level up: convs.0 takes the 768 channels of
    // level 3.
    EXPECT_EQ(nk->convs[0].weight.shape(), (Shape{256, 768, 1, 1}));

    // A missing block-1 proj stops the load there (block 2 being absent too does not matter).
    const struct {
        const char* what;
        std::vector<std::string> drop;
        std::string key;
        std::vector<std::size_t> shape;
        std::string want;
    } cases[] = {
        {"missing proj",
         {"image_encoder.trunk.blocks.1.proj.weight", "image_encoder.trunk.blocks.2.norm1.weight"},
         "",
         {},
         "checkpoint is missing image_encoder.trunk.blocks.1.proj.weight"},
        {"pos_embed at another resolution",
         {},
         "image_encoder.trunk.pos_embed",
         {1, 96, 14, 14},
         "image_encoder.trunk.pos_embed has shape [1, 96, 14, 14], expected [1, 96, 7, 7]"},
        {"neck convs.0 of level 2's width",
         {},
         "image_encoder.neck.convs.0.conv.weight",
         {256, 384, 1, 1},
         "image_encoder.neck.convs.0.conv.weight has shape [256, 384, 1, 1], expected [256, 768, 1, 1]"},
    };
    // Each case starts from a fresh copy of the full map, so its dropped keys and changed shapes
    // don't reach the next one.
    for (const auto& c : cases) {
        WeightMap bad = m;
        for (const auto& k : c.drop) bad.erase(k);
        if (!c.key.empty()) {
            std::size_t n = 1;
            // The data is sized to the new shape, so the shape is the only thing wrong: [1, 96,
            // 14, 14] gets 18816 zeros.
            for (auto d : c.shape) n *= d;
            bad[c.key] = {c.shape, std::vector<float>(n, 0.0f)};
        }
        const auto t = hiera::Hiera<Bk>::load(Params(bad));
        const auto nk2 = neck::Neck<Bk>::load(Params(bad));
        // The trunk's error is taken first, so the neck case gets its text only if the trunk still
        // loads. A case in which both load yields "loaded" and fails the comparison.
        const std::string got = !t ? t.error().chain() : !nk2 ? nk2.error().chain() : "loaded";
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST(Encoder, WindowingOfThePaddedBlocks) {
    // Sizes: map side, window, padded side, windows.
    const struct {
        std::size_t side, window, padded, windows;
    } cases[] = {{32, 14, 42, 9}, {16, 7, 21, 9}, {128, 8, 128, 256}, {64, 4, 64, 256}};
    // The side is rounded up to a multiple of the window: 32 with window 14 becomes 42, which
    // gives 3 · 3 = 9 windows, while 128 with window 8 fits as it is and gives 16 · 16 = 256. The
    // windows are stacked along the batch axis.
    for (const auto& c : cases) {
        const auto w = ops::window_partition<Bk>(Bk::zeros(Shape{1, c.side, c.side, 2}), c.window);
        EXPECT_EQ(w.hp, c.padded);
        EXPECT_EQ(Bk::shape(w.windows), (Shape{c.windows, c.window, c.window, 2}));
    }
    const Encoder enc = load_standin();
    std::mt19937 rng(4);
    std::normal_distribution<float> d;
    auto random = [&](Shape s) {
        std::vector<float> v(s.numel());
        for (auto& x : v) x = d(rng);
        return Bk::from_slice(v, s);
    };
    // Blocks 4 and 11 have windows of 14 and 7, which don't divide sides of 32 and 16, so equal
    // shapes in and out show that the padding is cut off again. Block 10 also pools, halving the
    // side and doubling the width.
    EXPECT_EQ(enc.trunk.blocks[4].forward(random(Shape{1, 32, 32, 16})).shape(), (Shape{1, 32, 32, 16}));
    EXPECT_EQ(enc.trunk.blocks[10].forward(random(Shape{1, 32, 32, 16})).shape(), (Shape{1, 16, 16, 32}));
    EXPECT_EQ(enc.trunk.blocks[11].forward(random(Shape{1, 16, 16, 32})).shape(), (Shape{1, 16, 16, 32}));

    // A slice whose patch grid is not 128 × 128 is refused with its size.
    const auto bad = enc.trunk.forward(Bk::zeros(Shape{1, 3, 500, 512}));
    // 512 pixels make 128 grid cells, so 4 pixels each, and 500 rows would make only 125. The
    // refusal comes back as an error value, with the whole input shape in its text.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              "the image encoder takes a 3-channel slice of 512 × 512 pixels, not [1, 3, 500, 512]");
}

TEST(Encoder, NeckTopDown) {
    // Level 3 projects channel 0 of its input; level 2 projects nothing (zero weights).
    const auto cfg = config::scaled(1, 2);
    WeightMap m;
    for (std::size_t i = 0; i < 4; ++i) {
        // Convolution i serves level 3 - i, so its input widths are 8, 4, 2 and 1 for i from 0 to
        // 3.
        const std::size_t in = std::size_t{1} << (3 - i);
        std::vector<float> w(2 * in, 0.0f);
        // The kernel is stored output by output, so w[0] and w[in] are the weights from input
        // channel 0 to output channels 0 and 1; both outputs copy that channel.
        if (i == 0) w[0] = w[in] = 1.0f;
        if (i >= 2) w.assign(2 * in, 0.5f);
        m[fmt::format("image_encoder.neck.convs.{}.conv.weight", i)] = {{2, in, 1, 1}, w};
        m[fmt::format("image_encoder.neck.convs.{}.conv.bias", i)] = {{2}, {0.0f, 0.0f}};
    }
    const auto nk = neck::Neck<Bk>::load(Params(m), {}, cfg);
    ASSERT_TRUE(nk) << nk.error().chain();
    std::vector<T> feats;
    for (std::size_t u = 0; u < 4; ++u) {
        const std::size_t c = std::size_t{1} << u, side = std::size_t{128} >> u;
        std::vector<float> v(c * side * side);
        // Every channel holds its own pixel index, so an output value tells which pixel it came
        // from.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % (side * side));  // y · side + x
        feats.push_back(Bk::from_slice(v, Shape{1, c, side, side}));
    }
    const auto out = nk->forward(feats);
    // Pixel (5, 9) halves to (2, 4), whose index on the side of 16 is 2 · 16 + 4 = 36. Level 2's
    // own projection is zero, so the value can only have come down from level 3.
    EXPECT_EQ(out[2].values()[5 * 32 + 9], 36.0f);                       // from level 3 at (2, 4)
    EXPECT_EQ(out[3].values()[2 * 16 + 4], 36.0f);
    // Two input channels of 329 at weight 0.5 give 329. Had level 2 been passed on, the 18 it
    // holds at (2, 4) would make this 347.
    EXPECT_EQ(out[1].values()[5 * 64 + 9], 0.5f * 2 * (5 * 64 + 9));      // lateral alone
    // A fifth map of an unrelated shape must leave the four outputs as they were, to the bit.
    feats.push_back(Bk::zeros(Shape{1, 5, 3, 3}));
    const auto five = nk->forward(feats);
    for (std::size_t u = 0; u < 4; ++u) EXPECT_EQ(Bk::to_vec(five[u]), Bk::to_vec(out[u])) << u;
}

TEST(Encoder, SinePositionEncoding) {
    const auto one = neck::sine_pos_embed<Bk>(1, 1, 4);
    EXPECT_EQ(one.shape(), (Shape{1, 4, 1, 1}));
    // The only position is 1 of 1, scaled to a full turn; the 1e-6 in the divisor leaves it just
    // short of 2π, so the sine is about -6.28e-6 rather than 0.
    const double a = 1.0 / (1.0 + 1e-6) * 6.283185307179586;
    const std::vector<float> want1{static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a)),
                                   static_cast<float>(std::sin(a)), static_cast<float>(std::cos(a))};
    EXPECT_EQ(Bk::to_vec(one), want1);
    EXPECT_NEAR(want1[0], -6.2832e-6, 1e-9);

    const auto two = neck::sine_pos_embed_values(2, 2, 8);
    // Positions 1 and 2 of 2 give nearly π and 2π. With 8 channels each axis has four, two sine
    // and cosine pairs, and both halves of a pair share a divisor.
    const double y0 = 3.1415910827942515, y1 = 6.283182165588503, div[] = {1, 1, 100, 100};
    auto at = [&](std::size_t ch, std::size_t r, std::size_t c) { return two[(ch * 2 + r) * 2 + c]; };
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t r = 0; r < 2; ++r) {
            const double y = r == 0 ? y0 : y1;
            const double want = k % 2 == 0 ? std::sin(y / div[k]) : std::cos(y / div[k]);
            // The cells looked at are (0, 1) and (1, 0), where row and column differ, so swapped
            // axes would fail. The first four channels encode the row, the last four the column.
            EXPECT_EQ(at(k, r, 1 - r), static_cast<float>(want)) << k << "," << r;  // rows ignore the column
            EXPECT_EQ(at(4 + k, 1 - r, r), static_cast<float>(want)) << k << "," << r;  // columns ignore the row
        }
    // This style runs the test afresh in a new process instead of going on from a bare fork, which
    // matters once worker threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A channel count that can't be split into sine and cosine for two axes ends the process; it
    // is not returned as an error.
    EXPECT_DEATH(neck::sine_pos_embed_values(2, 2, 6), "channels must be a multiple of four");
}

// ---- the device backend ----------------------------------------------------------------------------

class EncoderGpu : public testing::GpuTest {};

// The stand-in's four levels on lavapipe within 1e-4 of the host's, relative to each level's
// largest value; a device failure during the pass reaches the caller as its exception.
TEST_F(EncoderGpu, LevelsMatchTheHost) {
    using G = nn::tl::Gpu;
    const auto& dev = context().device();
    const Params p(standin());
    const auto cfg = config::scaled(4, 32);
    const auto trunk = hiera::Hiera<G>::load(p, dev, cfg);
    ASSERT_TRUE(trunk) << trunk.error().chain();
    const auto nk = neck::Neck<G>::load(p, dev, cfg);
    ASSERT_TRUE(nk) << nk.error().chain();
    const Encoder host = load_standin();
    for (int kind = 0; kind < 2; ++kind) {
        const T slice = synthetic_slice(kind);
        const auto want = host.run(slice);
        auto levels = trunk->forward(G::from_slice(slice.values(), slice.shape(), dev), dev);
        ASSERT_TRUE(levels) << levels.error().chain();
        const auto got = nk->forward(*levels);
        ASSERT_EQ(got.size(), 4u);
        for (std::size_t u = 0; u < 4; ++u) {
            ASSERT_EQ(G::shape(got[u]), want[u].shape()) << u;
            const auto g = G::to_vec(got[u]);
            // The scale comes from the host's level, so one that peaks at 3 allows 3e-4 per
            // element, and a level of zeros would have to match exactly.
            double scale = 0;
            for (float v : want[u].values()) scale = std::max(scale, double(std::fabs(v)));
            for (std::size_t i = 0; i < g.size(); ++i)
                ASSERT_NEAR(g[i], want[u].values()[i], 1e-4 * scale)
                    << "slice " << kind << " level " << u << " at " << i;
        }
    }

    // A failure injected into the tenth submission of the pass.
    const T slice = synthetic_slice(0);
    // Uploaded before the failure is armed, so that the count falls on the pass and not on the
    // upload.
    const auto input = G::from_slice(slice.values(), slice.shape(), dev);
    nn::gpu::testing::fail_submission(10, -2);
    EXPECT_THROW((void)trunk->forward(input, dev), nn::gpu::Failure);
    // The same failure through the guard of a run.
    nn::gpu::testing::fail_submission(10, -2);
    // The guard turns the device's exception into an error value. An ordinary error from the trunk
    // would leave through QRV_TRY instead, so the kind and message checked below tell the two
    // apart.
    const auto guarded = nn::device::guarded([&]() -> Result<std::size_t> {
        QRV_TRY(auto l, trunk->forward(input, dev));
        return l.size();
    });
    EXPECT_THAT(guarded, testing::FailsWith(ErrorKind::Failed, nn::device::kBackendPanic));
}

}  // namespace
}  // namespace qrv::medsam2
