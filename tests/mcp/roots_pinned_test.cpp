// The readable folders are pinned when the server starts: a root (or the output folder) replaced
// by a link afterwards is refused by its label by every tool that reads or writes through it, and
// no reply names the place the link leads to. A root configured as a link is followed, once.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <dcmtk/dcmdata/dctk.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/mcp_fixture.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using qrv::testing::call;
using qrv::testing::TempDir;

constexpr const char* kOutsideId = "OUTSIDE0001";

using qrv::testing::UserFolders;

// base/r1/study (the phantom), base/outside/study (the phantom under another patient ID) and an
// output folder base/out; base/sink is an empty folder an output link may lead to.
struct Layout {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    Layout() {
        qrv::testing::copy_phantom(base / "r1" / "study");
        qrv::testing::copy_phantom(base / "outside" / "study");
        for (const auto& e : fs::recursive_directory_iterator(base / "outside")) {
            if (!e.is_regular_file()) continue;
            auto ff = qrv::testing::load(e.path());
            if (!ff) continue;
            ff->getDataset()->putAndInsertString(DCM_PatientID, kOutsideId);
            EXPECT_TRUE(ff->saveFile(e.path().c_str()).good()) << e.path();
        }
        fs::create_directories(base / "out");
        fs::create_directories(base / "sink");
    }
    config::Config config(config::PhiPolicy policy) const { return qrv::testing::one_root(base, policy); }
    // Every regular file below `dir`.
    static std::vector<fs::path> files(const fs::path& dir) {
        std::vector<fs::path> out;
        std::error_code ec;
        if (!fs::exists(dir, ec)) return out;
        for (const auto& e : fs::recursive_directory_iterator(dir, ec))
            if (e.is_regular_file()) out.push_back(e.path());
        return out;
    }
    // A file below `dir` that holds the outside patient, or "".
    static std::string holding_outside(const fs::path& dir) {
        for (const auto& f : files(dir)) {
            auto ff = qrv::testing::load(f);
            if (!ff) continue;
            OFString id;
            ff->getDataset()->findAndGetOFString(DCM_PatientID, id);
            if (id == kOutsideId) return f.string();
        }
        return {};
    }
};

// What no reply may hold: the place a replaced folder leads to, or the outside patient.
void expect_nothing_outside(const std::string& text, const Layout& l) {
    EXPECT_EQ(text.find((l.base / "outside").string()), std::string::npos) << text;
    EXPECT_EQ(text.find((l.base / "sink").string()), std::string::npos) << text;
    EXPECT_EQ(text.find(kOutsideId), std::string::npos) << text;
}

