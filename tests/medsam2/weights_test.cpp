// The MedSAM2 checkpoints: names, the cache beside the checkpoint, conversion without a download
// when the checkpoint is there, the download from the model host when it is not, and the family's
// key rules ("module." dropped, "no_mem_pos_enc" left out).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/progress.hpp"
#include "medsam2/weights.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::medsam2 {
namespace {

namespace fs = std::filesystem;
using namespace qrv::testing;

// A checkpoint whose "model" entry holds prefixed names, both forms of "no_mem_pos_enc" and a
// name shorter than "module.".
std::string checkpoint_bytes(const fs::path& dir) {
    // Each key names the archive entry "data/" plus that key written further down, so the two
    // lists must stay in step. Strides count elements, not bytes: shape {1, 1, 2} is contiguous
    // with strides {2, 2, 1}.
    const std::vector<pk::T> ts{
        {.name = "module.no_mem_embed", .key = "0", .numel = 2, .shape = {1, 1, 2}, .stride = {2, 2, 1}},
        {.name = "module.no_mem_pos_enc", .key = "1", .numel = 2, .shape = {2}, .stride = {1}},
        {.name = "no_mem_pos_enc", .key = "2", .numel = 2, .shape = {2}, .stride = {1}},
        {.name = "x", .key = "3", .numel = 1, .shape = {1}, .stride = {1}},
    };
    // These are pickle opcodes: protocol 2, an empty dict, and a mark that opens its items. The
    // inner dict opens the same way after the "model" key. In the closing "uu." the first u stores
    // the tensors in the inner dict, the second stores that dict under "model", and the dot stops.
    // Each mark needs its own u, or the nesting breaks.
    std::string s = "\x80\x02}(";
    s += pk::str("model");
    s += "}(";
    for (const auto& t : ts) s += pk::cat({pk::str(t.name), pk::rebuild(t)});
    s += "uu.";
    const fs::path p = dir / "ckpt.zip";
    write_zip(p, {{"data.pkl", s},
                  {"data/0", f32_bytes({1.5f, -2.0f})},
                  {"data/1", f32_bytes({3, 4})},
                  {"data/2", f32_bytes({5, 6})},
                  {"data/3", f32_bytes({7})}});
    std::ifstream f(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), {});
    // The archive is only needed for its bytes. Removing it leaves the directory empty, so the
    // test alone decides which checkpoint or cache is present.
    fs::remove(p);
    return bytes;
}

struct Recorder : progress::ProgressSink {
    std::vector<std::string> messages;
    void report(std::string_view m, float) override { messages.emplace_back(m); }
};

// Four tensors go in and two must come out. The keys are sorted first so that the comparison does
// not depend on the map's iteration order. The values 1.5 and -2 are those of data/0, which shows
// that the renamed tensor kept its own data.
void expect_converted(const nn::cache::WeightMap& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"no_mem_embed", "x"}));
    EXPECT_EQ(m.at("no_mem_embed").shape, (std::vector<std::size_t>{1, 1, 2}));
    EXPECT_EQ(m.at("no_mem_embed").data, (std::vector<float>{1.5f, -2.0f}));
}

TEST(Medsam2Weights, Names) {
    const char* caches[] = {"MedSAM2_latest.safetensors", "MedSAM2_CTLesion.safetensors",
                            "MedSAM2_MRI_LiverLesion.safetensors", "MedSAM2_2411.safetensors"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*weights::cache_name(i), caches[i]);
    const auto f = weights::checkpoint_file(2, "http://host");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->name, "MedSAM2_MRI_LiverLesion.pt");
    EXPECT_EQ(f->size, 155851016u);
    EXPECT_EQ(weights::cache_name(4).error().chain(), "no MedSAM2 checkpoint 4");
    qrv::testing::TempDir dir;
    progress::Quiet quiet;
    // Valid indices run from 0 to 3, so 4 is the first one past the end. load must fail with the
    // same message as cache_name, while is_ready just answers false.
    const auto r = weights::load(4, dir.path(), quiet);
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "no MedSAM2 checkpoint 4"));
    EXPECT_FALSE(weights::is_ready(4, dir.path()));
}

TEST(Medsam2Weights, ConvertLoadAndDownload) {
    qrv::testing::TempDir dir;
    // The server's handler captures this string by reference, so it is declared before the server
    // and destroyed after it.
    const std::string ckpt = checkpoint_bytes(dir.path());
    qrv::testing::LoopbackServer server([&](const std::string&, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        r.body = ckpt;
        return r;
    });
    // A checkpoint without its cache: not ready; converts without a download.
    {
        // The unnamed stream is closed at the end of the statement, so the whole checkpoint is on
        // disk before load reads it.
        std::ofstream(dir / "MedSAM2_latest.pt", std::ios::binary) << ckpt;
    }
    EXPECT_FALSE(weights::is_ready(0, dir.path()));
    Recorder conv;
    const auto a = weights::load(0, dir.path(), conv, server.base());
    ASSERT_TRUE(a) << a.error().chain();
    expect_converted(*a);
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(std::any_of(conv.messages.begin(), conv.messages.end(),
                            [](const std::string& m) { return m.starts_with("Converting weights (MedSAM2): "); }));
    EXPECT_TRUE(weights::is_ready(0, dir.path()));
    EXPECT_FALSE(weights::is_ready(1, dir.path()));

    // A cache without its checkpoint: ready, read without a download.
    fs::remove(dir / "MedSAM2_latest.pt");
    Recorder load;
    const auto b = weights::load(0, dir.path(), load, server.base());
    ASSERT_TRUE(b) << b.error().chain();
    expect_converted(*b);
    // The counter runs from the server's start, so zero here covers this load and the conversion
    // before it.
    EXPECT_EQ(server.requests(), 0);
    ASSERT_FALSE(load.messages.empty());
    EXPECT_EQ(load.messages.front(), "Loading weights (MedSAM2)");

    // Neither: downloaded from the model host, then converted.
    Recorder fetch;
    const auto c = weights::load(1, dir.path(), fetch, server.base());
    ASSERT_TRUE(c) << c.error().chain();
    expect_converted(*c);
    // The list holds every path requested during the test, so this also proves that the third load
    // made a single request.
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/wanglab/MedSAM2/resolve/main/MedSAM2_CTLesion.pt"}));
    EXPECT_TRUE(weights::is_ready(1, dir.path()));
}

}  // namespace
}  // namespace qrv::medsam2
