// The decoding side of the segmentation network on the committed stand-in and its variants
// (scripts/make_medsam2_fixtures.py): the mask decoder and its selection, the rotary memory
// attention, the model assembly and its load failures, slice encoding, the SAM head against
// torch, and a mask taken as a slice's output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/decoder.hpp"
#include "medsam2/memattn.hpp"
#include "medsam2/model.hpp"
#include "medsam2/neck.hpp"
#include "medsam2/prompt.hpp"
#include "medsam2/sam.hpp"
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
using Model = model::Medsam2<Bk>;

// The tests derive their channel counts from this, for example D / 8 = 4 and D / 4 = 8 for the two
// high-resolution maps.
constexpr std::size_t D = 32;  // the stand-in's model width
// Memory tokens are M wide while the image tokens that query them are D wide, so the two are not
// interchangeable in the attention tests.
constexpr std::size_t M = 8;   // its memory width

using testing_standin::convert;
using testing_standin::data_dir;
using testing_standin::read_json;
using testing_standin::standin_model;
using testing_standin::wave;

// Returns a shared reference. A test that erases or overwrites weights takes its own copy first,
// or later tests would see the change.
const WeightMap& standin() { return testing_standin::standin_weights(); }
const config::Config& cfg() { return testing_standin::standin_config(); }

// The stand-in with one variant of the script applied.
WeightMap variant(const std::string& name) {
    // Converted on the first call and kept. A patch is stored under "<variant>/<weight key>", so
    // one file serves the different variants.
    static const WeightMap patches = convert("variants.pt");
    WeightMap m = standin();
    const auto list = read_json("variants.json");
    // Removal comes before patching, so a key that is both removed and patched ends up with the
    // patched tensor. at() throws on a variant name that the JSON does not list.
    for (const auto& key : list.at(name).at("remove")) m.erase(key.get<std::string>());
    const std::string pre = name + "/";
    // The slash is part of the prefix, so a variant whose name merely begins like another one does
    // not pick up its patches. substr then leaves the plain weight key, which is replaced or
    // added.
    for (const auto& [key, t] : patches)
        if (key.starts_with(pre)) m[key.substr(pre.size())] = t;
    return m;
}

// A binary mask of shape [1, 1, size, size] with its centre given as row, then column. The rim is
// inclusive: for centre (256, 256) and r = 100, pixel (256, 356) gives 100² <= 100² and is 1,
// while (256, 357) is 0.
T disk(std::size_t size, double cy, double cx, double r) {
    std::vector<float> v(size * size);
    for (std::size_t y = 0; y < size; ++y)
        for (std::size_t x = 0; x < size; ++x) {
            const double dy = double(y) - cy, dx = double(x) - cx;
            v[y * size + x] = dy * dy + dx * dx <= r * r ? 1.0f : 0.0f;
        }
    return Bk::from_slice(v, Shape{1, 1, size, size});
}

// Copies into a vector so that gtest can compare and print whole tensors. The copy also outlives
// the tensor it came from.
std::vector<float> values(const T& t) { return {t.values().begin(), t.values().end()}; }

// Compares bit patterns, which is stricter than float equality: 0.0 and -0.0 differ here. The
// shape test comes first, so memcmp reads equally long buffers; 4 is the size of a float.
bool same_bytes(const T& a, const T& b) {
    return a.shape() == b.shape() && std::memcmp(a.data(), b.data(), a.numel() * 4) == 0;
}

// A host tensor on backend K's device.
template <class K>
typename K::Tensor up(const T& t, const typename K::Device& device) {
    // The branch not taken is discarded for the given K, so the host type never has to offer a
    // from_slice that takes a device.
    if constexpr (std::is_same_v<K, Bk>)
        return t;
    else
        return K::from_slice(t.values(), t.shape(), device);
}

// The synthetic slice features of the torch cases.
template <class K>
model::SliceFeatures<K> synthetic_features(const model::Medsam2<K>& m) {
    // The finer 128 × 128 map goes first and the 64 × 64 map second. The stored torch results
    // belong to exactly these waves, so their arguments cannot be changed here alone.
    auto hr = m.sam.mask_decoder.project_high_res(up<K>(wave(Shape{1, D, 128, 128}, 2), m.device),
                                                  up<K>(wave(Shape{1, D, 64, 64}, 3), m.device));
    return {up<K>(wave(Shape{1, D, 32, 32}, 1), m.device), std::move(hr)};
}

// ---- the mask decoder ---------------------------------------------------------------------------

TEST(MaskDecoder, ShapesDoNotDependOnThePromptCount) {
    const auto& m = standin_model();
    const auto f = synthetic_features(m);
    // n is the number of sparse prompt tokens. They take part in the attention, but the outputs
    // are read from the decoder's own tokens, so one or three prompts must give the same four
    // candidates.
    for (std::size_t n : {1u, 3u}) {
        const auto out =
            m.sam.mask_decoder.forward(f.image_embed, m.sam.prompt_encoder.dense_pe, wave(Shape{1, n, D}, 5),
                                       wave(Shape{1, D, 32, 32}, 6), f.high_res_features);
        EXPECT_EQ(out.masks.shape(), (Shape{1, 4, 128, 128})) << n;
        EXPECT_EQ(out.iou.shape(), (Shape{1, 4})) << n;
        EXPECT_EQ(out.tokens.shape(), (Shape{1, 4, D})) << n;
        EXPECT_EQ(out.object_score.shape(), (Shape{1, 1})) << n;
        for (float v : out.iou.values()) {
            EXPECT_GT(v, 0.0f);
            EXPECT_LT(v, 1.0f);
        }
    }
    // The projection keeps the spatial size and reduces the channels: 32 becomes 4 on the 128 ×
    // 128 map and 8 on the 64 × 64 map.
    const auto hr = m.sam.mask_decoder.project_high_res(wave(Shape{1, D, 128, 128}, 1), wave(Shape{1, D, 64, 64}, 1));
    EXPECT_EQ(hr.first.shape(), (Shape{1, D / 8, 128, 128}));
    EXPECT_EQ(hr.second.shape(), (Shape{1, D / 4, 64, 64}));
}

