/*
 * Turns masks and per-phase centroids into numbers: positions, volumes, surface distances, a rigid
 * surface offset, overlap, trajectories, correlations, and verdicts on whether two motion readings
 * differ. Masks are x-fastest voxel arrays in which a nonzero byte means set, and they are counted
 * in parallel with integer sums, so the totals do not depend on how the work is split. surface_fit
 * and overlap both start from surface voxels, but the first pairs thinned point lists by direct
 * search while the second looks up distances in two distance maps. pearson gets its p value
 * through ln_gamma and betacf. No function keeps state between calls.
 */
#include "analysis/motion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/par.hpp"
#include "geometry/transform.hpp"
#include "masks/morphology.hpp"
#include "registration/analysis.hpp"

namespace qrv::motion {

namespace {

// 262144 voxels per chunk for the flat mask passes; centroid_mm splits by plane instead.
constexpr std::size_t kGrain = std::size_t{1} << 18;

morphology::Dims dims_of(const volume::Grid& g) { return g.dims; }
morphology::Spacing spacing_of(const volume::Grid& g) { return {g.spacing.x, g.spacing.y, g.spacing.z}; }

double voxel_cm3(const volume::Grid& g) { return g.spacing.x * g.spacing.y * g.spacing.z / 1000.0; }

Vec3 centre_of(const volume::Grid& g, std::size_t i, std::size_t j, std::size_t k) {
    return g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
}

// Counts of A, B and A∩B over the common length, in one parallel pass.
struct Counts {
    std::uint64_t a = 0, b = 0, both = 0;
};
Counts count_pair(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Voxels past the shorter mask are ignored here; overlap and dice reject unequal lengths
    // before they call this.
    const std::size_t n = std::min(a.size(), b.size());
    return par::reduce(
        n, kGrain, Counts{},
        [&](std::size_t lo, std::size_t hi) {
            Counts c;
            for (std::size_t i = lo; i < hi; ++i) {
                const bool x = a[i] != 0, y = b[i] != 0;
                c.a += x;
                c.b += y;
                c.both += x && y;
            }
            return c;
        },
        [](Counts x, const Counts& y) {
            x.a += y.a;
            x.b += y.b;
            x.both += y.both;
            return x;
        });
}

// For each query point, the target point at the smallest squared distance (the first of equals;
// the first target when distances are not numbers), in query order.
std::vector<Vec3> closest_points(std::span<const Vec3> queries, std::span<const Vec3> targets) {
    // A direct search costing queries × targets distances, which surface_fit bounds by thinning
    // both lists to 3000 points, so at most 9 million per call. The target list must not be empty,
    // because targets[best] is read even when no distance was compared.
    return par::map_index(queries.size(), [&](std::size_t q) {
        const Vec3 p = queries[q];
        std::size_t best = 0;
        double best_d = std::numeric_limits<double>::infinity();
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const Vec3 d = targets[t] - p;
            const double d2 = d.dot(d);
            if (d2 < best_d) {
                best_d = d2;
                best = t;
            }
        }
        return targets[best];
    });
}

struct Stats {
    double mean = 0.0, sd = 0.0, max = 0.0;
};

// The standard deviation divides by n, not n - 1, so one value gives 0. The maximum starts at 0,
// which suits the non-negative distances passed in, and an empty list gives all zeros.
Stats stats_of(std::span<const double> d) {
    Stats s;
    if (d.empty()) return s;
    double sum = 0.0;
    for (double v : d) sum += v;
    s.mean = sum / static_cast<double>(d.size());
    double sq = 0.0;
    for (double v : d) sq += (v - s.mean) * (v - s.mean);
    s.sd = std::sqrt(sq / static_cast<double>(d.size()));
    for (double v : d)
        if (v > s.max) s.max = v;  // NaN never wins
    return s;
}

// Pairs the lists by index, so `to` needs at least as many points as `from`; closest_points
// returns one target per query and so meets this.
std::vector<double> distances(std::span<const Vec3> from, std::span<const Vec3> to) {
    std::vector<double> d(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) d[i] = (to[i] - from[i]).length();
    return d;
}

// ln Γ(z), the six-term Lanczos approximation.
double ln_gamma(double z) {
    static constexpr double c[6] = {76.18009172947146,  -86.50532032941678,   24.01409824083091,
                                    -1.231739572450155, 0.001208650973866175, -5.395239384953e-6};
    const double tmp = z + 5.5 - (z + 0.5) * std::log(z + 5.5);
    double ser = 1.000000000190015;
    for (int j = 0; j < 6; ++j) ser += c[j] / (z + static_cast<double>(j + 1));
    return std::log(2.5066282746310005 * ser / z) - tmp;
}

}  // namespace

