// The public test-data listing and download against a loopback server that plays the
// code-hosting service's API and raw-content host.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fsio.hpp"
#include "store/testdata.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using Reply = testing::LoopbackServer::Reply;
using testdata::RemoteEntry;

// Keeps what a call under test reports, and can ask it to stop after a set number of reports. A
// message and its fraction share the same index in the two vectors.
class Recorder final : public progress::ProgressSink {
public:
    // A negative count never cancels; 0 would cancel before the first report.
    explicit Recorder(int cancel_after = -1) : cancel_after_(cancel_after) {}
    void report(std::string_view m, float f) override {
        // The view is copied into a string, since the text behind it need not outlive the call.
        messages.emplace_back(m);
        fractions.push_back(f);
        ++reports_;
    }
    // Turns true with the report that reaches the limit and stays true. With 4, three reports pass
    // and any query after the fourth answers yes.
    bool cancelled() const override { return cancel_after_ >= 0 && reports_ >= cancel_after_; }
    std::vector<std::string> messages;
    std::vector<float> fractions;

private:
    int cancel_after_;
    int reports_ = 0;
};

// A service whose listing answer the test sets, and which serves every file it is asked for
// with a body derived from its path (or the given sizes).
struct FakeHub {
    // Atomic because the test's thread sets it while the server's thread reads it. The plain
    // members below have no such protection: set them before the call whose requests need them.
    std::atomic<int> listing_status{200};
    std::string listing_body;
    std::map<std::string, std::string> files;  // raw path -> body; others get "data of PATH"
    std::set<std::string> cut;                 // raw paths whose answer breaks off half-way
    // Must stay the last data member. The handler reads the members above from the server's
    // thread, so they have to exist before that thread starts, and the server's destructor has to
    // join it before they go.
    testing::LoopbackServer server{[this](const std::string& path, const std::string&) {
        Reply r;
        // Matched by prefix because the path still carries its query, "?recursive=1". The branches
        // go from special to general: a body set in files wins over the one made up for any other
        // path under /raw/.
        if (path.starts_with("/repos/")) {
            r.status = listing_status;
            r.body = listing_body;
        } else if (auto it = files.find(path); it != files.end()) {
            r.body = it->second;
            // Content-Length still announces the full size, so the client can tell that the body
            // ended early.
            if (cut.contains(path)) r.cut_after = r.body.size() / 2;
        } else if (path.starts_with("/raw/")) {
            // Putting the path into the body lets a test prove which URL a saved file came from.
            r.body = "data of " + path;
        } else {
            r.status = 404;
        }
        return r;
    }};
    // Both hosts are the one loopback server, told apart by the "/raw" prefix. Each call returns a
    // fresh value, so a test can point its copy elsewhere without touching the hub.
    testdata::Service service() const {
        testdata::Service s;
        s.repository = "owner/repo";
        s.api = server.base();
        s.raw = server.base() + "/raw";
        return s;
    }
};

// Wraps the entries as the service does. In the callers' braces a list of pairs that start with a
// string becomes a JSON object, and the outer pair of braces makes the array around it.
std::string tree(const nlohmann::json& elements, bool truncated = false) {
    return nlohmann::json{{"sha", "x"}, {"tree", elements}, {"truncated", truncated}}.dump();
}

TEST(Testdata, ParseTree) {
    const std::string body = tree({
        {{"path", "data-test/a/b.dcm"}, {"type", "blob"}, {"size", 12}},
        {{"path", "data-test/a"}, {"type", "tree"}},
        {{"path", "data-test/"}, {"type", "blob"}, {"size", 1}},
        {{"path", "data-test/x/../y.dcm"}, {"type", "blob"}},
        {{"path", "data-test/x//y.dcm"}, {"type", "blob"}},
        {{"path", "data-test/./y.dcm"}, {"type", "blob"}},
        {{"path", "other/c.dcm"}, {"type", "blob"}},
        {{"path", "data-testing/c.dcm"}, {"type", "blob"}},
        {{"path", "data-test/half.dcm"}, {"type", "blob"}, {"size", 1.5}},
        {{"path", "data-test/neg.dcm"}, {"type", "blob"}, {"size", -3}},
        {{"path", 5}, {"type", "blob"}},
        "not an object",
    });
    auto entries = testdata::parse_tree(body);
    ASSERT_TRUE(entries) << entries.error().chain();
    // Of the files directly usable under "data-test/", the prefix is cut off. Sizes of 1.5 and -3
    // become 0 but keep their entries. Folders, an empty remainder, paths with "..", "." or an
    // empty part, and "data-testing/", which only shares the first letters, are all dropped, as
    // are malformed elements.
    EXPECT_EQ(*entries, (std::vector<RemoteEntry>{{"a/b.dcm", 12}, {"half.dcm", 0}, {"neg.dcm", 0}}));

    testdata::Service s;
    s.repository = "o/r";
    struct Case {
        std::string body;
        std::string error;
    };
    // The first two cases differ only in the truncated flag: when nothing was found, a cut-off
    // listing must not be reported as a repository without files. A message that is not a string
    // is ignored, and the missing array is reported instead.
    const Case cases[] = {
        {tree({{{"path", "x/y"}, {"type", "blob"}}}, true),
         "the listing of o/r@main was truncated before reaching data-test/"},
        {tree({{{"path", "x/y"}, {"type", "blob"}}}, false), "o/r@main has no files under data-test/"},
        {R"({"tree": []})", "o/r@main has no files under data-test/"},
        {R"({"message": "Not Found"})", "GitHub: Not Found"},
        {R"({"message": 5, "tree": 1})", "the listing has no \"tree\" array"},
        {R"([1])", "the listing has no \"tree\" array"},
    };
    for (const auto& c : cases) {
        auto r = testdata::parse_tree(c.body, s);
        EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, c.error)) << c.body;
    }
    auto junk = testdata::parse_tree("<html>", s);
    ASSERT_FALSE(junk);
    // Only the outermost text is compared, which leaves the JSON parser's own wording out of the
    // test.
    EXPECT_EQ(junk.error().outer(), "GitHub answered with something other than JSON");
    // Very deep nesting must come back as an error and not exhaust the stack.
    EXPECT_FALSE(testdata::parse_tree(std::string(50000, '[') + std::string(50000, ']'), s));
}

