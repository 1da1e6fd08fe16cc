/*
 * Tests the catalogue of organ models and the way ensure_model turns a downloaded archive into the
 * files it keeps, with a loopback server in place of the published address. A test puts archive
 * bytes under a path, gets a ModelSpec whose address leads there, runs ensure_model on a temporary
 * folder and checks the error chain and the names left on disk. Those names tell how far the work
 * got before it ended. The address settings are environment variables shared by the whole process,
 * so a test unsets them right after the calls that read them.
 */
#include "autoseg/weights.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "autoseg/autoseg_testing.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"

namespace qrv::autoseg {
namespace {

namespace fs = std::filesystem;
using Reply = testing::LoopbackServer::Reply;

// Gives the bare names directly inside dir, so comparing the set catches a leftover file as well
// as a missing one. A folder that does not exist throws instead of giving an empty set.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Serves archives by path; 404 for anything else.
class ArchiveServer {
public:
    // The handler captures this and reads files_ on each request, so archives can be put after the
    // server has started.
    ArchiveServer()
        : server_([this](const std::string& path, const std::string&) {
              // Held over both the lookup and the read of the found bytes, since put can replace
              // them between requests.
              std::lock_guard lock(mutex_);
              Reply r;
              auto it = files_.find(path);
              if (it == files_.end()) {
                  r.status = 404;
                  r.body = "not here";
              } else {
                  r.body = it->second;
              }
              return r;
          }) {}
    // A second put under the same path replaces the bytes. The path must begin with a slash,
    // because url() appends it to the base as it is.
    void put(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[path] = std::move(bytes);
    }
    std::string url(const std::string& path) const { return server_.base() + path; }
    std::string base() const { return server_.base(); }
    // Compared before and after a call to show that nothing was downloaded.
    int requests() const { return server_.requests(); }

private:
    // Members are built in this order and destroyed in reverse, so the lock and the map exist
    // before the server can call the handler and outlive it. Moving server_ up would break that.
    std::mutex mutex_;
    std::map<std::string, std::string> files_;
    testing::LoopbackServer server_;
};

// The folder inside a published archive that holds plans.json and the fold folders. Preparation
// goes by the end of an entry's name, as ArchiveCases shows with "other/plans.json", so this
// prefix is realistic but not required.
const std::string kTrainer =
    "Dataset297_TotalSegmentator_total_3mm_1559subj/nnUNetTrainer_4000epochs_NoMirroring__nnUNetPlans__3d_fullres";

// Also the expected content of the kept plans.json, so archive.zip in the test data must hold
// these same bytes.
std::string plans_text() { return testing::read_file(testing::autoseg_data() / "unet/plans.json"); }
std::string checkpoint_bytes() { return testing::read_file(testing::autoseg_data() / "unet/checkpoint_final.pth"); }

// Goes through a file because write_zip writes to a path. The scratch file stays behind, so it
// must lie outside the folders a test lists. Entries are given as a list and not a map, since
// their order matters to some cases.
std::string zip_bytes(const fs::path& scratch, const std::vector<std::pair<std::string, std::string>>& entries) {
    testing::write_zip(scratch, entries);
    return testing::read_file(scratch);
}

// The id fixes the model folder, total_3mm, and the label fixes the name in errors, 'total 3 mm'.
// The last two values stay the same whatever archive is served.
ModelSpec spec_at(const std::string& url) { return {"total_3mm", "total 3 mm", url, 83616, 0}; }

// Goes through four settings: none, a base with one model's own address, a base alone, and an
// empty base. The specs keep the addresses they were built with, so they can be checked after the
// variables are unset.
TEST(Catalogue, AllSpecsInOrder) {
    ::unsetenv("QRV_MODEL_BASE_URL");
    const auto all = weights::all_specs();
    // Ends the test on a wrong count, as the loop below indexes ten entries.
    ASSERT_EQ(all.size(), 10u);
    const char* ids[] = {"total_3mm",
                         "total_part1_organs",
                         "total_part2_vertebrae",
                         "total_part3_cardiac",
                         "total_part4_muscles",
                         "total_part5_ribs",
                         "total_6mm",
                         "body_1_5mm",
                         "body_6mm",
                         "body_mr"};
    // The offsets grow along the five parts by 24, 26, 18 and 23, the class counts of
    // TotalSegmentator's parts 1 to 4, so the parts' labels do not overlap. The models that stand
    // alone start at 0.
    const std::size_t offsets[] = {0, 0, 24, 50, 68, 91, 0, 0, 0, 0};
    // (Formatted, not concatenated: g++ 12 at -O1 under a sanitizer reads the inlined concatenation
    // of the temporary as an overflow.)
    const std::string release = fmt::format("{}/v2.", weights::kDefaultBaseUrl);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i].id, ids[i]);
        EXPECT_EQ(all[i].class_offset, offsets[i]) << ids[i];
        // Without a setting, the published release.
        EXPECT_TRUE(all[i].url.starts_with(release)) << all[i].url;
    }
    // The loop checked addresses only up to "/v2."; the first and last entries are compared whole
    // because they come from different releases, v2.0.0 and v2.5.0.
    EXPECT_EQ(all[0].url, fmt::format("{}/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip",
                                      weights::kDefaultBaseUrl));
    EXPECT_EQ(all[9].url, fmt::format("{}/v2.5.0-weights/Dataset597_mri_body_139subj.zip", weights::kDefaultBaseUrl));
    EXPECT_EQ(all[0].label, "total 3 mm");
    EXPECT_EQ(all[0].size_bytes, 135386075u);

    // The addresses are settings: a base for all of them, or one model's own.
    ::setenv("QRV_MODEL_BASE_URL", "http://127.0.0.1:9/", 1);
    ::setenv("QRV_MODEL_URL_BODY_MR", "http://mirror.invalid/body.zip", 1);
    const auto moved = weights::all_specs();
    ::unsetenv("QRV_MODEL_BASE_URL");
    ::unsetenv("QRV_MODEL_URL_BODY_MR");
    // The base was set with a slash at its end, yet the address has just one slash there. The base
    // without it, further down, must join the same way.
    EXPECT_EQ(moved[0].url, "http://127.0.0.1:9/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip");
    EXPECT_TRUE(moved[2].url.ends_with("/v2.0.0-weights/Dataset292_TotalSegmentator_part2_vertebrae_1532subj.zip"));
    // A model's own address is used whole and wins over the base. Its variable ends in the id in
    // upper case: body_mr gives BODY_MR.
    EXPECT_EQ(moved[9].url, "http://mirror.invalid/body.zip");
    for (const auto& s : moved) EXPECT_TRUE(s.url.ends_with(".zip")) << s.id;
    ::setenv("QRV_MODEL_BASE_URL", "http://127.0.0.1:9", 1);
    // The model's own variable is unset by now, so the base applies again.
    EXPECT_EQ(weights::model_url("body_mr"), "http://127.0.0.1:9/v2.5.0-weights/Dataset597_mri_body_139subj.zip");
    ::unsetenv("QRV_MODEL_BASE_URL");

    // With the downloads turned off (an empty base) a model that is not prepared says what to
    // set, and nothing is written.
    ::setenv("QRV_MODEL_BASE_URL", "", 1);
    // An empty base is not the same as an unset one: unset gives the published release, empty
    // gives specs without an address.
    const auto off = weights::all_specs();
    ::unsetenv("QRV_MODEL_BASE_URL");
    for (const auto& s : off) EXPECT_EQ(s.url, "") << s.id;
    testing::TempDir tmp;
    progress::Quiet quiet;
    // The variable is unset again here, so the refusal comes from the empty address in the spec
    // itself.
    auto none = weights::ensure_model(off[0], tmp.path(), quiet);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(),
              "prepare model 'total 3 mm': no download address is set for the organ models (set QRV_MODEL_BASE_URL "
              "to where the published weight releases are kept, or QRV_MODEL_URL_{ID} for one model)");
    EXPECT_FALSE(fs::exists(tmp.path() / "total_3mm" / "download.zip.tmp"));
    // An unknown id gives an empty address and no error, the same value a known model has when
    // downloads are off.
    EXPECT_EQ(weights::model_url("no_such_model"), "");
}

