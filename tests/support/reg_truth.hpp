// Registration pairs with a known answer: an asymmetric analytic phantom (a body with organs of
// distinct shapes and intensities, symmetric about no axis) and moving copies rendered from the
// same formula through a known mapping, so that no resampling blurs the truth. The moving image
// holds at F(q) what the fixed image holds at q; a registration that recovers the pair maps every
// fixed point q to F(q).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "base/par.hpp"
#include "geometry/volume.hpp"

namespace qrv::testing::truth {

using geometry::Vec3;

// A smooth step from 0 (d < 0, outside) to 1 (inside) over a few times `edge_mm`, so that the
// rendered edges carry sub-voxel positions.
inline double inside(double d_mm, double edge_mm) { return 1.0 / (1.0 + std::exp(-d_mm / edge_mm)); }

// Edges of 0.6 mm: sharper than the lattices of these pairs carry, which does no harm to a rigid
// fit, nor to a B-spline one while the moving copy's lattice stays in step with the anatomy (no
// rotation, shifts by whole voxels, a bump that moves a part of the body): away from the motion
// both copies show the same values.
inline constexpr double kSharpEdge = 0.6;

// Edges as wide as a lattice carries: 0.6 of its largest spacing, as from a scanner whose
// resolution matches its voxels (an edge keeps at most 3 % of its contrast at the lattice's
// highest frequency). Sharper edges alias: copies whose lattices are offset by part of a voxel (a
// rotation, a shift by a fraction of a voxel) then differ, as interpolation sees them, at the true
// mapping, and a B-spline lattice bends to that difference. With 0.6 mm edges on 2×2×2.5 mm voxels
// under a rotation and a shift the mean squared difference at the truth was 108; our stochastic
// B-spline found a lattice at 63 that lay farther from the truth than the rigid stage it refined
// (1.15 mm mean error against 0.78), elastix's ended at 2.24 mm and our dense one under mutual
// information at 1.19.
inline double edge_width(const Vec3& spacing) { return 0.6 * std::max({spacing.x, spacing.y, spacing.z}); }

// Signed depth (mm, > 0 inside) of an ellipsoid with half-axes r about c, approximately.
inline double ellipsoid(const Vec3& p, const Vec3& c, const Vec3& r) {
    const Vec3 d = p - c;
    const double q = std::sqrt((d.x / r.x) * (d.x / r.x) + (d.y / r.y) * (d.y / r.y) + (d.z / r.z) * (d.z / r.z));
    return (1.0 - q) * std::min({r.x, r.y, r.z});
}

// The intensity (HU-like) of the phantom at a point in mm about its centre, its edges `edge_mm`
// wide. `remap` gives the intensity a different tissue mapping (as another modality would), for
// mutual information.
inline double phantom_value(const Vec3& p, bool remap, double edge_mm) {
    const auto step = [edge_mm](double d) { return inside(d, edge_mm); };
    // Tissue values: air, body, liver-like organ, kidney-like organ, bone, lung, dense spot.
    const std::array<double, 7> ct{-1000, 30, 90, 160, 750, -780, 420};
    const std::array<double, 7> other{0, 400, 150, 620, 60, 240, 900};
    const auto& t = remap ? other : ct;
    // A body: an egg-shaped ellipsoid shifted forward and to the right, tilted.
    const Vec3 pb{p.x - 4.0 + 0.08 * p.y, p.y + 3.0, p.z};
    const double body = ellipsoid(pb, {0, 0, 0}, {92 + 0.12 * p.y, 70 - 0.05 * p.x, 62});
    double v = t[0] + (t[1] - t[0]) * step(body);
    // A slow texture inside the body, so that flat regions still pin the alignment.
    v += step(body) * 18.0 * std::sin(0.07 * p.x + 0.03 * p.z) * std::cos(0.05 * p.y - 0.04 * p.z);
    const auto put = [&](double depth, double value) { v += (value - v) * step(depth); };
    put(ellipsoid(p, {-30, -12, 8}, {34, 24, 28}), t[2]);   // large organ, left of centre
    put(ellipsoid(p, {38, 14, -14}, {14, 10, 22}), t[3]);   // small elongated organ, right
    put(ellipsoid(p, {20, -28, 18}, {22, 16, 30}), t[5]);   // one lung-like region
    // A bone rod, tilted in y-z, behind the centre, capped 50 mm either side of z = −5: its depth
    // is the lesser of the depths below its side and below its caps, so that the caps are edges of
    // the same sharpness as the side (and nothing of the rod lies beyond them).
    const Vec3 rod{p.x - 6.0, p.y - 40.0 + 0.15 * p.z, 0.0};
    put(std::min(7.0 - std::sqrt(rod.x * rod.x + rod.y * rod.y), 50.0 - std::abs(p.z + 5.0)), t[4]);
    put(ellipsoid(p, {-12, 30, -30}, {6, 8, 5}), t[6]);     // dense spots, none mirrored
    put(ellipsoid(p, {52, -8, 24}, {5, 5, 7}), t[6]);
    put(ellipsoid(p, {-50, 18, 30}, {8, 6, 6}), t[3]);
    return v;
}

// A lattice of nx×ny×nz voxels of the given spacing centred on the origin.
inline volume::Volume empty_volume(std::array<std::size_t, 3> n, Vec3 spacing) {
    volume::Volume v;
    v.dims = n;
    v.spacing = spacing;
    v.origin = {-(static_cast<double>(n[0]) - 1) * spacing.x / 2, -(static_cast<double>(n[1]) - 1) * spacing.y / 2,
                -(static_cast<double>(n[2]) - 1) * spacing.z / 2};
    v.frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.1";
    v.voxels.resize(n[0] * n[1] * n[2]);
    return v;
}

// The phantom rendered at every voxel of `v` through `source_of` (the phantom point whose value a
// voxel centre shows), its edges `edge_mm` wide.
inline volume::Volume render(volume::Volume v, const std::function<Vec3(const Vec3&)>& source_of, bool remap,
                             double edge_mm) {
    const auto g = v.grid();
    par::for_each_index(v.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < v.dims[1]; ++j)
            for (std::size_t i = 0; i < v.dims[0]; ++i) {
                const Vec3 p = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                v.voxels[(k * v.dims[1] + j) * v.dims[0] + i] =
                    static_cast<int16_t>(std::lround(phantom_value(source_of(p), remap, edge_mm)));
            }
    });
    v.update_range();
    return v;
}

