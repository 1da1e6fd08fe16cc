// The SegVol weights: conversion of the published checkpoint's naming, the cache short-cut, the
// readiness check and the download from the configured host.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "net_fixture.hpp"
#include "segvol/weights.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"

namespace qrv::segvol {
namespace {

namespace fs = std::filesystem;

// Keeps the message texts in the order they are reported. Each view is copied into a string, since
// the text behind it need not outlive the call; the float is ignored.
struct Recorder final : progress::ProgressSink {
    std::vector<std::string> messages;
    void report(std::string_view message, float) override { messages.emplace_back(message); }
};

// A host that must not be asked: nothing listens on port 1 of loopback.
constexpr std::string_view kNoHost = "http://127.0.0.1:1";

TEST(SegvolWeights, PrefixedAndPlainCheckpointsGiveTheSameMap) {
    std::vector<nn::cache::WeightMap> maps;
    for (const char* name : {"checkpoint_prefixed.bin", "checkpoint_plain.bin"}) {
        // A fresh folder for each checkpoint: with a shared one the second load would find the
        // first one's cache and not convert anything.
        qrv::testing::TempDir dir;
        fs::copy_file(testing::data_dir() / name, dir.path() / "pytorch_model.bin");
        progress::Quiet quiet;
        // The checkpoint already lies in the folder, so the load has to succeed although no host
        // can answer. is_ready then shows that the load also left the cache behind.
        auto m = weights::load(dir.path(), quiet, kNoHost);
        ASSERT_TRUE(m) << name << ": " << m.error().chain();
        EXPECT_TRUE(weights::is_ready(dir.path()));
        maps.push_back(std::move(*m));
    }
    ASSERT_EQ(maps[0].size(), 3u);  // mask downscaling and the int64 position ids are dropped
    for (const char* key :
         {"image_encoder.norm.weight", "prompt_encoder.no_mask_embed.weight", "mask_decoder.iou_token.weight"}) {
        ASSERT_TRUE(maps[0].contains(key)) << key;
        ASSERT_TRUE(maps[1].contains(key)) << key;
        EXPECT_EQ(maps[0].at(key).shape, maps[1].at(key).shape) << key;
        EXPECT_EQ(maps[0].at(key).data, maps[1].at(key).data) << key;
        // The values are the stand-in's, whichever float width the checkpoint stored.
        EXPECT_EQ(maps[0].at(key).data, testing::net_weights().at(key).data) << key;
    }
}

// Two passes over one folder: first the cache alone, then the cache beside a checkpoint that
// cannot be parsed. Reading that checkpoint would make the second load fail, and fetching one
// would fail in both.
TEST(SegvolWeights, PresentCacheIsLoadedWithoutTouchingTheCheckpoint) {
    qrv::testing::TempDir dir;
    fs::copy_file(testing::data_dir() / "net.safetensors", dir.path() / "segvol.safetensors");
    for (const bool with_checkpoint : {false, true}) {
        if (with_checkpoint) {
            std::ofstream(dir.path() / "pytorch_model.bin") << "not a checkpoint";
        }
        Recorder rec;
        auto m = weights::load(dir.path(), rec, kNoHost);
        ASSERT_TRUE(m) << m.error().chain();
        EXPECT_EQ(m->size(), testing::net_weights().size());
        // The single message shows that no download or conversion step was reported.
        EXPECT_EQ(rec.messages, std::vector<std::string>{"Loading weights (SegVol)"});
        // The load neither creates a checkpoint in the first pass nor deletes the one in the
        // second; its bytes are compared below.
        EXPECT_EQ(fs::exists(dir.path() / "pytorch_model.bin"), with_checkpoint);
        if (with_checkpoint) {
            EXPECT_EQ(qrv::testing::read_file(dir.path() / "pytorch_model.bin"), "not a checkpoint");
        }
    }
}

TEST(SegvolWeights, IsReadyWantsARegularFileAndFollowsLinks) {
    qrv::testing::TempDir dir;
    EXPECT_FALSE(weights::is_ready(dir.path()));
    fs::create_directory(dir.path() / "segvol.safetensors");
    EXPECT_FALSE(weights::is_ready(dir.path()));  // a folder of that name
    // The check looks at what the link leads to: a link to a regular file counts, a link to a
    // missing target does not. The content plays no part, as one byte "x" is enough.
    qrv::testing::TempDir linked;
    std::ofstream(linked.path() / "real.safetensors") << "x";
    fs::create_symlink(linked.path() / "real.safetensors", linked.path() / "segvol.safetensors");
    EXPECT_TRUE(weights::is_ready(linked.path()));
    qrv::testing::TempDir dangling;
    fs::create_symlink(dangling.path() / "gone", dangling.path() / "segvol.safetensors");
    EXPECT_FALSE(weights::is_ready(dangling.path()));
    EXPECT_FALSE(weights::is_ready(dir.path() / "no such folder"));
}

TEST(SegvolWeights, CheckpointComesFromTheConfiguredHost) {
    // The handler captures this string by reference, so it is declared before the server and
    // outlives it.
    const std::string body = qrv::testing::read_file(testing::data_dir() / "checkpoint_prefixed.bin");
    qrv::testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        if (path == "/BAAI/SegVol/resolve/main/pytorch_model.bin") {
            r.body = body;
        } else {
            r.status = 404;
        }
        return r;
    });
    qrv::testing::TempDir dir;
    progress::Quiet quiet;
    auto m = weights::load(dir.path(), quiet, server.base());
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->size(), 3u);
    // One request for the whole load: the file is fetched once and nothing else is asked for.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(weights::is_ready(dir.path()));
    // A host without the file: the download error, and no cache.
    qrv::testing::TempDir other;
    qrv::testing::LoopbackServer empty([](const std::string&, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        r.status = 404;
        return r;
    });
    auto bad = weights::load(other.path(), quiet, empty.base());
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().chain().find("download " + empty.base() + "/BAAI/SegVol/resolve/main/pytorch_model.bin"),
              std::string::npos)
        << bad.error().chain();
    // A failed download must not leave a cache, or the next load would take it as ready and skip
    // the download.
    EXPECT_FALSE(weights::is_ready(other.path()));
}

}  // namespace
}  // namespace qrv::segvol
