// The model fetch job against a loopback server serving the fixture network: fetching, updating,
// cancelling between assets and inside a download, removing, and an update that fails keeping
// the old model whole.
#include <atomic>

#include "app/autotools/context.hpp"
#include "app/autotools/models_win.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/autotools/state.hpp"
#include "app/support/viewer_fixture.hpp"
#include "autoseg/organ_fixture.hpp"
#include "base/fsio.hpp"

namespace qrv::app::testing {
namespace {

namespace mw = models_win;

// Fetches model assets from a loopback server into a temporary root and checks the summary text,
// the files on disk and what the application shows. An environment variable points the downloads
// at the server, which answers known archive paths with one fixture archive and everything else
// with 404. Tests steer a fetch by wrapping the organ loader, by cancelling from the server's
// handler or by making the server refuse. Results are then handed to on_model_fetch_done, which
// turns them into a note or a status.
class AutotoolsModelsTest : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        archive_ = *fsio::read_all(qrv::testing::autoseg_data() / "archive.zip");
        ::setenv("QRV_MODEL_BASE_URL", server_.base().c_str(), 1);
        root_ = tmp / "models";
        // The assets keep the inventory's order, and the tests rely on it: index 0 is the 3 mm
        // model and index 1 the body model.
        for (auto& a : models::inventory())
            if (a.id == "totalsegmentator/total_3mm" || a.id == "totalsegmentator/body_6mm") assets_.push_back(a);
        ASSERT_EQ(assets_.size(), 2u);
    }
    // The variable belongs to the whole process, so it is removed before later tests could pick up
    // the address of a stopped server.
    void TearDown() override { ::unsetenv("QRV_MODEL_BASE_URL"); }
    // Each call has its own Progress, so a cancellation in one fetch cannot carry over into the
    // next.
    Result<std::string> fetch(bool replace, const models::Loaders& l = mw::loaders()) {
        progress::Progress p;
        return mw::fetch_models(assets_, root_, replace, p, l);
    }
    bool complete(std::size_t i) const { return models::status(assets_[i], root_).complete; }

    // Declared before the server, as is missing_, because the handler reads both. Members are
    // destroyed in reverse order, so the server goes first.
    std::string archive_;
    std::atomic<bool> missing_{false};
    qrv::testing::LoopbackServer server_{[this](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        if (!missing_ && (path == qrv::testing::kTotal3mmArchive || path == qrv::testing::kBody6mmArchive))
            r.body = archive_;
        else
            r.status = 404;
        return r;
    }};
    fs::path root_;
    std::vector<models::ModelAsset> assets_;
};

TEST_F(AutotoolsModelsTest, FetchUpdateCancelAndRemove) {
    // Cancelled between the first and the second asset: the first is ready.
    models::Loaders cancelling = mw::loaders();
    progress::Progress p;
    // The original loader is copied out before the field is replaced; otherwise the wrapper would
    // call itself.
    const auto organ = cancelling.organ;
    cancelling.organ = [&](const models::OrganSpec& s, const fs::path& f, progress::ProgressSink& sink) {
        auto r = organ(s, f, sink);
        // The first model is already fetched here, so the cancellation is noticed only when the
        // second is due. It then counts as a shortened success, not an error.
        p.cancel();
        return r;
    };
    auto first = mw::fetch_models(assets_, root_, false, p, cancelling);
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    EXPECT_EQ(*first, "1 of 2 model(s) ready - cancelled");
    EXPECT_TRUE(complete(0));
    EXPECT_FALSE(complete(1));

    auto all = fetch(false);
    ASSERT_TRUE(all) << fmt::format("{:#}", all.error());
    // The count covers models that are ready, including the one left by the cancelled fetch, not
    // just new downloads.
    EXPECT_EQ(*all, "✔ 2 model(s) ready");
    EXPECT_TRUE(complete(0) && complete(1));

    // The server counts over its whole life, so only the difference belongs to the update: one
    // archive request per asset.
    const int before = server_.requests();
    auto upd = fetch(true);
    ASSERT_TRUE(upd) << fmt::format("{:#}", upd.error());
    EXPECT_EQ(*upd, "✔ 2 model(s) updated");
    EXPECT_EQ(server_.requests() - before, 2);  // an update is a fresh download
    EXPECT_TRUE(complete(0) && complete(1));

    // No private fetch folder is left behind.
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string().rfind(".fetch-", 0), 0u);

    // Remove: the note names the bytes freed.
    h.start();
    // The action below names its model by position in these rows, so the same list must be passed
    // along with it.
    mw::Rows rows = mw::model_scan(root_);
    h.app().prefs.models_dir_text = root_.string();
    const auto row =
        std::find_if(rows.begin(), rows.end(), [](const auto& r) { return r.first.id == "totalsegmentator/body_6mm"; });
    ASSERT_NE(row, rows.end());
    mw::apply_model_action(auto_tools::tooling(h.app()),
                           {mw::ModelAction::Kind::Remove, static_cast<std::size_t>(row - rows.begin())}, rows);
    ASSERT_TRUE(h.app().features.auto_tools.models.note);
    // Only the fixed part is matched, as the freed size depends on the files on disk.
    EXPECT_NE(h.app().features.auto_tools.models.note->find(" freed (model removed)"), std::string::npos);
    EXPECT_FALSE(complete(1));
}