TEST(Catalogue, VariantSpecs) {
    auto ids = [](const std::vector<ModelSpec>& v) {
        std::vector<std::string> out;
        for (const auto& s : v) out.push_back(s.id);
        return out;
    };
    // The flags stand for parts 1 to 5 in order, so vr, with the second and fifth set, selects
    // vertebrae and ribs.
    const PartFlags none{}, all{true, true, true, true, true}, vr{false, true, false, false, true};
    // Only the high quality variant is built from parts, so without flags it needs no model. Fast
    // gives its single model with no flags and with all of them.
    EXPECT_TRUE(variant_specs(Variant::High, none).empty());
    EXPECT_EQ(ids(variant_specs(Variant::High, vr)),
              (std::vector<std::string>{"total_part2_vertebrae", "total_part5_ribs"}));
    EXPECT_EQ(variant_specs(Variant::High, all).size(), 5u);
    EXPECT_EQ(ids(variant_specs(Variant::Fast, none)), std::vector<std::string>{"total_3mm"});
    EXPECT_EQ(ids(variant_specs(Variant::Fast, all)), std::vector<std::string>{"total_3mm"});
    EXPECT_EQ(ids(variant_specs(Variant::Preview, vr)), std::vector<std::string>{"total_6mm"});
    EXPECT_EQ(variant_label(Variant::High), "1.5 mm (high quality)");
    EXPECT_EQ(sizeof(Variant), 1u);
}

