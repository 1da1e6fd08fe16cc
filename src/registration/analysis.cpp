/*
 * Measures what a registration mapping does to a lattice of fixed-image nodes and how well it
 * matches the tissue of two images. The lattice is chosen once per call by `measure_box`, cut into
 * slices by `slices_of` and filled by `nodes_of`; `analyse` and `overlap` work through the slices
 * with `par::map` and merge the results serially. `analyse` hands its paired points to
 * `fit_rigid`, whose rotation comes from the eigenvectors found by `sym_eigen`. The functions keep
 * no state between calls.
 */
#include "registration/analysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "base/par.hpp"

namespace qrv::registration::analysis {

namespace {

using M3 = std::array<double, 9>;

// Matrices are row-major here, entry (r, c) at r * 3 + c; the expansion runs along the first row.
double det3(const M3& a) {
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// Eigen-decomposition of a symmetric 3×3 matrix by cyclic Jacobi rotations: eigenvalues in
// `w`, eigenvectors in the columns of `v`.
void sym_eigen(M3 a, std::array<double, 3>& w, M3& v) {
    v = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int sweep = 0; sweep < 64; ++sweep) {
        // The three upper off-diagonal entries are enough because each rotation keeps `a`
        // symmetric. A NaN or infinite entry could never reach zero, so it ends the loop at once.
        const double off = a[1] * a[1] + a[2] * a[2] + a[5] * a[5];
        if (off == 0.0 || !std::isfinite(off)) break;
        for (int p = 0; p < 2; ++p) {
            for (int q = p + 1; q < 3; ++q) {
                const double apq = a[p * 3 + q];
                if (apq == 0.0) continue;
                const double app = a[p * 3 + p], aqq = a[q * 3 + q];
                const double theta = (aqq - app) / (2.0 * apq);
                // The smaller root of t² + 2θt − 1 = 0, which zeroes a[p][q] with a turn of at
                // most 45°. With app = aqq = 2 and apq = 1, θ is 0 and t is 1, and the diagonal
                // becomes 1 and 3.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 3; ++k) {  // A ← A·J
                    const double akp = a[k * 3 + p], akq = a[k * 3 + q];
                    a[k * 3 + p] = c * akp - s * akq;
                    a[k * 3 + q] = s * akp + c * akq;
                }
                for (int k = 0; k < 3; ++k) {  // A ← Jᵀ·A
                    const double apk = a[p * 3 + k], aqk = a[q * 3 + k];
                    a[p * 3 + k] = c * apk - s * aqk;
                    a[q * 3 + k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 3; ++k) {  // V ← V·J
                    const double vkp = v[k * 3 + p], vkq = v[k * 3 + q];
                    v[k * 3 + p] = c * vkp - s * vkq;
                    v[k * 3 + q] = s * vkp + c * vkq;
                }
            }
        }
    }
    // The eigenvalues are not sorted: w[i] belongs to column i of `v`, and ordering them is left
    // to the caller.
    w = {a[0], a[4], a[8]};
}

Vec3 col(const M3& m, int c) { return {m[c], m[3 + c], m[6 + c]}; }

// The rotation R minimising Σ|R·aᵢ − bᵢ|² for the cross-covariance H = Σ bᵢ·aᵢᵀ, or the
// identity when H has rank below 2 (the rotation is then not determined). Rank 2 (all points
// in one plane) still gives the in-plane rotation.
M3 best_rotation(const M3& h) {
    const M3 id{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double scale = 0.0;
    for (double x : h) scale += x * x;
    scale = std::sqrt(scale);
    // Written as a negation so that a NaN scale also ends here, before the division.
    if (!(scale > 0.0) || !std::isfinite(scale)) return id;
    M3 hn;
    for (int i = 0; i < 9; ++i) hn[i] = h[i] / scale;
    M3 hth{};
    // The eigenvectors of HᵀH are the right singular vectors of H, and its eigenvalues are the
    // squared singular values.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) hth[r * 3 + c] += hn[k * 3 + r] * hn[k * 3 + c];
    std::array<double, 3> w;
    M3 v;
    sym_eigen(hth, w, v);
    std::array<int, 3> order{0, 1, 2};
    std::sort(order.begin(), order.end(), [&](int a, int b) { return w[a] > w[b]; });
    // Rounding can leave a zero eigenvalue slightly negative, which would make the square root
    // NaN.
    const double s1 = std::sqrt(std::max(w[order[0]], 0.0));
    const double s2 = std::sqrt(std::max(w[order[1]], 0.0));
    // Relative to the scale of H (‖Hn‖ = 1): below this the set is a line or a point.
    if (!(s2 > 1e-9 * std::max(s1, 1e-300))) return id;
    const Vec3 v1 = col(v, order[0]).normalized();
    Vec3 v2 = col(v, order[1]);
    // Removes what rounding left of v1 in v2, so that the cross product below has unit length.
    v2 = (v2 - v1 * v1.dot(v2)).normalized();
    // Taken from the cross product, not the third eigenvector, whose sign is arbitrary: this keeps
    // the basis right-handed.
    const Vec3 v3 = v1.cross(v2);
    auto apply = [&](const Vec3& x) {
        return Vec3{hn[0] * x.x + hn[1] * x.y + hn[2] * x.z, hn[3] * x.x + hn[4] * x.y + hn[5] * x.z,
                    hn[6] * x.x + hn[7] * x.y + hn[8] * x.z};
    };
    // H·v is the left singular vector times its singular value. Both used here are above zero
    // after the rank test, so normalising is defined; H·v3 may vanish for points in a plane, hence
    // the cross product for u3.
    const Vec3 u1 = apply(v1).normalized();
    Vec3 u2 = apply(v2);
    u2 = (u2 - u1 * u1.dot(u2)).normalized();
    const Vec3 u3 = u1.cross(u2);
    // R = U·Vᵀ with both bases right-handed: the nearest proper rotation.
    M3 r{};
    const Vec3 us[3] = {u1, u2, u3}, vs[3] = {v1, v2, v3};
    for (int a = 0; a < 3; ++a)
        for (int rr = 0; rr < 3; ++rr)
            for (int c = 0; c < 3; ++c) r[rr * 3 + c] += us[a][rr] * vs[a][c];
    return r;
}

// Patient positions of the lattice nodes in slice `k`. An empty box has lo = hi = 0 and would
// still yield a node, so `k` must come from `slices_of`.
std::vector<Vec3> nodes_of(const volume::Volume& v, const MeasureBox& box, const RegionMask* region, std::size_t k) {
    std::vector<Vec3> out;
    const volume::Grid g = v.grid();
    for (std::size_t j = box.lo[1]; j <= box.hi[1]; j += box.stride)
        for (std::size_t i = box.lo[0]; i <= box.hi[0]; i += box.stride) {
            const Vec3 p = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
            // The region's box is only its bounds: nodes in it but off the mask are dropped, and a
            // slice may end up with none.
            if (region && !region->contains_nearest(p)) continue;
            out.push_back(p);
        }
    return out;
}

std::vector<std::size_t> slices_of(const MeasureBox& box) {
    std::vector<std::size_t> ks;
    // Without this test an empty box, whose bounds are both 0, would give slice 0.
    if (box.empty) return ks;
    for (std::size_t k = box.lo[2]; k <= box.hi[2]; k += box.stride) ks.push_back(k);
    return ks;
}

}  // namespace

MeasureBox measure_box(const std::array<std::size_t, 3>& dims, const RegionMask* region) {
    MeasureBox b;
    // Also keeps the unsigned dims[a] - 1 below from wrapping around. The box returned is still
    // marked empty.
    if (dims[0] == 0 || dims[1] == 0 || dims[2] == 0) return b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = region ? region->box_lo[a] : 0;
        b.hi[a] = region ? region->box_hi[a] : dims[a] - 1;
        // A box beyond the volume is cut to it.
        b.hi[a] = std::min(b.hi[a], dims[a] - 1);
        if (b.lo[a] > b.hi[a]) return b;
    }
    // Multiplied as doubles so that large dimensions cannot overflow an integer product.
    const double n = static_cast<double>(b.hi[0] - b.lo[0] + 1) * static_cast<double>(b.hi[1] - b.lo[1] + 1) *
                     static_cast<double>(b.hi[2] - b.lo[2] + 1);
    // A 512×512×100 box has 26,214,400 voxels, 218.5 times the target; the cube root is 6.02, so
    // the stride is 7 and the lattice 74×74×15 nodes.
    b.stride =
        n < 120001.0 ? 1 : std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::cbrt(n / 120000.0))));
    b.empty = false;
    return b;
}