// With the self-attention weights zeroed, the attention output is exactly zero, which exposes what
// a block does with its queries. Block 0 drops them and normalises the attention output alone;
// block 1 adds the output to them first.
TEST(MaskDecoder, FirstBlockSelfAttentionReplacesTheQueries) {
    WeightMap w = standin();
    for (int b = 0; b < 2; ++b)
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"})
            for (const char* part : {"weight", "bias"}) {
                // at() throws if a key does not exist, so a renamed weight fails the test instead
                // of leaving the attention untouched.
                auto& t = w.at(fmt::format("sam_mask_decoder.transformer.layers.{}.self_attn.{}.{}", b, proj, part));
                std::fill(t.data.begin(), t.data.end(), 0.0f);
            }
    const auto dec = decoder::MaskDecoder<Bk>::load(Params(w), {}, cfg());
    ASSERT_TRUE(dec) << dec.error().chain();
    const T q = wave(Shape{1, 7, D}, 3), qp = wave(Shape{1, 7, D}, 4);
    const auto first = dec->transformer.layers[0].self_step(q, qp);
    const auto bias = dec->transformer.layers[0].norm1.bias.values();
    // Layer normalisation of an all-zero row has a zero numerator, so what remains is the bias.
    // Exact equality is therefore right; any trace of q in the result would show.
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t c = 0; c < D; ++c) ASSERT_EQ(first.values()[r * D + c], bias[c]) << r << "," << c;
    const auto& b1 = dec->transformer.layers[1];
    // Adding an exact zero leaves q as it is, so the step must equal norm1(q) to the bit.
    EXPECT_TRUE(same_bytes(b1.self_step(q, qp), b1.norm1(q)));
}

TEST(MaskDecoder, LoadFailuresNameTheKey) {
    // Three mask tokens instead of four: the load has to check the shape and report both the found
    // and the expected one.
    const auto three = variant("three_mask_tokens");
    auto r = decoder::MaskDecoder<Bk>::load(Params(three), {}, cfg());
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed,
                                      "sam_mask_decoder.mask_tokens.weight has shape [3, 32], expected [4, 32]"));

    WeightMap w = standin();
    w.erase("sam_mask_decoder.conv_s1.bias");
    r = decoder::MaskDecoder<Bk>::load(Params(w), {}, cfg());
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "checkpoint is missing sam_mask_decoder.conv_s1.bias"));

    // An index 2 under the upscaling is never looked up, whatever it holds.
    w = standin();
    w["sam_mask_decoder.output_upscaling.2.weight"] = nn::cache::WTensor{{3}, {1, 2, 3}};
    EXPECT_TRUE(decoder::MaskDecoder<Bk>::load(Params(w), {}, cfg()));

    // Nothing of the decoder: the first key looked up is the first hypernetwork's first weight.
    EXPECT_EQ(decoder::MaskDecoder<Bk>::load(Params(WeightMap{}), {}, cfg()).error().chain(),
              "checkpoint is missing sam_mask_decoder.output_hypernetworks_mlps.0.layers.0.weight");
    EXPECT_EQ(decoder::iou_head_dims(), (std::array<std::size_t, 4>{256, 256, 256, 4}));
}

// ---- selection ----------------------------------------------------------------------------------

decoder::Decoded<Bk> candidates(const std::vector<float>& single, const std::vector<float>& ious) {
    // Builds decoder output in which the values tell the candidates apart. Mask 0 holds `single`,
    // and mask k holds the constant k for k = 1 to 3, so the first value of a selected mask says
    // which candidate was taken.
    const std::size_t n = single.size();
    std::vector<float> masks(4 * n);
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < n; ++i) masks[k * n + i] = k == 0 ? single[i] : float(k);
    std::vector<float> tokens(4 * D);
    // Integer division gives the token's index: element 40 lies in token 40 / 32 = 1 and holds
    // 1.0.
    for (std::size_t i = 0; i < tokens.size(); ++i) tokens[i] = float(i / D);
    return {Bk::from_slice(masks, Shape{1, 4, 1, n}), Bk::from_slice(ious, Shape{1, 4}),
            Bk::from_slice(tokens, Shape{1, 4, D}), Bk::from_slice(std::vector<float>{0.5f}, Shape{1, 1})};
}

TEST(MaskSelection, StabilityDecidesTheSingleMask) {
    using Dec = decoder::MaskDecoder<Bk>;
    // Candidates 2 and 3 tie at 0.9, so picking mask 2 shows that the first best one wins.
    // Candidate 0 has the lowest score and can win through its stability alone.
    const std::vector<float> ious{0.1f, 0.7f, 0.9f, 0.9f};
    // Fills 50 logits with `ones` times 1, `zeros` times 0 and the rest `low`. A 0 lies between
    // the two thresholds -0.05 and 0.05, so it counts in the denominator of the stability score
    // but not in the numerator. ones + zeros must not exceed 50, since the subtraction is
    // unsigned.
    auto with = [](std::size_t ones, std::size_t zeros, float low) {
        std::vector<float> v(ones, 1.0f);
        v.insert(v.end(), zeros, 0.0f);
        v.insert(v.end(), 50 - ones - zeros, low);
        return v;
    };
    // Stability is the count above 0.05 divided by the count above -0.05. 49 / 50 = 0.98 keeps
    // mask 0, while 48 / 50 = 0.96 falls back to the best IoU among the others. With nothing above
    // -0.05 the quotient would be 0 / 0, and the mask counts as stable.
    const struct {
        const char* what;
        std::vector<float> single;
        float want_mask, want_iou;
    } cases[] = {
        {"49 of 50 is stable", with(49, 1, -1), 1.0f, 0.1f},
        {"48 of 50 is not: the first best IoU", with(48, 2, -1), 2.0f, 0.9f},
        {"nothing above -0.05 is stable", with(0, 0, -0.05f), -0.05f, 0.1f},
        // 0.05 itself is not above 0.05: 0 of 50 and unstable.
        {"exactly 0.05", with(0, 0, 0.05f), 2.0f, 0.9f},
    };
    for (const auto& c : cases) {
        const auto out = Dec::select(candidates(c.single, ious), false);
        ASSERT_EQ(out.masks.shape(), (Shape{1, 1, 1, 50})) << c.what;
        EXPECT_EQ(out.masks.values()[0], c.want_mask) << c.what;
        // The IoU must belong to the mask that was chosen: 0.1 goes with mask 0 and 0.9 with the
        // fallback.
        EXPECT_EQ(out.iou.values()[0], c.want_iou) << c.what;
        EXPECT_EQ(out.tokens.shape(), (Shape{1, 1, D})) << c.what;
        EXPECT_EQ(out.tokens.values()[0], 0.0f) << c.what;  // token 0 in every case
    }
    EXPECT_EQ(decoder::stability_score<Bk>(Bk::from_slice(with(49, 1, -1), Shape{1, 1, 1, 50})), 0.98f);

    // Mask 0 is fully stable here (10 of 10), yet multimask output leaves it out and returns
    // candidates 1 to 3.
    const auto in = candidates(with(10, 0, -1), ious);
    // The address is kept to show below that the object score is handed through with its storage
    // shared, not recomputed or copied.
    const float* score = in.object_score.data();
    const auto multi = Dec::select(in, true);
    EXPECT_EQ(multi.masks.shape(), (Shape{1, 3, 1, 50}));
    EXPECT_EQ(values(multi.iou), (std::vector<float>{0.7f, 0.9f, 0.9f}));
    EXPECT_EQ(multi.tokens.shape(), (Shape{1, 3, D}));
    // The first token returned is number 1, so tokens and masks are cut at the same place.
    EXPECT_EQ(multi.tokens.values()[0], 1.0f);
    EXPECT_EQ(multi.object_score.data(), score);
}

