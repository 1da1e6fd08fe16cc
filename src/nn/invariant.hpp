// Broken invariants of the CPU kernels: a caller that hands a kernel inconsistent sizes has a bug
// no result can cover, so the process stops with a sentence on standard error.
#pragma once

#include <cstddef>
#include <string_view>

namespace qrv::nn {

// Stops the process: writes "broken invariant: <message>" to standard error and aborts.
[[noreturn]] void broken_invariant(std::string_view message);
// Stops the process unless left == right; the message is followed by both values.
void check_eq(std::size_t left, std::size_t right, std::string_view message);

}  // namespace qrv::nn
