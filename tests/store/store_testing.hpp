// Helpers of the store tests: child processes with an environment of their own, and a loopback
// HTTP server that answers each path as the test says (status, headers, body, a cut-off).
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/rerun.hpp"

namespace qrv::testing {

struct ChildResult {
    int status = -1;  // exit code; -1 when the child did not exit normally
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string drain(int fd) {
    std::string s;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

// Runs `exe` with `args` under the environment `env` ("NAME=value" entries) and nothing else but
// the sanitizers' settings.
inline ChildResult run_with_env(const std::string& exe, const std::vector<std::string>& args,
                                const std::vector<std::string>& env, const std::string& cwd = {}) {
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The sanitizers' own settings (suppressions among them) carry over unless `env` sets them.
    std::vector<std::string> all = env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const std::string prefix = std::string(name) + "=";
        const bool given =
            std::any_of(all.begin(), all.end(), [&](const std::string& e) { return e.starts_with(prefix); });
        if (const char* v = std::getenv(name); v != nullptr && !given) all.push_back(prefix + v);
    }
    std::vector<char*> envp;
    for (const auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildResult r;
    std::thread err_reader([&] { r.err = drain(err_pipe[0]); });
    r.out = drain(out_pipe[0]);
    err_reader.join();
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The children of in_child: this test binary started again on the current test alone, never a
// fork of it (a fork of the many-threaded binary could inherit an allocator lock that a pool
// thread held and wait on it for ever; a new start inherits nothing). The variable tells the child
// which of the test's calls of in_child is its own, whether it mounts a file system, and the
// folders of the test's ChildTempDirs; the child runs the test up to that call, passes the calls
// before it over, runs the body there and exits with its code. The test's steps before the call
// must therefore be the same in both processes.
inline constexpr const char* kInChild = "QRV_STORE_IN_CHILD";

struct ChildPart {
    bool child = false;    // this process is such a child
    bool mounts = false;   // its body mounts a file system in a mount namespace of its own
    std::size_t call = 0;  // which call of in_child in the test is its own
    std::vector<std::string> temps;
};

// Read once: "[mount ]CALL", then a line per temporary folder.
inline const ChildPart& child_part() {
    static const ChildPart part = [] {
        ChildPart p;
        const char* v = std::getenv(kInChild);
        if (v == nullptr) return p;
        std::string_view rest = v;
        p.child = true;
        if (rest.starts_with("mount ")) {
            p.mounts = true;
            rest.remove_prefix(6);
        }
        const auto line = [&] {
            const std::size_t nl = rest.find('\n');
            const std::string_view l = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            return std::string(l);
        };
        p.call = std::strtoul(line().c_str(), nullptr, 10);
        while (!rest.empty()) p.temps.push_back(line());
        return p;
    }();
    return part;
}

// A child that mounts takes its mount namespace before main, while it has a single thread:
// unshare refuses a process whose threads share its file system attributes, and the test's steps
// before the call may have started the pool.
inline const bool kChildMountsPrivate = [] {
    if (!child_part().mounts) return false;
    return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

// The test's ChildTempDirs alive in the parent, in the order they were made.
inline std::vector<std::string>& shared_temps() {
    static std::vector<std::string> temps;
    return temps;
}

// A temporary folder (removed with the object) that the children of in_child see as it is: a
// child takes the parent's folder made in the same place of the test, and leaves it.
class ChildTempDir {
public:
    ChildTempDir() {
        const ChildPart& part = child_part();
        if (part.child) {
            static std::size_t adopted = 0;
            if (adopted >= part.temps.size()) throw std::runtime_error("the parent made fewer temporary folders");
            path_ = part.temps[adopted++];
            return;
        }
        std::string templ = (std::filesystem::temp_directory_path() / "qrv-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
        shared_temps().push_back(templ);
    }
    ~ChildTempDir() {
        if (child_part().child) return;
        auto& temps = shared_temps();
        temps.erase(std::remove(temps.begin(), temps.end(), path_.native()), temps.end());
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ChildTempDir(const ChildTempDir&) = delete;
    ChildTempDir& operator=(const ChildTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The index of this call of in_child among the current test's.
inline std::size_t next_child_call() {
    static std::string test;
    static std::size_t calls = 0;
    const std::string now = current_test();
    if (now != test) {
        test = now;
        calls = 0;
    }
    return calls++;
}

// Runs `body` in a child (see kInChild) and returns its exit code (-1 when it did not exit
// normally) and what it wrote into the descriptor given to `body`.
inline std::pair<int, std::string> in_child(const std::function<int(int fd)>& body, bool mounts = false) {
    const std::size_t call = next_child_call();
    const ChildPart& part = child_part();
    if (part.child) {
        if (call != part.call) return {-1, {}};
        ::_exit(body(kRerunFd));
    }
    std::string value = (mounts ? "mount " : "") + std::to_string(call);
    for (const auto& t : shared_temps()) value += "\n" + t;
    const Rerun r = rerun_test(current_test(), kInChild, value);
    if (!r.started) return {-1, {}};
    return {r.exited ? r.status : -1, r.text};
}

inline void say(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Runs `body` in a child in a mount namespace of its own, with a tmpfs of `kib` KiB mounted on
// `dir` (which must exist); the mount ends with the child. The exit code is 77 when the system
// does not allow the mount (no privilege), so the caller can skip.
inline std::pair<int, std::string> in_small_tmpfs(const std::string& dir, int kib,
                                                  const std::function<int(int fd)>& body) {
    return in_child(
        [&](int fd) {
            if (!kChildMountsPrivate) return 77;
            const std::string opts = "size=" + std::to_string(kib) + "k";
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return 77;
            return body(fd);
        },
        true);
}

// A loopback HTTP/1.1 server on 127.0.0.1 and a free port, one connection at a time, closing
// each after its answer.
class LoopbackServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::string> headers;  // extra header lines
        bool content_length = true;        // send "Content-Length: body size"
        std::string length_text;           // when not empty, sent as the Content-Length value
        std::size_t cut_after = SIZE_MAX;  // close the connection after this many body bytes
        int pause_ms = 0;                  // wait between body pieces of 64 KiB
    };
    using Handler = std::function<Reply(const std::string& path, const std::string& request)>;

    explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return requests_.load(); }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mutex_);
        return paths_;
    }
    std::string last_request() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }
    void serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        const std::size_t sp1 = req.find(' ');
        const std::size_t sp2 = req.find(' ', sp1 + 1);
        const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
        ++requests_;
        {
            std::lock_guard lock(mutex_);
            paths_.push_back(path);
            last_ = req;
        }
        const Reply r = handler_(path, req);
        std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nConnection: close\r\n";
        if (r.content_length)
            head +=
                "Content-Length: " + (r.length_text.empty() ? std::to_string(r.body.size()) : r.length_text) + "\r\n";
        for (const auto& h : r.headers) head += h + "\r\n";
        head += "\r\n";
        if (!send_all(c, head)) return;
        const std::size_t end = std::min(r.body.size(), r.cut_after);
        for (std::size_t at = 0; at < end && !stop_; at += 65536) {
            if (!send_all(c, r.body.substr(at, std::min<std::size_t>(65536, end - at)))) return;
            if (r.pause_ms) std::this_thread::sleep_for(std::chrono::milliseconds(r.pause_ms));
        }
    }
    static bool send_all(int c, const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
    std::string last_;
    std::thread thread_;
};

}  // namespace qrv::testing