// ---- rotary attention and memory attention ------------------------------------------------------

TEST(RotaryAttention, TablesTurnPairsByTheirGridPosition) {
    // A width of 256 makes 128 pairs, and 1024 positions are the 32 × 32 grid. The first 64 pairs
    // turn with the column, the last 64 with the row.
    const auto rope = memattn::Rope<Bk>::make(256);
    EXPECT_EQ(rope.cos_table.shape(), (Shape{1, 1, 1024, 128}));
    std::vector<float> x(1024 * 256);
    for (std::size_t t = 0; t < 1024; ++t)
        for (std::size_t c = 0; c < 256; ++c) x[t * 256 + c] = c % 2 == 0 ? 1.0f : 0.0f;
    const auto y = values(rope.apply(Bk::from_slice(x, Shape{1, 1, 1024, 256}), 1));
    for (std::size_t c = 0; c < 256; ++c) EXPECT_EQ(y[c], x[c]) << c;  // p = 0 unchanged
    // Token 33 = 1 · 32 + 1 sits at row 1, column 1, one step along both axes, so both halves of
    // the pairs must have turned.
    const float* p33 = y.data() + 33 * 256;
    // Pairs 0 and 64 are the first of the column half and the row half. Both turn by 1 radian per
    // step, as the exponent of 10000 is 0 there. Pair 64 occupies channels 128 and 129.
    for (std::size_t pair : {0u, 64u}) {
        EXPECT_NEAR(p33[2 * pair], std::cos(1.0), 1e-7) << pair;
        EXPECT_NEAR(p33[2 * pair + 1], std::sin(1.0), 1e-7) << pair;
    }
    // Pair 1 turns with the column at 10000^(-1/64) rad per step; pair 65 with the row.
    EXPECT_NEAR(p33[3], std::sin(std::pow(10000.0, -1.0 / 64)), 1e-6);
    // Channel 131 = 2 · 65 + 1 is the sine part of pair 65, the second pair of the row half.
    EXPECT_NEAR(p33[131], std::sin(std::pow(10000.0, -1.0 / 64)), 1e-6);
    // Repeated twice: token 1024 + 33 turns like token 33.
    std::vector<float> x2(x);
    // Two copies of the same tokens with a repeat count of 2 stand for two memory maps laid end to
    // end; the positions start over at the second map.
    x2.insert(x2.end(), x.begin(), x.end());
    const auto y2 = values(rope.apply(Bk::from_slice(x2, Shape{1, 1, 2048, 256}), 2));
    // Both copies use the same table row on the same input, so the bytes must agree, not just the
    // rounded values.
    EXPECT_EQ(std::memcmp(y2.data() + (1024 + 33) * 256, p33, 256 * 4), 0);
}

TEST(RotaryAttentionDeathTest, CoversExactlyTheGrid) {
    const auto rope = memattn::Rope<Bk>::make(256);
    // 1000 tokens do not fill the 1024-position grid. The mismatch has to abort, as a partial turn
    // would give plausible but wrong attention.
    EXPECT_DEATH(rope.apply(Bk::zeros(Shape{1, 1, 1000, 256}), 1), "rope covers 1024 tokens");
}

// The stored torch results: a JSON index that names cases, shapes and offsets, and one binary blob
// of 32-bit floats that the offsets point into.
struct TorchCase {
    nlohmann::json json;
    std::string blob;

    // Both files are read on the first call and then shared by the tests as a constant.
    static const TorchCase& get() {
        static const TorchCase c = [] {
            std::ifstream bf(data_dir() / "decoding.bin", std::ios::binary);
            return TorchCase{read_json("decoding.json"),
                             std::string((std::istreambuf_iterator<char>(bf)), std::istreambuf_iterator<char>())};
        }();
        return c;
    }
    // Throws on an unknown name, so a misspelt case fails the test rather than being skipped.
    const nlohmann::json& find(const std::string& name) const {
        for (const auto& c : json.at("cases"))
            if (c.at("name") == name) return c;
        throw std::runtime_error("no case " + name);
    }
    // The largest difference between `t` and the stored tensor (every `step`-th value).
    float diff(const nlohmann::json& entry, const T& t) const {
        EXPECT_EQ(t.shape(), Shape(entry.at("shape").get<std::vector<std::size_t>>()));
        // The offset counts floats, not bytes. A step above 1 means that a thinned-out copy was
        // stored; without the entry the tensor is stored whole.
        const std::size_t step = entry.value("step", std::size_t{1}), off = entry.at("offset");
        float m = 0;
        // i walks through the computed tensor and k through the stored values. With step 4 and
        // offset 100, the third comparison has i = 8, k = 2 and reads the blob at byte (100 + 2) ·
        // 4 = 408.
        for (std::size_t i = 0, k = 0; i < t.numel(); i += step, ++k) {
            float want;
            EXPECT_LE((off + k + 1) * 4, blob.size());
            // Copying the bytes avoids reading a float through a char pointer, which alignment and
            // aliasing rules do not allow.
            std::memcpy(&want, blob.data() + (off + k) * 4, 4);
            m = std::max(m, std::fabs(t.values()[i] - want));
        }
        return m;
    }
};

