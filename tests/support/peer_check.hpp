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

}  // namespace qrv::testing::peer_check