// Walks the folder from empty to complete. The files hold only "x" and "{}", so a cached model is
// one whose files are present, not one whose content has been read.
TEST(Catalogue, IsCachedNeedsBothRegularFiles) {
    testing::TempDir tmp;
    const ModelSpec spec = spec_at("");
    const fs::path dir = tmp.path() / spec.id;
    fs::create_directories(dir);
    EXPECT_FALSE(weights::is_cached(spec, tmp.path()));
    testing::write_file(dir / "model.safetensors", "x");
    EXPECT_FALSE(weights::is_cached(spec, tmp.path()));
    // A folder with the right name does not count as the file.
    fs::create_directory(dir / "plans.json");
    EXPECT_FALSE(weights::is_cached(spec, tmp.path()));
    fs::remove(dir / "plans.json");
    testing::write_file(tmp.path() / "elsewhere.json", "{}");
    // The link is followed: what it leads to is a regular file, so it counts even though it lies
    // outside the model folder.
    fs::create_symlink(tmp.path() / "elsewhere.json", dir / "plans.json");
    EXPECT_TRUE(weights::is_cached(spec, tmp.path()));
}

TEST(Prepare, PublishedArchiveFromTheBaseAddress) {
    ArchiveServer server;
    // This is the path all_specs builds behind the base, so a wrong release or file name in the
    // catalogue would end in a 404.
    server.put("/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip",
               testing::read_file(testing::autoseg_data() / "archive.zip"));
    ::setenv("QRV_MODEL_BASE_URL", server.base().c_str(), 1);
    const ModelSpec spec = weights::all_specs()[0];
    ::unsetenv("QRV_MODEL_BASE_URL");
    testing::TempDir tmp;
    EXPECT_FALSE(weights::is_cached(spec, tmp.path()));

    // Keeps the messages and drops the fraction. Each one is copied into a string, as the view
    // need not outlive the call.
    struct Sink final : progress::ProgressSink {
        std::vector<std::string> messages;
        void report(std::string_view m, float) override { messages.emplace_back(m); }
    } sink;
    auto m = weights::ensure_model(spec, tmp.path(), sink);
    // The error is streamed only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(m.has_value()) << m.error().chain();
    EXPECT_EQ(m->spec, spec);
    EXPECT_EQ(m->config.features, (std::vector<std::size_t>{4, 8, 16}));
    EXPECT_TRUE(m->weights.contains("decoder.seg_layers.1.weight"));
    // nnU-Net registers some modules twice, so its checkpoints list the same tensors again under
    // "decoder.encoder." and ".all_modules.". Only one name of each may be kept.
    for (const auto& [name, t] : m->weights) {
        EXPECT_FALSE(name.starts_with("decoder.encoder.")) << name;
        EXPECT_EQ(name.find(".all_modules."), std::string::npos) << name;
    }
    // The two kept files, and the lock that makes two programs convert once.
    EXPECT_EQ(listing(tmp.path() / spec.id),
              (std::set<std::string>{"model.safetensors", "model.safetensors.lock", "plans.json"}));
    EXPECT_TRUE(weights::is_cached(spec, tmp.path()));
    EXPECT_EQ(testing::read_file(tmp.path() / spec.id / "plans.json"), plans_text());
    EXPECT_NE(std::find(sink.messages.begin(), sink.messages.end(), "Unpacking weights (total 3 mm)"),
              sink.messages.end());

    // From the cache: no new download.
    const int before = server.requests();
    progress::Quiet quiet;
    auto again = weights::ensure_model(spec, tmp.path(), quiet);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(server.requests(), before);
    EXPECT_EQ(again->weights.size(), m->weights.size());

    // A cache without its plans fails on the plans and downloads nothing; a FIFO in the plans'
    // place is refused without blocking.
    const fs::path plans = tmp.path() / spec.id / "plans.json";
    // The weights stay, so ensure_model goes straight to loading: the chain below starts with
    // "read" and not with "prepare model". The name must also be free for mkfifo.
    fs::remove(plans);
    auto no_plans = weights::ensure_model(spec, tmp.path(), quiet);
    ASSERT_FALSE(no_plans.has_value());
    EXPECT_TRUE(no_plans.error().chain().starts_with("read " + plans.string() + ": ")) << no_plans.error().chain();
    // A plain open of a FIFO for reading waits for a writer, and there is none here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(plans.c_str(), 0600), 0);
    auto fifo = weights::ensure_model(spec, tmp.path(), quiet);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().chain(), "read " + plans.string() + ": not a regular file");
    EXPECT_EQ(server.requests(), before);
}

