#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/dirwalk.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::dirwalk {
namespace {

using qrv::testing::FailsWith;
using ::testing::StartsWith;

namespace fs = std::filesystem;

using qrv::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DirWalk, LeavesOutTheProgramsOwnTemporaries) {
    const std::pair<const char*, bool> names[] = {
        {".CT_0001.dcm.4242-7.tmp_anon", true},  // a de-identified file being written
        {".RD_plan.dcm.17-0.tmp", true},         // an export's copy being written
        {".settings.toml.tmp-99-3", true},       // settings, stores, journals
        {"CT_0001.dcm", false},
        {".hidden.dcm", false},
        {".CT.dcm.4242.tmp_anon", false},  // no count
        {"CT.dcm.1-2.tmp", false},          // not hidden
        {".x.tmp-1-", false},
        {".x.a1-2.tmp", false},
    };
    TempDir t;
    for (const auto& [name, own] : names) {
        EXPECT_EQ(is_own_temp(name), own) << name;
        touch(t.path() / name);
    }
    auto listed = files(t.path());
    ASSERT_TRUE(listed);
    std::set<std::string> seen;
    for (const auto& f : *listed) seen.insert(f.filename().string());
    for (const auto& [name, own] : names) EXPECT_EQ(seen.contains(name), !own) << name;
}

TEST(DirWalk, LinkLoopEndsAndEveryFileOnce) {
    TempDir t;
    fs::create_directories(t.path() / "a" / "b");
    touch(t.path() / "top.dcm");
    touch(t.path() / "a" / "one.dcm");
    touch(t.path() / "a" / "b" / "two.dcm");
    fs::create_directory_symlink(t.path() / "a", t.path() / "a" / "b" / "loop");  // b/loop -> a
    fs::create_directory_symlink(t.path(), t.path() / "a" / "up");                // a/up -> root
    fs::create_symlink(t.path() / "missing", t.path() / "dangling");

    auto entries = walk(t.path());
    ASSERT_TRUE(entries) << entries.error().chain();
    std::multiset<std::string> names;
    for (auto& e : *entries)
        if (e.type == FileType::Regular) names.insert(e.path.filename().string());
    EXPECT_EQ(names, (std::multiset<std::string>{"one.dcm", "top.dcm", "two.dcm"}));
    auto dangling =
        std::find_if(entries->begin(), entries->end(), [](const Entry& e) { return e.path.filename() == "dangling"; });
    ASSERT_NE(dangling, entries->end());
    EXPECT_EQ(dangling->type, FileType::Symlink);
    EXPECT_EQ(not_read(*dangling, t.path()), "a link that leads nowhere");
    // The links back are listed with the path their folder was read through, and not entered.
    for (const auto& [link, as] : {std::pair{t.path() / "a" / "b" / "loop", std::string("a")},
                                   std::pair{t.path() / "a" / "up", std::string("the folder itself")}}) {
        auto e = std::find_if(entries->begin(), entries->end(), [&](const Entry& x) { return x.path == link; });
        ASSERT_NE(e, entries->end()) << link;
        EXPECT_EQ(e->type, FileType::Directory);
        EXPECT_EQ(not_read(*e, t.path()), "a link to a folder read already, as " + as);
    }

    auto f = files(t.path());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 3u);
}

TEST(DirWalk, LinkedFolderIsFollowedAndOrderIsStable) {
    TempDir t;
    fs::create_directories(t.path() / "real");
    fs::create_directories(t.path() / "z");
    touch(t.path() / "real" / "s1.dcm");
    touch(t.path() / "z" / "s2.dcm");
    fs::create_directory_symlink(t.path() / "z", t.path() / "link");
    auto f = files(t.path());
    ASSERT_TRUE(f);
    // "link" is entered first (sorted by name); the same folder reached again as "z" is not.
    std::vector<std::string> rel;
    for (auto& p : *f) rel.push_back(p.lexically_relative(t.path()).string());
    EXPECT_EQ(rel, (std::vector<std::string>{"link/s2.dcm", "real/s1.dcm"}));
}