TEST_F(AutotoolsModelsTest, CancelBetweenAndInsideThreeDownloads) {
    // Three assets, the fixture network served under each name.
    std::vector<models::ModelAsset> three;
    for (auto& a : models::inventory())
        if (a.id == "totalsegmentator/total_3mm" || a.id == "totalsegmentator/total_6mm" ||
            a.id == "totalsegmentator/body_6mm")
            three.push_back(a);
    ASSERT_EQ(three.size(), 3u);
    // The cancellation is tied to the second archive, so the expected results hold only if this
    // model is in the middle.
    ASSERT_EQ(three[1].id, "totalsegmentator/total_6mm");
    // Two separate objects, since p stays cancelled after the first half and would stop the second
    // fetch at once. The handler captures these locals by reference, so they are declared before
    // the server.
    progress::Progress p, inside;
    std::atomic<int> archives{0};
    std::atomic<bool> cancel_second{false};
    qrv::testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply r;
        if (path == qrv::testing::kTotal3mmArchive || path == qrv::testing::kBody6mmArchive ||
            path == "/v2.0.0-weights/Dataset298_TotalSegmentator_total_6mm_1559subj.zip") {
            r.body = archive_;
            // The user cancels while the second archive is on its way.
            if (++archives == 2 && cancel_second) {
                // Raised before the reply is returned, so the client is still inside this download
                // when the cancellation takes effect.
                inside.cancel();
                r.pause_ms = 20;
            }
        } else {
            r.status = 404;
        }
        return r;
    });
    ::setenv("QRV_MODEL_BASE_URL", server.base().c_str(), 1);
    auto done = [&](const fs::path& root) {
        std::vector<bool> out;
        for (const auto& a : three) out.push_back(models::status(a, root).complete);
        return out;
    };

    // Between the first and the second: the first is ready and the count says so.
    models::Loaders between = mw::loaders();
    const auto organ = between.organ;
    between.organ = [&](const models::OrganSpec& s, const fs::path& f, progress::ProgressSink& sink) {
        auto r = organ(s, f, sink);
        // Limited to the first model by name, so the cancellation falls between two downloads.
        if (s.name == "total_3mm") p.cancel();
        return r;
    };
    const fs::path first_root = tmp / "between";
    auto first = mw::fetch_models(three, first_root, false, p, between);
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    EXPECT_EQ(*first, "1 of 3 model(s) ready - cancelled");
    EXPECT_EQ(done(first_root), (std::vector<bool>{true, false, false}));

    // Inside the second download: a cancellation, the first complete, nothing of the others.
    archives = 0;
    // The first half already served one archive. Without resetting the counter, the first download
    // here would count as number 2 and be cancelled instead of the second.
    cancel_second = true;
    // A fresh root, so the model from the first half is not found there and skipped.
    const fs::path second_root = tmp / "inside";
    auto second = mw::fetch_models(three, second_root, false, inside, mw::loaders());
    ASSERT_FALSE(second);
    // Unlike a cancellation between assets, one inside a download comes back as an error of the
    // cancelled kind, although the first model stays usable.
    EXPECT_TRUE(is_cancellation(second.error())) << fmt::format("{:#}", second.error());
    EXPECT_EQ(done(second_root), (std::vector<bool>{true, false, false}));
    // Two requests show that the third archive was never asked for and the second not retried.
    EXPECT_EQ(archives.load(), 2);
    h.start();
    mw::on_model_fetch_done(auto_tools::tooling(h.app()), std::move(second));
    EXPECT_EQ(h.app().features.auto_tools.models.note, "Cancelled.");
    EXPECT_FALSE(h.app().model.status);
}

TEST_F(AutotoolsModelsTest, FailedUpdateKeepsTheOldModel) {
    assets_.resize(1);
    ASSERT_TRUE(fetch(false));
    const fs::path cache = assets_[0].folder(root_) / "model.safetensors";
    const auto old = fsio::read_all(cache);
    ASSERT_TRUE(old);
    missing_ = true;  // the host answers 404 now
    // Replacing is essential: without it the complete model would be kept and no request made, so
    // the 404 would go unnoticed.
    auto r = fetch(true);
    ASSERT_FALSE(r);
    h.start();
    mw::on_model_fetch_done(auto_tools::tooling(h.app()), std::move(r));
    ASSERT_TRUE(h.app().model.status);
    EXPECT_EQ(h.app().model.status->rfind("Model download failed: prepare total 3 mm", 0), 0u) << *h.app().model.status;
    EXPECT_TRUE(complete(0));
    const auto now = fsio::read_all(cache);
    ASSERT_TRUE(now);
    // Being complete is not enough to show the old model survived; equal bytes show its weights
    // were not cut short or altered.
    EXPECT_EQ(*now, *old);
    for (const auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string().rfind(".fetch-", 0), 0u);

    // A cancellation inside a download lands as "Cancelled.".
    mw::on_model_fetch_done(auto_tools::tooling(h.app()),
                            std::unexpected(Error("cancelled", ErrorKind::Cancelled).context("prepare x")));
    // The added context does not hide the error's kind, so this is still shown as a cancellation
    // and not as a failed download.
    EXPECT_EQ(h.app().features.auto_tools.models.note, "Cancelled.");
}

}  // namespace
}  // namespace qrv::app::testing
