// This test binary started again on one test, with one variable of the environment set: the child
// of a test whose work must run in a process of its own (a peak memory of its own, a file size
// limit). A fork of the many-threaded binary could inherit an allocator lock that a pool thread
// held and wait on it for ever; a new start inherits nothing. The child learns its part from the
// variable, writes its text to descriptor `kRerunFd`, and its standard output is discarded.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qrv::testing {

inline constexpr int kRerunFd = 100;

struct Rerun {
    bool started = false;  // the binary could be started
    bool exited = false;   // it ended by exiting, not by a signal
    int status = -1;       // its exit status, when it exited
    std::string text;      // what it wrote to kRerunFd
};

// Runs test `test` ("Suite.Name") of this binary in a child whose environment is this one's with
// `variable` set to `value`, and waits for it.
inline Rerun rerun_test(const std::string& test, const std::string& variable, const std::string& value) {
    Rerun r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return r;
    const std::string key = variable + "=";
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with(key)) env_s.emplace_back(*e);
    env_s.push_back(key + value);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + test;
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], kRerunFd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return r;
    }
    r.started = true;
    char buf[1024];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(st);
    r.status = r.exited ? WEXITSTATUS(st) : -1;
    return r;
}

// The running test as rerun_test names it; empty outside a test.
inline std::string current_test() {
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    return t == nullptr ? std::string() : std::string(t->test_suite_name()) + "." + t->name();
}

}  // namespace qrv::testing
