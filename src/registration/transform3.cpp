/*
 * Maps points between two spaces with a full matrix, or with a rigid transform plus an optional
 * warp. Transform3::map adds the warp's displacement, taken at the input point, to the rigidly
 * moved point, and unmap reverses this by iteration. A warp may be a B-spline lattice, a landmark
 * warp, a vector field or a chain of these, and Warp::displacement picks the matching evaluation.
 * A lattice gets its size and origin from make or for_region, and support then finds the 64
 * control points that act on a point.
 */
#include "registration/transform3.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qrv::registration {

namespace {

// ⌈x⌉ as an unsigned count: negative or NaN gives 0, too large the largest value.
std::size_t ceil_count(double x) {
    const double c = std::ceil(x);
    if (!(c > 0.0)) return 0;
    // The largest size_t rounds up to 2^64 as a double, so the test must be >=: a value equal to
    // it would no longer fit the cast.
    if (c >= static_cast<double>(std::numeric_limits<std::size_t>::max()))
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(c);
}

// Saturates instead of wrapping, so a huge count from ceil_count stays huge and size_lattice can
// reject it.
std::size_t add_sat(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// ⌊x⌋ as a signed integer with saturation; NaN gives 0.
long long floor_signed(double x) {
    const double f = std::floor(x);
    if (std::isnan(f)) return 0;
    if (f <= static_cast<double>(std::numeric_limits<long long>::min())) return std::numeric_limits<long long>::min();
    if (f >= static_cast<double>(std::numeric_limits<long long>::max())) return std::numeric_limits<long long>::max();
    return static_cast<long long>(f);
}

Vec3 spacing_axis(const volume::Grid& g, int a) { return a == 0 ? g.row_dir : (a == 1 ? g.col_dir : g.normal); }

// The most control points a lattice may have (3 coefficients each): far beyond any registration,
// and a bound on what a zero or tiny spacing could ask to allocate.
constexpr double kMaxControlPoints = 1e8;

// Fills in the counts and coefficients, or leaves an empty lattice (no support anywhere) when
// the spacing is not a positive finite number or the lattice would be absurdly large.
void size_lattice(BSplineTransform& b, const std::size_t n[3]) {
    // The product is formed in double, because three large counts could overflow an integer and
    // look small.
    const double total = static_cast<double>(n[0]) * static_cast<double>(n[1]) * static_cast<double>(n[2]);
    // Written as a negation so that a NaN spacing is rejected too. The counts computed from a bad
    // spacing are discarded here, so callers need not check it first.
    if (!(b.spacing > 0.0) || !std::isfinite(b.spacing) || total > kMaxControlPoints) {
        b.nx = b.ny = b.nz = 0;
        b.coefficients.clear();
        return;
    }
    b.nx = n[0];
    b.ny = n[1];
    b.nz = n[2];
    b.coefficients.assign(3 * b.nx * b.ny * b.nz, 0.0);
}

}  // namespace

Vec3 rigid_apply(const RigidTransform& r, const Vec3& p) {
    // Rotation is about the centre, and the translation is added after it; rigid_inverse therefore
    // has to remove the translation before rotating back.
    return mat_vec(r.rotation, p - r.centre) + r.centre + r.translation;
}

Vec3 rigid_inverse(const RigidTransform& r, const Vec3& q) {
    return mat_vec(r.inverse, q - r.centre - r.translation) + r.centre;
}

// ---- B-spline lattice -------------------------------------------------------------------

BSplineTransform BSplineTransform::make(const volume::Grid& g, double s) {
    BSplineTransform b;
    const double sp[3] = {g.spacing.x, g.spacing.y, g.spacing.z};
    std::size_t n[3];
    // The four extra points give the cubic support room on both sides. 100 voxels of 2 mm at a
    // spacing of 30 mm need ceil(6.67) + 4 = 11 points.
    for (int a = 0; a < 3; ++a) n[a] = add_sat(ceil_count(static_cast<double>(g.dims[a]) * sp[a] / s), 4);
    // Starting 1.5 spacings before the first voxel puts that voxel at lattice coordinate 1.5. In
    // the example above the last voxel is at 1.5 + 198/30 = 8.1 and uses points 7 to 10, the last
    // of the 11.
    b.origin = g.origin - (g.row_dir + g.col_dir + g.normal) * (1.5 * s);
    b.axes = {g.row_dir, g.col_dir, g.normal};
    b.spacing = s;
    size_lattice(b, n);
    return b;
}

// Covers only the region's bounding box, so fewer coefficients are needed; points beyond the
// lattice's support get no displacement. Without a region it is the same as make.
BSplineTransform BSplineTransform::for_region(const volume::Grid& g, const RegionMask* region, double s) {
    if (!region) return make(g, s);
    BSplineTransform b;
    const double sp[3] = {g.spacing.x, g.spacing.y, g.spacing.z};
    std::size_t n[3];
    for (int a = 0; a < 3; ++a) {
        // The box's upper index is treated as exclusive: 40 to 90 spans 50 voxels. At 2 mm and a
        // spacing of 30 mm that gives ceil(3.33) + 4 = 8 points.
        const double span = static_cast<double>(region->box_hi[a]) - static_cast<double>(region->box_lo[a]);
        n[a] = add_sat(ceil_count(span * sp[a] / s), 4);
    }
    b.origin = g.origin;
    // Moves from the grid's origin to the first voxel of the box, before the same 1.5-spacing
    // margin as in make is taken off.
    for (int a = 0; a < 3; ++a) b.origin += spacing_axis(g, a) * (static_cast<double>(region->box_lo[a]) * sp[a]);
    b.origin -= (g.row_dir + g.col_dir + g.normal) * (1.5 * s);
    b.axes = {g.row_dir, g.col_dir, g.normal};
    b.spacing = s;
    size_lattice(b, n);
    return b;
}

std::optional<BSplineSupport> BSplineTransform::support(const Vec3& p) const {
    BSplineSupport out;
    const Vec3 d = p - origin;
    const std::size_t n[3] = {nx, ny, nz};
    for (int a = 0; a < 3; ++a) {
        const double u = d.dot(axes[a]) / spacing;
        const long long g = floor_signed(u);
        // Four points are needed, from g - 1 to g + 2, so g must be at least 1. A NaN coordinate
        // arrives here as 0 and is rejected as well.
        if (g < 1 || g == std::numeric_limits<long long>::max()) return std::nullopt;
        // An empty lattice has n = 0 and fails this test everywhere, so it displaces nothing.
        if (static_cast<unsigned long long>(g) + 2 >= n[a]) return std::nullopt;
        out.start[a] = static_cast<std::size_t>(g - 1);
        const double t = u - std::floor(u);
        const double t2 = t * t, t3 = t2 * t, omt = 1.0 - t;
        // The uniform cubic B-spline weights for the fraction t. They add up to 1; at t = 0 they
        // are 1/6, 4/6, 1/6 and 0.
        out.weights[a] = {omt * omt * omt / 6.0, (3 * t3 - 6 * t2 + 4) / 6.0, (-3 * t3 + 3 * t2 + 3 * t + 1) / 6.0,
                          t3 / 6.0};
    }
    return out;
}

Vec3 BSplineTransform::displacement(const Vec3& p) const {
    const auto sup = support(p);
    // Outside the support, or with too few coefficients, the displacement is zero and the point
    // moves only rigidly.
    if (!sup || coefficients.size() < 3 * nx * ny * nz) return {};
    return displacement_at(*sup, coefficients.data());
}

// Sums 4 × 4 × 4 control points weighted by the product of the three axis weights. The array is
// passed in, so other coefficients than the member's can be evaluated on the same lattice. It must
// hold 3·nx·ny·nz values, as no size is checked here.
Vec3 BSplineTransform::displacement_at(const BSplineSupport& sup, const double* coefficients) const {
    Vec3 acc;
    for (std::size_t k = 0; k < 4; ++k) {
        const double wz = sup.weights[2][k];
        for (std::size_t j = 0; j < 4; ++j) {
            const double wyz = sup.weights[1][j] * wz;
            const std::size_t row = nx * ((sup.start[1] + j) + ny * (sup.start[2] + k));
            for (std::size_t i = 0; i < 4; ++i) {
                const double w = wyz * sup.weights[0][i];
                // Coefficients lie with x running fastest and the three components of a point side
                // by side, hence the factor 3.
                const double* c = coefficients + 3 * (row + sup.start[0] + i);
                acc.x += w * c[0];
                acc.y += w * c[1];
                acc.z += w * c[2];
            }
        }
    }
    return acc;
}

// ---- warps ------------------------------------------------------------------------------

Vec3 Warp::displacement(const Vec3& p) const {
    struct Visit {
        const Vec3& p;
        Vec3 operator()(const RigidOnly&) const { return {}; }
        Vec3 operator()(const BSplineTransform& b) const { return b.displacement(p); }
        Vec3 operator()(const landmark::RbfWarp& r) const { return r.displacement(p); }
        Vec3 operator()(const std::shared_ptr<const dvf::VectorField>& f) const {
            return f ? f->sample_patient(p) : Vec3{};
        }
        Vec3 operator()(const WarpChain& c) const {
            Vec3 acc;
            // Every part is evaluated at the same point p and the results are added; the output of
            // one part is not fed into the next.
            for (const Warp& w : c.parts) acc += w.displacement(p);
            return acc;
        }
    };
    return std::visit(Visit{p}, kind);
}

// Joins two warps whose displacements add up. Chains are flattened by one level and rigid-only
// warps dropped, so the result is a plain warp when a single part remains and a chain only for two
// or more. The inputs are cloned and stay usable.
Warp Warp::combined(const Warp& first, const Warp& second) {
    std::vector<Warp> parts;
    for (const Warp* w : {&first, &second}) {
        if (w->is_rigid_only()) continue;
        if (const auto* c = std::get_if<WarpChain>(&w->kind)) {
            for (const Warp& m : c->parts) parts.push_back(m.clone());
        } else {
            parts.push_back(w->clone());
        }
    }
    if (parts.empty()) return Warp{};
    if (parts.size() == 1) return std::move(parts.front());
    return Warp(WarpChain{std::move(parts)});
}

// A chain is rebuilt part by part, each cloned in turn; other kinds are copied directly.
Warp Warp::clone() const {
    if (const auto* c = std::get_if<WarpChain>(&kind)) {
        WarpChain out;
        out.parts.reserve(c->parts.size());
        for (const Warp& w : c->parts) out.parts.push_back(w.clone());
        return Warp(std::move(out));
    }
    Warp out;
    out.kind = kind;  // lattices and landmark lists copied, a field's pointer shared
    return out;
}

std::string Warp::describe() const {
    struct Visit {
        std::string operator()(const RigidOnly&) const { return "rigid body only"; }
        std::string operator()(const BSplineTransform& b) const {
            return fmt::format("B-spline lattice {}\u00d7{}\u00d7{} at {:.0f} mm ({} control points)", b.nx, b.ny, b.nz,
                               b.spacing, b.nx * b.ny * b.nz);
        }
        std::string operator()(const landmark::RbfWarp& r) const {
            switch (r.kernel) {
                case landmark::LandmarkKernel::ThinPlate:
                    return fmt::format("Thin-plate spline through {} landmark(s)", r.centres.size());
                case landmark::LandmarkKernel::Gaussian:
                    return fmt::format("Gaussian RBF through {} landmark(s), reach {:.0f} mm", r.centres.size(),
                                       r.reach);
                case landmark::LandmarkKernel::Wendland:
                    return fmt::format("Wendland RBF through {} landmark(s), reach {:.0f} mm", r.centres.size(),
                                       r.reach);
            }
            return {};
        }
        std::string operator()(const std::shared_ptr<const dvf::VectorField>& f) const {
            return fmt::format("displacement field - {}", f ? f->describe() : std::string());
        }
        std::string operator()(const WarpChain& c) const {
            std::string out;
            for (std::size_t i = 0; i < c.parts.size(); ++i) {
                if (i) out += " + ";
                out += c.parts[i].describe();
            }
            return out;
        }
    };
    return std::visit(Visit{}, kind);
}

// ---- Transform3 -------------------------------------------------------------------------

Vec3 Transform3::map(const Vec3& p) const {
    // A matrix takes precedence: when one is set, the rigid part and the warp are ignored, here
    // and in unmap.
    if (matrix) {
        const auto& m = matrix->m;
        return {m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3], m[4] * p.x + m[5] * p.y + m[6] * p.z + m[7],
                m[8] * p.x + m[9] * p.y + m[10] * p.z + m[11]};
    }
    const Vec3 q = rigid_apply(rigid, p);
    if (warp.is_rigid_only()) return q;
    // The warp is looked up at the original point p, not at the rotated q, so its displacements
    // belong to the input space.
    return q + warp.displacement(p);
}