TEST(RotaryAttention, CrossAttentionMatchesTorch) {
    const auto& tc = TorchCase::get();
    const auto& ca = standin_model().memory_attention.layers[0].cross_attn_image;
    // The number in the name is the memory length: 1028 = 1024 + 4, 3076 = 3 · 1024 + 4 and 2048 =
    // 2 · 1024. How many trailing tokens are pointers comes from the case itself.
    for (const char* name : {"rope_1028", "rope_3076", "rope_2048"}) {
        const auto& c = tc.find(name);
        const std::size_t pointers = c.at("pointers");
        // substr(5) skips "rope_", leaving the digits.
        const std::size_t n = std::stoul(std::string(name).substr(5));
        const auto out =
            ca.forward(wave(Shape{1, 1024, D}, 7), wave(Shape{1, n, M}, 8), wave(Shape{1, n, M}, 9), pointers);
        EXPECT_LT(tc.diff(c.at("tensors").at("out"), out), 1e-4f) << name;
    }
}

TEST(MemoryAttention, MatchesTorchWithAndWithoutPointers) {
    const auto& tc = TorchCase::get();
    const auto& m = standin_model();
    // Turns the map into a token sequence: [1, D, 32, 32] is flattened to [1, D, 1024] and
    // transposed to [1, 1024, D], so token t is the cell at row t / 32, column t % 32.
    const T cur = Bk::reshape(Bk::transpose(Bk::reshape(wave(Shape{1, D, 32, 32}, 1), Shape{1, D, 1024}), 1, 2),
                              Shape{1, 1024, D});
    // Two whole maps and no pointers, with a zero position encoding for the current slice, so this
    // case does not depend on image_pos.
    const auto p0 = m.memory_attention.forward(cur, Bk::zeros(Shape{1, 1024, D}), wave(Shape{1, 2048, M}, 10),
                                               wave(Shape{1, 2048, M}, 11), 0);
    EXPECT_LT(tc.diff(tc.find("memattn_p0").at("tensors").at("attended"), p0), 1e-4f);
    // 3075 = 3 · 1024 + 3. The last argument marks the final three tokens as pointers, which have
    // no grid position; what remains is a whole number of maps, as the rotary tables require.
    const auto p3 =
        m.memory_attention.forward(cur, m.image_pos, wave(Shape{1, 3075, M}, 5), wave(Shape{1, 3075, M}, 6), 3);
    EXPECT_LT(tc.diff(tc.find("memory").at("tensors").at("attended"), p3), 1e-4f);
}

// ---- assembly -----------------------------------------------------------------------------------

TEST(Medsam2Assembly, LoadFailuresAndUnknownKeys) {
    // The whole error chain is compared, so these cases also fix the wording and the order in
    // which the parts are loaded.
    const struct {
        const char* what;
        WeightMap map;
        std::string want;
    } cases[] = {
        {"no pointer", variant("no_obj_ptr"), "checkpoint is missing no_obj_ptr"},
        {"flat temporal encoding", variant("tpos_flat"), "maskmem_tpos_enc has shape [7, 8], expected [7, 1, 1, 8]"},
        {"trunk first",
         [] {
             // Two keys are missing at once. The trunk's key has to be the one reported, which
             // shows that the trunk is loaded before no_mem_embed is looked up.
             WeightMap w = standin();
             w.erase("no_mem_embed");
             w.erase("image_encoder.trunk.blocks.3.attn.qkv.weight");
             return w;
         }(),
         "checkpoint is missing image_encoder.trunk.blocks.3.attn.qkv.weight"},
        {"memory attention last layer",
         [] {
             WeightMap w = standin();
             w.erase("memory_attention.layers.3.cross_attn_image.k_proj.bias");
             return w;
         }(),
         "checkpoint is missing memory_attention.layers.3.cross_attn_image.k_proj.bias"},
    };
    for (const auto& c : cases) {
        const auto r = Model::load(Params(c.map), {}, cfg());
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain(), c.want) << c.what;
    }
    WeightMap w = standin();
    // A key that no part asks for does not stop the load.
    w["something.else"] = nn::cache::WTensor{{2}, {1, 2}};
    EXPECT_TRUE(Model::load(Params(w), {}, cfg()));
}

TEST(Medsam2Assembly, FixedEncodings) {
    // An all-zero Fourier matrix: sines 0, cosines 1.
    const auto zero = prompt::dense_pe_values(std::vector<float>(2 * 128, 0.0f));
    // 256 channels of 1024 cells, channel first: the 128 sines of a 2 × 128 matrix fill the first
    // half and the cosines the second.
    ASSERT_EQ(zero.size(), 256u * 1024);
    for (std::size_t i = 0; i < zero.size(); ++i) ASSERT_EQ(zero[i], i < 128 * 1024 ? 0.0f : 1.0f) << i;
    // Cells (0, 0) and (31, 31) sit at ∓0.96875.
    const auto& pe = standin_model().sam.prompt_encoder;
    const auto dense = pe.dense_pe.values();
    const std::size_t half = D / 2;
    // Positions are cell centres scaled to -1..1: (0 + 0.5) / 32 · 2 - 1 = -0.96875 and (31 + 0.5)
    // / 32 · 2 - 1 = 0.96875. Cell 1023 = 31 · 32 + 31 is the last one.
    for (const auto& [cell, at] : {std::pair{std::size_t{0}, -0.96875}, std::pair{std::size_t{1023}, 0.96875}}) {
        const auto want = prompt::fourier(pe.gaussian, at, at);
        // The table is stored channel first, so neighbouring channels of one cell lie 1024 values
        // apart, while `want` holds them side by side.
        for (std::size_t c = 0; c < 2 * half; ++c) EXPECT_EQ(dense[c * 1024 + cell], want[c]) << cell << "/" << c;
    }
    // image_pos token 33 is the sine encoding at row 1, column 1.
    const auto sine = neck::sine_pos_embed_values(32, 32, D);
    const auto ip = standin_model().image_pos;
    EXPECT_EQ(ip.shape(), (Shape{1, 1024, D}));
    // The two layouts differ: image_pos is token first (33 · D + c), the sine table channel first
    // (c · 1024 + 33). The test thus also covers the transposition between them.
    for (std::size_t c = 0; c < D; ++c) EXPECT_EQ(ip.values()[33 * D + c], sine[c * 1024 + 33]) << c;
    // Label 2 adds the embedding stored under index 2.
    const std::vector<prompt::Point> pts{{100.0f, 200.0f, 2}};
    // One point gives two tokens, the second being padding. Without it the shape would be [1, 1,
    // D].
    const auto sparse = standin_model().sam.sparse_prompt(pts);
    ASSERT_EQ(sparse.shape(), (Shape{1, 2, D}));
    // Pixel coordinates are moved to the pixel centre and scaled to -1..1 over the 512 × 512
    // slice: 100.5 / 512 · 2 - 1 = -0.607421875.
    const auto enc = prompt::fourier(pe.gaussian, 100.5 / 512 * 2 - 1, 200.5 / 512 * 2 - 1);
    const auto& stored = standin().at("sam_prompt_encoder.point_embeddings.2.weight").data;
    for (std::size_t c = 0; c < D; ++c) EXPECT_EQ(sparse.values()[c], enc[c] + stored[c]) << c;
}

