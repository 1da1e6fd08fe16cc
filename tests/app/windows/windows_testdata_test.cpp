// The test-data window against a loopback server playing the code-hosting service: a download
// and its result line, the files already there, a cancel, a failure, a blank folder, and closing
// the window while the download runs.
#include <atomic>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/state/windows/state.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/windows/testdata_win.hpp"
#include "app/windows/windows.hpp"
#include "qrv-ui/windows.hpp"
#include "store/store_testing.hpp"

namespace qrv::app::testing {
namespace {

using qrv::ui::windows_click;
using qrv::ui::windows_frame;
using qrv::ui::windows_until;
using Reply = qrv::testing::LoopbackServer::Reply;

// Two files of one dataset; the second can be made slow or missing.
struct Hub {
    std::atomic<int> listing_status{200};
    std::atomic<int> pause_ms{0};
    std::map<std::string, std::string> files{{"TCIA/P1/a.dcm", std::string(600'000, 'a')},
                                             {"TCIA/P1/b.dcm", std::string(400'000, 'b')}};
    qrv::testing::LoopbackServer server{[this](const std::string& path, const std::string&) {
        Reply r;
        if (path.starts_with("/repos/")) {
            r.status = listing_status;
            auto tree = nlohmann::json::array();
            for (const auto& [name, body] : files)
                tree.push_back({{"path", "data-test/" + name}, {"type", "blob"}, {"size", body.size()}});
            r.body = nlohmann::json{{"sha", "x"}, {"tree", tree}, {"truncated", false}}.dump();
            return r;
        }
        for (const auto& [name, body] : files)
            if (path == "/raw/owner/repo/main/data-test/" + name) {
                r.body = body;
                r.pause_ms = pause_ms;
                return r;
            }
        r.status = 404;
        return r;
    }};
};

class TestdataWindowTest : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    testdata_win::TestdataState& st() { return a().features.windows.testdata; }
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        st().service.repository = "owner/repo";
        st().service.api = hub.server.base();
        st().service.raw = hub.server.base() + "/raw";
        a().prefs.testdata_folder = " " + dest.string() + " ";
        a().open.show_testdata = true;
        windows_frame(h);
    }
    // A load the window started (its files are no study) runs on worker threads: it must end
    // before the test does, or it meets the libraries' statics being torn down.
    void TearDown() override {
        EXPECT_TRUE(windows_until(h, [&] { return !a().model.jobs[kLoadJob]; }));
        ViewerTest::TearDown();
    }
    bool finished() {
        return windows_until(h, [&] { return !a().model.jobs[testdata_win::kTestdataJob]; });
    }

    Hub hub;
    fs::path dest = tmp / "dest";
};

TEST_F(TestdataWindowTest, DownloadThenAllPresentAndLoadIntoA) {
    st().load_when_done = false;
    ASSERT_TRUE(windows_click(h, "📥 Download"));
    ASSERT_TRUE(a().model.jobs[testdata_win::kTestdataJob]);
    ASSERT_TRUE(finished());
    EXPECT_EQ(st().status, fmt::format("✔ 2 file(s), 1 MB downloaded to {}", dest.string()))
        << a().model.status.value_or("");
    EXPECT_TRUE(a().open.show_testdata) << "with the box unticked the window stays open";
    EXPECT_EQ(a().prefs.testdata_folder, " " + dest.string() + " ") << "the field keeps the text as typed";

    // Everything there: the second line, and the first dataset loads into A; the window closes.
    st().load_when_done = true;
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "📥 Download"));
    ASSERT_TRUE(finished());
    EXPECT_EQ(st().status, fmt::format("✔ All 2 file(s) were already in {}", dest.string()));
    EXPECT_FALSE(a().open.show_testdata);
    ASSERT_EQ(a().model.sources[0].size(), 1u);
    EXPECT_EQ(a().model.sources[0][0], fs::canonical(dest / "TCIA" / "P1"));
}

TEST_F(TestdataWindowTest, ResultLines) {
    testdata::Summary s;
    s.folder = "/d";
    s.downloaded = 2;
    s.bytes = 999'999;
    EXPECT_EQ(testdata_win::summary_line(s), "✔ 2 file(s), 0 MB downloaded to /d");
    s.bytes = 1'999'999;
    s.present = 3;
    EXPECT_EQ(testdata_win::summary_line(s), "✔ 2 file(s), 1 MB downloaded to /d (3 already there)");
    s.downloaded = 0;
    EXPECT_EQ(testdata_win::summary_line(s), "✔ All 3 file(s) were already in /d");
}

TEST_F(TestdataWindowTest, CancelKeepsTheFilesAndCloseKeepsTheResult) {
    hub.pause_ms = 500;  // about five seconds a file: the Cancel click lands while it runs
    ASSERT_TRUE(windows_click(h, "📥 Download"));
    ASSERT_TRUE(a().model.jobs[testdata_win::kTestdataJob]);
    windows_frame(h);
    // The Cancel button sits after the progress text, so it moves as the text changes: its request
    // goes in directly.
    ASSERT_TRUE(a().frame.item_rects.contains("Cancel"));
    EXPECT_FALSE(a().frame.item_rects.contains("📥 Download"));
    testdata_win::testdata_effects(a(), {false, false, true, false});
    windows_frame(h);  // the job table asks the job at the end of the frame
    EXPECT_TRUE(a().model.jobs[testdata_win::kTestdataJob]->progress->cancelled());
    ASSERT_TRUE(finished());
    EXPECT_EQ(st().status, "Cancelled - the files fetched so far are kept");
    EXPECT_FALSE(a().model.status);

    // Closed while it runs: the result still lands and is there when the window opens again.
    hub.pause_ms = 20;
    windows_frame(h);
    ASSERT_TRUE(windows_click(h, "📥 Download"));
    EXPECT_FALSE(st().status) << "a new download clears the line";
    a().open.show_testdata = false;
    ASSERT_TRUE(finished());
    ASSERT_TRUE(st().status);
    EXPECT_TRUE(st().status->starts_with("✔ ")) << *st().status;
}

TEST_F(TestdataWindowTest, FailureBlankFolderAndReset) {
    hub.listing_status = 404;
    testdata_win::testdata_effects(a(), {false, false, false, true});
    ASSERT_TRUE(finished());
    ASSERT_TRUE(a().model.status);
    EXPECT_TRUE(a().model.status->starts_with("Test data download failed: ")) << *a().model.status;
    EXPECT_FALSE(st().status);

    a().model.status.reset();
    a().prefs.testdata_folder = "   ";
    testdata_win::testdata_effects(a(), {false, false, false, true});
    // A blank folder is a refusal the user can mend ("Not started"), not an error.
    EXPECT_EQ(a().model.refusal, "Choose a folder for the test data");
    EXPECT_FALSE(a().model.status) << a().model.status.value_or("");
    EXPECT_FALSE(a().model.jobs[testdata_win::kTestdataJob]);
    a().model.refusal.reset();

    // Reset and download in one turn: the data folder's "data-test" is used.
    hub.listing_status = 200;
    testdata_win::testdata_effects(a(), {false, true, false, true});
    EXPECT_EQ(a().prefs.testdata_folder, (settings::data_dir() / "data-test").string());
    ASSERT_TRUE(finished());
    EXPECT_TRUE(fs::exists(settings::data_dir() / "data-test" / "TCIA" / "P1" / "a.dcm"));
}

}  // namespace
}  // namespace qrv::app::testing
