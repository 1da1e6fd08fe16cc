/*
 * Applies and undoes a rotation about a centre followed by a shift, and builds such moves from
 * three angles or from an axis and an angle. Both builders leave the translation at zero, so a
 * shift has to be set on the result.
 */
#include "geometry/rigid.hpp"

#include <cmath>
#include <utility>

namespace qrv::geometry {

Vec3 Rigid::apply(const Vec3& p) const {
    const Vec3 d = p - centre;
    const auto& r = rotation;
    return Vec3{r[0] * d.x + r[1] * d.y + r[2] * d.z, r[3] * d.x + r[4] * d.y + r[5] * d.z,
                r[6] * d.x + r[7] * d.y + r[8] * d.z} +
           centre + translation;
}

// Undoes `apply` in reverse order: the shift comes off first, then the transpose is applied by
// reading the matrix down its columns, and the centre is added back last.
Vec3 Rigid::inverse(const Vec3& q) const {
    const Vec3 d = q - centre - translation;
    const auto& r = rotation;
    return Vec3{r[0] * d.x + r[3] * d.y + r[6] * d.z, r[1] * d.x + r[4] * d.y + r[7] * d.z,
                r[2] * d.x + r[5] * d.y + r[8] * d.z} +
           centre;
}

Rigid Rigid::euler_about(const Vec3& centre, const Vec3& angles) {
    auto cos_sin = [](double a) {
        // Only the non-finite angle is dropped; the other two still turn.
        if (!std::isfinite(a)) return std::pair{1.0, 0.0};
        return std::pair{std::cos(a), std::sin(a)};
    };
    const auto [c1, s1] = cos_sin(angles.x);
    const auto [c2, s2] = cos_sin(angles.y);
    const auto [c3, s3] = cos_sin(angles.z);
    Rigid r;
    // Rz·Ry·Rx multiplied out. With only angles.z = 90° it is {0, −1, 0, 1, 0, 0, 0, 0, 1}, which
    // carries +X onto +Y.
    r.rotation = {c2 * c3,
                  s1 * s2 * c3 - c1 * s3,
                  c1 * s2 * c3 + s1 * s3,  //
                  c2 * s3,
                  s1 * s2 * s3 + c1 * c3,
                  c1 * s2 * s3 - s1 * c3,  //
                  -s2,
                  s1 * c2,
                  c1 * c2};
    r.centre = centre;
    return r;
}

Rigid Rigid::rotation_about(const Vec3& axis, const Vec3& centre, double angle) {
    const double len = axis.length();
    // The negated test also catches a NaN length.
    if (!std::isfinite(angle) || !(len > 1e-12)) return Rigid{};
    const Vec3 n = axis / len;
    const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    Rigid r;
    // Rodrigues' formula; it gives a pure rotation only because n has unit length.
    r.rotation = {c + t * n.x * n.x,       t * n.x * n.y - s * n.z, t * n.x * n.z + s * n.y,  //
                  t * n.x * n.y + s * n.z, c + t * n.y * n.y,       t * n.y * n.z - s * n.x,  //
                  t * n.x * n.z - s * n.y, t * n.y * n.z + s * n.x, c + t * n.z * n.z};
    r.centre = centre;
    return r;
}

}  // namespace qrv::geometry