TEST(Testdata, BuiltinListingAndDatasets) {
    const auto list = testdata::builtin_listing();
    ASSERT_EQ(list.size(), 1840u);
    EXPECT_EQ(list[0].path, "TCIA_4D-LUNG/P102/4DCBCT/500_CT_4DCBCT__Gated__0.0_A/CT_0000.dcm");
    // Index 199 is the last of fifty slices in the fourth folder, the one numbered 503. Ten such
    // folders fill indexes 0 to 499, so the next series starts at 500.
    EXPECT_EQ(list[3 * 50 + 49].path, "TCIA_4D-LUNG/P102/4DCBCT/503_CT_4DCBCT__Gated__30.0_A/CT_0049.dcm");
    EXPECT_EQ(list[500].path, "TCIA_4D-LUNG/P102/4DFBCT+RTS/1_CT_4DFBCT__Gated__0.0_A/CT_0000.dcm");
    EXPECT_EQ(list.back().path, "TCIA_4D-LUNG/P102/4DFBCT+RTS/RS_RTS__90.0_A.dcm");
    // The built-in list knows no sizes, and 0 stands for that.
    for (const auto& e : list) EXPECT_EQ(e.size, 0u);

    testing::TempDir tmp;
    fs::create_directories(tmp / "w/x/y/a");
    fs::create_directories(tmp / "w/x/y/b");
    // The search goes down while a folder holds a single subfolder and nothing else: w leads to x,
    // x to y, and the two folders in y are the answer.
    EXPECT_EQ(testdata::datasets_in(tmp / "w"), (std::vector<fs::path>{tmp / "w/x/y/a", tmp / "w/x/y/b"}));
    std::ofstream(tmp / "w/x/readme") << "a file stops the descent";
    EXPECT_EQ(testdata::datasets_in(tmp / "w"), (std::vector<fs::path>{tmp / "w/x"}));
    fs::path deep = tmp / "d";
    for (int i = 0; i < 12; ++i) deep /= "n";
    fs::create_directories(deep);
    EXPECT_EQ(testdata::datasets_in(tmp / "d").size(), 1u);  // at most 8 steps down
    // Eight steps from d reach the eighth "n", and the answer is the subfolder in it, hence nine
    // of the twelve levels.
    EXPECT_EQ(testdata::datasets_in(tmp / "d").front(), tmp / "d/n/n/n/n/n/n/n/n/n");
    EXPECT_TRUE(testdata::subfolders(tmp / "missing").empty());
}

