// The model-weights inventory: sizes in words, what is on disk, deletion, the older layout, and
// the tokenizer fetched from a loopback server.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "store/models.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/unprivileged.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// Checks the list of model assets and the functions that take an asset and a root folder to
// report, fetch, trim or delete its files. Assets are looked up by id, and files of known sizes
// are written below a temporary root, so the expected byte counts are sums that can be followed by
// hand. Later steps of a case build on the files that earlier steps left, so their order matters.
// The lookup returns a reference into the list it is given, which must outlive it, and throws on
// an unknown id.
const models::ModelAsset& asset(const std::vector<models::ModelAsset>& all, const std::string& id) {
    for (const auto& a : all)
        if (a.id == id) return a;
    throw std::runtime_error("no asset " + id);
}

// Creates the parent folders first because ofstream does not. An existing file is replaced, so
// bytes is its size afterwards.
void file(const fs::path& p, std::size_t bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
}

TEST(Models, HumanBytes) {
    // Units go up in steps of 1000 and values show three significant digits: 55555 / 1000 is
    // 55.555, shown as 55.6 kB. The unit is chosen before rounding, so 999999 becomes 1000 kB and
    // not 1.00 MB. TB is the largest unit, which lets the number in front grow beyond three
    // digits.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.00 kB"},
        {55555, "55.6 kB"},
        {1386947, "1.39 MB"},
        {723565480, "724 MB"},
        {999999, "1000 kB"},
        {99949, "99.9 kB"},
        {5000000000000000ULL, "5000 TB"},
        {UINT64_MAX, "18446744 TB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(models::human_bytes(n), text) << n;
}

TEST(Models, Inventory) {
    const auto all = models::inventory();
    // Stops the test on a wrong count, because the fixed indices below would otherwise read past
    // the end.
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all[0].id, "totalsegmentator/total_3mm");
    EXPECT_EQ(all[0].key, "total_3mm");
    EXPECT_EQ(all[0].size, 135386075u);
    EXPECT_EQ(all[1].description, "Full-resolution sub-model; the five together are the reference quality.");
    EXPECT_EQ(all[9].id, "totalsegmentator/body_mr");
    EXPECT_EQ(all[11].id, "segvol/tokenizer");
    // The sum of the two files that the loopback case serves: 862328 + 524619 = 1386947.
    EXPECT_EQ(all[11].size, 1386947u);
    EXPECT_EQ(all[12].label, "MedSAM2 - General (recommended)");
    EXPECT_EQ(all[12].files, std::vector<std::string>{"MedSAM2_latest.safetensors"});
    EXPECT_EQ(all[13].id, "medsam2/ct-lesion");
    EXPECT_EQ(all[15].intermediate_files, std::vector<std::string>{"MedSAM2_2411.pt"});
    // A set drops duplicates, so 16 ids in it mean that no two assets share one.
    std::set<std::string> ids;
    for (const auto& a : all) ids.insert(a.id);
    EXPECT_EQ(ids.size(), 16u);
}

TEST(Models, StatusRemoveFreeSpare) {
    testing::TempDir tmp;
    const fs::path root = tmp / "models";
    const auto all = models::inventory();
    const auto& organ = asset(all, "totalsegmentator/total_3mm");
    const fs::path dir = root / "totalsegmentator/total_3mm";

    // The four values are the bytes on disk, the bytes free_spare can release, whether the needed
    // files are there, and whether there are files without the set being complete. A missing
    // folder is simply zero.
    EXPECT_EQ(models::status(organ, root), (models::AssetStatus{0, 0, false, false}));
    file(dir / "model.safetensors", 100);
    file(dir / "download.zip.tmp", 7);
    // 100 + 7 bytes. The archive is not spare yet, because plans.json is still missing.
    EXPECT_EQ(models::status(organ, root), (models::AssetStatus{107, 0, false, true}));
    EXPECT_EQ(models::free_spare(organ, root).value(), 0u);  // an unfinished download keeps its files
    EXPECT_TRUE(fs::exists(dir / "download.zip.tmp"));
    fs::create_directories(dir / "plans.json");  // a folder does not count as the file
    EXPECT_FALSE(models::status(organ, root).complete);
    // The folder has to go before a file can take its name.
    fs::remove(dir / "plans.json");
    file(dir / "plans.json", 10);
    // 100 + 7 + 10 bytes. With both needed files present, the 7 bytes of the download become
    // spare.
    EXPECT_EQ(models::status(organ, root), (models::AssetStatus{117, 7, true, false}));
    EXPECT_EQ(models::free_spare(organ, root).value(), 7u);
    EXPECT_EQ(models::status(organ, root), (models::AssetStatus{110, 0, true, false}));
    // The result is the number of bytes deleted, here 100 + 10.
    EXPECT_EQ(models::remove(organ, root).value(), 110u);
    EXPECT_FALSE(fs::exists(dir));  // the emptied subfolder goes too

    // SegVol: the tokenizer's removal leaves the weights of the same folder and the folder.
    const auto& tok = asset(all, "segvol/tokenizer");
    file(root / "segvol/vocab.json", 5);
    file(root / "segvol/merges.txt", 6);
    file(root / "segvol/segvol.safetensors", 9);
    EXPECT_TRUE(models::status(tok, root).complete);
    // 5 + 6 bytes. The 9 bytes of the weights belong to another asset and are neither counted nor
    // deleted.
    EXPECT_EQ(models::remove(tok, root).value(), 11u);
    EXPECT_TRUE(fs::exists(root / "segvol/segvol.safetensors"));
    EXPECT_EQ(models::remove(asset(all, "segvol/weights"), root).value(), 9u);
    // Two assets share this folder, and it stays even when the last file has gone, unlike the
    // organ folder above.
    EXPECT_TRUE(fs::is_directory(root / "segvol"));

    // An organ folder that holds other files stays.
    file(dir / "model.safetensors", 3);
    file(dir / "notes.txt", 3);
    // Only the asset's own file counts towards the 3 bytes. The notes are unknown to the inventory
    // and keep the folder alive.
    EXPECT_EQ(models::remove(organ, root).value(), 3u);
    EXPECT_TRUE(fs::exists(dir / "notes.txt"));
}

