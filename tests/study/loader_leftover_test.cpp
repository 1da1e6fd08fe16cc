// A confined load killed in the middle leaves its private folder behind; the next process's first
// confined load removes it, and only what is surely a dead load's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/rt_fixture.hpp"

extern char** environ;

namespace qrv::loader {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;

constexpr const char* kChild = "LoaderKilledChild.LoadsThroughAnOpener";

// This test binary started again as the child test, with TMPDIR and the child's settings set.
pid_t start_child(const fs::path& tmp, const fs::path& study, bool block) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, fmt::format("--gtest_filter={}", kChild)};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
    env.push_back(fmt::format("TMPDIR={}", tmp.string()));
    env.push_back(fmt::format("QRV_LOAD_CHILD_DIR={}", study.string()));
    if (block) env.emplace_back("QRV_LOAD_CHILD_BLOCK=1");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The entries of `dir` whose names start with `prefix`.
std::vector<std::string> starting_with(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    return out;
}

TEST(LoaderLeftover, AKilledLoadsFolderGoesAtTheNextStartAndNothingElse) {
    TempDir tmp, study, outside;
    for (const auto& e : fs::directory_iterator(testing::phantom())) {
        const std::string n = e.path().filename().string();
        if (n.starts_with("CT_") || n == "RS_synth.dcm" || n == "RD_synth.dcm" || n == "RP_synth.dcm")
            fs::copy_file(e.path(), study.path() / n);
    }

    // A load held inside its read of the structure set, then killed.
    const pid_t killed = start_child(tmp.path(), study.path(), true);
    ASSERT_GT(killed, 0);
    const std::string own = fmt::format(".qrv-load-{}-", killed);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (starting_with(tmp.path(), own).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(killed, SIGKILL);
    const int status = wait_for(killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const auto left = starting_with(tmp.path(), own);
    ASSERT_EQ(left.size(), 1u) << "the killed load left no folder";

    // What must stay: a running process's folder (pid 1), a name without a process ID, and a link
    // named like a dead load's folder (never followed: what it leads to is untouched).
    fs::create_directories(tmp.path() / ".qrv-load-1-aaaaaa" / "0");
    fs::create_directories(tmp.path() / ".qrv-load-bbbbbb");
    std::ofstream(outside.path() / "keep.dcm") << "kept";
    fs::create_symlink(outside.path(), tmp.path() / (own + "linked"));

    // The next process's load runs whole and takes the dead load's folder with it.
    const pid_t next = start_child(tmp.path(), study.path(), false);
    ASSERT_GT(next, 0);
    const int next_status = wait_for(next);
    ASSERT_TRUE(WIFEXITED(next_status) && WEXITSTATUS(next_status) == 0) << next_status;

    EXPECT_EQ(starting_with(tmp.path(), own), std::vector<std::string>{own + "linked"});
    EXPECT_TRUE(starting_with(tmp.path(), fmt::format(".qrv-load-{}-", next)).empty());
    EXPECT_TRUE(fs::exists(tmp.path() / ".qrv-load-1-aaaaaa" / "0"));
    EXPECT_TRUE(fs::exists(tmp.path() / ".qrv-load-bbbbbb"));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.dcm"));
}

// The child of the test above: a confined load of QRV_LOAD_CHILD_DIR; with QRV_LOAD_CHILD_BLOCK it
// stops for good when asked for the structure set (its private folder made, its read begun).
TEST(LoaderKilledChild, LoadsThroughAnOpener) {
    const char* dir = std::getenv("QRV_LOAD_CHILD_DIR");
    if (!dir) GTEST_SKIP() << "run by LoaderLeftover.AKilledLoadsFolderGoesAtTheNextStartAndNothingElse";
    const bool block = std::getenv("QRV_LOAD_CHILD_BLOCK") != nullptr;
    const fs::path root = dir;
    const fs::path tmp = fs::temp_directory_path();
    const std::string own = fmt::format(".qrv-load-{}-", ::getpid());
    const OpenFile open = [&](const fs::path& p) -> Result<dirwalk::Fd> {
        // Once the private folder is there, the structure set is being read as an object.
        if (block && p.filename() == "RS_synth.dcm" && !starting_with(tmp, own).empty())
            for (;;) ::pause();
        return dirwalk::open_below(root, p.lexically_relative(root));
    };
    progress::Progress progress;
    auto study = load_directory(root, progress, {}, open);
    ASSERT_TRUE(study) << study.error().chain();
    EXPECT_EQ(study->structure_sets.size(), 1u);
}

}  // namespace
}  // namespace qrv::loader
