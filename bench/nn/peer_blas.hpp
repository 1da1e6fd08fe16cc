// Which BLAS the torch peer of a network benchmark runs on. Debian's torch calls the system's
// libblas.so.3, which is the netlib reference implementation unless an optimised one (OpenBLAS,
// package libopenblas0-pthread) provides it; against the reference, torch's times measure the
// reference BLAS and not torch, so a benchmark flags that peer and gives no ratio to it unless
// QRV_BENCH_REFERENCE_BLAS=1 asks for one anyway.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/command.hpp"

namespace qrv::bench {

struct PeerBlas {
    bool torch = false;      // torch could be imported
    std::string info;        // BLAS_INFO of torch's build configuration
    std::string library;     // the BLAS library mapped into torch's process after a product
    bool reference = false;  // the netlib reference BLAS (or no library found beside BLAS_INFO=generic)

    // Whether the peer's figures are fit for a ratio.
    bool fair() const { return torch && (!reference || std::getenv("QRV_BENCH_REFERENCE_BLAS") != nullptr); }

    // One line for the benchmark's output.
    std::string line() const {
        if (!torch) return "peer: torch is not installed (python3-torch): no peer figures";
        return fmt::format(
            "peer BLAS: torch BLAS_INFO={}, library {}{}", info, library.empty() ? "(none found)" : library,
            reference ? (fair() ? "  [REFERENCE BLAS: ratios flagged, asked for by QRV_BENCH_REFERENCE_BLAS]"
                                : "  [REFERENCE BLAS: not a fair peer, no ratio given; install "
                                  "libopenblas0-pthread so torch runs on OpenBLAS]")
                      : "");
    }
};

inline PeerBlas peer_blas() {
    // A product first, so that the library torch calls is loaded, then the process's own map.
    static constexpr const char* kProbe =
        "import json, re, torch\n"
        "torch.ones(64, 64) @ torch.ones(64, 64)\n"
        "cfg = torch.__config__.show()\n"
        "m = re.search(r'BLAS_INFO=([^,\\s]+)', cfg)\n"
        "libs = sorted({l.split()[-1] for l in open('/proc/self/maps') if re.search(r'blas|mkl|blis', l.split()[-1] if "
        "l.split() else '')})\n"
        "print(json.dumps({'info': m.group(1) if m else '', 'libs': libs}))\n";
    PeerBlas p;
    const std::string said = run_command(fmt::format("/usr/bin/python3 -c \"{}\" 2>/dev/null", kProbe));
    const auto j = nlohmann::json::parse(said, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return p;
    p.torch = true;
    p.info = j.value("info", "");
    bool optimised = false, netlib = false;
    for (const auto& l : j.value("libs", std::vector<std::string>{})) {
        if (!p.library.empty()) p.library += ", ";
        p.library += l;
        if (l.find("openblas") != std::string::npos || l.find("mkl") != std::string::npos ||
            l.find("blis") != std::string::npos)
            optimised = true;
        else if (l.find("/blas/libblas") != std::string::npos || l.find("libblas.so") != std::string::npos)
            netlib = true;
    }
    p.reference = !optimised && (netlib || p.info == "generic" || p.info.empty());
    return p;
}

}  // namespace qrv::bench