// Swaps the folder `name` with `link` (a link to elsewhere) over and over on a thread of its own,
// `real` the name the folder waits under meanwhile, until stopped or destroyed (however the test
// ends, a failed assertion returning early among them).
class FolderSwapper {
public:
    // The link is made now, "{name}.link" leading to `elsewhere`; the folder waits as "{name}.real".
    FolderSwapper(const fs::path& name, const fs::path& elsewhere)
        : FolderSwapper(name, fs::path(name.native() + ".real"), linked(fs::path(name.native() + ".link"), elsewhere)) {
    }
    FolderSwapper(fs::path name, fs::path real, fs::path link)
        : thread_([this, name = std::move(name), real = std::move(real), link = std::move(link)] {
              while (!stop_) {
                  std::error_code ec;
                  fs::rename(name, real, ec);
                  fs::rename(link, name, ec);
                  fs::rename(name, link, ec);
                  fs::rename(real, name, ec);
                  ++swaps_;
              }
          }) {}
    FolderSwapper(const FolderSwapper&) = delete;
    FolderSwapper& operator=(const FolderSwapper&) = delete;
    ~FolderSwapper() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t swaps() const { return swaps_; }

private:
    static fs::path linked(const fs::path& link, const fs::path& to) {
        fs::create_directory_symlink(to, link);
        return link;
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> swaps_{0};
    std::thread thread_;  // last: it starts once the rest is made
};

const std::string kRootReplaced = "root1 was replaced since the server started; nothing under it is read";

// The root swapped for a link out once: every tool that reads through it is refused by the root's
// label, under each policy, and nothing from outside is read, filed or written.
TEST(McpPinnedRoots, ARootSwappedForALinkIsRefusedByItsLabel) {
    for (const auto policy : {config::PhiPolicy::Allow, config::PhiPolicy::Redact}) {
        SCOPED_TRACE(config::policy_name(policy));
        Layout l;
        UserFolders user(l.base);
        Core core = qrv::testing::core_with(l.config(policy));
        // Opened before the swap: its later reads (an export of its images) go through the root too.
        const auto before = call(core, "open_dataset", {{"path", "root1/study"}});
        ASSERT_TRUE(before.ok) << before.error;
        const std::string handle = before.result["dataset"];

        fs::rename(l.base / "r1", l.base / "r1.moved");
        fs::create_directory_symlink(l.base / "outside", l.base / "r1");

        const std::vector<std::pair<std::string, nlohmann::json>> calls = {
            {"open_dataset", {{"path", "root1/study"}}},
            {"open_dataset", {{"path", (l.base / "r1" / "study").string()}}},
            {"open_dataset", {{"path", "root1"}}},
            {"anonymize", {{"path", "root1/study"}, {"folder", "anon"}}},
            {"import_to_archive", {{"path", "root1/study"}}},
            {"export", {{"dataset", handle}, {"folder", "exp"}, {"include_images", true}}},
        };
        for (const auto& [tool, args] : calls) {
            SCOPED_TRACE(tool + " " + args.dump());
            const auto r = call(core, tool, args);
            EXPECT_FALSE(r.ok) << r.result.dump();
            EXPECT_NE(r.error.find(kRootReplaced), std::string::npos) << r.error;
            expect_nothing_outside(r.error + r.result.dump(), l);
        }
        EXPECT_EQ(Layout::holding_outside(l.base / "out"), "");
        EXPECT_EQ(Layout::holding_outside(l.base / "data"), "");
        // The dataset's own files were not touched or read as another's: put back, all works again.
        fs::remove(l.base / "r1");
        fs::rename(l.base / "r1.moved", l.base / "r1");
        const auto again = call(core, "open_dataset", {{"path", "root1/study"}});
        EXPECT_TRUE(again.ok) << again.error;
    }
}

// A root inside another (root2 = r1/inner) replaced by another folder or by a link out is refused
// by its own label, however the client names a path below it (through root1 or root2), never by
// the outer root's; the outer root's other folders are read as before.
TEST(McpPinnedRoots, ARootInsideAnotherIsRefusedByItsOwnLabel) {
    Layout l;
    UserFolders user(l.base);
    qrv::testing::copy_phantom(l.base / "r1" / "inner" / "study");
    config::Config c = l.config(config::PhiPolicy::Allow);
    c.roots.push_back(l.base / "r1" / "inner");
    const std::string inner_replaced = "root2 was replaced since the server started; nothing under it is read";
    const std::vector<std::pair<const char*, std::function<void()>>> replacements{
        {"another real folder",
         [&] {
             fs::rename(l.base / "r1" / "inner", l.base / "inner.moved");
             qrv::testing::copy_phantom(l.base / "r1" / "inner" / "study");
         }},
        {"a link out",
         [&] {
             fs::rename(l.base / "r1" / "inner", l.base / "inner.moved");
             fs::create_directory_symlink(l.base / "outside", l.base / "r1" / "inner");
         }},
    };
    for (const auto& [what, replace] : replacements) {
        SCOPED_TRACE(what);
        Core core = qrv::testing::core_with(c);
        const auto opened = call(core, "open_dataset", {{"path", "root2/study"}});
        ASSERT_TRUE(opened.ok) << opened.error;
        replace();
        for (const char* path : {"root2/study", "root1/inner/study"}) {
            const auto r = call(core, "open_dataset", {{"path", path}});
            EXPECT_FALSE(r.ok) << path << ": " << r.result.dump();
            EXPECT_NE(r.error.find(inner_replaced), std::string::npos) << path << ": " << r.error;
            EXPECT_EQ(r.error.find("root1 was replaced"), std::string::npos) << path << ": " << r.error;
        }
        // The dataset opened before: its export reads its images again, through the inner root.
        const auto exported = call(
            core, "export",
            {{"dataset", opened.result["dataset"]}, {"folder", fmt::format("exp {}", what)}, {"include_images", true}});
        EXPECT_FALSE(exported.ok) << exported.result.dump();
        EXPECT_NE(exported.error.find(inner_replaced), std::string::npos) << exported.error;
        EXPECT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok) << what;
        fs::remove_all(l.base / "r1" / "inner");
        fs::rename(l.base / "inner.moved", l.base / "r1" / "inner");
    }
}

// The output folder swapped for a link: nothing is written where it leads now.
TEST(McpPinnedRoots, AnOutputFolderSwappedForALinkIsNotWrittenThrough) {
    Layout l;
    UserFolders user(l.base);
    Core core = qrv::testing::core_with(l.config(config::PhiPolicy::Allow));
    const auto opened = call(core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    fs::rename(l.base / "out", l.base / "out.moved");
    fs::create_directory_symlink(l.base / "sink", l.base / "out");
    for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"export", {{"dataset", opened.result["dataset"]}, {"folder", "exp"}}},
             {"anonymize", {{"path", "root1/study"}, {"folder", "anon"}}}}) {
        SCOPED_TRACE(tool);
        const auto r = call(core, tool, args);
        EXPECT_FALSE(r.ok) << r.result.dump();
        EXPECT_NE(r.error.find("output was replaced since the server started"), std::string::npos) << r.error;
        expect_nothing_outside(r.error, l);
    }
    EXPECT_TRUE(fs::is_empty(l.base / "sink"));
}