DeformationAnalysis analyse(const volume::Volume& fixed, const Transform3& t, const RegionMask* region) {
    DeformationAnalysis out;
    const MeasureBox box = measure_box(fixed.dims, region);
    const auto ks = slices_of(box);
    struct Slice {
        std::vector<Vec3> p, m;
        std::vector<double> det;
    };
    const Vec3 axis[3] = {fixed.row_dir, fixed.col_dir, fixed.normal};
    const double h[3] = {fixed.spacing.x, fixed.spacing.y, fixed.spacing.z};
    // Each task fills a `Slice` of its own, so nothing is written across slices.
    const auto slices = par::map(ks, [&](std::size_t k) {
        Slice s;
        s.p = nodes_of(fixed, box, region, k);
        s.m.resize(s.p.size());
        s.det.resize(s.p.size());
        for (std::size_t n = 0; n < s.p.size(); ++n) {
            const Vec3& p = s.p[n];
            s.m[n] = t.map(p);
            M3 j{};
            for (int a = 0; a < 3; ++a) {
                // Central difference one voxel to either side, whatever the lattice stride; the
                // mapping is therefore also evaluated just outside the volume at its border nodes.
                // Every spacing must be nonzero.
                const Vec3 d = (t.map(p + axis[a] * h[a]) - t.map(p - axis[a] * h[a])) / (2.0 * h[a]);
                // Summing the outer products of derivative and axis gives the Jacobian in patient
                // coordinates, provided the three axes are orthonormal. A mapping that only
                // stretches by 10 % along one axis gives a determinant of 1.1.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) j[r * 3 + c] += d[r] * axis[a][c];
            }
            s.det[n] = det3(j);
        }
        return s;
    });
    std::vector<Vec3> pts, mapped, disp;
    std::vector<double> dets;
    // The three lists grow together, so index i means the same node in each.
    for (const auto& s : slices) {
        pts.insert(pts.end(), s.p.begin(), s.p.end());
        mapped.insert(mapped.end(), s.m.begin(), s.m.end());
        dets.insert(dets.end(), s.det.begin(), s.det.end());
    }
    const std::size_t n = pts.size();
    // Reached for an empty box and for a mask that no node hits; the means below would divide by
    // zero.
    if (n == 0) return out;
    disp.resize(n);
    Vec3 sum;
    for (std::size_t i = 0; i < n; ++i) {
        disp[i] = mapped[i] - pts[i];
        sum += disp[i];
    }
    out.mean_displacement = sum / static_cast<double>(n);
    out.displacement = VectorStats::of(disp);
    double lo = std::numeric_limits<double>::max(), hi = std::numeric_limits<double>::lowest(), dsum = 0.0;
    std::size_t folded = 0;
    for (double d : dets) {
        if (d < lo) lo = d;
        if (d > hi) hi = d;
        dsum += d;
        // A determinant of zero or less means the mapping flattens or turns space inside out at
        // that node.
        if (d <= 0.0) ++folded;
    }
    // In order: smallest, mean and largest determinant, then the share of folded nodes.
    out.jacobian = {lo, dsum / static_cast<double>(n), hi, static_cast<double>(folded) / static_cast<double>(n)};
    out.rigid = fit_rigid(pts, mapped);
    out.points = n;
    out.step_mm = (fixed.spacing.x + fixed.spacing.y + fixed.spacing.z) / 3.0 * static_cast<double>(box.stride);
    return out;
}

