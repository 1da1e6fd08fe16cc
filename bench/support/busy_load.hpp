// Child processes that load the machine while a benchmark measures: each runs in a process group
// of its own until the owner goes (killed with its group, then waited for).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qrv::bench {

class Load {
public:
    Load() = default;
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;
    ~Load() {
        for (const pid_t p : pids_) ::kill(-p, SIGKILL);
        for (const pid_t p : pids_) ::waitpid(p, nullptr, 0);
    }
    // A child in a process group of its own running `body` (which never returns).
    template <class F>
    void start(F&& body) {
        const pid_t p = ::fork();
        if (p < 0) std::abort();
        if (p == 0) {
            ::setpgid(0, 0);
            body();
            ::_exit(0);
        }
        ::setpgid(p, p);
        pids_.push_back(p);
    }

private:
    std::vector<pid_t> pids_;
};

inline void spin() {
    volatile std::uint64_t x = 0;
    for (;;) x = x + 1;
}

// `count` busy loops (one per online core by default), each ending by itself after `seconds`
// should its owner never end it (killed before its destructor ran).
inline void busy_loops(Load& load, long count = -1, unsigned seconds = 3600) {
    if (count < 0) count = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < count; ++c)
        load.start([seconds] {
            ::alarm(seconds);  // SIGALRM's default action ends the loop
            spin();
        });
}

// Busy loops on half the online cores, bounded to `seconds`.
inline long busy_half(Load& load, unsigned seconds) {
    const long half = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN) / 2);
    busy_loops(load, half, seconds);
    return half;
}

}  // namespace qrv::bench
