// The driver's commands under a process limit of four (`ulimit -u 4`) as a user that is not root
// (root is exempt from the limit): each finishes as it does without the limit, with the same
// output, and says on standard error that it ran on fewer threads.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

struct DriverRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs the driver with `args`, standard output and error apart. With `limited`, it runs under a
// process limit of four; as root it first becomes a user id of its own that nothing else on the
// machine runs as, so the four are its own threads and not other programs' of a shared user.
DriverRun driver(const fs::path& scratch, const std::vector<std::string>& args, bool limited) {
    std::string line;
    if (limited && ::geteuid() == 0) {
        const int uid = 61000 + static_cast<int>(::getpid() % 3000);
        line += "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups ";
    }
    if (limited) line += "prlimit --nproc=4:4 -- ";
    line += " " + quoted(testing::dev_exe());
    for (const auto& a : args) line += " " + quoted(a);
    const fs::path out = scratch / "stdout.txt";
    const fs::path err = scratch / "stderr.txt";
    line += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " </dev/null";
    const int st = std::system(line.c_str());
    DriverRun r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    // The folder written to differs between runs: named alike in both.
    for (std::string* text : {&r.out, &r.err})
        for (std::size_t at; (at = text->find(scratch.string())) != std::string::npos;)
            text->replace(at, scratch.string().size(), "SCRATCH");
    return r;
}

// The command's output with what differs between two runs of it (folders written to) left out.
nlohmann::json comparable(const std::string& out) {
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_object())
        for (const char* key : {"seconds"}) j.erase(key);
    return j;
}

TEST(ProcessLimit, EveryCommandFinishesOnTheThreadsItMayStartAndSaysSo) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0 && ::geteuid() == 0)
        GTEST_FAIL() << "setpriv is not installed: as root the limit cannot be set for another user";
    // A folder everyone may read and write, so the user without privileges reads the study and
    // writes its outputs.
    fs::path root = fs::temp_directory_path() / ("qrv-nproc-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    ::chmod(root.c_str(), 01777);
    const fs::path study = root / "phantom";
    const DriverRun made = driver(root, {"gen-test-data", study.string()}, false);
    ASSERT_EQ(made.status, 0) << made.err;
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"series", {"series", study.string()}},
        {"load", {"load", study.string()}},
        {"anonymize --scan", {"anonymize", study.string(), "--scan"}},
        {"export", {"export", study.string(), "OUT"}},
        {"dvh", {"dvh", study.string()}},
    };
    int noted = 0;
    for (const Case& c : cases) {
        std::vector<DriverRun> runs;
        for (bool limited : {false, true}) {
            const fs::path scratch = root / (std::string(limited ? "limited_" : "free_") + c.args[0]);
            fs::create_directories(scratch);
            ::chmod(scratch.c_str(), 01777);
            std::vector<std::string> args = c.args;
            for (auto& a : args)
                if (a == "OUT") a = (scratch / "out").string();
            runs.push_back(driver(scratch, args, limited));
        }
        const DriverRun& uncapped = runs[0];
        const DriverRun& capped = runs[1];
        ASSERT_EQ(uncapped.status, 0) << c.name << ": " << uncapped.err;
        EXPECT_EQ(capped.status, 0) << c.name << ": " << capped.err;
        EXPECT_EQ(capped.err.find("terminate called"), std::string::npos) << c.name << ": " << capped.err;
        EXPECT_EQ(comparable(capped.out), comparable(uncapped.out)) << c.name;
        EXPECT_FALSE(comparable(capped.out).is_discarded()) << c.name << ": " << capped.out.substr(0, 400);
        // Without the limit nothing is said; with it, a command whose loops started the pool says
        // on how many of its threads it ran.
        EXPECT_EQ(uncapped.err.find("\"note\""), std::string::npos) << c.name << ": " << uncapped.err;
        const auto at = capped.err.find("threads: the system let the process start no more");
        if (at != std::string::npos) {
            ++noted;
            EXPECT_NE(capped.err.find("ran on "), std::string::npos) << capped.err;
        }
    }
    // Reading a study starts the pool in each of these commands; with four cores or fewer the
    // limit leaves it every thread it would have had.
    if (std::thread::hardware_concurrency() > 4) EXPECT_EQ(noted, static_cast<int>(cases.size()));
    fs::remove_all(root);
}

}  // namespace
}  // namespace qrv
