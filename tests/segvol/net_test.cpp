// `qrv-dev segvol-pass`, `qrv-dev segvol` and `qrv-dev convert --family segvol`, run as child
// processes on the stand-in network: the command line gives what the library gives.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "net_fixture.hpp"
#include "nn/params.hpp"
#include "rt/gen_test_data.hpp"
#include "segvol/clip.hpp"
#include "segvol/infer.hpp"
#include "segvol/net.hpp"
#include "store/store_testing.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/segvol_tokenizer.hpp"

namespace qrv::segvol {
namespace {

namespace fs = std::filesystem;

// HOME points into the test's own temporary directory, so whatever the child looks up under its
// home comes from there. The result carries the exit status and both streams: the tests parse JSON
// from `out` and look for messages in `err`.
qrv::testing::ChildResult dev(const std::vector<std::string>& args, const fs::path& home) {
    return qrv::testing::run_with_env(qrv::testing::dev_exe(), args, {"HOME=" + home.string()});
}

// Values go out as bare float32 in native byte order with no header, so a file is exactly four
// bytes per value. The size check in the next test relies on this: 100 floats make a file of 400
// bytes.
void write_floats(const fs::path& p, std::span<const float> v) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// Runs the network once in this process and once in a child on the same window, prompts and text
// embedding. The masks are compared by hash, with no tolerance, so a single differing bit fails
// the test.
TEST(SegvolDev, PassPrintsTheLibrarysScoresAndMask) {
    qrv::testing::TempDir tmp;
    write_floats(tmp.path() / "window.f32", testing::volume());
    const auto text = testing::ref("text");
    write_floats(tmp.path() / "text.f32", text);
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net);
    // The fixture's points and box must stay equal to the --point and --box values given to the
    // child below, otherwise the two hashes describe different prompts.
    const auto want =
        net->forward(testing::volume(), testing::points(), testing::boxes(), std::span<const float>(text));
    const auto first = want.mask(0);
    const std::string sha =
        hash::sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size() * 4));

    // The first point has no fourth number and must still be read as label 1, the label points()
    // gives it; the second spells out its label 0.
    const auto r = dev({"segvol-pass", (testing::data_dir() / "net.safetensors").string(),
                        (tmp.path() / "window.f32").string(), "--box", "2,50,60,18,150,170", "--point", "5,100,120",
                        "--point", "20,30,40,0", "--text-embedding", (tmp.path() / "text.f32").string()},
                       tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["mask_sha256"], sha);
    ASSERT_EQ(j["iou"].size(), 4u);
    // The scores are compared in the form text::plain gives, so the command has to format them in
    // the same way.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(j["iou"][i], text::plain(want.iou[i]));
    EXPECT_EQ(j["mask_extent"], nlohmann::json::parse("[32, 64, 64]"));
    EXPECT_EQ(j["warnings"], nlohmann::json::array());

    // A window of the wrong size is refused with its byte count; a bad prompt is a usage error.
    write_floats(tmp.path() / "short.f32", std::vector<float>(100));
    // A full window is 32·256·256 = 2097152 floats, hence the 8388608 bytes expected in the
    // message.
    const auto bad =
        dev({"segvol-pass", (testing::data_dir() / "net.safetensors").string(), (tmp.path() / "short.f32").string()},
            tmp.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("holds 400 bytes, expected 8388608"), std::string::npos) << bad.err;
    // The box has three of its six numbers. Status 2 marks a command line that cannot be parsed,
    // status 1 one that parses but whose input is refused.
    const auto usage = dev({"segvol-pass", "a", "b", "--box", "1,2,3"}, tmp.path());
    EXPECT_EQ(usage.status, 2);
}