TEST(Prepare, InventoryFetchAction) {
    ArchiveServer server;
    server.put("/v2.0.0-weights/Dataset297_TotalSegmentator_total_3mm_1559subj.zip",
               testing::read_file(testing::autoseg_data() / "archive.zip"));
    testing::TempDir tmp;
    const auto assets = models::inventory();
    auto it =
        std::find_if(assets.begin(), assets.end(), [](const auto& a) { return a.id == "totalsegmentator/total_3mm"; });
    ASSERT_NE(it, assets.end());
    models::Loaders loaders;
    // The inventory reaches the organ models only through this function, which gets an id and not
    // a ready ModelSpec.
    loaders.organ = weights::fetch_for_inventory;
    progress::Quiet quiet;
    ::setenv("QRV_MODEL_BASE_URL", server.base().c_str(), 1);
    // The base has to be set during this call, since the address is looked up when the fetch runs;
    // the inventory above was taken without it.
    auto done = models::ensure(*it, tmp.path(), quiet, loaders);
    ::unsetenv("QRV_MODEL_BASE_URL");
    ASSERT_TRUE(done.has_value()) << done.error().chain();
    EXPECT_TRUE(models::status(*it, tmp.path()).complete);
    // The first part of the asset id becomes a folder, so the model lies one level deeper. The
    // spec here has the published address, which does not matter: the id decides what is cached.
    EXPECT_TRUE(weights::is_cached(weights::all_specs()[0], tmp.path() / "totalsegmentator"));
    // Refused by its id, so the chain has no "prepare model" in front.
    auto unknown = weights::fetch_for_inventory({"total_9mm", "x", 1}, tmp.path(), quiet);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().chain(), "no organ model named 'total_9mm'");
}