Vec3 Transform3::unmap(const Vec3& p) const {
    if (matrix) {
        const auto& m = matrix->m;
        const double a = m[0], b = m[1], c = m[2], d = m[4], e = m[5], f = m[6], g = m[8], h = m[9], i = m[10];
        const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
        const double det = a * A + b * B + c * C;
        // A matrix that is singular, nearly so or contains NaN cannot be inverted, and the point
        // is returned unchanged.
        if (!(std::fabs(det) >= 1e-12)) return p;
        const double D = -(b * i - c * h), E = a * i - c * g, F = -(a * h - b * g);
        const double G = b * f - c * e, H = -(a * f - c * d), I = a * e - b * d;
        const Vec3 r = p - Vec3{m[3], m[7], m[11]};
        // A⁻¹ = adj(A) / det, adj(A) = cofactor matrixᵀ.
        return Vec3{A * r.x + D * r.y + G * r.z, B * r.x + E * r.y + H * r.z, C * r.x + F * r.y + I * r.z} / det;
    }
    // Exact for a rigid transform; with a warp it is the starting estimate.
    Vec3 x = rigid_inverse(rigid, p);
    if (warp.is_rigid_only()) return x;
    for (int it = 0; it < 12; ++it) {
        // The residual is how far the forward image of the estimate still misses p.
        const Vec3 r = p - map(x);
        const bool close = r.length() < 0.001;
        x = rigid_inverse(rigid, rigid_apply(rigid, x) + r);
        // The residual that stops the iteration is already known, so its correction is applied
        // too: the fixed-space error ends well below 0.001 mm instead of just under it.
        if (close) return x;
    }
    // Reached when twelve updates did not bring the residual below 0.001 mm; the last estimate is
    // returned without any signal to the caller.
    return x;
}

}  // namespace qrv::registration