// A server over the layout under the policy allow, the study opened: its handle ("" when the
// open failed, which the test checks).
struct Served {
    Layout l;
    UserFolders user{l.base};
    Core core = qrv::testing::core_with(l.config(config::PhiPolicy::Allow));
    std::string handle = open();

private:
    std::string open() {
        const auto r = call(core, "open_dataset", {{"path", "root1/study"}});
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? r.result["dataset"].get<std::string>() : std::string();
    }
};

// The session's folder in the output folder, once made.
fs::path session_folder(const Layout& l) {
    for (const auto& e : fs::directory_iterator(l.base / "out"))
        if (e.path().filename().string().starts_with("qrv-mcp-")) return e.path();
    return {};
}

// A folder replaced by another real folder under the same path (another inode), or the session's
// folder replaced by a link or a folder after the first write: each is refused by its label, by
// every tool that reads or writes through it, and nothing is written where the path leads now.
TEST(McpPinnedRoots, AFolderReplacedByAnotherIsRefusedByItsLabel) {
    struct Case {
        const char* name;
        std::function<void(const Layout&)> replace;
        std::vector<std::string> tools;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"root1 by a real folder",
         [](const Layout& l) {
             fs::rename(l.base / "r1", l.base / "r1.moved");
             fs::create_directories(l.base / "r1");
             fs::copy(l.base / "outside" / "study", l.base / "r1" / "study", fs::copy_options::recursive);
         },
         {"open_dataset", "anonymize", "export"},
         "root1 was replaced since the server started"},
        {"output by a real folder",
         [](const Layout& l) {
             fs::rename(l.base / "out", l.base / "out.moved");
             fs::create_directories(l.base / "out");
         },
         {"anonymize", "export"},
         "output was replaced since the server started"},
        {"the session's folder by a link",
         [](const Layout& l) {
             const fs::path session = session_folder(l);
             fs::rename(session, l.base / "session.moved");
             fs::create_directory_symlink(l.base / "sink", session);
         },
         {"anonymize", "export"},
         "output/session was replaced since the server started"},
        {"the session's folder by a real folder",
         [](const Layout& l) {
             const fs::path session = session_folder(l);
             fs::rename(session, l.base / "session.moved");
             fs::create_directories(session);
         },
         {"anonymize", "export"},
         "output/session was replaced since the server started"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served served;
        ASSERT_FALSE(served.handle.empty());
        auto& [l, user, core, handle] = served;
        const auto first = call(core, "export", {{"dataset", handle}, {"folder", "first"}});
        ASSERT_TRUE(first.ok) << first.error;
        c.replace(l);
        const auto out_before = Layout::files(l.base / "out");
        for (const auto& tool : c.tools) {
            SCOPED_TRACE(tool);
            const nlohmann::json args = tool == "export"      ? nlohmann::json{{"dataset", handle}, {"folder", "e"}}
                                        : tool == "anonymize" ? nlohmann::json{{"path", "root1/study"}, {"folder", "a"}}
                                                              : nlohmann::json{{"path", "root1/study"}};
            const auto r = call(core, tool, args);
            EXPECT_FALSE(r.ok) << r.result.dump();
            EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
            expect_nothing_outside(r.error + r.result.dump(), l);
        }
        EXPECT_TRUE(fs::is_empty(l.base / "sink"));
        EXPECT_EQ(Layout::files(l.base / "out"), out_before);
        EXPECT_EQ(Layout::holding_outside(l.base / "out"), "");
    }
}

// The output folder swapped between itself and a link to another folder, over and over, beside
// export and anonymize calls (a bounded number of rounds and time): each call writes into the
// session's folder as it was made or is refused by the output's label; nothing is ever written
// where the link leads.
void output_swapped_in_a_loop(std::size_t rounds) {
    using namespace std::chrono_literals;
    Served served;
    ASSERT_FALSE(served.handle.empty());
    auto& [l, user, core, handle] = served;
    FolderSwapper swapper(l.base / "out", l.base / "sink");
    std::size_t calls = 0, written = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (std::size_t round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round) {
        for (const auto& [tool, args] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"export", {{"dataset", handle}, {"folder", fmt::format("e{}", round)}, {"include_images", true}}},
                 {"anonymize", {{"path", "root1/study"}, {"folder", fmt::format("a{}", round)}}}}) {
            SCOPED_TRACE(fmt::format("{} round {}", tool, round));
            const auto r = call(core, tool, args);
            ++calls;
            if (r.ok) {
                ++written;
                const std::string folder = r.result["folder"];
                EXPECT_TRUE(folder.starts_with("output/session/")) << folder;
            } else {
                EXPECT_NE(r.error.find("output was replaced since the server started"), std::string::npos) << r.error;
            }
            ASSERT_TRUE(fs::is_empty(l.base / "sink")) << Layout::files(l.base / "sink").front();
        }
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0u);
    EXPECT_TRUE(fs::is_empty(l.base / "sink"));
    std::cout << calls << " calls beside " << swapper.swaps() << " swaps, " << written << " written\n";
}