const char* label(MotionModel model) {
    switch (model) {
        case MotionModel::Rigid: return "rigid";
        case MotionModel::Deformable: return "deformable";
        case MotionModel::AsContoured: return "as contoured";
    }
    // Reached when the value is none of the three enumerators, which a cast from a stored byte can
    // produce.
    return "rigid";
}

// ---- tracks ------------------------------------------------------------------------------------

std::vector<Vec3> Track::displacements() const {
    std::vector<Vec3> out;
    if (reference >= samples.size()) return out;
    // Each difference is taken from this one position, so the reference sample's own entry is the
    // zero vector.
    const Vec3 ref = samples[reference].centroid;
    out.reserve(samples.size());
    for (const PhaseSample& s : samples) out.push_back(s.centroid - ref);
    return out;
}

std::vector<double> Track::magnitudes() const {
    std::vector<double> out;
    for (const Vec3& d : displacements()) out.push_back(d.length());
    return out;
}

// Compares all pairs because the two extremes need not include the reference. With the reference
// at 0 and other centroids at +4 and -3 mm on one axis, the largest magnitude is 4 but the
// peak-to-peak is 7.
double Track::peak_to_peak() const {
    double best = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        for (std::size_t j = i + 1; j < samples.size(); ++j)
            best = std::max(best, (samples[i].centroid - samples[j].centroid).length());
    return best;
}

// Samples are paired by index and their phase labels are not compared, so both tracks must list
// the phases in the same order.
std::optional<std::vector<Vec3>> Track::drift_against(const Track& other) const {
    if (samples.size() != other.samples.size()) return std::nullopt;
    std::vector<Vec3> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) out.push_back(samples[i].centroid - other.samples[i].centroid);
    return out;
}

std::string AxisCorrelation::line() const {
    std::string p_text, stars;
    // Tiny values get a bound because three decimals would print them as 0.000. Otherwise p = 0.03
    // gives "p = 0.030" with one star, and p of 0.05 or more gives no star.
    if (p < 0.001) {
        p_text = "p < 0.001";
        stars = "***";
    } else {
        p_text = fmt::format("p = {:.3f}", p);
        stars = p < 0.01 ? "**" : p < 0.05 ? "*" : "";
    }
    // Strength ignores the sign: r = -0.75 reads "high", as +0.75 does.
    const double a = std::abs(r);
    const char* strength = a >= 0.9   ? "very high"
                           : a >= 0.7 ? "high"
                           : a >= 0.5 ? "moderate"
                           : a >= 0.3 ? "low"
                                      : "negligible";
    return fmt::format("{}  r = {:.3f}  {} {}  ({})", axis, r, p_text, stars, strength);
}

// ---- masks -------------------------------------------------------------------------------------

std::optional<Vec3> centroid_mm(std::span<const std::uint8_t> mask, const volume::Grid& grid) {
    const auto [nx, ny, nz] = grid.dims;
    if (nx == 0 || ny == 0 || nz == 0) return std::nullopt;
    // Dividing instead of multiplying the three dimensions avoids overflow, and the rounded-down
    // quotient is below nz exactly when the mask is shorter than the grid. A longer mask passes,
    // and its tail is not read.
    if (mask.size() / nx / ny < nz) return std::nullopt;
    // Index sums in integers, each plane's own, added across the pool: the sums are exact, so
    // they do not depend on how the planes are split. A row's own sums fit 32 bits on rows of
    // fewer than 65536 voxels (and then run in wide lanes).
    struct Sums {
        std::uint64_t count = 0, i = 0, j = 0, k = 0;
    };
    const auto row_sums = [nx](const std::uint8_t* row, std::uint64_t& n_out, std::uint64_t& si_out) {
        // The longest row taken here, 65535 set voxels, has an index sum of 65534 × 65535 / 2 =
        // 2147385345, which fits 32 bits. Longer rows take the 64-bit loop below.
        if (nx < (std::size_t{1} << 16)) {
            std::uint32_t n = 0, si = 0;
            for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(nx); ++i) {
                const std::uint32_t set = row[i] != 0 ? 1u : 0u;
                n += set;
                si += set * i;
            }
            n_out = n, si_out = si;
            return;
        }
        std::uint64_t n = 0, si = 0;
        for (std::size_t i = 0; i < nx; ++i) {
            const std::uint64_t set = row[i] != 0 ? 1u : 0u;
            n += set;
            si += set * i;
        }
        n_out = n, si_out = si;
    };
    const Sums sums = par::reduce(
        nz, 1, Sums{},
        [&](std::size_t k_lo, std::size_t k_hi) {
            Sums s;
            for (std::size_t k = k_lo; k < k_hi; ++k)
                for (std::size_t j = 0; j < ny; ++j) {
                    std::uint64_t n = 0, si = 0;
                    row_sums(mask.data() + (k * ny + j) * nx, n, si);
                    s.count += n;
                    s.i += si;
                    // All voxels of a row share j and k, so the row's count times the index stands
                    // for their sum; only i needs adding voxel by voxel.
                    s.j += n * j;
                    s.k += n * k;
                }
            return s;
        },
        [](Sums a, const Sums& b) {
            a.count += b.count, a.i += b.i, a.j += b.j, a.k += b.k;
            return a;
        });
    // Without a set voxel the divisions below would be 0 / 0.
    if (sums.count == 0) return std::nullopt;
    const double n = static_cast<double>(sums.count);
    // The mean index is fractional and is mapped to a position once, instead of mapping each
    // voxel.
    return grid.position(static_cast<double>(sums.i) / n, static_cast<double>(sums.j) / n,
                         static_cast<double>(sums.k) / n);
}

