#pragma once
// A benchmark parks the OpenMP threads of its own network runs as the programs do
// (base/wait_policy.hpp), and runs its peer (torch, in a child process) with the environment the
// benchmark was given: a policy the benchmark set itself is taken away from the peer's command.
#include <string>

#include "base/wait_policy.hpp"

namespace qrv::bench {

// Call first in main. The prefix to put before a peer's command: "env -u OMP_WAIT_POLICY " when
// the policy was set here, else nothing.
inline const std::string& park_and_peer_prefix() {
    static const std::string prefix = wait_policy::park_at_start() ? "env -u OMP_WAIT_POLICY " : "";
    return prefix;
}

}  // namespace qrv::bench
