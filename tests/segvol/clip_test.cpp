/*
 * Checks the CLIP text encoder and its tokenizer against stored reference embeddings. A generated
 * weight map feeds one shared encoder, and ids reach it either directly or through a structure
 * name that is put into a fixed sentence and tokenized. The map, encoder and tokenizer are built
 * on first use and kept for the whole process, so the encoder's cache also carries over from one
 * test to the next. Further tests cover cache keys, concurrent calls, a much smaller network and
 * the exact text of build errors.
 */
#include "segvol/clip.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "net_fixture.hpp"
#include "support/segvol_refs.hpp"
#include "support/segvol_tokenizer.hpp"

namespace qrv::segvol::clip {
namespace {

constexpr std::string_view kModel = "text_encoder.clip_text_model.text_model";

// The weight of element i of tensor `name`, as tests/segvol/make_references.py makes it.
std::vector<float> hashed(const std::string& name, std::size_t n) {
    // FNV-1a over the bytes of the name, so the values depend on the tensor's name and the element
    // index alone, not on the order in which tensors are added.
    std::uint32_t seed = 0x811C9DC5u;
    for (unsigned char b : name) seed = (seed ^ b) * 0x01000193u;
    const bool norm_weight = name.ends_with(".weight") && name.find("norm") != std::string::npos;
    const bool bias = name.ends_with(".bias");
    const bool embedding = name.find("embedding") != std::string::npos;
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + seed;
        x ^= x >> 16;
        x *= 0x7FEB352Du;
        x ^= x >> 15;
        x *= 0x846CA68Bu;
        x ^= x >> 16;
        // The shift leaves 21 bits, which a float holds exactly, so u lies in [-0.5, 0.5) without
        // rounding.
        const float u = static_cast<float>(x >> 11) * 0x1p-21f - 0.5f;
        // The order of the cases matters: a norm weight is centred on 1, in [0.875, 1.125), and
        // must be caught before the rest. Biases lie within 0.0625 of zero, embeddings keep the
        // full range of u, and other weights stay within 0.03125.
        v[i] = norm_weight ? 1.0f + u * 0.25f : bias ? u * 0.125f : embedding ? u : u * 0.0625f;
    }
    return v;
}

void put(nn::cache::WeightMap& m, const std::string& name, std::vector<std::size_t> shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= d;
    // The element count is taken before this line because the shape is moved from here.
    m[name] = nn::cache::WTensor{std::move(shape), hashed(name, n)};
}

const nn::cache::WeightMap& weights() {
    // Built once and shared by reference: the map holds about 63.6 million floats, roughly 254 MB.
    static const nn::cache::WeightMap m = [] {
        nn::cache::WeightMap w;
        for (int i = 0; i < 12; ++i) {
            const std::string pre = fmt::format("{}.encoder.layers.{}", kModel, i);
            for (const char* ln : {".layer_norm1", ".layer_norm2"}) {
                put(w, pre + ln + ".weight", {512});
                put(w, pre + ln + ".bias", {512});
            }
            for (const char* p : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
                put(w, pre + ".self_attn." + p + ".weight", {512, 512});
                put(w, pre + ".self_attn." + p + ".bias", {512});
            }
            // Shapes are output by input: fc1 takes 512 values to 2048, and fc2 takes them back.
            put(w, pre + ".mlp.fc1.weight", {2048, 512});
            put(w, pre + ".mlp.fc1.bias", {2048});
            put(w, pre + ".mlp.fc2.weight", {512, 2048});
            put(w, pre + ".mlp.fc2.bias", {512});
        }
        put(w, std::string(kModel) + ".embeddings.token_embedding.weight", {49408, 512});
        put(w, std::string(kModel) + ".embeddings.position_embedding.weight", {77, 512});
        put(w, std::string(kModel) + ".final_layer_norm.weight", {512});
        put(w, std::string(kModel) + ".final_layer_norm.bias", {512});
        put(w, "text_encoder.dim_align.weight", {768, 512});
        put(w, "text_encoder.dim_align.bias", {768});
        return w;
    }();
    return m;
}

const TextEncoder& encoder() {
    static const TextEncoder e = [] {
        auto r = TextEncoder::build(nn::params::Params(weights()));
        // A throw is used because ASSERT macros need a function returning void. The static then
        // stays uninitialised, and the next call tries the build again.
        if (!r) throw std::runtime_error(r.error().chain());
        return *std::move(r);
    }();
    return e;
}

const bpe::Bpe& tokenizer() {
    static const bpe::Bpe b = [] {
        auto r = bpe::Bpe::create(qrv::testing::tokenizer_vocab(), qrv::testing::tokenizer_merges());
        if (!r) throw std::runtime_error(r.error().chain());
        return *std::move(r);
    }();
    return b;
}

void expect_close(const std::vector<float>& got, const std::vector<float>& want) {
    // The sizes must agree first, since the loop indexes both vectors by the length of `got`.
    ASSERT_EQ(got.size(), want.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
    EXPECT_LE(worst, 1e-5f);
}

TEST(SegvolClip, MatchesTorch) {
    const auto cases = qrv::testing::segvol_cases("clip");
    ASSERT_EQ(cases.size(), 5u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ids = c.params["ids"].get<std::vector<std::uint32_t>>();
        const auto& want = c.arrays.at("embedding");
        expect_close(encoder().encode_ids(ids), want);
        // Cases whose name is not a string are checked by their ids alone.
        if (c.params["name"].is_string()) {
            const std::string name = c.params["name"];
            if (name != "long") {
                EXPECT_EQ(tokenizer().encode(fmt::format("A computerized tomography of a {}.", name)), ids);
                // The name goes through the same sentence as the line above, so it must reach the
                // same embedding as the ids.
                expect_close(encoder().encode_structure(tokenizer(), name), want);
            } else {
                EXPECT_EQ(ids.size(), CLIP_MAX_POSITIONS);
            }
        }
    }
}

TEST(SegvolClip, CacheKeysAndThreads) {
    const auto& e = encoder();
    const auto a = e.encode_structure(tokenizer(), "Right Kidney");
    // Same key, served from the cache; a trailing space is its own key with the same tokens.
    EXPECT_EQ(e.encode_structure(tokenizer(), "RIGHT KIDNEY"), a);
    EXPECT_EQ(e.encode_structure(tokenizer(), "right kidney "), a);
    const auto ids = tokenizer().encode("A computerized tomography of a right kidney.");
    EXPECT_EQ(e.encode_ids(ids), a);

    // All eight slots exist before a thread starts and each thread writes only its own, so no lock
    // is needed here. The index is captured by value because the loop goes on changing it.
    std::vector<std::vector<float>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = e.encode_structure(tokenizer(), t % 2 ? "Spleen" : "spleen"); });
    // Joining comes before the reads below, which would otherwise race with the writes.
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0], e.encode_ids(tokenizer().encode("a computerized tomography of a spleen.")));
}

