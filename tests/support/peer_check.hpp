// A peer's figures are set beside ours only when the peer passed its own check on the case: a peer
// that diverged is as fast as it likes, and a ratio against it says nothing. Shared by the
// benchmarks that time a peer and by the tests that plant a failing one.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qrv::testing::peer_check {

// One engine's figures on a case whose answer is known from its construction.
struct Figures {
    double wall_ms = 0, cpu_ms = 0;
    double error_mm = 0;  // mean distance to the known mapping over the case's points
};

// Within the bound the case allows (a finite error no larger than it).
inline bool passes(const Figures& f, double bound_mm) { return std::isfinite(f.error_mm) && f.error_mm <= bound_mm; }

struct Comparison {
    bool ours_ok = false, peer_ok = false;
    std::string line;
};

// The comparison of ours with `peer` under the bound both must meet: wall and CPU ratios and the
// errors side by side when both met it; otherwise which failed, its error and the bound, and no ratio.
inline Comparison compare(const Figures& ours, std::string_view peer, const Figures& theirs, double bound_mm) {
    Comparison c{passes(ours, bound_mm), passes(theirs, bound_mm), {}};
    if (!c.peer_ok || !c.ours_ok) {
        std::string failed;
        if (!c.peer_ok)
            failed += fmt::format("{} failed: error {:.3f} mm beyond its bound of {:.3f} mm", peer, theirs.error_mm,
                                  bound_mm);
        if (!c.ours_ok)
            failed += fmt::format("{}ours failed: error {:.3f} mm beyond its bound of {:.3f} mm",
                                  failed.empty() ? "" : "; ", ours.error_mm, bound_mm);
        c.line = failed + "; no ratio";
        return c;
    }
    const bool as_accurate = ours.error_mm <= theirs.error_mm, no_more_cpu = ours.cpu_ms <= theirs.cpu_ms;
    c.line = fmt::format(
        "ours / {0}: wall {1:.2f}, CPU {2:.2f}; error ours {3:.3f} mm, {0} {4:.3f} mm (both within {5:.3f} mm); "
        "ours as accurate: {6}; no more CPU: {7}",
        peer, ours.wall_ms / theirs.wall_ms, ours.cpu_ms / theirs.cpu_ms, ours.error_mm, theirs.error_mm, bound_mm,
        as_accurate ? "met" : "NOT met", no_more_cpu ? "met" : "NOT met");
    return c;
}

// How a network peer's threads waited, from its passes' CPU time (the process's, every thread)
// and wall time: a pass on `threads` threads against the same pass on the first count measured
// (`base_threads`, one by default). Threads that park between the layers add little CPU time to
// the work; threads that spin burn their wall time whatever the work, and on a busy machine take
// the cores the working ones need. The base pass fails when it took more than `kBaseSlack` times
// the CPU its threads could use in its wall time (pools beyond its count spinning); a pass on more
// threads fails when its CPU beyond the base pass's is more than `kSpareShare` of its threads'
// whole wall time.
inline constexpr double kBaseSlack = 1.25;
inline constexpr double kSpareShare = 0.25;

struct Pass {
    double cpu_s = 0, wall_s = 0;
    int threads = 1;
};

struct WaitCheck {
    bool ok = true;
    std::string line;
};

inline WaitCheck waits(const Pass& pass, const Pass& base) {
    if (pass.threads <= base.threads) {
        const double used = pass.cpu_s / (pass.wall_s * pass.threads);
        if (used <= kBaseSlack) return {true, fmt::format("CPU {:.2f} x its threads' wall time: waits parked", used)};
        return {false, fmt::format("failed: CPU {:.2f} x its threads' wall time, beyond {:.2f}: threads spun", used,
                                   kBaseSlack)};
    }
    const double spare = (pass.cpu_s - base.cpu_s) / (pass.wall_s * pass.threads);
    if (spare <= kSpareShare)
        return {true, fmt::format("CPU beyond the {}-thread pass {:.2f} of its threads' wall time: waits parked",
                                  base.threads, spare)};
    return {false, fmt::format("failed: CPU beyond the {}-thread pass {:.2f} of its threads' wall time, beyond {:.2f}: "
                               "threads spun",
                               base.threads, spare, kSpareShare)};
}

}  // namespace qrv::testing::peer_check
