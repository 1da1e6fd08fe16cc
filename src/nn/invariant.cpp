#include "nn/invariant.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qrv::nn {

namespace {
// Guards open in the process: the kernels run on pool threads, which share the caller's guard.
std::atomic<int> g_open_guards{0};
}  // namespace

InvariantGuard::InvariantGuard() { g_open_guards.fetch_add(1, std::memory_order_relaxed); }
InvariantGuard::~InvariantGuard() { g_open_guards.fetch_sub(1, std::memory_order_relaxed); }

void broken_invariant(std::string_view message) {
    std::string text = fmt::format("broken invariant: {}", message);
    if (g_open_guards.load(std::memory_order_relaxed) > 0) throw BrokenInvariant(text);
    std::fputs((text + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void check_eq(std::size_t left, std::size_t right, std::string_view message) {
    if (left == right) return;
    broken_invariant(fmt::format("{}\n  left: {}\n right: {}", message, left, right));
}

}  // namespace qrv::nn