// The phantom study segmented through the command: its mask on the series' voxels is the one
// the library gives for the same prompt.
TEST(SegvolDev, SegmentsTheLoadedSeries) {
    qrv::testing::TempDir tmp;
    const fs::path study = tmp.path() / "study", models = tmp.path() / "models";
    ASSERT_TRUE(gen_test_data::generate(study, {}, [](std::string_view) {}));
    // The directory must exist before the copy, because copy_file does not create missing parents.
    fs::create_directories(models);
    fs::copy_file(testing::data_dir() / "net.safetensors", models / "segvol.safetensors");
    // Each temporary stream is closed at the end of its statement, so both tokenizer files are
    // complete on disk before a child or Bpe::from_dir reads them.
    std::ofstream(models / "vocab.json") << qrv::testing::tokenizer_vocab();
    std::ofstream(models / "merges.txt") << qrv::testing::tokenizer_merges();

    progress::Progress progress;
    const auto loaded = loader::load_directory(study, progress);
    ASSERT_TRUE(loaded) << loaded.error().chain();
    const auto& vol = *loaded->volume;
    const auto prepared = preprocess::prepare(vol);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net) << net.error().chain();
    const auto& d = prepared->dims;
    // Gives the in-process result for a box or a text prompt, with its mask already laid back onto
    // the series' voxels so that its hash is comparable with the command's. It uses EXPECT because
    // ASSERT cannot return from a lambda that yields a value; on failure it hands back an empty
    // output and the later comparisons fail too.
    const auto library = [&](std::span<const prompt::Box> boxes, std::optional<std::span<const float>> text,
                             const infer::SegmentOptions& o) {
        progress::Quiet quiet;
        auto r = infer::segment(*net, *prepared, {}, boxes, text, o, quiet);
        EXPECT_TRUE(r) << r.error().chain();
        if (r) r->mask = prepared->mask_to_volume_grid(r->mask, vol);
        return r ? *r : infer::SegmentOutput{};
    };
    // Compares a child's JSON with the library's output. A failed ASSERT here leaves only this
    // lambda, and the test goes on to its next command.
    const auto check = [&](const qrv::testing::ChildResult& r, const infer::SegmentOutput& lib, bool coarse) {
        ASSERT_EQ(r.status, 0) << r.err;
        const auto& want = lib.mask;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["mask_sha256"], hash::sha256(std::span<const std::uint8_t>(want)));
        EXPECT_EQ(j["voxels"], static_cast<std::size_t>(std::count(want.begin(), want.end(), 1)));
        EXPECT_EQ(j["windows"], lib.windows);
        EXPECT_EQ(j["prepared_voxels"], lib.voxels);
        EXPECT_EQ(j["coarse_pass"], coarse);
        EXPECT_EQ(j["dims"], nlohmann::json(vol.dims));
        EXPECT_EQ(j["prepared_dims"], nlohmann::json(d));
        EXPECT_TRUE(j["device"].get<std::string>().starts_with("CPU (")) << j["device"];
        // Memory and time arrive as strings and vary from run to run, so they are only held to
        // lower bounds.
        EXPECT_GT(std::stod(j["peak_memory_mb"].get<std::string>()), 1.0);
        EXPECT_GT(std::stod(j["seconds"].get<std::string>()), 0.0);
        EXPECT_EQ(j["warnings"], nlohmann::json::array());
    };

    // A box over the whole series, search skipped.
    const std::vector<prompt::Box> whole{{0, 0, 0, float(d[0] - 1), float(d[1] - 1), float(d[2] - 1)}};
    infer::SegmentOptions skip;
    skip.skip_search = true;
    // The far corner 95,95,39 equals `whole` only for prepared dims of 96×96×40; a phantom of
    // another size needs new numbers here and in the clicks below.
    const auto by_box = dev({"segvol", study.string(), "--models", models.string(), "--box", "0,0,0,95,95,39",
                             "--skip-search", "--device", "cpu"},
                            tmp.path());
    check(by_box, library(whole, std::nullopt, skip), false);

    // A structure name through the tokeniser and the stand-in's text encoder, search pass only.
    const auto encoder = clip::TextEncoder::build(nn::params::Params(testing::net_weights()),
                                                  {.width = 8, .hidden = 32, .heads = 8, .layers = 2, .embed = 48});
    ASSERT_TRUE(encoder) << encoder.error().chain();
    const auto tokenizer = bpe::Bpe::from_dir(models);
    ASSERT_TRUE(tokenizer) << tokenizer.error().chain();
    // The tokenizer reads the same vocabulary files as the command. `text` must outlive the span
    // of it passed to `library`.
    const auto text = encoder->encode_structure(*tokenizer, "Liver");
    // These two settings mirror --no-refine and --threshold 0.4 in the command below and have to
    // change together with them.
    infer::SegmentOptions coarse;
    coarse.refine = false;
    coarse.threshold = 0.4f;
    const auto by_name = dev(
        {"segvol", study.string(), "--models", models.string(), "--text", "Liver", "--no-refine", "--threshold", "0.4"},
        tmp.path());
    check(by_name, library({}, std::span<const float>(text), coarse), true);

    // A click inside the series runs; one outside it, no prompt at all and a bad option are refused.
    const auto click = dev({"segvol", study.string(), "--models", models.string(), "--point", "48,48,20"}, tmp.path());
    EXPECT_EQ(click.status, 0) << click.err;
    // The third coordinate, 4000, is far past the 40 planes of that axis. It is a well-formed
    // point, so the refusal is status 1.
    const auto outside =
        dev({"segvol", study.string(), "--models", models.string(), "--point", "48,48,4000"}, tmp.path());
    EXPECT_EQ(outside.status, 1);
    EXPECT_NE(outside.err.find("a point prompt lies outside the prepared volume"), std::string::npos) << outside.err;
    const auto none = dev({"segvol", study.string(), "--models", models.string()}, tmp.path());
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("a prompt is required: a box, at least one point, or a text embedding"), std::string::npos)
        << none.err;
    // Neither command names a models directory or gives a usable prompt, yet both must end in
    // status 2, so the bad option decides the outcome.
    EXPECT_EQ(dev({"segvol", study.string(), "--box", "1,2,3"}, tmp.path()).status, 2);
    EXPECT_EQ(dev({"segvol", study.string(), "--device", "tpu"}, tmp.path()).status, 2);
}

// The phantom end to end on the CPU (the GPU run is in gpu_test.cpp).
TEST(SegvolInfer, PhantomEndToEndMatchesTheReference) {
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net) << net.error().chain();
    testing::expect_phantom_end_to_end(*net);
}

TEST(SegvolDev, ConvertSegvolFamily) {
    qrv::testing::TempDir tmp;
    const auto r = dev({"convert", (testing::data_dir() / "checkpoint_prefixed.bin").string(),
                        (tmp.path() / "segvol.safetensors").string(), "--family", "segvol"},
                       tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = nn::cache::load_safetensors(tmp.path() / "segvol.safetensors");
    ASSERT_TRUE(m) << m.error().chain();
    // The count is needed because the loop below would pass on an empty map. Looking each name up
    // in the fixture's weights also checks the converted names: one that is absent there fails the
    // test.
    EXPECT_EQ(m->size(), 3u);
    for (const auto& [name, t] : *m) EXPECT_EQ(t.data, testing::net_weights().at(name).data) << name;
}

}  // namespace
}  // namespace qrv::segvol
