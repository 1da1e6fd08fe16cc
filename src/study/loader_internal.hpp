// Helpers shared by the pieces of the loader (loader*.cpp).
#pragma once

#include <atomic>

namespace qrv::loader::detail {

// Set by tests to read every file through the toolkit.
inline std::atomic<bool> toolkit_only{false};

}  // namespace qrv::loader::detail
