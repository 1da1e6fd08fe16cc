#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv::fsio {
namespace {

using qrv::testing::FailsWith;

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// New files of several sizes, then a replacement: the content reads back exactly and no
// temporary sibling is left in the folder.
TEST(Fsio, WriteAtomicWritesExactlyAndLeavesNoTemporary) {
    qrv::testing::TempDir dir;
    std::string big(3 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
    for (const std::string& data : {std::string(), std::string("x"), std::string("a\0b\n", 4), big}) {
        const fs::path p = dir / "out.bin";
        ASSERT_TRUE(write_atomic(p, data));
        EXPECT_EQ(*read_all(p), data);
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
    }
}

// The old file is replaced, not rewritten in place: a reader that opened it before still reads
// the old bytes, and the name now holds a new file with the new bytes.
TEST(Fsio, WriteAtomicReplacesTheFileWholeInsteadOfRewritingIt) {
    qrv::testing::TempDir dir;
    const fs::path p = dir / "settings.json";
    ASSERT_TRUE(write_atomic(p, "old contents"));
    std::ifstream reader(p, std::ios::binary);
    struct stat before{};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);

    ASSERT_TRUE(write_atomic(p, "new"));
    std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "old contents");
    struct stat after{};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(*read_all(p), "new");
}

// A bare file name is written into the current folder, and that folder is the one synced.
TEST(Fsio, WriteAtomicTakesABareFileName) {
    qrv::testing::TempDir dir;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(dir.path());
    const Status s = write_atomic("bare.txt", "here");
    fs::current_path(old_cwd);
    ASSERT_TRUE(s) << fmt::format("{:#}", s.error());
    EXPECT_EQ(*read_all(dir / "bare.txt"), "here");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"bare.txt"});
}

// Failures name the file, and neither the target nor a temporary is left behind.
TEST(Fsio, WriteAtomicFailsCleanly) {
    qrv::testing::TempDir dir;
    fs::create_directory(dir / "taken");
    ASSERT_TRUE(write_atomic(dir / "taken" / "inside", "x"));
    struct Case {
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "missing" / "out.txt", "No such file or directory"},  // the folder does not exist
        {dir / "taken", "Is a directory"},                           // a folder holds the name
    };
    for (const Case& c : cases) {
        EXPECT_THAT(write_atomic(c.path, "data"),
                    FailsWith(ErrorKind::Io, fmt::format("write {}: {}", c.path.string(), c.reason)))
            << c.path;
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"}) << c.path;
    }
    EXPECT_EQ(names_in(dir / "taken"), std::vector<std::string>{"inside"});
}

// A read names what went wrong by its kind: a path that is not there is NotFound (whichever of
// its parts is missing), anything else the system refuses is Io.
TEST(Fsio, ReadFailuresSayWhetherTheFileIsMissing) {
    qrv::testing::TempDir dir;
    fs::create_directory(dir / "folder");
    ASSERT_TRUE(write_atomic(dir / "file", "x"));
    struct Case {
        fs::path path;
        ErrorKind kind;
        const char* reason;
    };
    const Case cases[] = {
        {dir / "missing", ErrorKind::NotFound, "No such file or directory"},
        {dir / "missing" / "inside", ErrorKind::NotFound, "No such file or directory"},
        {dir / "file" / "inside", ErrorKind::NotFound, "Not a directory"},
        {dir / "folder", ErrorKind::Io, nullptr},  // opened, but not a file to read
    };
    for (const Case& c : cases) {
        for (const bool regular : {false, true}) {
            const auto r = regular ? read_regular(c.path, 1 << 20) : read_all(c.path);
            if (c.reason)
                EXPECT_THAT(r, FailsWith(c.kind, fmt::format("read {}: {}", c.path.string(), c.reason))) << c.path;
            else
                EXPECT_THAT(r, FailsWith(c.kind, ::testing::_)) << c.path;
        }
    }
}