TEST(Prepare, ArchiveCases) {
    testing::TempDir tmp;
    ArchiveServer server;
    const std::string plans = plans_text(), ckpt = checkpoint_bytes();
    const std::string fold0 = kTrainer + "/fold_0/checkpoint_final.pth";
    // One archive and what must come of it. The error "*" means that preparation must fail but the
    // wording is left open.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error;               // the chain; empty: prepared
        std::set<std::string> left;      // the model folder afterwards
    };
    const std::set<std::string> ready{"model.safetensors", "model.safetensors.lock", "plans.json"};
    // The leftovers follow the steps. An archive refused for its entries or its plans leaves only
    // the download and the lock. The zero-byte checkpoint passes unpacking, so the download is
    // gone, plans.json is written and the failure comes while converting. With two plans entries
    // the first is not even parsed: "{not json" does no harm when a valid one follows.
    const std::vector<Case> cases = {
        {"plans at the top",
         {{"plans.json", plans}, {fold0, ckpt}},
         "prepare model 'total 3 mm': weights zip: no plans.json",
         {"download.zip.tmp", "model.safetensors.lock"}},
        {"fold_1 only",
         {{kTrainer + "/plans.json", plans}, {kTrainer + "/fold_1/checkpoint_final.pth", ckpt}},
         "prepare model 'total 3 mm': weights zip: no fold_0/checkpoint_final.pth",
         {"download.zip.tmp", "model.safetensors.lock"}},
        {"only resource-fork copies",
         {{"__MACOSX/" + kTrainer + "/plans.json", plans}, {"__MACOSX/" + fold0, ckpt}, {fold0, ckpt}},
         "prepare model 'total 3 mm': weights zip: no plans.json",
         {"download.zip.tmp", "model.safetensors.lock"}},
        {"two plans entries, the later one counts",
         {{kTrainer + "/plans.json", "{not json"}, {fold0, ckpt}, {"other/plans.json", plans}},
         "",
         ready},
        {"two plans entries, the later one invalid",
         {{kTrainer + "/plans.json", plans}, {fold0, ckpt}, {"other/plans.json", "{\"transpose_forward\": [2, 1, 0]}"}},
         "prepare model 'total 3 mm': plans.json: unsupported transpose_forward [2, 1, 0]",
         {"download.zip.tmp", "model.safetensors.lock"}},
        {"zero-byte checkpoint",
         {{kTrainer + "/plans.json", plans}, {fold0, ""}},
         "*",
         {"checkpoint.tmp.pth", "model.safetensors.lock", "plans.json"}},
        {"entry names never become paths",
         {{"../../x/plans.json", plans}, {"../../x/fold_0/checkpoint_final.pth", ckpt}, {"/abs/x/plans.json", plans}},
         "",
         ready},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra "models" level makes an escape visible: "../../x" taken from
        // root6/models/total_3mm would land in root6/x and show up in the listing of the parent.
        // None of these folders exist yet, so ensure_model has to create them.
        const fs::path root = tmp.path() / fmt::format("root{}", n) / "models";
        // The number goes up only here, after root has used it, so case 0 has root0 and /a0.zip.
        const std::string path = fmt::format("/a{}.zip", n++);
        server.put(path, zip_bytes(tmp.path() / "scratch.zip", c.entries));
        progress::Quiet quiet;
        auto m = weights::ensure_model(spec_at(server.url(path)), root, quiet);
        if (c.error.empty()) {
            EXPECT_TRUE(m.has_value()) << m.error().chain();
        } else {
            ASSERT_FALSE(m.has_value());
            if (c.error != "*") {
                EXPECT_EQ(m.error().chain(), c.error);
            }
        }
        EXPECT_EQ(listing(root / "total_3mm"), c.left);
        // Nothing outside the model folder.
        EXPECT_EQ(listing(root), std::set<std::string>{"total_3mm"});
        EXPECT_EQ(listing(root.parent_path()), std::set<std::string>{"models"});
    }
    // Case 5 is the zero-byte checkpoint: its file is created even though there is nothing to
    // write.
    EXPECT_EQ(fs::file_size(tmp.path() / "root5/models/total_3mm/checkpoint.tmp.pth"), 0u);
}