// Counts the whole mask without checking it against the grid, from which only the spacing is used.
// An empty mask gives 0.
double volume_cm3(std::span<const std::uint8_t> mask, const volume::Grid& grid) {
    const std::uint64_t n = par::reduce(
        mask.size(), kGrain, std::uint64_t{0},
        [&](std::size_t lo, std::size_t hi) {
            std::uint64_t c = 0;
            for (std::size_t i = lo; i < hi; ++i) c += mask[i] != 0;
            return c;
        },
        [](std::uint64_t a, std::uint64_t b) { return a + b; });
    return static_cast<double>(n) * voxel_cm3(grid);
}

std::vector<Vec3> surface_points(std::span<const std::uint8_t> mask, const volume::Grid& grid, std::size_t max_points) {
    std::vector<std::array<std::size_t, 3>> voxels;
    morphology::for_each_surface_voxel(
        mask, dims_of(grid), [&](std::size_t x, std::size_t y, std::size_t z) { voxels.push_back({x, y, z}); });
    const std::size_t n = voxels.size();
    // Rounding the step up keeps the result within max_points: 7000 voxels with a limit of 3000
    // give a step of 9999 / 3000 = 3 and so 2334 points. A limit of 0 turns thinning off.
    const std::size_t step = max_points > 0 && n > max_points ? (n + max_points - 1) / max_points : 1;
    std::vector<Vec3> out;
    out.reserve((n + step - 1) / step);
    for (std::size_t v = 0; v < n; v += step) out.push_back(centre_of(grid, voxels[v][0], voxels[v][1], voxels[v][2]));
    return out;
}

// Alternates between pairing each moved point of a with its nearest point of b and solving for the
// rigid move that fits those pairs. Distances run from a to b and not back, so swapping the masks
// can change the figures.
std::optional<SurfaceFit> surface_fit(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                      const volume::Grid& grid) {
    const std::vector<Vec3> pa = surface_points(a, grid, 3000);
    const std::vector<Vec3> pb = surface_points(b, grid, 3000);
    if (pa.empty() || pb.empty()) return std::nullopt;
    SurfaceFit fit;
    fit.points_a = pa.size();
    fit.points_b = pb.size();
    const Stats before = stats_of(distances(pa, closest_points(pa, pb)));
    fit.before_mean = before.mean;
    fit.before_sd = before.sd;
    fit.before_max = before.max;

    // The mean of a's points is the centre the rotation is applied about, and it stays fixed
    // through the iterations.
    Vec3 centre;
    for (const Vec3& p : pa) centre += p;
    centre = centre / static_cast<double>(pa.size());
    std::vector<Vec3> moved = pa;
    // Starting at the largest double keeps the first round from passing the convergence test.
    double previous = std::numeric_limits<double>::max();
    for (int iteration = 0; iteration < 25; ++iteration) {
        const std::vector<Vec3> targets = closest_points(moved, pb);
        // The fit starts from the original points pa each time, not from the moved ones, so f is
        // the whole move so far and nothing has to be accumulated. The moved points serve to
        // choose the pairs.
        const registration::analysis::RigidFit f = registration::analysis::fit_rigid(pa, targets);
        // The fit reports degrees, while the transform is built from radians.
        constexpr double kRad = 0.017453292519943295;
        const auto t = registration::RigidTransform::make(
            {f.rotation_deg.x * kRad, f.rotation_deg.y * kRad, f.rotation_deg.z * kRad, f.translation.x,
             f.translation.y, f.translation.z},
            centre);
        const geometry::Rigid move = t.rigid();
        for (std::size_t i = 0; i < pa.size(); ++i) moved[i] = move.apply(pa[i]);
        // Stored before the convergence test, so on leaving the loop these values describe the
        // same move that produced `moved`.
        fit.translation = f.translation;
        fit.rotation = f.rotation_deg;
        fit.residual = f.residual;
        const double mean = stats_of(distances(moved, closest_points(moved, pb))).mean;
        // Stops once the mean distance changes by less than 0.0001 mm, or after 25 rounds at the
        // latest.
        if (std::abs(previous - mean) < 0.0001) break;
        previous = mean;
    }
    // Pairs the points afresh, so these distances can differ from the residual, which belongs to
    // the pairs the last fit was given.
    const Stats after = stats_of(distances(moved, closest_points(moved, pb)));
    fit.after_mean = after.mean;
    fit.after_sd = after.sd;
    fit.after_max = after.max;
    return fit;
}

