#pragma once
// A benchmark parks the OpenMP threads of its own network runs as the programs do
// (base/wait_policy.hpp), and its peer (torch, in a child process) waits the same way: a peer
// whose idle threads spin takes the cores its working threads need on a busy machine, and its
// times then measure the load, not the peer. A policy the user set for the benchmark stands for
// both.
#include <cstdlib>
#include <string>

#include "base/wait_policy.hpp"

namespace qrv::bench {

// OpenBLAS's own threads (torch's products that are not oneDNN's) follow no OpenMP policy: they
// spin 2^28 cycles by default after each product before they sleep. A peer's wait the least it
// can (2^4), unless the user set one: the torch encoder's 16-thread pass burnt 25.4 s of CPU in
// 2.4 s of wall time with the default (at load 58), 8.1 s in 2.1 s at the least (at load 124).
inline void park_peer_blas() {
    if (std::getenv("OPENBLAS_THREAD_TIMEOUT") == nullptr && std::getenv("GOTO_THREAD_TIMEOUT") == nullptr)
        ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
}

// Call first in main. The prefix to put before a peer's command: nothing, since the peer inherits
// the policies set here (or the user's); kept as a prefix so that every peer command is built alike.
inline const std::string& park_and_peer_prefix() {
    static const std::string prefix = (wait_policy::park_at_start(), park_peer_blas(), std::string());
    return prefix;
}

}  // namespace qrv::bench
