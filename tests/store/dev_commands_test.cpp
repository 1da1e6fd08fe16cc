// qrv-dev's store commands, black-box: archive import/scan/remove, models, testdata against a
// loopback service.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "rt/gen_test_data.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the tool as a child process with HOME pointing into the test's own temporary folder, so
// that defaults derived from the home directory land there and not in the developer's real data.
// The tests read the exit status, parse standard output as JSON on success, and look at standard
// error for messages.
testing::ChildResult dev(const std::vector<std::string>& args, const fs::path& home) {
    return testing::run_with_env(qrv::testing::dev_exe(), args, {"HOME=" + home.string()});
}

TEST(DevCommands, Archive) {
    testing::TempDir tmp;
    ASSERT_TRUE(gen_test_data::generate(tmp / "ph", {}, [](std::string_view) {}));
    const std::string root = (tmp / "arc").string();
    auto imported = dev({"archive", "import", (tmp / "ph").string(), "--root", root}, tmp.path());
    ASSERT_EQ(imported.status, 0) << imported.err;
    json j = json::parse(imported.out);
    EXPECT_EQ(j["filed"], 47);
    EXPECT_EQ(j["differ"], 0);
    EXPECT_EQ(j["warnings"], json::array());
    EXPECT_EQ(j["progress"], "done");
    // The same files under another name: each differs from its archived copy, and the ID met with
    // another name is warned of, as the server reports them.
    fs::copy(tmp / "ph", tmp / "renamed", fs::copy_options::recursive);
    // The paths are collected before dcmodify runs and are quoted one by one, because they all go
    // into a single shell command line.
    std::string files;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "renamed"))
        if (e.is_regular_file()) files += " " + testing::quoted(e.path());
    // With -nb dcmodify leaves no .bak files, which would otherwise lie in the folder that is
    // imported next. The UIDs are untouched, so each edited file still matches an archived one by
    // UID; 2>&1 brings the tool's errors into mod.output.
    const auto mod = testing::run_command("dcmodify -nb -m \"(0010,0010)=ROE^RICHARD\"" + files + " 2>&1");
    ASSERT_EQ(mod.status, 0) << mod.output;
    auto again = dev({"archive", "import", (tmp / "renamed").string(), "--root", root}, tmp.path());
    ASSERT_EQ(again.status, 0) << again.err;
    j = json::parse(again.out);
    // All 47 files count as differing, yet the name conflict gives one warning: it is reported
    // once for the patient ID, not once per file.
    EXPECT_EQ(j["differ"], 47);
    ASSERT_EQ(j["warnings"].size(), 1u);
    EXPECT_NE(j["warnings"][0].get<std::string>().find("files of this import name it 'ROE^RICHARD'"), std::string::npos)
        << j["warnings"];
    auto scanned = dev({"archive", "scan", "--root", root}, tmp.path());
    ASSERT_EQ(scanned.status, 0) << scanned.err;
    j = json::parse(scanned.out);
    ASSERT_EQ(j["patients"].size(), 1u);
    // The study's folder exactly as scan prints it is what remove takes as its argument. Removing
    // this one study also leaves the patient list empty.
    const std::string study = j["patients"][0]["studies"][0]["dir"];
    auto removed = dev({"archive", "remove", study, "--root", root}, tmp.path());
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(json::parse(dev({"archive", "scan", "--root", root}, tmp.path()).out)["patients"].size(), 0u);
    // The temporary folder is the parent of the archive root, so it exists but lies outside. The
    // refusal gives status 1 and puts its JSON on standard error instead of standard output.
    auto refused = dev({"archive", "remove", tmp.path().string(), "--root", root}, tmp.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(json::parse(refused.err)["error"], tmp.path().string() + " is not inside the archive");
    // Without --root: the data folder's archive.
    auto deflt = dev({"archive", "scan"}, tmp.path());
    ASSERT_EQ(deflt.status, 0) << deflt.err;
    EXPECT_EQ(json::parse(deflt.out)["root"], (tmp / ".local/share/Quorvia/archive").string());
    // An unknown subcommand gives status 2, distinct from the 1 of a well-formed command that
    // fails.
    EXPECT_EQ(dev({"archive", "frobnicate"}, tmp.path()).status, 2);
}

