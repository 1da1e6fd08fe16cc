// Runs of the driver (qrv-dev) in child processes with a limited address space and a deadline,
// and the verdict on one run: no signal, a clear sentence, time and memory within bounds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"

namespace qrv::testing::child {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
// The sanitizers slow the driver down several times and reserve terabytes of address space; the
// thread sanitizer slows a run of a few million elements most (an export refusing a file of three
// million items took 20.2 s of CPU there beside a full test run), and a runaway takes minutes.
inline constexpr double kSeconds = kThreadSanitized ? 30.0 : kSanitized ? 20.0 : 5.0;
inline constexpr long kPeakKb = (kSanitized ? 2048L : 1024L) * 1024L;

struct ChildRun {
    int status = -1;     // exit status; -1 when a signal ended the child
    int signal = 0;
    double seconds = 0;      // wall time
    double cpu_seconds = 0;  // user and system time of the child
    long peak_kb = 0;        // the child's peak resident memory
    std::string output;  // standard output and error
};

// Runs the driver with `args` in a child process limited to `limit` bytes of address space
// (where the sanitizer allows), killed after a minute so that a hang fails the test instead of
// stalling it. `during`, when given, runs in the parent once the child has started.
inline ChildRun run_driver(const std::vector<std::string>& args, rlim_t limit = rlim_t{1} << 30,
                           const std::function<void()>& during = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    std::vector<std::string> argv_s{qrv::testing::dev_exe()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        // The driver bounds its allocator's arenas and its workers by the limit itself: no
        // variable of the environment helps it.
        ::unsetenv("MALLOC_ARENA_MAX");
        if (!kSanitized) {
            const rlimit as{limit, limit};
            ::setrlimit(RLIMIT_AS, &as);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    if (during) during();
    ChildRun r;
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        const double left = 60.0 - std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left * 1000)) == 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int st = 0;
    rusage use{};
    ::wait4(pid, &st, 0, &use);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu_seconds = static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                    static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
    r.peak_kb = use.ru_maxrss;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    return r;
}

// One run's verdict: empty when it behaved.
inline std::string judge(const ChildRun& r, const std::string& what, long peak_kb = kPeakKb) {
    std::vector<std::string> faults;
    if (r.signal != 0) faults.push_back(fmt::format("ended by signal {}", r.signal));
    // Too slow is over the limit in wall time and in the child's own CPU time: on a loaded runner
    // the wall time alone measures the runner (a refusal of 0.8 s took 5.2 s beside a full test
    // run), while a child stuck waiting is ended by the minute's kill above.
    if (r.seconds >= kSeconds && r.cpu_seconds >= kSeconds)
        faults.push_back(fmt::format("took {:.1f} s ({:.1f} s of CPU)", r.seconds, r.cpu_seconds));
    if (r.peak_kb >= peak_kb) faults.push_back(fmt::format("peaked at {} MB", r.peak_kb / 1024));
    if (r.status != 0 && r.status != 1) faults.push_back(fmt::format("exit status {}", r.status));
    // A clear sentence: the driver's JSON, an error naming what is wrong rather than the
    // toolkit's stream state.
    nlohmann::json j = nlohmann::json::parse(r.output, nullptr, false);
    if (j.is_discarded())
        faults.push_back("output is not JSON");
    else if (r.status == 1 &&
             (!j.contains("error") || !j["error"].is_string() || j["error"].get<std::string>().empty()))
        faults.push_back("failed without an error sentence");
    // The toolkit's own texts only quoted at the end of a sentence that says what they mean.
    for (const char* raw : {"I/O suspension", "ZLib Error"})
        if (r.output.find(fmt::format(": {}", raw)) != std::string::npos ||
            r.output.find(fmt::format("\"error\":\"{}", raw)) != std::string::npos)
            faults.push_back("unclear error");
    if (faults.empty()) return {};
    std::string s = what + ":";
    for (const auto& f : faults) s += " " + f + ";";
    return s + "\n" + r.output.substr(0, 600);
}

}  // namespace qrv::testing::child
