// Points and directions in DICOM patient coordinates (millimetres, +X left, +Y posterior, +Z superior).
#pragma once

#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <span>

namespace qrv::geometry {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    // The first three values of a list; the caller guarantees there are at least three.
    static Vec3 from_slice(std::span<const double> v) {
        assert(v.size() >= 3);
        return {v[0], v[1], v[2]};
    }

    constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(double s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(double s) const { return {x / s, y / s, z / s}; }
    constexpr Vec3& operator+=(const Vec3& o) {
        x += o.x;
        y += o.y;
        z += o.z;
        return *this;
    }
    constexpr Vec3& operator-=(const Vec3& o) {
        x -= o.x;
        y -= o.y;
        z -= o.z;
        return *this;
    }
    constexpr Vec3& operator*=(double s) {
        x *= s;
        y *= s;
        z *= s;
        return *this;
    }
    constexpr double dot(const Vec3& o) const { return x * o.x + y * o.y + z * o.z; }
    constexpr Vec3 cross(const Vec3& o) const { return {y * o.z - z * o.y, z * o.x - x * o.z, x * o.y - y * o.x}; }
    double length() const { return std::sqrt(dot(*this)); }
    // This vector divided by its length, or the zero vector when the length is not above 1e-12.
    Vec3 normalized() const {
        const double n = length();
        return n > 1e-12 ? *this / n : Vec3{};
    }
    constexpr double operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
    constexpr bool operator==(const Vec3&) const = default;
};

constexpr Vec3 operator*(double s, const Vec3& v) { return v * s; }

// The one inside rule for a closed ring of n points in a plane: a ray from (px, py) towards +x,
// an edge counted when exactly one of its ends has y ≤ py, the crossing strictly right of the
// point. `at(k)` gives point k with members x and y. Rings of fewer than 3 points hold nothing.
template <class At>
bool ring_contains(std::size_t n, At&& at, double px, double py) {
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& a = at(i);
        const auto& b = at(i + 1 == n ? 0 : i + 1);
        if ((py >= a.y) != (py >= b.y)) {
            const double x = a.x + (b.x - a.x) * (py - a.y) / (b.y - a.y);
            if (px < x) inside = !inside;
        }
    }
    return inside;
}

// How two sets combine: a point is in the result when it is in either (Union), in both
// (Intersect), in the first and not the second (Subtract), or in exactly one (Xor). The one
// boolean operator of regions, masks and structure combinations.
enum class BoolOp : std::uint8_t { Union = 0, Intersect = 1, Subtract = 2, Xor = 3 };

// The operator on two memberships.
constexpr bool combine(BoolOp op, bool a, bool b) {
    switch (op) {
        case BoolOp::Union: return a || b;
        case BoolOp::Intersect: return a && b;
        case BoolOp::Subtract: return a && !b;
        case BoolOp::Xor: return a != b;
    }
    return a;
}

// A 3×3 matrix, row by row: element (r, c) is m[3r + c]. The one matrix type of rotations and
// linear maps in patient space.
using Mat3 = std::array<double, 9>;

inline constexpr Mat3 kIdentity3{1, 0, 0, 0, 1, 0, 0, 0, 1};

// m·v.
constexpr Vec3 mul(const Mat3& m, const Vec3& v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}
// a·b.
constexpr Mat3 mul(const Mat3& a, const Mat3& b) {
    Mat3 out{};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            out[3 * r + c] = a[3 * r] * b[c] + a[3 * r + 1] * b[3 + c] + a[3 * r + 2] * b[6 + c];
    return out;
}
// mᵀ (the inverse of a rotation).
constexpr Mat3 transposed(const Mat3& m) { return {m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}; }

}  // namespace qrv::geometry