TEST(McpPinnedRoots, AnOutputFolderSwappedInALoopBesideTheCallsIsNeverWrittenThrough) { output_swapped_in_a_loop(3); }

TEST(McpPinnedRootsSlow, AnOutputFolderSwappedInALoopBesideTheCallsIsNeverWrittenThrough) {
    output_swapped_in_a_loop(30);
}

// A root that is a link when the server starts is the user's choice: followed then, and what
// it led to then is what is read.
TEST(McpPinnedRoots, ARootConfiguredAsALinkIsFollowedAtStart) {
    Layout l;
    UserFolders user(l.base);
    fs::create_directory_symlink(l.base / "r1", l.base / "r1-link");
    config::Config c = l.config(config::PhiPolicy::Allow);
    c.roots = {l.base / "r1-link"};
    Core core = qrv::testing::core_with(c);
    const auto r = call(core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_TRUE(r.ok) << r.error;
    // Pointed elsewhere afterwards, the link is a replaced root.
    fs::remove(l.base / "r1-link");
    fs::create_directory_symlink(l.base / "outside", l.base / "r1-link");
    const auto after = call(core, "open_dataset", {{"path", "root1/study"}});
    EXPECT_FALSE(after.ok);
    EXPECT_NE(after.error.find(kRootReplaced), std::string::npos) << after.error;
    expect_nothing_outside(after.error, l);
}

// The root swapped between itself and a link out, over and over, beside the calls (a bounded
// number of rounds): each call either reads the root as it was pinned or is refused by its label;
// nothing outside is read, copied, filed or named.
TEST(McpPinnedRootsSlow, ARootSwappedInALoopBesideTheCalls) {
    using namespace std::chrono_literals;
    Served served;
    ASSERT_FALSE(served.handle.empty());
    auto& [l, user, core, handle] = served;
    FolderSwapper swapper(l.base / "r1", l.base / "outside");

    std::size_t calls = 0, refused = 0, by_label = 0;
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (std::size_t round = 0; round < 40 && std::chrono::steady_clock::now() < until; ++round) {
        const std::string folder = fmt::format("r{}", round);
        const std::vector<std::pair<std::string, nlohmann::json>> tools = {
            {"open_dataset", {{"path", "root1/study"}}},
            {"anonymize", {{"path", "root1/study"}, {"folder", "a" + folder}}},
            {"import_to_archive", {{"path", "root1/study"}}},
            {"export", {{"dataset", handle}, {"folder", "e" + folder}, {"include_images", true}}},
        };
        for (const auto& [tool, args] : tools) {
            SCOPED_TRACE(fmt::format("{} round {}", tool, round));
            const auto r = call(core, tool, args);
            ++calls;
            expect_nothing_outside(r.error + r.result.dump(), l);
            if (!r.ok) {
                // Refused by the root's label: the pinned check's own text, or (a swap between that
                // check and a later step that reads the folder by its path) that step's error about
                // the path as the client gave it. Never another text.
                ++refused;
                if (r.error.find("root1 was replaced since the server started") != std::string::npos) ++by_label;
                const bool label_only = r.error.find("root1/study") != std::string::npos ||
                                        r.error.find("root1 was replaced") != std::string::npos;
                EXPECT_TRUE(label_only) << r.error;
            } else if (tool == "open_dataset") {
                EXPECT_TRUE(call(core, "close_dataset", {{"dataset", r.result["dataset"]}}).ok);
            }
        }
        ASSERT_EQ(Layout::holding_outside(l.base / "out"), "") << "round " << round;
        ASSERT_EQ(Layout::holding_outside(l.base / "data"), "") << "round " << round;
    }
    swapper.stop();
    EXPECT_GT(swapper.swaps(), 0u);
    // The outside study is as it was: nothing written into it.
    EXPECT_EQ(Layout::files(l.base / "outside").size(), Layout::files(l.base / "r1" / "study").size());
    std::cout << calls << " calls beside " << swapper.swaps() << " swaps, " << refused << " refused, " << by_label
              << " of them by the pinned check\n";
}

}  // namespace
}  // namespace qrv::mcp