TEST(Testdata, ListingRequestAndErrors) {
    FakeHub hub;
    Recorder sink;
    hub.listing_body = tree({{{"path", "data-test/s/a.dcm"}, {"type", "blob"}, {"size", 3}}});
    auto ok = testdata::list(sink, hub.service());
    ASSERT_TRUE(ok) << ok.error().chain();
    EXPECT_EQ(ok->size(), 1u);
    EXPECT_EQ(sink.messages.front(), "Listing data-test/ on GitHub");
    EXPECT_EQ(hub.server.paths().back(), "/repos/owner/repo/git/trees/main?recursive=1");
    const std::string req = hub.server.last_request();
    EXPECT_NE(req.find("Accept: application/vnd.github+json\r\n"), std::string::npos) << req;
    // Stops at the slash so that a new program version does not break the test.
    EXPECT_NE(req.find("User-Agent: quorvia/"), std::string::npos) << req;

    const std::string url = hub.server.base() + "/repos/owner/repo/git/trees/main?recursive=1";
    // The body has no message to quote, so the error names the URL. The next case has one, and the
    // message takes the URL's place.
    hub.listing_status = 404;
    hub.listing_body = "{}";
    auto nf = testdata::list(sink, hub.service());
    EXPECT_THAT(nf, testing::FailsWith(ErrorKind::Failed, "GitHub answered 404 for " + url));
    EXPECT_FALSE(testdata::is_rate_limit(nf.error()));

    hub.listing_status = 403;
    hub.listing_body = R"({"message": "API rate limit exceeded for 127.0.0.1."})";
    auto limited = testdata::list(sink, hub.service());
    EXPECT_THAT(limited, testing::FailsWith(ErrorKind::Failed,
                                            "GitHub answered 403: GitHub: API rate limit exceeded for 127.0.0.1."));
    EXPECT_TRUE(testdata::is_rate_limit(limited.error()));

    // The status alone must mark this as a rate limit, as the body is not JSON.
    hub.listing_status = 429;
    hub.listing_body = "slow down";
    auto busy = testdata::list(sink, hub.service());
    ASSERT_FALSE(busy);
    EXPECT_TRUE(testdata::is_rate_limit(busy.error())) << busy.error().chain();

    testdata::Service dead = hub.service();
    // Nothing is expected to listen on port 1, so the connection itself fails and no status
    // arrives. Only the outer text is compared, as the cause below it depends on the system.
    dead.api = "http://127.0.0.1:1";
    auto down = testdata::list(sink, dead);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().outer(), "list http://127.0.0.1:1/repos/owner/repo/git/trees/main?recursive=1");
}

TEST(Testdata, DownloadFromTheListing) {
    FakeHub hub;
    hub.listing_body = tree({{{"path", "data-test/S/one/a.dcm"}, {"type", "blob"}, {"size", 1500000}},
                             {{"path", "data-test/S/two/b c.dcm"}, {"type", "blob"}, {"size", 2500000}},
                             {{"path", "data-test/S/two/d.dcm"}, {"type", "blob"}, {"size", 4}}});
    hub.files["/raw/owner/repo/main/data-test/S/one/a.dcm"] = std::string(1500000, 'a');
    // The space must be percent-encoded in the request, while the file on disk keeps it.
    hub.files["/raw/owner/repo/main/data-test/S/two/b%20c.dcm"] = std::string(2500000, 'b');
    hub.files["/raw/owner/repo/main/data-test/S/two/d.dcm"] = "dddd";
    testing::TempDir tmp;
    // One file already there with its size, one with the wrong size.
    fs::create_directories(tmp / "dest/S/two");
    // Four bytes match the listed size, so this file counts as present and is not fetched. The
    // five bytes of "short" do not match 2500000, so that file is fetched again and replaced.
    std::ofstream(tmp / "dest/S/two/d.dcm") << "dddd";
    std::ofstream(tmp / "dest/S/two/b c.dcm") << "short";
    Recorder sink;
    auto r = testdata::download(tmp / "dest", sink, hub.service());
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->downloaded, 2u);
    EXPECT_EQ(r->present, 1u);
    // 1500000 + 2500000 bytes; the four bytes already on disk are not counted.
    EXPECT_EQ(r->bytes, 4000000u);
    EXPECT_EQ(r->datasets, (std::vector<fs::path>{tmp / "dest/S/one", tmp / "dest/S/two"}));
    EXPECT_EQ(fs::file_size(tmp / "dest/S/two/b c.dcm"), 2500000u);
    // The temporary name replaces the extension, giving a.part and not a.dcm.part.
    EXPECT_FALSE(fs::exists(tmp / "dest/S/one/a.part"));
    EXPECT_NE(std::find(sink.messages.begin(), sink.messages.end(), "data-test: file 1 of 2, 0 / 4 MB"),
              sink.messages.end());
    // 1500000 bytes are done when the second file starts, and the display rounds down to 1 MB.
    EXPECT_NE(std::find(sink.messages.begin(), sink.messages.end(), "data-test: file 2 of 2, 1 / 4 MB"),
              sink.messages.end());
    // The closing message counts the two fetched files and the one already present.
    EXPECT_EQ(sink.messages.back(), "data-test: 3 file(s)");
    EXPECT_EQ(sink.fractions.back(), 1.0f);
    for (std::size_t i = 1; i < sink.fractions.size(); ++i) EXPECT_GE(sink.fractions[i], sink.fractions[i - 1]);
}