// commit() puts a temporary written by other code in place, and fails cleanly without one.
TEST(Fsio, CommitMovesAFinishedTemporaryIntoPlace) {
    qrv::testing::TempDir dir;
    const fs::path target = dir / "export.dcm";
    const fs::path tmp = temp_sibling(target);
    EXPECT_EQ(tmp.parent_path(), dir.path());
    EXPECT_NE(tmp, temp_sibling(target));
    std::ofstream(tmp, std::ios::binary) << "DICM";
    ASSERT_TRUE(commit(tmp, target));
    EXPECT_EQ(*read_all(target), "DICM");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"export.dcm"});

    EXPECT_THAT(commit(temp_sibling(target), target),
                FailsWith(ErrorKind::Io, fmt::format("write {}: No such file or directory", target.string())));
    EXPECT_EQ(*read_all(target), "DICM");
}

// The order of the system calls, as strace sees them: the temporary is written and synced, closed,
// renamed over the final name, and then the folder is opened and synced. Without the first sync
// a power loss can leave an empty file under the final name; without the second, the old one.
TEST(FsioExt, WriteAtomicSyncsTheFileBeforeTheRenameAndTheFolderAfter) {
    qrv::testing::TempDir dir;
    const fs::path log = dir / "trace.txt";
    const fs::path out_dir = dir / "out";
    fs::create_directory(out_dir);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const auto r = qrv::testing::run_command(fmt::format(
        // LeakSanitizer cannot run under ptrace: the traced child leaves it off.
        "ASAN_OPTIONS=${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0 QRV_FSIO_TRACE_DIR={} strace -f -qq -e "
        "trace=openat,write,fsync,close,rename,renameat,renameat2 -o {} {} "
        "--gtest_filter=FsioTraced.WriteOnce",
        qrv::testing::quoted(out_dir), qrv::testing::quoted(log), qrv::testing::quoted(self)));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string trace = *read_all(log);
    ASSERT_FALSE(trace.empty());

    // Walk the trace for the expected calls in order; other calls may come between them. Lines
    // read "PID call(arguments) = result".
    struct Step {
        std::vector<std::string> calls;  // the system call, under any of these names
        std::vector<std::string> shows;  // texts the line must hold; "{fd}" is the descriptor taken before
        bool takes_fd;                   // whether the result is the descriptor later steps use
    };
    const Step steps[] = {
        {{"openat"}, {".traced.txt.tmp-", "O_CREAT"}, true},
        {{"write"}, {"({fd}, \"payload\""}, false},
        {{"fsync"}, {"({fd})"}, false},
        {{"close"}, {"({fd})"}, false},
        {{"rename", "renameat", "renameat2"}, {".traced.txt.tmp-", "/traced.txt\""}, false},
        {{"openat"}, {"O_DIRECTORY"}, true},
        {{"fsync"}, {"({fd})"}, false},
    };
    std::istringstream lines(trace);
    std::string line, fd;
    std::size_t next = 0;
    while (next < std::size(steps) && std::getline(lines, line)) {
        const Step& st = steps[next];
        // The process number is padded to a width, so the call starts at the first non-blank after it.
        const auto open = line.find('('), name = line.find_first_not_of(' ', line.find(' '));
        const auto eq = line.rfind("= ");
        if (open == std::string::npos || name == std::string::npos || name > open || eq == std::string::npos) continue;
        const std::string call = line.substr(name, open - name), result = line.substr(eq + 2);
        if (std::find(st.calls.begin(), st.calls.end(), call) == st.calls.end()) continue;
        const bool shows_all = std::all_of(st.shows.begin(), st.shows.end(), [&](std::string text) {
            if (auto at = text.find("{fd}"); at != std::string::npos) text.replace(at, 4, fd);
            return line.find(text) != std::string::npos;
        });
        if (!shows_all || result.empty() || result[0] == '-') continue;
        if (st.takes_fd) fd = result;
        ++next;
    }
    EXPECT_EQ(next, std::size(steps)) << "the trace lacks step " << next << " in order:\n" << trace;
    EXPECT_EQ(*read_all(out_dir / "traced.txt"), "payload");
}

// The traced child of the test above; does nothing unless that test started it.
TEST(FsioTraced, WriteOnce) {
    const char* dir = std::getenv("QRV_FSIO_TRACE_DIR");
    if (!dir) GTEST_SKIP() << "run by FsioExt.WriteAtomicSyncsTheFileBeforeTheRenameAndTheFolderAfter";
    ASSERT_TRUE(write_atomic(fs::path(dir) / "traced.txt", "payload"));
}

}  // namespace
}  // namespace qrv::fsio
