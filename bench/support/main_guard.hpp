// A benchmark's main: its body run with an exception that escapes it printed under the program's
// name and turned into exit status 1.
#pragma once

#include <cstdio>
#include <exception>

namespace qrv::bench {

template <class F>
int guarded_main(const char* name, F&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

}  // namespace qrv::bench