// One SOP Instance UID in two files of other content (b.dcm an edited a.dcm) and a byte-identical
// copy (c.dcm), imported twice: the archive keeps a.dcm's content, b.dcm is counted as differing and
// named with the UID each time, the identical copy is already there.
TEST(DevCommands, ArchiveCountsADuplicateUidWithOtherContentAsDiffering) {
    testing::TempDir tmp;
    ASSERT_TRUE(gen_test_data::generate(tmp / "ph", {}, [](std::string_view) {}));
    // Directory iteration has no guaranteed order; taking the smallest path picks the same file on
    // each run.
    fs::path one;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "ph"))
        if (e.is_regular_file() && (one.empty() || e.path() < one)) one = e.path();
    const fs::path dup = tmp / "dup";
    fs::create_directories(dup);
    fs::copy_file(one, dup / "a.dcm");
    fs::copy_file(one, dup / "b.dcm");
    fs::copy_file(one, dup / "c.dcm");
    const auto mod =
        testing::run_command("dcmodify -nb -m \"(0008,1030)=edited\" " + testing::quoted(dup / "b.dcm") + " 2>&1");
    ASSERT_EQ(mod.status, 0) << mod.output;
    // The UID is read from a.dcm and holds for all three files, since the edit above changes
    // another element. It is needed for the exact warning text below.
    auto a = testing::load(dup / "a.dcm");
    ASSERT_TRUE(a);
    const std::string uid = testing::str(*a->getDataset(), DCM_SOPInstanceUID);
    ASSERT_FALSE(uid.empty());
    // Guards the setup: if the edit had changed nothing, b.dcm would be a plain copy and the
    // counts below would test something else.
    ASSERT_NE(*fsio::read_all(dup / "a.dcm"), *fsio::read_all(dup / "b.dcm"));

    const std::string root = (tmp / "arc").string();
    // The three files split up as filed + already there + differing: 1 + 1 + 1 in the first run
    // (a.dcm, c.dcm, b.dcm) and 0 + 2 + 1 in the second, where a.dcm is in the archive too.
    struct Case {
        std::uint64_t filed, already_there;
        std::string describe;
    };
    const Case cases[] = {
        {1, 1,
         "1 file(s) filed under 1 patient(s) / 1 study(ies), 1 file(s) differ from another file of this import "
         "with their SOP Instance UID (not filed), 1 already there"},
        {0, 2,
         "0 file(s) filed under 0 patient(s) / 1 study(ies), 1 file(s) differ from another file of this import "
         "with their SOP Instance UID (not filed), 2 already there"},
    };
    // The order of the cases matters: both runs share one root, and the second expects the archive
    // the first has filled.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.describe);
        auto run = dev({"archive", "import", dup.string(), "--root", root}, tmp.path());
        ASSERT_EQ(run.status, 0) << run.err;
        const json j = json::parse(run.out);
        EXPECT_EQ(j["filed"], c.filed);
        EXPECT_EQ(j["already_there"], c.already_there);
        EXPECT_EQ(j["differ"], 1);
        EXPECT_EQ(j["differ_not_filed"], 1);
        EXPECT_EQ(j["describe"], c.describe);
        ASSERT_EQ(j["warnings"].size(), 1u) << j["warnings"];
        // Even in the second run, b.dcm is compared with a.dcm of the same import, so the warning
        // names the two source paths and not the archived copy.
        EXPECT_EQ(j["warnings"][0], fmt::format("SOP Instance UID {}: {} differs from {} of this import and is not "
                                                "filed (the archive keeps the first one)",
                                                uid, (dup / "b.dcm").string(), (dup / "a.dcm").string()));
        // Looks at the disk and not at the report: after either run there is one .dcm file, byte
        // for byte a.dcm. Other files under the root are ignored.
        std::vector<fs::path> archived;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().extension() == ".dcm") archived.push_back(e.path());
        ASSERT_EQ(archived.size(), 1u);
        EXPECT_EQ(*fsio::read_all(archived[0]), *fsio::read_all(dup / "a.dcm"));
    }
}

