// Counts every allocation through the global operator new, so a benchmark can show that a hot
// path allocates nothing. Include it in exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

// The replaced operator new and delete pair malloc with free; g++ cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qrv_bench {
inline std::atomic<long> g_allocs{0};
}

void* operator new(std::size_t n) {
    qrv_bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