TEST(Prepare, CancelWhileUnpacking) {
    testing::TempDir tmp;
    ArchiveServer server;
    server.put("/a.zip", testing::read_file(testing::autoseg_data() / "archive.zip"));
    // Asks for the stop from inside the first "Unpacking" report, so the download is complete and
    // the cancel falls into the unpacking.
    struct Sink final : progress::ProgressSink {
        bool stop = false;
        void report(std::string_view m, float) override {
            if (m.starts_with("Unpacking")) stop = true;
        }
        bool cancelled() const override { return stop; }
    } sink;
    auto m = weights::ensure_model(spec_at(server.url("/a.zip")), tmp.path(), sink);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().chain(), "prepare model 'total 3 mm': cancelled");
    EXPECT_EQ(m.error().kind(), ErrorKind::Cancelled);
    // plans.json is written before the checkpoint is finished, so it is already there. Without
    // model.safetensors the folder still does not count as cached.
    EXPECT_EQ(listing(tmp.path() / "total_3mm"), (std::set<std::string>{"checkpoint.tmp.pth", "download.zip.tmp",
                                                                        "model.safetensors.lock", "plans.json"}));
}

TEST(Prepare, ChecksumMismatchFailsTheUnpacking) {
    testing::TempDir tmp;
    ArchiveServer server;
    const std::string ckpt = checkpoint_bytes();
    std::string zip = zip_bytes(tmp.path() / "scratch.zip", {{kTrainer + "/plans.json", plans_text()},
                                                             {kTrainer + "/fold_0/checkpoint_final.pth", ckpt}});
    // The checkpoint is stored uncompressed: change one of its bytes inside the archive.
    const std::size_t at = zip.find(ckpt.substr(5000, 64));
    ASSERT_NE(at, std::string::npos);
    // Changes byte 5010 of the checkpoint. XOR with a nonzero value always gives a different byte,
    // so the CRC-32 stored in the zip no longer fits.
    zip[at + 10] = static_cast<char>(zip[at + 10] ^ 0x5A);
    server.put("/bad.zip", zip);
    progress::Quiet quiet;
    auto m = weights::ensure_model(spec_at(server.url("/bad.zip")), tmp.path(), quiet);
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().chain().starts_with("prepare model 'total 3 mm': unpack checkpoint: ")) << m.error().chain();
}

TEST(Prepare, ArchivesThatAreNoArchives) {
    testing::TempDir tmp;
    ArchiveServer server;
    const std::string whole = testing::read_file(testing::autoseg_data() / "archive.zip");
    server.put("/text.zip", "this is no zip archive");
    // A zip keeps its directory of entries at the end, so the first half has lost it.
    server.put("/cut.zip", whole.substr(0, whole.size() / 2));
    // An empty body still counts as a finished download, so the error must come from the zip step.
    server.put("/empty.zip", "");
    for (const char* path : {"/text.zip", "/cut.zip", "/empty.zip"}) {
        SCOPED_TRACE(path);
        progress::Quiet quiet;
        auto m = weights::ensure_model(spec_at(server.url(path)), tmp.path() / path, quiet);
        ASSERT_FALSE(m.has_value());
        EXPECT_TRUE(m.error().chain().starts_with("prepare model 'total 3 mm': weights zip: ")) << m.error().chain();
        EXPECT_FALSE(fs::exists(tmp.path() / path / "total_3mm" / "plans.json"));
    }
}

TEST(Prepare, DownloadFailureNamesTheModel) {
    testing::TempDir tmp;
    ArchiveServer server;
    progress::Quiet quiet;
    auto m = weights::ensure_model(spec_at(server.url("/missing.zip")), tmp.path(), quiet);
    ASSERT_FALSE(m.has_value());
    // The word after the model's name tells the step: "download" here, "weights zip" when the
    // archive arrived but cannot be used.
    EXPECT_TRUE(m.error().chain().starts_with("prepare model 'total 3 mm': download ")) << m.error().chain();
    EXPECT_FALSE(weights::is_cached(spec_at(""), tmp.path()));
}

}  // namespace
}  // namespace qrv::autoseg
