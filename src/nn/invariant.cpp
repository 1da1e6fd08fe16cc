#include "nn/invariant.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qrv::nn {

void broken_invariant(std::string_view message) {
    std::fputs(fmt::format("broken invariant: {}\n", message).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

void check_eq(std::size_t left, std::size_t right, std::string_view message) {
    if (left == right) return;
    broken_invariant(fmt::format("{}\n  left: {}\n right: {}", message, left, right));
}

}  // namespace qrv::nn
