// Rigid moves: a rotation about a centre followed by a translation.
#pragma once

#include "geometry/geometry.hpp"

namespace qrv::geometry {

// A rigid move: p ↦ rotation·(p − centre) + centre + translation. The one rigid move of the
// system: contour and mask moves use it in grid millimetres, registration transforms give theirs
// (RigidTransform::rigid).
struct Rigid {
    Mat3 rotation = kIdentity3;  // row by row
    Vec3 centre;
    Vec3 translation;

    bool operator==(const Rigid&) const = default;

    // The moved position of a point.
    Vec3 apply(const Vec3& p) const;
    // The point that the move carries onto `q` (the rotation is orthonormal: its transpose undoes it).
    Vec3 inverse(const Vec3& q) const;

    // Turns first by `angles.x` about the first grid axis, then by `angles.y` about the second, then
    // by `angles.z` about the third (radians; an angle that is not finite counts as 0).
    static Rigid euler_about(const Vec3& centre, const Vec3& angles);
    // Turns by `angle` radians (right-hand rule) about the line through `centre` along `axis` (any
    // length). A non-finite angle or an axis of length 1e-12 or less gives the identity about (0, 0, 0).
    static Rigid rotation_about(const Vec3& axis, const Vec3& centre, double angle);
};

}  // namespace qrv::geometry