// ---- slice encoding -----------------------------------------------------------------------------

T synthetic_slice() {
    std::vector<float> v(3 * 512 * 512);
    // A fixed pattern with no random source. Its period of 7919 is not a multiple of 512, so rows
    // and channels differ, and a mix-up between them would change the features.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(std::sin(0.001 * double(i % 7919)));
    return Bk::from_slice(v, Shape{1, 3, 512, 512});
}

TEST(SliceEncoding, FeaturesAndTheNoMemoryEmbedding) {
    const auto& m = standin_model();
    const auto f = m.encode_slice(synthetic_slice());
    EXPECT_EQ(f.image_embed.shape(), (Shape{1, D, 32, 32}));
    EXPECT_EQ(f.high_res_features.first.shape(), (Shape{1, D / 8, 128, 128}));
    EXPECT_EQ(f.high_res_features.second.shape(), (Shape{1, D / 4, 64, 64}));

    // Three neck levels give what four give.
    auto levels = m.neck.forward(*m.trunk.forward(synthetic_slice()));
    // Dropping the fourth level must not change a byte, so the features depend on the first three
    // alone.
    auto three = std::vector<T>(levels.begin(), levels.begin() + 3);
    const auto f3 = m.features_from_levels(three);
    EXPECT_TRUE(same_bytes(f3.image_embed, f.image_embed));
    EXPECT_TRUE(same_bytes(f3.high_res_features.first, f.high_res_features.first));
    EXPECT_TRUE(same_bytes(f3.high_res_features.second, f.high_res_features.second));

    // With a zero embedding as input, the output of without_memory is the added no_mem_embed
    // itself, repeated over the 1024 cells of each channel.
    const model::SliceFeatures<Bk> zero{Bk::zeros(Shape{1, D, 32, 32}), f.high_res_features};
    // Two calls on the same input show that the embedding is added to a new tensor. An in-place
    // addition would make the second result twice as large.
    const auto a = m.without_memory(zero), b = m.without_memory(zero);
    const auto& nme = standin().at("no_mem_embed").data;
    for (std::size_t c = 0; c < D; ++c)
        for (std::size_t cell = 0; cell < 1024; ++cell) ASSERT_EQ(a.values()[c * 1024 + cell], nme[c]) << c;
    EXPECT_TRUE(same_bytes(a, b));
    for (float v : zero.image_embed.values()) ASSERT_EQ(v, 0.0f);

    const std::vector<float> before = values(f.image_embed);
    {
        const auto copy = f.clone();
        // A clone shares its storage with the original. When the inner scope ends the clone goes
        // away, and the original must still hold its values.
        EXPECT_EQ(copy.image_embed.data(), f.image_embed.data());
    }
    EXPECT_EQ(values(f.image_embed), before);
}

// ---- SAM head -----------------------------------------------------------------------------------

TEST(SamHead, PromptTokensAndDensePrompt) {
    const auto& sam = standin_model().sam;
    // No points still give two tokens, both not_a_point_embed, so the decoder gets a non-empty
    // prompt.
    const auto none = sam.sparse_prompt({});
    ASSERT_EQ(none.shape(), (Shape{1, 2, D}));
    const auto nap = sam.prompt_encoder.not_a_point_embed.values();
    for (std::size_t t = 0; t < 2; ++t)
        for (std::size_t c = 0; c < D; ++c) ASSERT_EQ(none.values()[t * D + c], nap[c]);
    // A box is passed as two points, its corners, with labels 2 and 3. With the padding token that
    // makes three.
    const std::vector<prompt::Point> box{{10, 20, 2}, {100, 120, 3}};
    EXPECT_EQ(sam.sparse_prompt(box).shape(), (Shape{1, 3, D}));
    // Without a mask, the dense prompt is no_mask_embed repeated over the grid.
    const auto dense = sam.dense_prompt(std::nullopt);
    ASSERT_EQ(dense.shape(), (Shape{1, D, 32, 32}));
    const auto nme = sam.prompt_encoder.no_mask_embed.values();
    for (std::size_t c = 0; c < D; ++c)
        for (std::size_t cell = 0; cell < 1024; ++cell) ASSERT_EQ(dense.values()[c * 1024 + cell], nme[c]);
    // A 128² mask goes straight to the downscaling chain; 512² passes mask_downsample first.
    EXPECT_EQ(sam.dense_prompt(wave(Shape{1, 1, 128, 128}, 4)).shape(), (Shape{1, D, 32, 32}));
    EXPECT_EQ(sam.dense_prompt(disk(512, 250, 240, 60)).shape(), (Shape{1, D, 32, 32}));
}

TEST(SamHeadDeathTest, UnknownLabel) {
    // Labels 0 to 3 are in use in these tests; 4 is the first one past them and has to abort.
    const std::vector<prompt::Point> bad{{10, 20, 4}};
    EXPECT_DEATH(standin_model().sam.sparse_prompt(bad), "unknown point label 4");
}

