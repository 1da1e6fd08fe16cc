// Helpers shared by the pieces of the surface module (rt_surface*.cpp): single-precision positions,
// saturating and total-order conversions, distances and a ring's level, closure and orientation.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "contours/rt_surface.hpp"

namespace qrv::rt_surface::detail {

inline constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Positions the surface creates are kept exactly representable in single precision.
inline double r32(double v) { return static_cast<double>(static_cast<float>(v)); }
inline Vec3 r32(const Vec3& v) { return {r32(v.x), r32(v.y), r32(v.z)}; }

// Saturating conversion of an already whole number to i64; NaN gives 0.
inline std::int64_t sat_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// IEEE total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::int64_t total_key(double d) {
    auto k = std::bit_cast<std::int64_t>(d);
    return k ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
}
inline bool total_less(double a, double b) { return total_key(a) < total_key(b); }

inline double dist2(const Vec3& a, const Vec3& b) {
    const Vec3 d = a - b;
    return d.dot(d);
}

// The level of a ring: the middle of its z range, NaN values ignored; 0 for an empty ring.
inline double level_of(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    double lo = kInf;
    double hi = -kInf;
    bool any = false;
    for (std::size_t i : ring) {
        const double z = vertices[i].z;
        if (std::isnan(z)) continue;
        lo = std::min(lo, z);
        hi = std::max(hi, z);
        any = true;
    }
    return any ? (hi + lo) / 2 : 0.0;
}

inline bool is_closed(std::span<const std::size_t> ring) { return !ring.empty() && ring.front() == ring.back(); }

// Sum of (y_k + y_k+1) (x_k+1 - x_k) along the ring as stored: positive when it runs clockwise
// seen from +z, negative when counter-clockwise.
inline double orientation_sum(std::span<const Vec3> vertices, std::span<const std::size_t> ring) {
    double s = 0.0;
    for (std::size_t k = 0; k + 1 < ring.size(); ++k) {
        const Vec3& a = vertices[ring[k]];
        const Vec3& b = vertices[ring[k + 1]];
        s += (a.y + b.y) * (b.x - a.x);
    }
    return s;
}

}  // namespace qrv::rt_surface::detail
