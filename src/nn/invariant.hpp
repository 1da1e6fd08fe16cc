// Broken invariants of the CPU kernels: a caller that hands a kernel inconsistent sizes has a bug
// no result can cover. Outside guarded work the process stops with a sentence on standard error;
// inside it (`device::guarded`, on any thread while a guard is open) the failure is thrown as a
// `BrokenInvariant`, which the guard turns into an error value.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qrv::nn {

// What a broken invariant throws inside guarded work; what() is "broken invariant: <message>".
class BrokenInvariant : public std::logic_error {
public:
    explicit BrokenInvariant(const std::string& what) : std::logic_error(what) {}
};

// Open while guarded work runs: broken invariants are thrown instead of stopping the process.
class InvariantGuard {
public:
    InvariantGuard();
    ~InvariantGuard();
    InvariantGuard(const InvariantGuard&) = delete;
    InvariantGuard& operator=(const InvariantGuard&) = delete;
};

// "broken invariant: <message>": thrown while a guard is open, else written to standard error
// before the process aborts.
[[noreturn]] void broken_invariant(std::string_view message);
// Fails as broken_invariant unless left == right; the message is followed by both values.
void check_eq(std::size_t left, std::size_t right, std::string_view message);

}  // namespace qrv::nn
