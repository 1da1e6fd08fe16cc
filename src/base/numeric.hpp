// Conversions of real numbers to integers that never overflow: the one way a computed size,
// count or index leaves floating point.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace qrv::base {

// A real number as an unsigned count, truncated: negative and NaN give 0, too large saturates.
inline std::uint64_t saturating_count(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

// A real number rounded half away from zero, as an unsigned count: negative and NaN give 0, too
// large saturates.
inline std::uint64_t round_count(double v) { return saturating_count(std::round(v)); }

// A real number as a signed 64-bit integer, truncated: NaN gives 0, out of range saturates.
inline std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

}  // namespace qrv::base
