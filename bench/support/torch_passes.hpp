// A torch peer's passes at one thread count, asked one at a time of a peer process serving them
// (bench/support/torch_serve.py: one JSON line of wall and CPU seconds per request), so that a
// benchmark interleaves them with its own; and the check of how the peer's threads waited, from
// each count's median pass against the first count's (peer_check::waits): a peer that spun fails,
// and the benchmark gives no ratio against it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../tests/support/peer_check.hpp"
#include "support/peer_process.hpp"
#include "support/timing.hpp"

namespace qrv::bench {

struct TorchPasses {
    int threads = 1;
    std::vector<double> wall, cpu;  // seconds, per pass

    // One more pass at this count; false when the peer gave no time.
    bool ask(PeerProcess& peer) {
        const auto said = peer.ask(std::to_string(threads));
        const auto j = said ? nlohmann::json::parse(*said, nullptr, false) : nlohmann::json();
        if (!j.is_object() || !j.contains("s") || !j.contains("cpu") || !j["s"].is_number() || !j["cpu"].is_number())
            return false;
        wall.push_back(j["s"].get<double>());
        cpu.push_back(j["cpu"].get<double>());
        return true;
    }

    double median_wall() const { return wall.empty() ? 0.0 : median(wall); }

    // The median pass by wall time, with that pass's own CPU time.
    testing::peer_check::Pass median_pass() const {
        if (wall.empty()) return {0, 0, threads};
        std::vector<std::size_t> at(wall.size());
        for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
        std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return wall[a] < wall[b]; });
        const std::size_t m = at[at.size() / 2];
        return {cpu[m], wall[m], threads};
    }
};

// How the peer's threads waited at `row`'s count, against the first count measured (`base`).
inline testing::peer_check::WaitCheck waits(const TorchPasses& row, const TorchPasses& base) {
    return testing::peer_check::waits(row.median_pass(), base.median_pass());
}

}  // namespace qrv::bench
