// Running a peer program from a benchmark: a shell command line and what it prints.
#pragma once

#include <cstdio>
#include <string>

namespace qrv::bench {

// The command's standard output; empty when it could not start or did not exit with 0.
inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) out.clear();
    return out;
}

}  // namespace qrv::bench