std::optional<Overlap> overlap(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                               const volume::Grid& grid) {
    const auto n = morphology::voxel_count(grid.dims);
    // Exact lengths matter here because the maps and masks below are indexed by grid coordinates.
    if (!n || *n == 0 || a.size() != *n || b.size() != *n) return std::nullopt;
    const Counts c = count_pair(a, b);
    if (c.a == 0 || c.b == 0) return std::nullopt;
    // Each map holds squared distances to one mask and is read at the other mask's surface. The
    // distance is to the mask and not to its surface, so a surface voxel lying inside the other
    // mask counts as 0.
    auto map_b = morphology::dist2_to_foreground(b, dims_of(grid), spacing_of(grid));
    auto map_a = morphology::dist2_to_foreground(a, dims_of(grid), spacing_of(grid));
    if (!map_a || !map_b) return std::nullopt;

    // Both directions go into one list, so the larger surface weighs more in the mean and
    // percentile.
    std::vector<float> pooled;
    const std::size_t nx = grid.dims[0], plane = nx * grid.dims[1];
    morphology::for_each_surface_voxel(a, dims_of(grid), [&](std::size_t x, std::size_t y, std::size_t z) {
        pooled.push_back(std::sqrt((*map_b)[x + nx * y + plane * z]));
    });
    morphology::for_each_surface_voxel(b, dims_of(grid), [&](std::size_t x, std::size_t y, std::size_t z) {
        pooled.push_back(std::sqrt((*map_a)[x + nx * y + plane * z]));
    });

    Overlap o;
    if (!pooled.empty()) {
        double sum = 0.0;
        for (float v : pooled) sum += v;
        o.mean = sum / static_cast<double>(pooled.size());
        double sq = 0.0;
        for (float v : pooled) sq += (v - o.mean) * (v - o.mean);
        o.sd = std::sqrt(sq / static_cast<double>(pooled.size()));
        for (float v : pooled)
            if (v > o.max) o.max = v;
        const std::size_t last = pooled.size() - 1;
        // Nearest rank on the zero-based index: 21 distances give last = 20 and 20 × 0.95 = 19, so
        // the second largest is taken.
        const std::size_t k = std::min(last, static_cast<std::size_t>(std::round(static_cast<double>(last) * 0.95)));
        // Puts the k-th smallest value in place without a full sort. It reorders `pooled`, whose
        // order no longer matters by then.
        std::nth_element(pooled.begin(), pooled.begin() + static_cast<std::ptrdiff_t>(k), pooled.end());
        o.p95 = pooled[k];
    }
    o.centroid_a = centroid_mm(a, grid);
    o.centroid_b = centroid_mm(b, grid);
    o.volume_a = static_cast<double>(c.a) * voxel_cm3(grid);
    o.volume_b = static_cast<double>(c.b) * voxel_cm3(grid);
    o.dice = 2.0 * static_cast<double>(c.both) / static_cast<double>(c.a + c.b);
    return o;
}

// Masks of 6 and 4 voxels sharing 3 give 2 × 3 / 10 = 0.6. Needing no grid, it compares just the
// two lengths.
std::optional<double> dice(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return std::nullopt;
    const Counts c = count_pair(a, b);
    if (c.a == 0 || c.b == 0) return std::nullopt;
    return 2.0 * static_cast<double>(c.both) / static_cast<double>(c.a + c.b);
}

// ---- statistics --------------------------------------------------------------------------------

