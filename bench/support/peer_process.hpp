// A peer program that stays up beside a benchmark and answers one line for each line it is sent,
// so that its timed passes can be interleaved with ours (a pass of ours, a pass of the peer, at
// each thread count in turn) instead of all running before or after ours.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

namespace qrv::bench {

class PeerProcess {
public:
    // Starts `cmd` under /bin/sh with its standard input and output on pipes to this process.
    explicit PeerProcess(const std::string& cmd) {
        std::signal(SIGPIPE, SIG_IGN);  // a peer that ended is seen as no answer
        int in[2], out[2];
        if (::pipe(in) != 0) return;
        if (::pipe(out) != 0) {
            ::close(in[0]), ::close(in[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        if (pid_ < 0) {
            ::close(in[1]), ::close(out[0]);
            return;
        }
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        if (to_ != nullptr) std::fclose(to_);  // end of input: the peer ends
        if (from_ != nullptr) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    // The next line the peer prints (without its newline), or nothing when it ended.
    std::optional<std::string> line() {
        if (from_ == nullptr) return std::nullopt;
        std::string s;
        for (int c; (c = std::fgetc(from_)) != EOF;) {
            if (c == '\n') return s;
            s.push_back(static_cast<char>(c));
        }
        return std::nullopt;
    }

    // Sends one line and gives the peer's answer.
    std::optional<std::string> ask(const std::string& request) {
        if (to_ == nullptr || std::fputs((request + "\n").c_str(), to_) < 0 || std::fflush(to_) != 0)
            return std::nullopt;
        return line();
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace qrv::bench
