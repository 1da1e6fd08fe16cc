// The driver's writing commands under a file-size limit (`ulimit -f`): the limit is met like a
// full disk. The command ends with an error that names the system's reason ("File too large"),
// never by the signal the limit sends by default, and leaves no staging folder, temporary or cut
// file behind.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sh_quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct DriverRun {
    bool exited = false;  // by exit, not by a signal
    int status = -1;
    std::string err;
};

// The driver with `args` in `cwd`, under a file-size limit of `kb` KiB when it is not 0.
DriverRun driver(const fs::path& cwd, const std::vector<std::string>& args, int kb) {
    std::string line = "cd " + sh_quoted(cwd.string()) + " && ";
    if (kb > 0) line += "ulimit -f " + std::to_string(kb) + " && ";
    line += "exec " + sh_quoted(testing::dev_exe());
    for (const auto& a : args) line += " " + sh_quoted(a);
    line += " >/dev/null 2>" + sh_quoted((cwd / "stderr.txt").string()) + " </dev/null";
    const int st = std::system(("sh -c " + sh_quoted(line)).c_str());
    DriverRun r;
    // The shell reports a child killed by a signal as 128 + the signal.
    r.exited = WIFEXITED(st) && WEXITSTATUS(st) < 128;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.err = slurp(cwd / "stderr.txt");
    fs::remove(cwd / "stderr.txt");
    return r;
}

// Every path below `dir` whose name marks it as unfinished: a staging folder or a temporary.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find(".tmp") != std::string::npos || name.find("export.tmp") != std::string::npos)
            out.push_back(it->path().string());
    }
    return out;
}

TEST(WriteLimit, ExportAndAnonymiseMeetAFileSizeLimitLikeAFullDisk) {
    const fs::path root = fs::temp_directory_path() / ("qrv-fsize-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const DriverRun made = driver(root, {"gen-test-data", "study"}, 0);
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* out;
    };
    // The phantom's dose is larger than the limit; its slices are not.
    const Case cases[] = {
        {"export", {"export", "study", "exported"}, "exported"},
        {"export --rewrite-images", {"export", "study", "rewritten", "--rewrite-images"}, "rewritten"},
        {"anonymize", {"anonymize", "study", "anonymised"}, "anonymised"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DriverRun r = driver(root, c.args, 256);
        ASSERT_TRUE(r.exited) << "ended by a signal, status " << r.status << ": " << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        EXPECT_EQ(leftovers(root), std::vector<std::string>{}) << "left by " << c.name;
        // What the command kept under its output is whole: every file reads as DICOM.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root / c.out, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const std::string bytes = slurp(it->path());
            ASSERT_GE(bytes.size(), 132u) << it->path();
            EXPECT_EQ(bytes.substr(128, 4), "DICM") << it->path();
        }
        // With room, the same command succeeds.
        fs::remove_all(root / c.out);
        const DriverRun free = driver(root, c.args, 0);
        EXPECT_EQ(free.status, 0) << free.err;
        fs::remove_all(root / c.out);
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace qrv
