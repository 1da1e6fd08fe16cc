// The geometric vocabulary of registration results: rigid transforms about a centre and 4×4
// matrices. All coordinates are patient millimetres, all angles radians.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "geometry/geometry.hpp"
#include "geometry/rigid.hpp"

namespace qrv::registration {

using geometry::Mat3;  // row-major

// Three rotations about a centre plus a translation. The rotation matrix, its inverse and its
// derivatives by the three angles are computed once, so mapping a point needs no trigonometry.
struct RigidTransform {
    std::array<double, 6> params{};  // rx, ry, rz (radians), tx, ty, tz (mm)
    geometry::Vec3 centre;
    Mat3 rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};  // R = Rz(rz)·Ry(ry)·Rx(rx)
    Mat3 inverse{1, 0, 0, 0, 1, 0, 0, 0, 1};   // Rᵀ
    std::array<Mat3, 3> derivatives{};         // ∂R/∂rx, ∂R/∂ry, ∂R/∂rz
    geometry::Vec3 translation;

    // The only way to build one: every matrix follows from the parameters and the centre.
    // It maps p to R·(p − centre) + centre + t.
    static RigidTransform make(const std::array<double, 6>& params, const geometry::Vec3& centre);
    // The same move as a geometry::Rigid (its rotation, centre and translation).
    geometry::Rigid rigid() const { return geometry::Rigid{rotation, centre, translation}; }
};

// A 4×4 matrix, row-major: element (r, c) is m[4r + c]. As a point mapping only rows 0 to 2
// are used; row 3 is carried along.
struct Mat4 {
    std::array<double, 16> m{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

    static Mat4 identity() { return Mat4{}; }
    bool operator==(const Mat4&) const = default;

    // Every diagonal element within (strictly) 1e-9 of 1 and every other one within 1e-9 of 0;
    // a NaN anywhere gives false.
    bool is_identity() const;
    // Four lines of four numbers with six decimals, one blank between numbers, no final line feed.
    std::string to_text() const;
    // Any text holding exactly 16 numbers, read row-major. Every character other than an ASCII
    // digit or one of "+-.eE" separates numbers, except the typographic minus (U+2212), which is
    // read as a minus sign. Pieces that are no number are skipped.
    static std::optional<Mat4> from_text(std::string_view text);
};

}  // namespace qrv::registration
