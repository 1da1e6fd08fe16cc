#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/dirwalk.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::dirwalk {
namespace {

namespace fs = std::filesystem;

using qrv::testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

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

TEST(DirWalk, MissingRootFails) {
    auto r = walk("/nonexistent/qrv-walk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().rfind("read /nonexistent/qrv-walk: ", 0), 0u);
}

}  // namespace
}  // namespace qrv::dirwalk
