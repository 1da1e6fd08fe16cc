// The walk that confines the reading tools to the readable folders: a root, a folder below it
// and a file below it each reached directly or through a link that stays inside or leads out.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/walk.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::mcp::walk {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

std::vector<std::string> names_below(const std::vector<fs::path>& files, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

// readable/
//   data/a.dcm, data/sub/b.dcm
//   data/in_file -> ../other/c.dcm        (inside)
//   data/in_dir -> ../other                (inside)
//   data/out_file -> outside/secret.dcm    (out)
//   data/out_dir -> outside                (out, two files)
//   other/c.dcm
//   root_in -> data                        (a root that is a link inside)
//   root_out -> outside                    (a root that is a link out)
// outside/secret.dcm, outside/deep/more.dcm
TEST(McpWalk, ARootAndEveryEntryAreConfinedToTheReadableFolders) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path readable = base / "readable";
    const fs::path outside = base / "outside";
    touch(readable / "data" / "a.dcm");
    touch(readable / "data" / "sub" / "b.dcm");
    touch(readable / "other" / "c.dcm");
    touch(outside / "secret.dcm");
    touch(outside / "deep" / "more.dcm");
    fs::create_symlink("../other/c.dcm", readable / "data" / "in_file");
    fs::create_symlink("../other", readable / "data" / "in_dir");
    fs::create_symlink(outside / "secret.dcm", readable / "data" / "out_file");
    fs::create_symlink(outside, readable / "data" / "out_dir");
    fs::create_symlink("data", readable / "root_in");
    fs::create_symlink(outside, readable / "root_out");
    const std::vector<fs::path> folders{readable};

    struct Case {
        fs::path root;
        std::vector<std::string> files;  // below the root, sorted
        std::size_t skipped;
    };
    const std::vector<std::string> data_files{"a.dcm", "in_dir/c.dcm", "in_file", "sub/b.dcm"};
    const Case cases[] = {
        {readable / "data", data_files, 3},
        {readable / "root_in", data_files, 3},
        {readable / "other", {"c.dcm"}, 0},
        {readable / "root_out", {}, 0},
        {outside, {}, 0},
        {outside / "deep", {}, 0},
        {readable / "data" / "out_dir", {}, 0},
        {readable / "data" / ".." / ".." / "outside", {}, 0},
        {readable / "missing", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root.string());
        const auto walked = files_within(c.root, folders);
        ASSERT_TRUE(walked) << walked.error().chain();
        EXPECT_EQ(names_below(walked->files, c.root), c.files);
        EXPECT_EQ(walked->skipped, c.skipped);
        for (const auto& f : walked->files) EXPECT_TRUE(resolves_within(f, folders)) << f;
    }

    // Each file opens confined; one that leads out is refused by name.
    for (const auto& f : {readable / "data" / "a.dcm", readable / "data" / "in_file"})
        EXPECT_TRUE(open_confined(f, folders)) << f;
    for (const auto& f :
         {readable / "data" / "out_file", outside / "secret.dcm", readable / "root_out" / "secret.dcm"}) {
        const auto fd = open_confined(f, folders);
        ASSERT_FALSE(fd) << f;
        EXPECT_NE(fd.error().chain().find("leads outside the readable folders"), std::string::npos)
            << fd.error().chain();
    }
}

}  // namespace
}  // namespace qrv::mcp::walk
