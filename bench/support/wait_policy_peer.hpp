#pragma once
// A benchmark parks the OpenMP threads of its own network runs as the programs do
// (base/wait_policy.hpp), and its peer (torch, in a child process) waits the same way: a peer
// whose idle threads spin takes the cores its working threads need on a busy machine, and its
// times then measure the load, not the peer. A policy the user set for the benchmark stands for
// both.
#include <string>

#include "base/wait_policy.hpp"

namespace qrv::bench {

// Call first in main. The prefix to put before a peer's command: nothing, since the peer inherits
// the policy set here (or the user's); kept as a prefix so that every peer command is built alike.
inline const std::string& park_and_peer_prefix() {
    static const std::string prefix = (wait_policy::park_at_start(), std::string());
    return prefix;
}

}  // namespace qrv::bench
