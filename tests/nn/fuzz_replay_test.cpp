// The fuzzers' corpora (tests/data/nn/fuzz/, kept by scripts/fuzz_nn.sh) replayed through the
// parsers: under the sanitizers any memory or undefined-behaviour error fails the run.
#include <filesystem>

#include <gtest/gtest.h>

#include "nn/cache.hpp"
#include "nn/pickle.hpp"
#include "support/nn_testing.hpp"

namespace {

namespace fs = std::filesystem;
using qrv::testing::nn_data;
using qrv::testing::read_file;

// Feeds stored inputs to the pickle machine, the safetensors parser and the checkpoint reader. A
// refused input is a normal outcome and the loop moves on; an accepted one must be consistent,
// with as many values as its shape calls for or a bounded printed form. A missing directory gives
// an empty list here, which the tests turn into a failure so that a replay of nothing cannot pass.
std::vector<fs::path> corpus(const char* name) {
    std::vector<fs::path> out;
    const fs::path dir = nn_data() / "fuzz" / name;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
}

TEST(FuzzReplay, PickleCorpus) {
    const auto files = corpus("pickle");
    EXPECT_FALSE(files.empty());
    std::size_t ok = 0;
    for (const auto& f : files) {
        const std::string bytes = read_file(f);
        qrv::nn::pickle::Machine m(bytes);
        auto r = m.run();
        if (r) {
            ++ok;
            EXPECT_LE(r->debug().size(), 203u) << f;
        }
    }
    // Goes into the test report for information; no minimum is asserted.
    RecordProperty("accepted", static_cast<int>(ok));
}

TEST(FuzzReplay, SafetensorsCorpus) {
    const auto files = corpus("safetensors");
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
        auto r = qrv::nn::cache::parse_safetensors(read_file(f));
        if (!r) continue;
        for (const auto& [name, t] : *r) {
            // Starting from 1 gives a tensor with an empty shape one value, and a zero extent
            // gives none.
            std::size_t n = 1;
            for (std::size_t s : t.shape) n *= s;
            EXPECT_EQ(n, t.data.size()) << f << " " << name;
        }
    }
}

// Checkpoint files: opened, and every tensor read; a tensor read is its shape's values or a sentence.
TEST(FuzzReplay, CheckpointCorpus) {
    const auto files = corpus("checkpoint");
    EXPECT_FALSE(files.empty());
    for (const auto& f : files) {
        auto r = qrv::nn::pickle::PthReader::open(f, "");
        if (!r) {
            // A refusal must come with a message.
            EXPECT_FALSE(r.error().chain().empty()) << f;
            continue;
        }
        for (const auto& [name, meta] : r->tensors) {
            auto v = r->read_f32(meta);
            if (!v) continue;
            std::uint64_t n = 1;
            for (auto s : meta.shape) n *= s;
            EXPECT_EQ(v->size(), n) << f << " " << name;
        }
    }
}

}  // namespace