double betacf(double a, double b, double x) {
    constexpr double kFpMin = 1e-300, kEps = 1e-14;
    double c = 1.0;
    double d = 1.0 - (a + b) * x / (a + 1.0);
    // Here and below, a denominator too close to zero is replaced by a tiny number so that the
    // next division stays finite.
    d = std::abs(d) < kFpMin ? 1.0 / kFpMin : 1.0 / d;
    double h = d;
    for (int m = 1; m < 200; ++m) {
        const double m2 = 2.0 * m;
        // Each round applies two terms of the fraction, this even one and the odd one further
        // down; convergence is judged on the odd one.
        double alpha = m * (b - m) * x / ((a - 1.0 + m2) * (a + m2));
        d = 1.0 + alpha * d;
        c = 1.0 + alpha / c;
        if (std::abs(d) < kFpMin) d = kFpMin;
        if (std::abs(c) < kFpMin) c = kFpMin;
        d = 1.0 / d;
        h *= d * c;
        alpha = -(a + m) * (a + b + m) * x / ((a + m2) * (a + 1.0 + m2));
        d = 1.0 + alpha * d;
        c = 1.0 + alpha / c;
        if (std::abs(d) < kFpMin) d = kFpMin;
        if (std::abs(c) < kFpMin) c = kFpMin;
        d = 1.0 / d;
        const double delta = d * c;
        h *= delta;
        if (std::abs(delta - 1.0) < kEps) break;
    }
    return h;
}

std::optional<std::pair<double, double>> pearson(std::span<const double> x, std::span<const double> y) {
    if (x.size() != y.size() || x.size() < 3) return std::nullopt;
    const double n = static_cast<double>(x.size());
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0, sxx = 0, syy = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    // Written as a negated comparison so that NaN sums are turned away along with constant lists.
    if (!(sxx > 0) || !(syy > 0)) return std::nullopt;
    // Rounding can push the quotient slightly past ±1, which would make 1 - r² negative below.
    const double r = std::clamp(sxy / std::sqrt(sxx * syy), -1.0, 1.0);
    double p = 0.0;
    // A perfect correlation keeps p = 0 and avoids dividing by 1 - r² = 0.
    if (std::abs(r) < 1.0) {
        const double df = n - 2.0;
        const double t2 = df * r * r / (1.0 - r * r);
        // Algebraically this equals 1 - r². For three values with r = 0.5, df = 1, t2 = 1/3 and xb
        // = 0.75, which leads to p ≈ 0.667.
        const double xb = df / (df + t2);
        if (xb <= 0.0) {
            p = 0.0;
        } else if (xb >= 1.0) {
            p = 1.0;
        } else {
            const double a = df / 2.0, b = 0.5;
            // The factor in front of the continued fraction, formed from logarithms so that large
            // gamma values do not overflow. The constant stands where ln_gamma(b) belongs for b =
            // 0.5.
            const double bt = std::exp(ln_gamma(a + b) - ln_gamma(a) - 0.572364942924743 + a * std::log(xb) +
                                       0.5 * std::log(1.0 - xb));
            // Takes the side on which betacf converges quickly, and otherwise uses the symmetry
            // I_x(a, b) = 1 - I_(1-x)(b, a), where the factor 2 is 1 / b. The example with xb =
            // 0.75 and a = 0.5 exceeds the limit 1.5 / 3 = 0.5 and takes the second form.
            if (xb < (a + 1.0) / (a + b + 2.0))
                p = bt * betacf(a, 0.5, xb) / a;
            else
                p = 1.0 - 2.0 * bt * betacf(0.5, a, 1.0 - xb);
        }
        p = std::clamp(p, 0.0, 1.0);
    }
    return std::pair{r, p};
}

namespace {

// A 2 mm gap on 3 mm voxels does not count against a 10 mm reading, whose quarter is 2.5 mm, but
// does against a 6 mm one, whose quarter is 1.5 mm.
bool apart_by(double gap, double more, double voxel_mm) {
    return gap > kNoMotionMm && (gap > voxel_mm || gap > 0.25 * more);
}

}  // namespace

// The order of the arguments matters: with `less` the larger, the gap is negative and the answer
// is false.
bool readings_disagree(double less, double more, double voxel_mm) { return apart_by(more - less, more, voxel_mm); }

bool readings_apart(const Vec3& a, const Vec3& b, double voxel_mm) {
    // Each reading of a phase is held to 1 mm and half a voxel of its truth: two readings nearer
    // than that to each other may both be right.
    const double gap = (a - b).length();
    // With 3 mm voxels the floor is 2.5 mm. Readings of +3 and -3 mm on one axis are 6 mm apart
    // and count, though their lengths are equal.
    return gap > 1.0 + 0.5 * voxel_mm && apart_by(gap, std::max(a.length(), b.length()), voxel_mm);
}

}  // namespace qrv::motion