TEST(DevCommands, ModelsAndTestdata) {
    testing::TempDir tmp;
    auto models = dev({"models", (tmp / "m").string()}, tmp.path());
    ASSERT_EQ(models.status, 0) << models.err;
    json j = json::parse(models.out);
    ASSERT_EQ(j["assets"].size(), 16u);
    // Assets are checked by position: index 11 is the tokenizer that --ensure fetches at the end
    // of this test. An asset inserted before it shifts these indices.
    EXPECT_EQ(j["assets"][11]["size_text"], "1.39 MB");
    EXPECT_EQ(j["assets"][11]["complete"], false);

    // One server plays three services, told apart by path: the repository listing, the raw file
    // contents and the model hub. Other paths get 404.
    testing::LoopbackServer server([](const std::string& path, const std::string&) {
        testing::LoopbackServer::Reply r;
        // A prefix match, so that anything the client appends to the address, such as a query,
        // still reaches this answer.
        if (path.starts_with("/repos/o/r/git/trees/main")) {
            r.body = R"({"tree":[{"path":"data-test/S/a.dcm","type":"blob","size":5}],"truncated":false})";
        } else if (path == "/raw/o/r/main/data-test/S/a.dcm") {
            r.body = "abcde";
        } else if (path.ends_with("/vocab.json") || path.ends_with("/merges.txt")) {
            r.body = "tok";
        } else {
            r.status = 404;
        }
        return r;
    });
    auto listed = dev({"testdata", "list", "--api", server.base(), "--repo", "o/r"}, tmp.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The listing drops the leading "data-test/", so "data-test/S/a.dcm" appears as "S/a.dcm"; the
    // download then recreates S below the target folder.
    EXPECT_EQ(json::parse(listed.out)["entries"], json::parse(R"([{"path":"S/a.dcm","size":5}])"));
    auto got = dev({"testdata", "download", (tmp / "td").string(), "--api", server.base(), "--raw",
                    server.base() + "/raw", "--repo", "o/r"},
                   tmp.path());
    ASSERT_EQ(got.status, 0) << got.err;
    j = json::parse(got.out);
    EXPECT_EQ(j["downloaded"], 1);
    EXPECT_EQ(j["datasets"], json::array({(tmp / "td/S").string()}));
    auto ensured =
        dev({"models", (tmp / "m").string(), "--ensure", "segvol/tokenizer", "--hub", server.base()}, tmp.path());
    ASSERT_EQ(ensured.status, 0) << ensured.err;
    // The tokenizer counts as complete with a few bytes in each file, far below the 1.39 MB shown
    // for it, so completeness does not rest on size.
    EXPECT_EQ(json::parse(ensured.out)["assets"][11]["complete"], true);
}

// One model file: fetched once into the folder (the ".part" renamed into place), then kept.
TEST(DevCommands, Download) {
    // Atomic because the handler counts on the server's side while the test runs on its own
    // thread.
    std::atomic<int> served{0};
    const std::string body(300000, 'w');
    testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        testing::LoopbackServer::Reply r;
        ++served;
        if (path == "/hub/model.safetensors") {
            r.body = body;
        } else {
            r.status = 404;
        }
        return r;
    });
    testing::TempDir tmp;
    const std::string url = server.base() + "/hub/model.safetensors";
    // The second round must report the same path, size and hash from the file already in the
    // folder; the request count after the loop proves that nothing was fetched again.
    for (int round = 0; round < 2; ++round) {
        auto got = dev({"download", url, (tmp / "w").string()}, tmp.path());
        ASSERT_EQ(got.status, 0) << got.err;
        const json j = json::parse(got.out);
        EXPECT_EQ(j["path"], (tmp / "w/model.safetensors").string());
        EXPECT_EQ(j["bytes"], body.size());
        EXPECT_EQ(j["sha256"], hash::sha256(body));
        if (round == 0) {
            EXPECT_NE(got.err.find("Downloading model.safetensors"), std::string::npos) << got.err;
        }
    }
    // Must be checked before the absent.bin request below, which the handler counts as well.
    EXPECT_EQ(served, 1);
    // The temporary name replaces the extension: model.safetensors is fetched as model.part, not
    // model.safetensors.part.
    EXPECT_FALSE(fs::exists(tmp / "w/model.part"));
    auto missing = dev({"download", server.base() + "/hub/absent.bin", (tmp / "w").string()}, tmp.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_FALSE(fs::exists(tmp / "w/absent.bin"));
    // Without the target folder the command line is incomplete, hence status 2 and not 1.
    EXPECT_EQ(dev({"download", url}, tmp.path()).status, 2);
}

}  // namespace
}  // namespace qrv