// A known mapping F from fixed points to moving points: an affine part A·q + b and an optional
// Gaussian bump g(q)·d about a centre.
struct Mapping {
    std::array<double, 9> a{1, 0, 0, 0, 1, 0, 0, 0, 1};
    Vec3 b;
    Vec3 bump;        // displacement at the bump's centre, mm
    Vec3 bump_centre;
    double sigma = 0.0;

    Vec3 affine(const Vec3& q) const {
        return {a[0] * q.x + a[1] * q.y + a[2] * q.z + b.x, a[3] * q.x + a[4] * q.y + a[5] * q.z + b.y,
                a[6] * q.x + a[7] * q.y + a[8] * q.z + b.z};
    }
    Vec3 forward(const Vec3& q) const {
        if (!(sigma > 0.0)) return affine(q);
        const Vec3 d = q - bump_centre;
        return affine(q + bump * std::exp(-d.dot(d) / (2 * sigma * sigma)));
    }
    // The fixed point q with forward(q) = p (affine inverse, then fixed-point iteration on the bump,
    // which converges while the bump's largest slope stays below 1).
    Vec3 inverse(const Vec3& p) const {
        const auto& m = a;
        const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                           m[2] * (m[3] * m[7] - m[4] * m[6]);
        const std::array<double, 9> inv{
            (m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
            (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
            (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
        const Vec3 r = p - b;
        const Vec3 u{inv[0] * r.x + inv[1] * r.y + inv[2] * r.z, inv[3] * r.x + inv[4] * r.y + inv[5] * r.z,
                     inv[6] * r.x + inv[7] * r.y + inv[8] * r.z};
        if (!(sigma > 0.0)) return u;
        Vec3 q = u;
        for (int it = 0; it < 60; ++it) {
            const Vec3 d = q - bump_centre;
            q = u - bump * std::exp(-d.dot(d) / (2 * sigma * sigma));
        }
        return q;
    }
};

// A rigid mapping: rotation R = Rz·Ry·Rx (degrees) about the origin, then a shift.
inline Mapping rigid(Vec3 deg, Vec3 t) {
    const double k = 3.14159265358979323846 / 180.0;
    const double ca = std::cos(deg.x * k), sa = std::sin(deg.x * k), cb = std::cos(deg.y * k), sb = std::sin(deg.y * k),
                 cg = std::cos(deg.z * k), sg = std::sin(deg.z * k);
    Mapping m;
    m.a = {cg * cb,
           cg * sb * sa - sg * ca,
           cg * sb * ca + sg * sa,
           sg * cb,
           sg * sb * sa + cg * ca,
           sg * sb * ca - cg * sa,
           -sb,
           cb * sa,
           cb * ca};
    m.b = t;
    return m;
}

struct Pair {
    volume::Volume fixed, moving;
    Mapping truth;
};

// The fixed phantom and its moving copy through `truth` on the same lattice, both rendered from
// the formula with edges `edge_mm` wide; `remap` renders the moving copy with the other tissue
// mapping.
inline Pair make_pair(std::array<std::size_t, 3> n, Vec3 spacing, const Mapping& truth, bool remap = false,
                      double edge_mm = kSharpEdge) {
    Pair out;
    out.truth = truth;
    const auto base = empty_volume(n, spacing);
    out.fixed = render(base, [](const Vec3& p) { return p; }, false, edge_mm);
    out.moving = render(base, [&](const Vec3& p) { return truth.inverse(p); }, remap, edge_mm);
    return out;
}

struct Tre {
    double mean = 0.0, max = 0.0;
};

// Distances between a found mapping and the truth over fixed voxels inside the body (every
// `stride`-th voxel on each axis). The truth is any mapping with `forward`.
template <class Truth = Mapping>
Tre tre(const volume::Volume& fixed, const Truth& truth, const std::function<Vec3(const Vec3&)>& found,
        std::size_t stride = 3) {
    Tre r;
    std::size_t n = 0;
    const auto g = fixed.grid();
    for (std::size_t k = 0; k < fixed.dims[2]; k += stride)
        for (std::size_t j = 0; j < fixed.dims[1]; j += stride)
            for (std::size_t i = 0; i < fixed.dims[0]; i += stride) {
                if (fixed.at(i, j, k) < -500) continue;
                const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                const double e = (found(q) - truth.forward(q)).length();
                r.mean += e;
                r.max = std::max(r.max, e);
                ++n;
            }
    if (n > 0) r.mean /= static_cast<double>(n);
    return r;
}

}  // namespace qrv::testing::truth
