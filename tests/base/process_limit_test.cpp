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
DriverRun driver(const fs::path& exe, const fs::path& scratch, const std::vector<std::string>& args, bool limited) {
    std::string line;
    // The sanitizer builds' leak check stops the world from a thread of its own at exit, which the
    // limit does not leave it: under the limit it is off.
    if (limited) line += "env ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";
    if (limited && ::geteuid() == 0) {
        const int uid = 61000 + static_cast<int>(::getpid() % 3000);
        line += "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) + " --clear-groups ";
    }
    if (limited) line += "prlimit --nproc=4:4 -- ";
    line += " " + quoted(exe.string());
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
    // The user the limited runs become may not pass through the folders the build lies in (a
    // checkout in root's own home, which is closed to others): every run starts a copy of the
    // driver in the open folder.
    const fs::path exe = root / "qrv-dev";
    fs::copy_file(testing::dev_exe(), exe);
    ::chmod(exe.c_str(), 0755);
    const fs::path study = root / "phantom";
    const DriverRun made = driver(exe, root, {"gen-test-data", study.string()}, false);
    ASSERT_EQ(made.status, 0) << made.err;
    // The committed test network as a model folder, and its first tile (the math library's own
    // threads run its layers when the pool has room for them).
    const fs::path unet = fs::path(testing::source_dir()) / "tests" / "data" / "autoseg" / "unet";
    const fs::path model = root / "model";
    fs::create_directories(model);
    const DriverRun converted = driver(exe, root,
                                       {"convert", (unet / "checkpoint_final.pth").string(),
                                        (model / "model.safetensors").string(), "--family", "organ"},
                                       false);
    ASSERT_EQ(converted.status, 0) << converted.err;
    fs::copy_file(unet / "plans.json", model / "plans.json");
    {
        const std::string tiles = slurp(unet / "tiles.bin");
        std::ofstream(root / "tile.bin", std::ios::binary) << tiles.substr(0, 6 * 12 * 16 * 4);
    }
    ::chmod(model.c_str(), 0755);
    ::chmod((model / "model.safetensors").c_str(), 0644);
    ::chmod((model / "plans.json").c_str(), 0644);
    ::chmod((root / "tile.bin").c_str(), 0644);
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
        {"forward", {"forward", model.string(), (root / "tile.bin").string(), "OUT"}},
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
            runs.push_back(driver(exe, scratch, args, limited));
        }
        const DriverRun& uncapped = runs[0];
        const DriverRun& capped = runs[1];
        ASSERT_EQ(uncapped.status, 0) << c.name << ": " << uncapped.err;
        EXPECT_EQ(capped.status, 0) << c.name << ": " << capped.err;
        EXPECT_EQ(capped.err.find("terminate called"), std::string::npos) << c.name << ": " << capped.err;
        // The driver names the threads it ran on: as many as the pool had.
        nlohmann::json capped_json = comparable(capped.out), uncapped_json = comparable(uncapped.out);
        if (capped_json.is_object() && capped_json.contains("device")) {
            capped_json.erase("device");
            uncapped_json.erase("device");
        }
        EXPECT_EQ(capped_json, uncapped_json) << c.name;
        if (c.args[0] == "forward") {
            EXPECT_EQ(slurp(root / "limited_forward" / "out"), slurp(root / "free_forward" / "out"))
                << "the logits differ";
            EXPECT_EQ(slurp(root / "limited_forward" / "out").size(), 3u * 6 * 12 * 16 * 4);
        }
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
    // limit leaves it every thread it would have had. (Under the thread sanitizer the pool is a
    // fork-join over four threads of its own, which the limit leaves it: nothing to say there.)
#if !defined(__SANITIZE_THREAD__)
    if (std::thread::hardware_concurrency() > 4) {
        EXPECT_EQ(noted, static_cast<int>(cases.size()));
    }
#else
    EXPECT_EQ(noted, 0);
#endif
    fs::remove_all(root);
}

}  // namespace
}  // namespace qrv