// A folder reached first through a link near the top is still entered where the depth-first
// order meets it first, with its files named below that path.
TEST(DirWalk, AFolderIsEnteredWhereTheWalkFirstMeetsIt) {
    TempDir t;
    fs::create_directories(t.path() / "a" / "b" / "c");
    touch(t.path() / "a" / "b" / "c" / "s.dcm");
    touch(t.path() / "a" / "b" / "t.dcm");
    fs::create_directory_symlink(t.path() / "a" / "b" / "c", t.path() / "z");
    auto entries = walk(t.path());
    ASSERT_TRUE(entries) << entries.error().chain();
    std::vector<std::string> rel;
    for (auto& e : *entries) rel.push_back(e.path.lexically_relative(t.path()).string());
    EXPECT_EQ(rel, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/s.dcm", "a/b/t.dcm", "z"}));
    EXPECT_TRUE(entries->back().via_link);
    EXPECT_EQ(entries->back().type, FileType::Directory);
}

// Folders nested far deeper than any study are walked whole, in order.
TEST(DirWalk, ADeepTreeIsWalkedWhole) {
    TempDir t;
    fs::path p = t.path();
    constexpr int kDepth = 300;
    for (int k = 0; k < kDepth; ++k) {
        p /= "d";
        fs::create_directory(p);
        touch(p / "f");
    }
    auto f = files(t.path());
    ASSERT_TRUE(f);
    ASSERT_EQ(f->size(), static_cast<std::size_t>(kDepth));
    // Each folder lists "d" before "f", so the deepest file comes first.
    for (std::size_t k = 0; k < f->size(); ++k)
        EXPECT_EQ(std::distance((*f)[k].begin(), (*f)[k].end()) - std::distance(t.path().begin(), t.path().end()),
                  static_cast<std::ptrdiff_t>(kDepth + 1 - k));
}

// The confined opens reach what lies below the folder and nothing through a link: a table of
// paths for the file and folder opens, and a file of an open folder.
TEST(DirWalk, ConfinedOpensFollowNoLink) {
    TempDir dir;
    TempDir outside;
    fs::create_directories(dir.path() / "a" / "b");
    touch(dir.path() / "a" / "b" / "f.dcm");
    touch(outside.path() / "x.dcm");
    fs::create_symlink(outside.path() / "x.dcm", dir.path() / "a" / "link.dcm");
    fs::create_symlink(outside.path(), dir.path() / "out");
    struct Case {
        const char* relative;
        bool file;  // the file open, else the folder open
        const char* refusal;  // nothing: opened
    };
    const Case cases[] = {
        {"a/b/f.dcm", true, nullptr},
        {"a/link.dcm", true, "a link on the way is not followed"},
        {"out/x.dcm", true, "a link on the way is not followed"},
        {"a/../out/x.dcm", true, "the path leaves the folder"},
        {"a/b", true, "not a regular file"},
        {"", true, "not a path below the folder"},
        {"a/b", false, nullptr},
        {"", false, nullptr},
        {"out", false, "a link on the way is not followed"},
        {"a/link.dcm", false, "a link on the way is not followed"},
    };
    for (const Case& c : cases) {
        auto fd = c.file ? open_below(dir.path(), c.relative) : open_folder_below(dir.path(), c.relative);
        if (!c.refusal) {
            EXPECT_TRUE(fd) << c.relative << ": " << fd.error().chain();
            continue;
        }
        ASSERT_FALSE(fd) << c.relative;
        EXPECT_EQ(fd.error().root(), c.refusal) << c.relative;
    }
    auto folder = open_folder_below(dir.path(), "a");
    ASSERT_TRUE(folder);
    EXPECT_TRUE(open_in(*folder, "b/../link.dcm").error().root() == "the path leaves the folder");
    EXPECT_EQ(open_in(*folder, "link.dcm").error().root(), "a link on the way is not followed");
    EXPECT_EQ(open_in(*folder, "b").error().root(), "not a regular file");
    // A folder held open is the folder that was opened, whatever its path names later.
    auto held = open_folder_below(dir.path(), "a/b");
    ASSERT_TRUE(held);
    fs::rename(dir.path() / "a", dir.path() / "moved");
    EXPECT_TRUE(open_in(*held, "f.dcm"));
}

TEST(DirWalk, MissingRootFails) {
    EXPECT_THAT(walk("/nonexistent/qrv-walk"), FailsWith(ErrorKind::Io, StartsWith("read /nonexistent/qrv-walk: ")));
}

// The tree goes whole, its links with it, and nothing a link leads to is touched.
TEST(DirWalk, RemoveTreeTakesTheTreeAndLeavesWhatItsLinksReach) {
    TempDir t;
    const fs::path outside = t.path() / "outside", root = t.path() / "root";
    fs::create_directories(outside / "kept");
    touch(outside / "kept" / "a.dcm");
    fs::create_directories(root / "series" / "deeper");
    for (int i = 0; i < 600; ++i) touch(root / "series" / ("f" + std::to_string(i) + ".dcm"));
    touch(root / "series" / "deeper" / "g.dcm");
    fs::create_directory_symlink(outside, root / "to_outside");
    fs::create_symlink(outside / "kept" / "a.dcm", root / "series" / "to_file");
    fs::create_symlink(t.path() / "nowhere", root / "dangling");

    EXPECT_TRUE(remove_tree(root));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_TRUE(fs::is_regular_file(outside / "kept" / "a.dcm"));
    EXPECT_TRUE(remove_tree(t.path() / "never_there"));
}

}  // namespace
}  // namespace qrv::dirwalk