TEST(Models, RemoveFailureNamesTheFile) {
    if (!testing::unprivileged_or_rerun()) return;  // root deletes whatever the folder's mode says
    testing::TempDir tmp;
    const auto all = models::inventory();
    const auto& organ = asset(all, "totalsegmentator/body_6mm");
    const fs::path dir = tmp / "totalsegmentator/body_6mm";
    file(dir / "model.safetensors", 4);
    file(dir / "plans.json", 4);
    ::chmod(dir.c_str(), 0500);
    // Mode 0500 lets the folder be listed but nothing in it be unlinked. The mode is restored
    // before the checks, so the temporary folder can be deleted even if one of them ends the test
    // early.
    auto r = models::remove(organ, tmp.path());
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(r);
    // The message must name the file that resisted, not just the folder.
    EXPECT_TRUE(r.error().chain().starts_with("remove " + (dir / "model.safetensors").string() + ": "))
        << r.error().chain();
}

TEST(Models, RootFromSettingAndMigration) {
    EXPECT_EQ(models::root_from_setting(" /m "), fs::path("/m"));
    auto [code, said] = testing::in_child([](int fd) {
        ::setenv("XDG_DATA_HOME", "/x/d", 1);
        // A setting of blanks counts as empty and leads to the models folder below the per-user
        // data folder.
        testing::say(fd, models::root_from_setting("   ").string());
        return 0;
    });
    EXPECT_EQ(said, "/x/d/Quorvia/models");

    testing::TempDir tmp;
    const fs::path app = tmp / "app", root = tmp / "data/models";
    file(app / "autoseg_models/total_3mm/model.safetensors", 1);
    file(app / "segvol_model/vocab.json", 1);
    file(app / "medsam2_model/MedSAM2_latest.pt", 1);
    file(root / "segvol/existing", 1);  // the new folder exists: nothing moves
    const auto moved = models::migrate_legacy_layout(root, app);
    // The result lists the engines whose folders moved. SegVol is absent because its new folder
    // already existed.
    EXPECT_EQ(moved, (std::vector<models::Engine>{models::Engine::TotalSegmentator, models::Engine::Medsam2}));
    EXPECT_TRUE(fs::exists(root / "totalsegmentator/total_3mm/model.safetensors"));
    EXPECT_TRUE(fs::exists(root / "medsam2/MedSAM2_latest.pt"));
    // A skipped engine is left whole in the old place, with no merging of single files into the
    // new folder.
    EXPECT_TRUE(fs::exists(app / "segvol_model/vocab.json"));
    EXPECT_FALSE(fs::exists(root / "segvol/vocab.json"));
    // A second run finds two old folders gone and the third still blocked, so it can be repeated
    // at each start.
    EXPECT_TRUE(models::migrate_legacy_layout(root, app).empty());
    EXPECT_TRUE(models::migrate_legacy_layout(tmp / "elsewhere", tmp / "no-app").empty());
}

TEST(Models, TokenizerFromALoopbackServer) {
    // The lengths add up to the inventory's size for this asset, while the contents are arbitrary.
    // Both strings are declared before the server, whose handler refers to them, so they outlive
    // it.
    const std::string vocab(862328, 'v'), merges(524619, 'm');
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        testing::LoopbackServer::Reply r;
        if (path == "/BAAI/SegVol/resolve/main/vocab.json")
            r.body = vocab;
        else if (path == "/BAAI/SegVol/resolve/main/merges.txt")
            r.body = merges;
        else
            r.status = 404;
        return r;
    });
    testing::TempDir tmp;
    const auto all = models::inventory();
    const auto& tok = asset(all, "segvol/tokenizer");
    models::Loaders loaders;
    // Points the download at the loopback server. The handler answers 404 to other paths, so a
    // changed address makes ensure fail.
    loaders.hub = server.base();
    progress::Progress progress;
    ASSERT_TRUE(models::ensure(tok, tmp.path(), progress, loaders));
    const auto st = models::status(tok, tmp.path());
    EXPECT_TRUE(st.complete);
    EXPECT_EQ(st.bytes, 862328u + 524619u);
    // The partial file must be gone once the download has its final name.
    EXPECT_FALSE(fs::exists(tmp / "segvol/vocab.part"));
    // A second ensure only verifies: no request.
    const int before = server.requests();
    ASSERT_TRUE(models::ensure(tok, tmp.path(), progress, loaders));
    EXPECT_EQ(server.requests(), before);
    // The other engines' loaders are not part of this layer.
    auto organ = models::ensure(asset(all, "totalsegmentator/total_3mm"), tmp.path(), progress, loaders);
    // An engine without a loader gives an error and does not pass for an asset already present.
    ASSERT_FALSE(organ);
    // And when given, they receive the engine folder.
    fs::path seen;
    // Joining folder and index into one path lets a single comparison check both arguments. The
    // loader writes no file and ensure still succeeds, so the outcome rests on the status the
    // loader returns.
    loaders.medsam2 = [&](int index, const fs::path& folder, progress::ProgressSink&) -> Status {
        seen = folder / std::to_string(index);
        return {};
    };
    ASSERT_TRUE(models::ensure(asset(all, "medsam2/mri-liver"), tmp.path(), progress, loaders));
    EXPECT_EQ(seen, tmp / "medsam2/2");
}

}  // namespace
}  // namespace qrv
