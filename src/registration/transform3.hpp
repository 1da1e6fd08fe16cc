// The point mapping of a registration: an optional given matrix, or a rigid part plus a warp
// (B-spline lattice, landmark warp, vector field, or a chain of them whose displacements add).
// Everything here is immutable after construction and read concurrently.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "geometry/dvf.hpp"
#include "geometry/transform.hpp"
#include "geometry/volume.hpp"
#include "registration/rbf_warp.hpp"
#include "registration/region.hpp"

namespace qrv::registration {

using geometry::Vec3;

// The four-by-four-by-four neighbourhood of a point on a B-spline lattice.
struct BSplineSupport {
    std::array<std::size_t, 3> start{0, 0, 0};  // first control index per axis
    std::array<std::array<double, 4>, 3> weights{};  // per axis, the weights of start .. start+3
};

// A uniform cubic B-spline lattice of control-point displacements.
struct BSplineTransform {
    std::vector<double> coefficients;  // x, y, z displacement (mm) per control point, i fastest
    std::size_t nx = 0, ny = 0, nz = 0;
    Vec3 origin;          // patient position of control point (0, 0, 0)
    double spacing = 0.0;  // control spacing in mm, the same on all axes
    std::array<Vec3, 3> axes{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};

    // A zero lattice over the whole image: ⌈N·sp/s⌉ + 4 points per axis, starting 1.5 control
    // spacings before the first voxel centre.
    static BSplineTransform make(const volume::Grid& image, double spacing);
    // A zero lattice over the region's voxel box (⌈(hi − lo)·sp/s⌉ + 4 per axis); the whole
    // image without a region.
    static BSplineTransform for_region(const volume::Grid& image, const RegionMask* region, double spacing);

    // Nothing when the neighbourhood is not wholly inside the lattice.
    std::optional<BSplineSupport> support(const Vec3& p) const;
    // Zero where support gives nothing. Touches 64 control points, allocates nothing.
    Vec3 displacement(const Vec3& p) const;
    // The displacement of a neighbourhood under a coefficient list laid out like this lattice's
    // (an optimiser's parameters), which must hold 3·nx·ny·nz values.
    Vec3 displacement_at(const BSplineSupport& support, const double* coefficients) const;
};

struct Warp;

// The members of a chain, displacements added at the same point.
struct WarpChain {
    std::vector<Warp> parts;
};

struct RigidOnly {};

// The deformable part of a registration.
struct Warp {
    std::variant<RigidOnly, BSplineTransform, landmark::RbfWarp, std::shared_ptr<const dvf::VectorField>, WarpChain>
        kind;

    Warp() = default;
    Warp(RigidOnly) {}
    Warp(BSplineTransform b) : kind(std::move(b)) {}
    Warp(landmark::RbfWarp r) : kind(std::move(r)) {}
    Warp(std::shared_ptr<const dvf::VectorField> f) : kind(std::move(f)) {}
    Warp(WarpChain c) : kind(std::move(c)) {}

    bool is_rigid_only() const { return std::holds_alternative<RigidOnly>(kind); }
    Vec3 displacement(const Vec3& p) const;
    // One warp whose displacement is the sum of both: rigid-only parts dropped, chains
    // flattened one level, a single part returned as itself.
    static Warp combined(const Warp& first, const Warp& second);
    // A deep copy; a vector field stays shared.
    Warp clone() const;
    std::string describe() const;
};

// Maps patient points of the fixed image to the moving image (`map`) and back (`unmap`).
struct Transform3 {
    std::optional<Mat4> matrix;  // when present, the whole mapping
    Warp warp;
    RigidTransform rigid = RigidTransform::make({0, 0, 0, 0, 0, 0}, {});

    static Transform3 identity() { return Transform3{}; }
    static Transform3 of_matrix(const Mat4& m) {
        Transform3 t;
        t.matrix = m;
        return t;
    }
    static Transform3 of_rigid(const RigidTransform& r, Warp w = {}) {
        Transform3 t;
        t.rigid = r;
        t.warp = std::move(w);
        return t;
    }

    Vec3 map(const Vec3& p) const;
    // The inverse: exact for a matrix (a singular block returns p) and a rigid-only transform;
    // otherwise refined through `map` for at most 12 rounds until it misses by < 0.001 mm (that
    // last residual's correction applied as well).
    Vec3 unmap(const Vec3& p) const;
};

// The rigid mapping R·(p − c) + c + t and its inverse Rᵀ·(q − c − t) + c.
Vec3 rigid_apply(const RigidTransform& r, const Vec3& p);
Vec3 rigid_inverse(const RigidTransform& r, const Vec3& q);
// Row-major 3×3 times a vector.
inline Vec3 mat_vec(const Mat3& m, const Vec3& v) {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

}  // namespace qrv::registration