// The text side of the SegVol stand-in (width 8, two layers, projected to the decoder's 48) runs
// through the same code as the published sizes.
TEST(SegvolClip, StandInTextSide) {
    const Sizes sizes{.width = 8, .hidden = 32, .heads = 8, .layers = 2, .embed = 48};
    const auto e = TextEncoder::build(nn::params::Params(testing::net_weights()), sizes);
    ASSERT_TRUE(e.has_value()) << e.error().chain();
    const auto ids = tokenizer().encode("A computerized tomography of a liver.");
    testing::expect_close(e->encode_ids(ids), testing::ref("text_liver"), 1e-5, "liver");
    EXPECT_EQ(e->encode_structure(tokenizer(), "Liver"), e->encode_ids(ids));
    // The published sizes do not fit the stand-in's weights.
    const auto published = TextEncoder::build(nn::params::Params(testing::net_weights()));
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().chain(),
              "text_encoder.clip_text_model.text_model.encoder.layers.0.layer_norm1.weight "
              "has shape [8], expected [512]");
    // Dividing 8 by 3 leaves 2, so the sizes themselves are refused. The fields not set here keep
    // their defaults.
    const auto odd = TextEncoder::build(nn::params::Params(testing::net_weights()), Sizes{.width = 8, .heads = 3});
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error().chain(), "3 heads do not divide a width of 8");
}

TEST(SegvolClip, BuildErrors) {
    const std::string align = "text_encoder.dim_align";
    const std::string fc1 = std::string(kModel) + ".encoder.layers.3.mlp.fc1";
    // Each case makes one change: an empty `erase` removes nothing, and an empty name in `reshape`
    // leaves the shapes alone.
    struct Case {
        std::string erase;
        std::pair<std::string, std::vector<std::size_t>> reshape;
        std::string error;
    };
    const std::vector<Case> cases{
        {align + ".bias", {}, "text_encoder.dim_align needs a bias"},
        {fc1 + ".bias", {}, fc1 + " needs a bias"},
        {std::string(kModel) + ".final_layer_norm.weight",
         {},
         "checkpoint is missing " + std::string(kModel) + ".final_layer_norm.weight"},
        {"",
         {align + ".weight", {512, 768}},
         "text_encoder.dim_align.weight has shape [512, 768], expected [768, 512]"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps the edits out of the shared map and out of the next
        // case.
        auto m = weights();
        if (!c.erase.empty()) m.erase(c.erase);
        // Only the shape changes. 512 × 768 and 768 × 512 both give 393216 elements, so the data
        // still has the right length and the order of the dimensions is the sole mismatch.
        if (!c.reshape.first.empty()) m[c.reshape.first].shape = c.reshape.second;
        const auto r = TextEncoder::build(nn::params::Params(m));
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error().chain(), c.error);
    }
}

}  // namespace
}  // namespace qrv::segvol::clip