// Runs the head on one stored case. It is a template so that the host and the device go through
// the same steps with the same inputs.
template <class K>
sam::SamOutput<K> run_case(const model::Medsam2<K>& m, const nlohmann::json& c) {
    const auto f = synthetic_features(m);
    std::vector<prompt::Point> pts;
    for (const auto& p : c.at("points")) pts.push_back({p[0].get<float>(), p[1].get<float>(), p[2].get<int>()});
    std::optional<typename K::Tensor> mask;
    // Scaled on the host before the upload, so both backends start from identical bits. A case
    // whose mask is neither "128" nor "512" runs without one.
    if (c.at("mask") == "128") mask = up<K>(Bk::mul_scalar(wave(Shape{1, 1, 128, 128}, 4), 6.0), m.device);
    if (c.at("mask") == "512") mask = up<K>(disk(512, 250.0, 240.0, 60.0), m.device);
    // The image embedding goes through without_memory first, as for a slice that has no memory to
    // attend to. The high-resolution maps are passed unchanged.
    return m.sam.forward(m.without_memory(f), f.high_res_features, pts, std::move(mask), c.at("multimask"));
}

// One decode after the memory attention: the prompted entry, two tracked ones, three pointers.
template <class K>
sam::SamOutput<K> memory_case(const model::Medsam2<K>& m) {
    const auto f = synthetic_features(m);
    // The same wave as the image embedding of synthetic_features, flattened to tokens. From f
    // itself this function takes just the high-resolution maps.
    const T cur = Bk::transpose(Bk::reshape(wave(Shape{1, D, 32, 32}, 1), Shape{1, D, 1024}), 1, 2);
    auto att =
        m.memory_attention.forward(up<K>(cur, m.device), m.image_pos, up<K>(wave(Shape{1, 3075, M}, 5), m.device),
                                   up<K>(wave(Shape{1, 3075, M}, 6), m.device), 3);
    // Undoes the flattening: [1, 1024, D] is transposed to [1, D, 1024] and reshaped to the 32 ×
    // 32 map that the head expects. Reshaping without the transpose would pass the size check but
    // scramble the channels.
    auto embed = K::reshape(K::transpose(std::move(att), 1, 2), Shape{1, D, 32, 32});
    const std::vector<prompt::Point> pts{{200, 210, 1}, {260, 230, 0}};
    return m.sam.forward(std::move(embed), f.high_res_features, pts, std::nullopt, false);
}

// The two scores are held to 1e-5, ten times tighter than the masks and the pointer.
void expect_matches(const TorchCase& tc, const nlohmann::json& c, const sam::SamOutput<Bk>& out) {
    const auto& t = c.at("tensors");
    const std::string name = c.at("name");
    EXPECT_LT(tc.diff(t.at("all_masks"), out.all_masks), 1e-4f) << name;
    EXPECT_LT(tc.diff(t.at("low_res"), out.low_res), 1e-4f) << name;
    EXPECT_LT(tc.diff(t.at("high_res"), out.high_res), 1e-4f) << name;
    EXPECT_LT(tc.diff(t.at("obj_ptr"), out.obj_ptr), 1e-4f) << name;
    EXPECT_LT(tc.diff(t.at("ious"), out.ious), 1e-5f) << name;
    EXPECT_LT(tc.diff(t.at("object_score"), out.object_score), 1e-5f) << name;
}

TEST(SamHead, MatchesTorchOnTheStandin) {
    const auto& tc = TorchCase::get();
    const auto& m = standin_model();
    for (const char* name : {"box", "click", "mask128", "mask512"})
        expect_matches(tc, tc.find(name), run_case(m, tc.find(name)));

    // One decode with memory.
    expect_matches(tc, tc.find("memory"), memory_case(m));

    // The same bytes on pools of one and 32 workers.
    const auto& box = tc.find("box");
    // The result must not depend on how the work is split among the workers, so the comparison is
    // by bytes and not by tolerance.
    const auto one = par::with_threads(1, [&] { return run_case(m, box); });
    const auto many = par::with_threads(32, [&] { return run_case(m, box); });
    EXPECT_TRUE(same_bytes(one.high_res, many.high_res));
    EXPECT_TRUE(same_bytes(one.obj_ptr, many.obj_ptr));
    EXPECT_TRUE(same_bytes(one.ious, many.ious));
}

TEST(SamHead, AbsentObjectAndEqualIous) {
    const auto& tc = TorchCase::get();
    {
        const auto w = variant("zero_obj_score");
        const auto m = Model::load(Params(w), {}, cfg());
        ASSERT_TRUE(m) << m.error().chain();
        const auto out = run_case(*m, tc.find("click"));
        // A score of exactly 0 counts as absent, so it pins down the boundary: the object must
        // score above 0. The masks are then set to -1024 throughout and the pointer is replaced by
        // no_obj_ptr.
        EXPECT_EQ(out.object_score.values()[0], 0.0f);
        for (const T* t : {&out.all_masks, &out.low_res, &out.high_res})
            for (float v : t->values()) ASSERT_EQ(v, -1024.0f);
        EXPECT_EQ(out.all_masks.shape(), (Shape{1, 3, 128, 128}));
        EXPECT_EQ(values(out.obj_ptr), values(m->sam.no_obj_ptr));
    }
    {
        const auto w = variant("equal_iou");
        const auto m = Model::load(Params(w), {}, cfg());
        ASSERT_TRUE(m) << m.error().chain();
        const auto out = run_case(*m, tc.find("click"));
        ASSERT_EQ(out.ious.shape(), (Shape{1, 3}));
        EXPECT_EQ(out.ious.values()[0], out.ious.values()[2]);
        // The predicted IoUs of the first and last masks are equal, and the best mask is the first
        // of the three, so a tie goes to the lowest index.
        EXPECT_TRUE(same_bytes(out.low_res, Bk::slice(out.all_masks, 1, 0, 1)));
        // Without multimask the single mask is both outputs.
        const auto single = run_case(*m, tc.find("box"));
        EXPECT_TRUE(same_bytes(single.low_res, single.all_masks));
    }
}

// ---- a mask as the slice output -----------------------------------------------------------------