TEST(Testdata, RateLimitFallsBackToTheBuiltinList) {
    FakeHub hub;
    hub.listing_status = 403;
    hub.listing_body = R"({"message": "API rate limit exceeded", "documentation_url": "x"})";
    testing::TempDir tmp;
    Recorder sink;
    auto r = testdata::download(tmp / "dest", sink, hub.service());
    ASSERT_TRUE(r) << r.error().chain();
    // hub.files is empty, so the handler makes up a body for each path of the built-in list.
    EXPECT_EQ(r->downloaded, 1840u);
    EXPECT_EQ(r->present, 0u);
    EXPECT_EQ(r->datasets, (std::vector<fs::path>{tmp / "dest/TCIA_4D-LUNG/P102/4DCBCT",
                                                  tmp / "dest/TCIA_4D-LUNG/P102/4DFBCT+RTS"}));
    EXPECT_EQ(sink.messages[1], "GitHub's listing is rate-limited - using the built-in file list");
    // Without known sizes the message leaves out the megabytes.
    EXPECT_NE(std::find(sink.messages.begin(), sink.messages.end(), "data-test: file 1840 of 1840"),
              sink.messages.end());
    EXPECT_EQ(fsio::read_all(tmp / "dest/TCIA_4D-LUNG/P102/4DFBCT+RTS/RS_RTS__90.0_A.dcm").value_or(""),
              "data of /raw/owner/repo/main/data-test/TCIA_4D-LUNG/P102/4DFBCT+RTS/RS_RTS__90.0_A.dcm");

    // 429 without a message: the same fallback; everything is there now.
    hub.listing_status = 429;
    hub.listing_body = "";
    const int before = hub.server.requests();
    Recorder again;
    auto second = testdata::download(tmp / "dest", again, hub.service());
    ASSERT_TRUE(second) << second.error().chain();
    EXPECT_EQ(second->downloaded, 0u);
    // The files on disk are not empty although the list gives size 0: with an unknown size, being
    // there is enough to count as present.
    EXPECT_EQ(second->present, 1840u);
    EXPECT_EQ(second->bytes, 0u);
    EXPECT_EQ(hub.server.requests(), before + 1);  // the listing only
    EXPECT_EQ(again.messages.back(), "data-test: 1840 file(s)");
}

TEST(Testdata, OtherListingErrorsStopTheDownload) {
    FakeHub hub;
    hub.listing_status = 404;
    hub.listing_body = "nothing";
    testing::TempDir tmp;
    Recorder sink;
    auto r = testdata::download(tmp / "dest", sink, hub.service());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("GitHub answered 404 for ")) << r.error().chain();
    // Not even the destination folder may be created before a listing is at hand.
    EXPECT_FALSE(fs::exists(tmp / "dest"));
}

TEST(Testdata, CancelMidFile) {
    FakeHub hub;
    // Large enough to arrive in many chunks, so that the fourth report comes while the body is
    // still being read.
    hub.listing_body = tree({{{"path", "data-test/S/a.dcm"}, {"type", "blob"}, {"size", 8000000}}});
    hub.files["/raw/owner/repo/main/data-test/S/a.dcm"] = std::string(8000000, 'a');
    testing::TempDir tmp;
    Recorder sink(4);  // the listing, the file's first report, then chunks
    auto r = testdata::download(tmp / "dest", sink, hub.service());
    // The error keeps the kind Cancelled through the added context. The partial file must be gone
    // as well as the final one.
    EXPECT_THAT(r, testing::FailsWith(ErrorKind::Cancelled, "download S/a.dcm: cancelled"));
    EXPECT_FALSE(fs::exists(tmp / "dest/S/a.dcm"));
    EXPECT_FALSE(fs::exists(tmp / "dest/S/a.part"));
    // An answer that breaks off fails the file and leaves no final file either.
    hub.cut.insert("/raw/owner/repo/main/data-test/S/a.dcm");
    Recorder quiet;
    // The server announces 8000000 bytes and closes after 4000000. The sink never cancels, so the
    // failure can only come from the transfer.
    auto cut = testdata::download(tmp / "dest", quiet, hub.service());
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().chain().starts_with("download S/a.dcm: download read: ")) << cut.error().chain();
    EXPECT_FALSE(fs::exists(tmp / "dest/S/a.dcm"));
    // A file the host does not have.
    hub.listing_body = tree({{{"path", "data-test/S/b.dcm"}, {"type", "blob"}, {"size", 10}}});
    testdata::Service wrong = hub.service();
    // No branch of the hub's handler matches this prefix, so it answers 404 while the listing
    // still succeeds through the unchanged api address.
    wrong.raw = hub.server.base() + "/nowhere";
    auto missing = testdata::download(tmp / "dest", quiet, wrong);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().chain().starts_with("download S/b.dcm: download ")) << missing.error().chain();
    EXPECT_FALSE(fs::exists(tmp / "dest/S/b.dcm"));
}

}  // namespace
}  // namespace qrv