double tissue_threshold(const volume::Volume& v) {
    // -300 HU where the image holds air in HU; thresholds are in voxel units.
    if (v.real_value(v.min_value) < -499) return -300.0 / v.value_scale;
    // Without such air the threshold lies a quarter of the way up the stored range: 0 to 1000
    // gives 250.
    return static_cast<double>(v.min_value) +
           0.25 * (static_cast<double>(v.max_value) - static_cast<double>(v.min_value));
}

std::optional<ImageOverlap> overlap(const volume::Volume& fixed, const volume::Volume& moving, const Transform3& t,
                                    const RegionMask* region) {
    for (int a = 0; a < 3; ++a)
        if (fixed.dims[a] == 0 || moving.dims[a] == 0) return std::nullopt;
    // Each image gets its own threshold, so the two may differ in intensity scale.
    const double tf = tissue_threshold(fixed), tm = tissue_threshold(moving);
    const MeasureBox box = measure_box(fixed.dims, region);
    const auto ks = slices_of(box);
    using Counts = std::array<std::size_t, 7>;
    // fixed_before, moving_before, both_before, fixed_after, moving_after, both_after, samples
    const auto parts = par::map(ks, [&](std::size_t k) {
        Counts c{};
        for (const Vec3& p : nodes_of(fixed, box, region, k)) {
            const auto f = fixed.sample_patient(p);
            if (!f) continue;
            const bool fin = *f >= tf;
            // The counts before and after are independent: a node enters each only if the moving
            // image has a value at that position. The fixed-tissue counts c[0] and c[3] can
            // therefore differ.
            if (const auto m0 = moving.sample_patient(p)) {
                const bool min = *m0 >= tm;
                c[0] += fin;
                c[1] += min;
                c[2] += fin && min;
            }
            if (const auto m1 = moving.sample_patient(t.map(p))) {
                const bool min = *m1 >= tm;
                c[3] += fin;
                c[4] += min;
                c[5] += fin && min;
                c[6] += 1;
            }
        }
        return c;
    });
    Counts c{};
    for (const auto& p : parts)
        for (int i = 0; i < 7; ++i) c[i] += p[i];
    // With no node landing in the moving image, or no tissue in either, there is no Dice to give.
    // This also keeps the divisor of `dice_after` above zero.
    if (c[6] == 0 || c[3] + c[4] == 0) return std::nullopt;
    ImageOverlap o;
    // Twice the shared count over the sum of both: 60 fixed, 40 moving and 30 shared nodes give
    // 0.6. No tissue before the mapping counts as 0, not as a failure.
    o.dice_before = c[0] + c[1] == 0 ? 0.0 : 2.0 * static_cast<double>(c[2]) / static_cast<double>(c[0] + c[1]);
    o.dice_after = 2.0 * static_cast<double>(c[5]) / static_cast<double>(c[3] + c[4]);
    o.threshold_hu = fixed.real_value(tf);  // in the image's unit, as the results print it
    o.samples = c[6];
    return o;
}