TEST(MaskAsOutput, LogitsScoreAndPointer) {
    const auto& m = standin_model();
    const auto f = synthetic_features(m);
    {
        // A mask taken as output becomes logits directly: 0 maps to -10 and 1 to 10. An empty mask
        // means an absent object, so the score is -10 and the pointer is no_obj_ptr, while the IoU
        // stays 1.
        const auto out = m.mask_as_output(m.without_memory(f), f, Bk::zeros(Shape{1, 1, 512, 512}));
        for (const T* t : {&out.all_masks, &out.low_res, &out.high_res})
            for (float v : t->values()) ASSERT_EQ(v, -10.0f);
        EXPECT_EQ(values(out.object_score), std::vector<float>{-10.0f});
        EXPECT_EQ(values(out.ious), std::vector<float>{1.0f});
        EXPECT_EQ(values(out.obj_ptr), values(m.sam.no_obj_ptr));
    }
    {
        std::vector<float> one(512 * 512, 0.0f);
        // A single pixel, at row 300 and column 200, is enough for the object to count as present.
        one[300 * 512 + 200] = 1.0f;
        const auto out = m.mask_as_output(m.without_memory(f), f, Bk::from_slice(one, Shape{1, 1, 512, 512}));
        EXPECT_EQ(values(out.object_score), std::vector<float>{10.0f});
        EXPECT_EQ(out.high_res.values()[300 * 512 + 200], 10.0f);
        // The pointer comes from a run of the SAM head with the mask as its prompt, no points and
        // a single output mask, so both ways must give equal values.
        const auto head = m.sam.forward(m.without_memory(f), f.high_res_features, {},
                                        Bk::from_slice(one, Shape{1, 1, 512, 512}), false);
        EXPECT_EQ(values(out.obj_ptr), values(head.obj_ptr));
    }
    {
        const auto out = m.mask_as_output(m.without_memory(f), f, disk(512, 256, 256, 100));
        EXPECT_EQ(out.low_res.shape(), (Shape{1, 1, 128, 128}));
        EXPECT_EQ(values(out.ious), std::vector<float>{1.0f});
        // Reducing 512 × 512 to 128 × 128 blends pixels along the rim of the disk, giving logits
        // strictly between -10 and 10. The full-size mask must remain two-valued.
        std::size_t intermediate = 0;
        for (float v : out.low_res.values()) intermediate += v > -10.0f && v < 10.0f;
        EXPECT_GT(intermediate, 0u);
        for (float v : out.high_res.values()) ASSERT_TRUE(v == 10.0f || v == -10.0f);
        EXPECT_TRUE(same_bytes(out.low_res, out.all_masks));
    }
}

// ---- the command-line driver --------------------------------------------------------------------

