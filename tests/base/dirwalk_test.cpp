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

TEST(DirWalk, MissingRootFails) {
    auto r = walk("/nonexistent/qrv-walk");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().rfind("read /nonexistent/qrv-walk: ", 0), 0u);
}

}  // namespace
}  // namespace qrv::dirwalk
