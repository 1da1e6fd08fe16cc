// The walk that confines the reading tools to the readable folders: a root, a folder below it
// and a file below it each reached directly or through a link that stays inside or leads out.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mcp/walk.hpp"
#include "support/dicom_testing.hpp"
#include "support/mcp_fixture.hpp"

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

// The server's open_dataset over a study beside entries its load leaves out: the answer's warnings
// name each with what it is, and the call does not block on the FIFO. A dataset whose only file
// is damaged is refused with the damage named.
TEST(McpWalk, OpenDatasetNamesEveryEntryItLeavesOut) {
    TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path study = base / "r" / "study";
    qrv::testing::copy_phantom(study);
    std::ofstream(study / "notes.txt") << "not DICOM at all, only words\n";
    std::ofstream(study / "empty.dcm").flush();
    ASSERT_EQ(::mkfifo((study / "pipe.dcm").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", study / "null.dcm");
    fs::create_symlink("nowhere.dcm", study / "dangling.dcm");
    config::Config c;
    c.roots = {base / "r"};
    c.output_dir = base / "out";
    c.phi_policy = config::PhiPolicy::Redact;
    Core core = qrv::testing::core_with(std::move(c));
    const auto o = qrv::testing::call(core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_TRUE(o.ok) << o.error;
    const std::string said = fmt::format("{}", fmt::join(o.result["warnings"], " | "));
    for (const char* w : {"2 file(s) were not readable as DICOM and were skipped (empty.dcm: empty, notes.txt)",
                          "2 special file(s) were not read, as reading one may block (null.dcm: a link to a "
                          "character device, pipe.dcm: a FIFO (named pipe))",
                          "1 link(s) could not be followed and were skipped (dangling.dcm: a link that leads nowhere)"})
        EXPECT_NE(said.find(w), std::string::npos) << w << "\nnot in: " << said;

    fs::create_directories(base / "r" / "damaged");
    fs::copy_file(study / "RS_synth.dcm", base / "r" / "damaged" / "RS.dcm");
    fs::resize_file(base / "r" / "damaged" / "RS.dcm", fs::file_size(study / "RS_synth.dcm") / 2);
    const auto refused = qrv::testing::call(core, "open_dataset", {{"path", "root1/damaged"}});
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("RS.dcm"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("truncated"), std::string::npos) << refused.error;

    // A dose whose header reads but whose pixel data is cut short: nothing opens, and the refusal
    // says which file and why.
    fs::create_directories(base / "r" / "cut_dose");
    fs::copy_file(study / "RD_synth.dcm", base / "r" / "cut_dose" / "RD.dcm");
    fs::resize_file(base / "r" / "cut_dose" / "RD.dcm", 4000);
    const auto cut = qrv::testing::call(core, "open_dataset", {{"path", "root1/cut_dose"}});
    ASSERT_FALSE(cut.ok);
    EXPECT_NE(cut.error.find("RD.dcm"), std::string::npos) << cut.error;
    EXPECT_NE(cut.error.find("truncated"), std::string::npos) << cut.error;
}

}  // namespace
}  // namespace qrv::mcp::walk