TEST(Medsam2SliceCommand, WritesLogitsAndPrintsScores) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("qrv_medsam2_slice_{}", ::getpid());
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(nn::cache::save_tensor_map(dir / "w.safetensors", standin()));
    const T slice = synthetic_slice();
    auto write = [&](const std::string& name, std::span<const float> v) {
        const auto bytes = nn::cache::pack_le(v);
        ASSERT_TRUE(fsio::write_atomic(dir / name,
                                       std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    };
    write("slice.f32", slice.values());
    write("mask.f32", disk(512, 250, 240, 60).values());

    const auto& m = standin_model();
    const auto f = m.encode_slice(slice);
    // Points are given as column, row, label, whereas the command takes R0,C0,R1,C1. The box
    // 140,150,320,300 below therefore becomes (150, 140) and (300, 320).
    const std::vector<prompt::Point> box{{150, 140, 2}, {300, 320, 3}};
    const auto want = m.sam.forward(m.without_memory(f), f.high_res_features, box, std::nullopt, false);

    const std::string exe = std::string(qrv::testing::dev_exe()) + " medsam2-slice " +
                            testing::quoted(dir / "w.safetensors") + " " + testing::quoted(dir / "slice.f32") + " ";
    // stderr is discarded, because the captured output is parsed as JSON in full.
    const auto r = testing::run_command(exe + "--box 140,150,320,300 " + testing::quoted(dir / "out") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);
    EXPECT_EQ(j.at("multimask"), false);
    EXPECT_EQ(j.at("ious").size(), 1u);
    // Exact equality holds the command to the same computation as the call above and requires its
    // JSON to carry enough digits to restore the float.
    EXPECT_EQ(j.at("ious")[0].get<float>(), want.ious.values()[0]);
    EXPECT_EQ(j.at("object_score").get<float>(), want.object_score.values()[0]);
    // The pointer is printed as a hash of its little-endian bytes, so one differing bit is enough
    // to fail.
    EXPECT_EQ(j.at("obj_ptr_sha256"), hash::sha256(nn::cache::pack_le(want.obj_ptr.values())));
    const auto low = fsio::read_all(dir / "out" / "low_res.f32");
    ASSERT_TRUE(low);
    const auto low_want = nn::cache::pack_le(want.low_res.values());
    EXPECT_EQ(*low, std::string(low_want.begin(), low_want.end()));
    const auto high = fsio::read_all(dir / "out" / "high_res.f32");
    ASSERT_TRUE(high);
    EXPECT_EQ(high->size(), 512u * 512 * 4);

    const auto click = testing::run_command(exe + "--click 200,210,1 " + testing::quoted(dir / "o2") + " 2>/dev/null");
    ASSERT_EQ(click.status, 0) << click.output;
    // A click asks for three candidates, while the box above gave one with multimask false.
    EXPECT_EQ(nlohmann::json::parse(click.output).at("ious").size(), 3u);
    const auto mask = testing::run_command(exe + "--mask " + testing::quoted(dir / "mask.f32") + " " +
                                           testing::quoted(dir / "o3") + " 2>/dev/null");
    ASSERT_EQ(mask.status, 0) << mask.output;

    // Malformed or unsuitable values end with status 1, a wrong combination of arguments with
    // status 2. slice.f32 serves as a bad mask: its 3 · 512 · 512 values fit neither accepted
    // size.
    const struct {
        std::string args, error;
        int status;
    } failures[] = {
        {"--click 200,210,2 o", "with the label 0 or 1", 1},
        {"--box 1,2,3 o", "--box takes R0,C0,R1,C1", 1},
        {"--mask " + testing::quoted(dir / "slice.f32") + " o", "128 × 128 or 512 × 512", 1},
        {"--box 1,2,3,4 --click 1,2,1 o", "usage", 2},
        {"o", "usage", 2},
    };
    for (const auto& fl : failures) {
        // Here stderr is merged into the output, since the message is searched for in the captured
        // text.
        const auto e = testing::run_command(exe + fl.args + " 2>&1");
        EXPECT_EQ(e.status, fl.status) << fl.args << "\n" << e.output;
        EXPECT_NE(e.output.find(fl.error), std::string::npos) << fl.args << "\n" << e.output;
    }

    // On lavapipe: the same decode within 1e-4.
    testing::use_lavapipe();
    const auto g = testing::run_command(testing::gpu_child_env() + exe + "--box 140,150,320,300 --device gpu " +
                                        testing::quoted(dir / "og") + " 2>&1");
    ASSERT_EQ(g.status, 0) << g.output;
    const auto gj = nlohmann::json::parse(g.output);
    EXPECT_EQ(gj.at("device"), "gpu");
    ASSERT_EQ(gj.at("ious").size(), 1u);
    // The device may round differently from the host, so the scores are compared within a
    // tolerance instead of exactly.
    EXPECT_NEAR(gj.at("ious")[0].get<float>(), want.ious.values()[0], 1e-4);
    EXPECT_NEAR(gj.at("object_score").get<float>(), want.object_score.values()[0], 1e-4);
    std::filesystem::remove_all(dir);
}

// ---- the device backend ---------------------------------------------------------------------------

using G = nn::tl::Gpu;

class DecodingGpu : public testing::GpuTest {
protected:
    // Loaded on first use and shared by the tests of this fixture, which saves repeated uploads of
    // the weights.
    static const model::Medsam2<G>& gpu_model() {
        static const model::Medsam2<G> m = [] {
            auto r = model::Medsam2<G>::load(Params(standin()), context().device(), cfg());
            // The lambda returns a model, so a gtest ASSERT cannot be used in it. The exception
            // fails the test that asked for the model.
            if (!r) throw std::runtime_error(r.error().chain());
            return std::move(*r);
        }();
        return m;
    }
};

// Every tensor of the device's output within 1e-4 of the host's.
void expect_close(const sam::SamOutput<Bk>& want, const sam::SamOutput<G>& got, const std::string& name) {
    // Host and device tensors have different types, so they are paired up by address. The index k
    // in a failure message refers to this order.
    const std::pair<const T*, const G::Tensor*> pairs[] = {
        {&want.all_masks, &got.all_masks}, {&want.low_res, &got.low_res}, {&want.high_res, &got.high_res},
        {&want.ious, &got.ious},           {&want.obj_ptr, &got.obj_ptr}, {&want.object_score, &got.object_score}};
    for (std::size_t k = 0; k < std::size(pairs); ++k) {
        const auto& [w, g] = pairs[k];
        ASSERT_EQ(G::shape(*g), w->shape()) << name << " output " << k;
        // Downloads the tensor once, before the loop. The shapes were compared above, so the index
        // is valid for both sides.
        const auto v = G::to_vec(*g);
        float worst = 0;
        for (std::size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::fabs(v[i] - w->values()[i]));
        EXPECT_LE(worst, 1e-4f) << name << " output " << k;
    }
}

TEST_F(DecodingGpu, HeadMemoryAndEncodingMatchTheHost) {
    const auto& tc = TorchCase::get();
    const auto& host = standin_model();
    const auto& dev = gpu_model();
    for (const char* name : {"box", "click", "mask128", "mask512"})
        expect_close(run_case(host, tc.find(name)), run_case(dev, tc.find(name)), name);
    expect_close(memory_case(host), memory_case(dev), "memory");

    // Slice encoding and a mask taken as output.
    const T slice = synthetic_slice();
    // Each backend encodes the slice itself and goes on with its own features, so the mask test
    // further down includes any difference from this step.
    const auto hf = host.encode_slice(slice);
    const auto gf = dev.encode_slice(up<G>(slice, dev.device));
    const std::pair<const T*, const G::Tensor*> maps[] = {{&hf.image_embed, &gf.image_embed},
                                                          {&hf.high_res_features.first, &gf.high_res_features.first},
                                                          {&hf.high_res_features.second, &gf.high_res_features.second}};
    for (const auto& [w, g] : maps) {
        const auto v = G::to_vec(*g);
        ASSERT_EQ(v.size(), w->numel());
        // Feature values have no fixed range, so the tolerance is relative to the host map's
        // largest magnitude: with a peak of 20, a difference up to 0.002 passes.
        float scale = 0, worst = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            scale = std::max(scale, std::fabs(w->values()[i]));
            worst = std::max(worst, std::fabs(v[i] - w->values()[i]));
        }
        EXPECT_LE(worst, 1e-4f * scale);
    }
    const T mask = disk(512, 256, 256, 100);
    expect_close(host.mask_as_output(host.without_memory(hf), hf, mask),
                 dev.mask_as_output(dev.without_memory(gf), gf, up<G>(mask, dev.device)), "mask as output");
}

TEST_F(DecodingGpu, LoadFailures) {
    // A device failure while the weights are uploaded ends the load with its text.
    nn::gpu::testing::fail_submission(5, -2);
    // Loads a model of its own instead of calling gpu_model(), which may already be loaded and
    // would then submit no uploads for the injected failure to hit.
    const auto r = model::Medsam2<G>::load(Params(standin()), context().device(), cfg());
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed,
                                      "GPU upload failed: vkQueueSubmit failed (VK_ERROR_OUT_OF_DEVICE_MEMORY -2)"));
    // A missing key gives the host's error.
    const auto w = variant("no_obj_ptr");
    const auto g = model::Medsam2<G>::load(Params(w), context().device(), cfg());
    const auto h = Model::load(Params(w), {}, cfg());
    ASSERT_FALSE(g);
    ASSERT_FALSE(h);
    // Comparing with the host's text keeps the two backends in step, without writing the message
    // out a second time.
    EXPECT_EQ(g.error().chain(), h.error().chain());
}

}  // namespace
}  // namespace qrv::medsam2