RigidFit fit_rigid(std::span<const Vec3> from, std::span<const Vec3> to) {
    RigidFit fit;
    // Points are paired by index; extras in the longer list are ignored.
    const std::size_t n = std::min(from.size(), to.size());
    if (n == 0) return fit;
    Vec3 cf, ct;
    for (std::size_t i = 0; i < n; ++i) {
        cf += from[i];
        ct += to[i];
    }
    cf = cf / static_cast<double>(n);
    ct = ct / static_cast<double>(n);
    M3 h{};
    // Taking both centroids out first separates the rotation from the translation, so H depends on
    // the shape of the sets alone.
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 a = from[i] - cf, b = to[i] - ct;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) h[r * 3 + c] += b[r] * a[c];
    }
    const M3 R = best_rotation(h);
    const double r20 = R[6];
    double alpha, beta, gamma;
    // For R = Rz·Ry·Rx the entry R[6] is −sin β. Rounding can push it just past ±1, where asin
    // would return NaN.
    beta = std::asin(std::clamp(-r20, -1.0, 1.0));
    if (1.0 - std::fabs(r20) < 1e-9) {
        alpha = std::atan2(R[1], R[4]);
        gamma = 0.0;
    } else {
        // cos β is positive here and cancels in both quotients. A turn of 30° about z has R[3] =
        // 0.5 and R[0] = 0.866, giving γ = 30°.
        alpha = std::atan2(R[7], R[8]);
        gamma = std::atan2(R[3], R[0]);
    }
    constexpr double deg = 57.29577951308232;
    fit.rotation_deg = {alpha * deg, beta * deg, gamma * deg};
    // The fitted motion is R·(x − cf) + ct, so this is the shift of the centroid, not the offset
    // to add after rotating about the origin.
    fit.translation = ct - cf;
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3 a = from[i] - cf;
        const Vec3 ra{R[0] * a.x + R[1] * a.y + R[2] * a.z, R[3] * a.x + R[4] * a.y + R[5] * a.z,
                      R[6] * a.x + R[7] * a.y + R[8] * a.z};
        // The same motion applied to each point. When the rotation was undetermined R is the
        // identity, and the residual is that of a pure shift.
        const Vec3 e = ra + ct - to[i];
        ss += e.dot(e);
    }
    fit.residual = std::sqrt(ss / static_cast<double>(n));
    return fit;
}

std::pair<VectorStats, Vec3> stats_over_points(const Transform3& t, std::span<const Vec3> points) {
    std::vector<Vec3> d(points.size());
    Vec3 sum;
    for (std::size_t i = 0; i < points.size(); ++i) {
        d[i] = t.map(points[i]) - points[i];
        sum += d[i];
    }
    // An empty list gets a default mean in place of a division by zero.
    const Vec3 mean = points.empty() ? Vec3{} : sum / static_cast<double>(points.size());
    return {VectorStats::of(d), mean};
}

}  // namespace qrv::registration::analysis
