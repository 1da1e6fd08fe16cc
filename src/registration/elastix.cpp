#include "registration/elastix.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/par.hpp"

namespace qrv::registration::elastix {

namespace {

double norm(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// The largest Euclidean length of a block of `block` consecutive entries; the whole length when
// `block` is 0.
double step_norm(std::span<const double> v, std::size_t block) {
    if (block == 0) return norm(v);
    double largest = 0.0;
    for (std::size_t i = 0; i < v.size(); i += block) {
        double s = 0.0;
        for (std::size_t j = i; j < std::min(v.size(), i + block); ++j) s += v[j] * v[j];
        largest = std::max(largest, s);
    }
    return std::sqrt(largest);
}

double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

// One xorshift step of the sampler state; its new value seeds the draw.
std::uint64_t advance(std::uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// The fewest samples worth a task of their own in the loops over a step's samples: a step of a
// few thousand samples then runs on a few workers, and the rest of the pool is not woken for
// work that ends before they arrive.
constexpr std::size_t kSampleGrain = 512;

// The samples of one cost evaluation: none (and the state untouched) when nothing can be drawn.
std::vector<Sample> fresh_samples(const RegImage& fixed, std::size_t samples, std::uint64_t& state) {
    if (samples == 0 || fixed.eligible.empty()) return {};
    return draw_samples(fixed, samples, advance(state));
}

double largest_spacing(const RegImage& im) { return std::max({im.spacing[0], im.spacing[1], im.spacing[2], 0.0}); }

// The lattice displacement of a point for a coefficient list; zero without a support.
Vec3 lattice_displacement(const BSplineTransform& lattice, std::span<const double> c, const Vec3& p) {
    const auto sup = lattice.support(p);
    return sup ? lattice.displacement_at(*sup, c.data()) : Vec3{};
}

// The fixed sample set a level's candidates are measured on, drawn once with a seed of its own:
// `factor` times the samples per iteration, at least `least`. The rigid candidates lie a fraction
// of a millimetre apart near the end, where a small set's own noise would pick the one that fits
// the set best rather than the images: they are measured on a large set.
constexpr std::uint64_t kCheckSeed = 0x41c64e6da3bc0074ULL;
std::vector<Sample> check_samples(const RegImage& fixed, std::size_t per_iteration, std::size_t factor,
                                  std::size_t least) {
    return draw_samples(fixed, std::max<std::size_t>(factor * per_iteration, least), kCheckSeed);
}

// The cost of a fixed sample set mapped by `map` (given the sample's index), by the metric `spec` names;
// the largest finite double when no sample lands inside.
double measure_of(const MetricSpec& spec, std::span<const Sample> samples, const RegImage& moving,
                  const std::function<Vec3(std::size_t)>& map) {
    if (spec.metric == Metric::MeanSquares) return msd_of(samples, moving, map);
    std::vector<plastimatch::MovingSample> ms(samples.size());
    par::for_each_range(samples.size(), kSampleGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t t = b; t != e; ++t) ms[t] = moving.sample_grad(map(t));
    });
    if (std::none_of(ms.begin(), ms.end(), [](const auto& m) { return m.has_value(); }))
        return std::numeric_limits<double>::max();
    std::vector<double> scalars;
    return similarity(spec, samples, ms, scalars);
}

}  // namespace

MetricSpec MetricSpec::of(Metric metric, const RegImage& fixed, const RegImage& moving) {
    MetricSpec s;
    s.metric = metric;
    if (metric == Metric::MutualInformation) s.scale = plastimatch::MiScale::of(fixed, moving);
    return s;
}

double similarity(const MetricSpec& spec, std::span<const Sample> samples,
                  std::span<const plastimatch::MovingSample> moving, std::vector<double>& scalars) {
    const std::size_t n = std::min(samples.size(), moving.size());
    if (spec.metric == Metric::MutualInformation) {
        plastimatch::Level level;
        level.samples.assign(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
        level.scale = spec.scale;
        auto [cost, s] = level.mi_cost_and_scalars(moving.first(n));
        scalars = std::move(s);
        return cost;
    }
    scalars.assign(n, 0.0);
    double sum2 = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!moving[i]) continue;
        const double d = static_cast<double>(moving[i]->value - samples[i].value);
        sum2 += d * d;
        scalars[i] = 2.0 * d;
        ++count;
    }
    // The mean over the samples inside, divided by their share: sliding anatomy out of the
    // overlap never pays.
    const double m = static_cast<double>(std::max<std::size_t>(count, 1));
    const double share = m / static_cast<double>(std::max<std::size_t>(n, 1));
    for (double& x : scalars) x /= m * share;
    return sum2 / (m * share);
}

Result<AsgdResult> asgd(std::vector<double> params, const CostFn& cost, const AsgdOptions& options,
                        progress::Progress& progress, const std::string& label, double& final_cost) {
    const std::size_t n = params.size();
    std::uint64_t state = static_cast<std::uint64_t>(n) ^ 0x9e3779b97f4a7c15ULL;
    std::vector<double> g(n, 0.0), q(n, 0.0);
    double norms[3] = {0, 0, 0};
    double curvatures[3] = {0, 0, 0};
    double c0 = 0.0, f0 = 0.0;
    std::uint64_t signs = 0x2545f4914f6cdd1dULL ^ static_cast<std::uint64_t>(n);
    std::vector<double> moved(n), gm(n);
    const double S = options.step;
    for (int i = 0; i < 3; ++i) {
        std::fill(g.begin(), g.end(), 0.0);
        std::uint64_t same = state;
        const auto [c, f] = cost(params, g, state);
        norms[i] = step_norm(g, options.block);
        c0 = c;
        f0 = f;
        if (!options.curvature || !(S > 0.0)) continue;
        // The same samples at a point S away along a random diagonal: the change of the gradient
        // over the step is the cost's curvature along it, free of the sampling noise the two
        // gradients share.
        const double each = S / std::sqrt(static_cast<double>(n));
        for (std::size_t j = 0; j < n; ++j) moved[j] = params[j] + ((advance(signs) >> 11) & 1 ? each : -each);
        std::fill(gm.begin(), gm.end(), 0.0);
        if (cost(moved, gm, same).second < options.min_inside) continue;
        double d2 = 0.0;
        for (std::size_t j = 0; j < n; ++j) d2 += (gm[j] - g[j]) * (gm[j] - g[j]);
        curvatures[i] = std::sqrt(d2) / S;
    }
    if (f0 < options.min_inside)
        return std::unexpected(Error::make(
            "only {:.0f} % of the fixed-image samples land inside the moving image at the starting alignment - the "
            "two images do not overlap there. Initialise the registration (centres of gravity, or a structure "
            "contoured on both) before running it",
            f0 * 100.0));
    std::sort(std::begin(norms), std::end(norms));
    const double gmed = norms[1];
    const std::uint64_t K = options.iterations;
    if (!(gmed >= 1e-20) || K == 0) {
        final_cost = c0;
        return AsgdResult{std::move(params), 0};
    }
    std::vector<double> best = params;
    double best_cost = c0;
    // The measured checkpoints: the start, every 25th pass and the last.
    const bool measured = static_cast<bool>(options.measure);
    std::vector<double> kept;
    double kept_cost = 0.0;
    if (measured) {
        kept = params;
        kept_cost = options.measure(params);
    }
    // The mean of the iterates over the second half of the descent, a candidate of its own: the
    // noisy steps scatter around the minimum, and their mean lies closer to it than any one.
    std::vector<double> mean(n, 0.0);
    std::uint64_t averaged = 0;
    const auto checkpoint = [&](std::uint64_t pass) {
        if (measured && 2 * pass > K) {
            for (std::size_t i = 0; i < n; ++i) mean[i] += params[i];
            ++averaged;
        }
        if (!measured || (pass % 25 != 0 && pass != K)) return;
        const double m = options.measure(params);
        if (m < kept_cost) {
            kept = params;
            kept_cost = m;
        }
    };
    const double A = options.offset;
    double a = (1.0 + A) * S / gmed;
    if (options.curvature) {
        // Near the minimum the drawn gradients are mostly noise, and a first step of length S along
        // them throws the parameters S away from where they were: the first step is never longer
        // than the curvature's Newton step.
        std::sort(std::begin(curvatures), std::end(curvatures));
        const double h = curvatures[1];
        if (h > 0.0) a = std::min(a, A / h);
    }
    double t = 0.0, last = c0;
    std::uint64_t k = 0;
    for (;;) {
        if (progress.cancelled()) return std::unexpected(cancelled_error());
        double gamma = a / (A + t);
        const double gn = step_norm(g, options.block);
        if (gamma * gn > 2.0 * S) gamma = 2.0 * S / gn;
        for (std::size_t i = 0; i < n; ++i) params[i] -= gamma * g[i];
        q = g;
        std::fill(g.begin(), g.end(), 0.0);
        const auto [c, f] = cost(params, g, state);
        ++k;
        last = c;
        if (f < options.min_inside) {
            // Too few samples inside: undo the step and take shorter ones from now on.
            for (std::size_t i = 0; i < n; ++i) params[i] += gamma * q[i];
            g = q;
            t += 2.0;
            checkpoint(k);
            if (k >= K) break;
            continue;
        }
        if (c < best_cost) {
            best = params;
            best_cost = c;
        }
        const double v = dot(g, q) > 0.0 ? -0.8 : 1.0;
        if ((k - 1) % 25 == 0) {
            progress.report(
                fmt::format("{}: iter {}/{}  {} {}", label, k - 1, K, options.cost_label,
                            std::abs(c) < 10.0 ? fmt::format("{:.4f}", c) : fmt::format("{:.1f}", c)),
                options.fraction_from + options.fraction_span * static_cast<float>(k - 1) / static_cast<float>(K));
        }
        t = std::max(0.0, t + v);
        checkpoint(k);
        if (k >= K) break;
    }
    if (measured) {
        if (averaged > 0) {
            for (double& x : mean) x /= static_cast<double>(averaged);
            const double m = options.measure(mean);
            if (m < kept_cost + options.mean_margin * std::abs(kept_cost)) {
                kept = std::move(mean);
                kept_cost = m;
            }
        }
        final_cost = kept_cost;
        return AsgdResult{std::move(kept), K};
    }
    if (last > best_cost) {
        params = std::move(best);
        final_cost = best_cost;
    } else {
        final_cost = last;
    }
    return AsgdResult{std::move(params), K};
}

double rotation_radius(const RegSetup& setup) {
    const auto& v = setup.fixed;
    const double sp[3] = {v.spacing.x, v.spacing.y, v.spacing.z};
    double e[3];
    for (int a = 0; a < 3; ++a) {
        if (setup.params.region) {
            const auto& r = *setup.params.region;
            e[a] = (static_cast<double>(r.box_hi[a]) - static_cast<double>(r.box_lo[a]) + 1.0) * sp[a];
        } else {
            e[a] = static_cast<double>(v.dims[a]) * sp[a];
        }
    }
    return (e[0] + e[1] + e[2]) / 3.0 * 0.25 * 2.0;
}

std::pair<double, double> rigid_cost(const MetricSpec& spec, const RegImage& fixed, const RegImage& moving,
                                     double radius, const Vec3& centre, std::size_t samples, std::span<const double> p,
                                     std::span<double> gradient, std::uint64_t& state) {
    const auto drawn = fresh_samples(fixed, samples, state);
    return rigid_cost_on(spec, drawn, moving, radius, centre, p, gradient);
}

std::pair<double, double> rigid_cost_on(const MetricSpec& spec, std::span<const Sample> drawn, const RegImage& moving,
                                        double radius, const Vec3& centre, std::span<const double> p,
                                        std::span<double> gradient) {
    const RigidTransform rt =
        RigidTransform::make({p[0] / radius, p[1] / radius, p[2] / radius, p[3], p[4], p[5]}, centre);
    std::vector<plastimatch::MovingSample> ms(drawn.size());
    par::for_each_range(drawn.size(), kSampleGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) {
            const Vec3 rel = drawn[i].position - centre;
            ms[i] = moving.sample_grad(mat_vec(rt.rotation, rel) + centre + rt.translation);
        }
    });
    std::vector<double> scalars;
    const double cost = similarity(spec, drawn, ms, scalars);
    struct Acc {
        double s[7] = {0, 0, 0, 0, 0, 0, 0};  // six gradient sums, count
    };
    const Acc acc = par::reduce(
        drawn.size(), 256, Acc{},
        [&](std::size_t b, std::size_t e) {
            Acc r;
            for (std::size_t i = b; i != e; ++i) {
                if (!ms[i]) continue;
                const Vec3 rel = drawn[i].position - centre;
                const Vec3 gi = ms[i]->gradient * scalars[i];
                for (int a = 0; a < 3; ++a) r.s[a] += gi.dot(mat_vec(rt.derivatives[a], rel)) / radius;
                r.s[3] += gi.x;
                r.s[4] += gi.y;
                r.s[5] += gi.z;
                r.s[6] += 1.0;
            }
            return r;
        },
        [](Acc a, const Acc& b) {
            for (int i = 0; i < 7; ++i) a.s[i] += b.s[i];
            return a;
        });
    for (int i = 0; i < 6 && static_cast<std::size_t>(i) < gradient.size(); ++i) gradient[i] = acc.s[i];
    return {cost, acc.s[6] / static_cast<double>(std::max<std::size_t>(drawn.size(), 1))};
}

std::pair<double, double> bspline_cost(const MetricSpec& spec, const Transform3& base, const BSplineTransform& lattice,
                                       const RegImage& fixed, const RegImage& moving, std::size_t samples,
                                       std::span<const double> c, std::span<double> gradient, std::uint64_t& state) {
    const auto drawn = fresh_samples(fixed, samples, state);
    // Per sample its support and moving value, computed in parallel; the scatter into the
    // gradient runs afterwards in sample order, so the sums never depend on the split of work.
    std::vector<std::optional<BSplineSupport>> supports(drawn.size());
    std::vector<plastimatch::MovingSample> ms(drawn.size());
    const std::size_t nx = lattice.nx, nxy = lattice.nx * lattice.ny;
    const bool sized = c.size() >= 3 * lattice.nx * lattice.ny * lattice.nz;
    par::for_each_range(drawn.size(), kSampleGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) {
            const Vec3& p = drawn[i].position;
            const auto sup = sized ? lattice.support(p) : std::nullopt;
            if (!sup) continue;
            ms[i] = moving.sample_grad(base.map(p) + lattice.displacement_at(*sup, c.data()));
            if (ms[i]) supports[i] = sup;
        }
    });
    std::vector<double> scalars;
    const double cost = similarity(spec, drawn, ms, scalars);
    std::size_t count = 0;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (!ms[i]) continue;
        ++count;
        const BSplineSupport& sup = *supports[i];
        const Vec3 dgrad = ms[i]->gradient * scalars[i];
        for (std::size_t kz = 0; kz < 4; ++kz)
            for (std::size_t ky = 0; ky < 4; ++ky) {
                const double wyz = sup.weights[1][ky] * sup.weights[2][kz];
                const std::size_t row = (sup.start[2] + kz) * nxy + (sup.start[1] + ky) * nx + sup.start[0];
                for (std::size_t kx = 0; kx < 4; ++kx) {
                    const double w = sup.weights[0][kx] * wyz;
                    double* gp = gradient.data() + 3 * (row + kx);
                    gp[0] += w * dgrad.x;
                    gp[1] += w * dgrad.y;
                    gp[2] += w * dgrad.z;
                }
            }
    }
    return {cost, static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(drawn.size(), 1))};
}

namespace {

// The normal equations of one Gauss-Newton step: H = Σ J·Jᵀ and g = Σ J·d over the samples
// inside, with J the derivative of the moving value by the six parameters (three angles, three
// translations) and d the difference.
struct Normal {
    double h[21] = {};  // upper triangle of H, row by row
    double g[6] = {};
    std::size_t count = 0;
};

Normal normal_equations(std::span<const Sample> samples, const RegImage& moving, const RigidTransform& rt,
                        double radius) {
    return par::reduce(
        samples.size(), 512, Normal{},
        [&](std::size_t b, std::size_t e) {
            Normal n;
            for (std::size_t i = b; i != e; ++i) {
                const Vec3 rel = samples[i].position - rt.centre;
                const auto m = moving.sample_grad(mat_vec(rt.rotation, rel) + rt.centre + rt.translation);
                if (!m) continue;
                const double d = static_cast<double>(m->value) - static_cast<double>(samples[i].value);
                double J[6];
                for (int a = 0; a < 3; ++a) J[a] = m->gradient.dot(mat_vec(rt.derivatives[a], rel)) / radius;
                J[3] = m->gradient.x;
                J[4] = m->gradient.y;
                J[5] = m->gradient.z;
                int at = 0;
                for (int r = 0; r < 6; ++r) {
                    n.g[r] += J[r] * d;
                    for (int c = r; c < 6; ++c) n.h[at++] += J[r] * J[c];
                }
                ++n.count;
            }
            return n;
        },
        [](Normal a, const Normal& b) {
            for (int i = 0; i < 21; ++i) a.h[i] += b.h[i];
            for (int i = 0; i < 6; ++i) a.g[i] += b.g[i];
            a.count += b.count;
            return a;
        });
}

// x with (H + λ·diag H)·x = −g by elimination with partial pivoting; false when singular.
bool damped_step(const Normal& n, double lambda, double x[6]) {
    double a[6][7];
    int at = 0;
    for (int r = 0; r < 6; ++r)
        for (int c = r; c < 6; ++c) a[r][c] = a[c][r] = n.h[at++];
    double largest = 0.0;
    for (int r = 0; r < 6; ++r) largest = std::max(largest, a[r][r]);
    if (!(largest > 0.0)) return false;
    for (int r = 0; r < 6; ++r) {
        // A direction the samples barely pin moves at most a hundred times as far per unit of slope
        // as the best pinned one: a slope the images' aliasing draws along it is not followed far.
        a[r][r] = std::max(a[r][r], 1e-2 * largest) * (1.0 + lambda);
        a[r][6] = -n.g[r];
    }
    for (int c = 0; c < 6; ++c) {
        int p = c;
        for (int r = c + 1; r < 6; ++r)
            if (std::abs(a[r][c]) > std::abs(a[p][c])) p = r;
        if (!(std::abs(a[p][c]) > 0.0)) return false;
        if (p != c)
            for (int k = 0; k < 7; ++k) std::swap(a[p][k], a[c][k]);
        for (int r = c + 1; r < 6; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 7; ++k) a[r][k] -= f * a[c][k];
        }
    }
    for (int r = 5; r >= 0; --r) {
        double v = a[r][6];
        for (int k = r + 1; k < 6; ++k) v -= a[r][k] * x[k];
        x[r] = v / a[r][r];
        if (!std::isfinite(x[r])) return false;
    }
    return true;
}

// The turned starts a rigid run also tries at its coarsest level: ±12° about each axis. A descent
// from the identity follows a turn of a few degrees; one of 15° on real anatomy it may leave for a
// neighbouring minimum (the ribs and the table repeat), which one of these starts lies inside.
constexpr double kTurnRad = 12.0 * 3.14159265358979323846 / 180.0;

// The start of a rigid run's coarsest descent: `x` (angles scaled by the radius, then the
// translation) or the turned start whose short descent ends lowest by its measure, when that is
// lower than the same short descent's from `x`. `descend(from, iterations)` is the measured cost
// at the end of a short descent, nothing when the start does not overlap.
std::vector<double> turned_start(
    const std::vector<double>& x,
    const std::function<std::optional<double>(std::vector<double>, std::uint64_t)>& descend, double radius,
    std::uint64_t iterations) {
    const std::uint64_t short_run = std::min<std::uint64_t>(std::max<std::uint64_t>(iterations / 4, 25), iterations);
    const auto plain = descend(x, short_run);
    if (!plain) return x;
    std::vector<double> best = x;
    double best_cost = *plain;
    for (int axis = 0; axis < 3; ++axis)
        for (const double sign : {-1.0, 1.0}) {
            std::vector<double> from = x;
            from[static_cast<std::size_t>(axis)] += sign * kTurnRad * radius;
            const auto c = descend(from, short_run);
            if (c && *c < best_cost) {
                best_cost = *c;
                best = std::move(from);
            }
        }
    return best;
}

}  // namespace

RigidRefinement refine_rigid_msd(std::span<const Sample> samples, const RegImage& moving, const RigidTransform& start,
                                 double radius, int trials) {
    const auto msd = [&](const RigidTransform& rt) {
        return msd_of(samples, moving, [&](std::size_t t) { return rigid_apply(rt, samples[t].position); });
    };
    RigidRefinement out{start, msd(start), 0};
    if (samples.empty() || out.msd == std::numeric_limits<double>::max()) return out;
    Normal n = normal_equations(samples, moving, out.transform, radius);
    double lambda = 1e-3;
    // A kept step that gains less than a millionth of the difference, or damping grown past any
    // useful step: the minimum is reached.
    for (int trial = 0; trial < trials && n.count > 0 && lambda < 1e8; ++trial) {
        double x[6];
        if (!damped_step(n, lambda, x)) break;
        const auto& p = out.transform.params;
        const RigidTransform next = RigidTransform::make(
            {p[0] + x[0] / radius, p[1] + x[1] / radius, p[2] + x[2] / radius, p[3] + x[3], p[4] + x[4], p[5] + x[5]},
            out.transform.centre);
        const double v = msd(next);
        if (!(v < out.msd)) {
            lambda *= 10.0;
            continue;
        }
        const double gain = out.msd - v;
        out.transform = next;
        out.msd = v;
        ++out.steps;
        if (gain < 1e-6 * v) break;
        lambda = std::max(lambda * 0.3, 1e-7);
        n = normal_equations(samples, moving, out.transform, radius);
    }
    return out;
}

RigidMiRefinement refine_rigid_mi(const MetricSpec& spec, std::span<const Sample> samples, const RegImage& moving,
                                  std::vector<double> x, double radius, const Vec3& centre, int iterations) {
    constexpr std::size_t n = 6;
    std::vector<double> g(n, 0.0), gn(n, 0.0), xn(n, 0.0), d(n, 0.0);
    const auto eval = [&](std::span<const double> at, std::span<double> grad) {
        std::fill(grad.begin(), grad.end(), 0.0);
        const auto [cost, share] = rigid_cost_on(spec, samples, moving, radius, centre, at, grad);
        return share > 0.0 ? cost : std::numeric_limits<double>::max();
    };
    RigidMiRefinement out{x, eval(x, g), 0};
    if (samples.empty() || out.cost == std::numeric_limits<double>::max()) return out;
    // The inverse Hessian, first a multiple of the identity whose step moves points 0.2 mm.
    std::array<double, n * n> h{};
    const double first = 0.2 / std::max(norm(g), 1e-300);
    for (std::size_t i = 0; i < n; ++i) h[i * n + i] = first;
    for (int it = 0; it < iterations; ++it) {
        for (std::size_t i = 0; i < n; ++i) {
            d[i] = 0.0;
            for (std::size_t j = 0; j < n; ++j) d[i] -= h[i * n + j] * g[j];
        }
        double slope = dot(d, g);
        if (!(slope < 0.0)) {  // not a descent direction: back to the plain gradient
            for (std::size_t i = 0; i < n; ++i) d[i] = -first * g[i];
            h.fill(0.0);
            for (std::size_t i = 0; i < n; ++i) h[i * n + i] = first;
            slope = dot(d, g);
        }
        // Backtracking until the cost falls by a share of the slope's promise.
        double alpha = 1.0, fn = 0.0;
        bool kept = false;
        for (int tries = 0; tries < 12; ++tries, alpha *= 0.5) {
            for (std::size_t i = 0; i < n; ++i) xn[i] = out.params[i] + alpha * d[i];
            fn = eval(xn, gn);
            if (fn <= out.cost + 1e-4 * alpha * slope) {
                kept = true;
                break;
            }
        }
        if (!kept) break;
        // BFGS update of the inverse Hessian from the step s and the gradient change y.
        std::array<double, n> sv{}, yv{}, hy{};
        for (std::size_t i = 0; i < n; ++i) {
            sv[i] = xn[i] - out.params[i];
            yv[i] = gn[i] - g[i];
        }
        const double sy = dot(sv, yv);
        const double moved = norm(sv);
        out.params = xn;
        out.cost = fn;
        g = gn;
        ++out.steps;
        if (moved < 1e-3) break;  // a thousandth of a millimetre: the minimum is reached
        if (sy > 1e-12) {
            for (std::size_t i = 0; i < n; ++i) {
                hy[i] = 0.0;
                for (std::size_t j = 0; j < n; ++j) hy[i] += h[i * n + j] * yv[j];
            }
            const double yhy = dot(yv, hy);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    h[i * n + j] += ((sy + yhy) * sv[i] * sv[j]) / (sy * sy) - (hy[i] * sv[j] + sv[i] * hy[j]) / sy;
        }
    }
    return out;
}

// The lattice's descents draw twice the samples a rigid step draws, their gains fall half as fast
// (an offset twice the rigid one), and the full-resolution lattice runs twice the iterations of a
// level. A lattice has hundreds of parameters against the rigid six, each pinned only by the
// samples under its support, and a bump in the lung, where few samples lie above the threshold,
// is reached last: on a real thorax under a smooth bump of 8 and 15 mm in the right lung, where
// the bump moves points at least half its height, the lattice ended 0.80 and 1.79 mm from the
// truth under mean squares and 1.96 and 2.70 mm under mutual information across kinds; with this
// schedule 0.53, 0.84, 1.75 and 1.55 mm, the rest of the body as near as before. Three times the
// iterations and the samples ended at 0.62, 0.66, 1.68 and 1.56 mm in twice the time: what is left
// under mutual information is the bending term's pull, which the dense engine's exact descent
// meets as well (1.78 and 1.54 mm under the same weight); a fifth of the weight ends within 0.7 mm
// there (`kMiLatticeBendingShare`).
constexpr std::size_t kLatticeSampleFactor = 2;
constexpr std::uint64_t kFinalLatticeIterationFactor = 2;
// Under mean squares the full-resolution lattice runs three times the iterations of a level, its
// steps as long as its largest control point's move at a quarter of the level's voxel: measured
// over the whole lattice, a step moved each point a small share of its length, and smooth 15-20 mm
// bumps drawn on a real thorax at the body's side and at the lower edge of the scan ended 2.3 and
// 3.7 mm from the truth where they moved points most (elastix on the same pairs 0.95 and 0.71);
// now 1.6 and 1.7 mm, the deformed draws of the sarcoma CT as near as before or nearer. Steps
// per point half a voxel long carried the drawn samples' noise into the lattice (the phantom's
// bump 0.59 mm from the truth instead of 0.44, a rotated pair 0.79 against its rigid 0.75).
constexpr std::uint64_t kFinalLatticeIterationFactorMsd = 3;
constexpr double kMsdLatticeStepShare = 0.25;
// Under mutual information the lattice's bending term weighs a fifth of the dense engine's: at the
// full weight, smooth 15-20 mm bumps drawn on a real thorax under an MR-like look ended 0.4-3.6 mm
// from the truth where they moved points most (3.6 mm at the body's side, where elastix's lattice
// ends 1.1); at a fifth 0.1-1.9 mm, each of the eight draws nearer, five by more than half. A tenth
// ended 0.1-1.7 mm, three tenths 0.2-2.2 mm. The phantom's rigid pair under remapped
// intensities, whose flat regions give the lattice nothing to hold on to but their edges, bends
// 0.8 mm off its 0.03 mm rigid result at a fifth (0.3 mm at the full weight, 1.4 mm without).
constexpr double kMiLatticeBendingShare = 0.2;

namespace {

// What every descent of a run shares: the run's geometry and its progress schedule.
struct Schedule {
    const RegSetup& setup;
    const RegParams& params;
    Vec3 c;
    double r;
    std::size_t L;
    // The progress of the run: every descent an equal share of [0.05, 0.95).
    std::size_t stages = 0, stage = 0;
    AsgdOptions share(AsgdOptions o) {
        const float w = 0.9f / static_cast<float>(std::max<std::size_t>(stages, 1));
        o.fraction_from = 0.05f + w * static_cast<float>(stage++);
        o.fraction_span = w;
        o.cost_label = std::string(metric_label(params.metric));
        o.min_inside = setup.min_inside;
        return o;
    }
};

// Where the rigid stage is: its parameters, its best cost, its effort and whether a turned start
// is still to be searched for.
struct RigidState {
    RigidTransform current;
    double best_cost = std::numeric_limits<double>::max();
    std::uint64_t effort = 0;
    bool searching = false;
};

// The quasi-Newton or Gauss-Newton steps that end the full-resolution level of a whole-image run
// on its measuring set.
void refine_last_level(const Schedule& s, const MetricSpec& judge_spec, const std::vector<Sample>& check,
                       const RegImage& judge_moving, double margin, RigidState& st) {
    const RegParams& params = s.params;
    const double r = s.r;
    const Vec3 c = s.c;
    // The full-resolution level of a whole-image run under mean squares ends with the damped
    // Gauss-Newton steps on its measuring set, which move every parameter by its own
    // curvature: at most 40 tried, and no more than the descent's iteration budget. A region
    // is left to the descent: about a ball with a 15 mm margin the region's similarity kept
    // falling along a 7° turn about the ball's centre (1583 to 1538) that carried a marker
    // outside it 4 mm off.
    if (params.metric == Metric::MeanSquares && params.iterations > 0 && !params.region) {
        const auto refined = refine_rigid_msd(check, judge_moving, st.current, r,
                                              static_cast<int>(std::min<std::uint64_t>(params.iterations, 40)));
        if (refined.steps > 0) {
            st.current = refined.transform;
            st.best_cost = refined.msd;
        }
    }
    // Under mutual information the full-resolution level ends with quasi-Newton steps on
    // its measuring set: the descent's last noisy steps scatter a tenth of a millimetre
    // about the minimum. They are kept by the same margin as the descent's checkpoints.
    if (params.metric == Metric::MutualInformation && params.iterations > 0 && !params.region) {
        const std::vector<double> from{r * st.current.params[0], r * st.current.params[1], r * st.current.params[2],
                                       st.current.params[3],     st.current.params[4],     st.current.params[5]};
        const auto refined = refine_rigid_mi(judge_spec, check, judge_moving, from, r, c,
                                             static_cast<int>(std::min<std::uint64_t>(params.iterations, 40)));
        if (refined.steps > 0 && refined.cost < st.best_cost - margin * std::abs(st.best_cost)) {
            const auto& q = refined.params;
            st.current = RigidTransform::make({q[0] / r, q[1] / r, q[2] / r, q[3], q[4], q[5]}, c);
            st.best_cost = refined.cost;
        }
    }
}

// One level of the rigid stage: the descent (from a turned start on the first level that
// searches for one), then the last level's refinements.
Status rigid_level(Schedule& s, std::size_t i, RigidState& st, progress::Progress& progress) {
    const RegSetup& setup = s.setup;
    const RegParams& params = s.params;
    const double r = s.r;
    const Vec3 c = s.c;
    const std::size_t L = s.L;
    const RegImage& fixed = setup.fixed_levels[i];
    const RegImage& moving = setup.moving_levels[i];
    const std::string label = fmt::format("Rigid L{}/{}", i + 1, L);
    std::vector<double> x{r * st.current.params[0], r * st.current.params[1], r * st.current.params[2],
                          st.current.params[3],     st.current.params[4],     st.current.params[5]};
    const MetricSpec spec = MetricSpec::of(params.metric, fixed, moving);
    const CostFn fn = [&](std::span<const double> p, std::span<double> g, std::uint64_t& state) {
        return rigid_cost(spec, fixed, moving, r, c, params.samples, p, g, state);
    };
    // Candidates are measured one level finer (the last level on itself): a coarse level's
    // blur can favour a pose the anatomy does not, which the finer levels cannot leave.
    const std::size_t judge = std::min(i + 1, L - 1);
    const RegImage& judge_fixed = setup.fixed_levels[judge];
    const RegImage& judge_moving = setup.moving_levels[judge];
    // The full-resolution level of a mutual-information run ends with quasi-Newton steps on
    // its set (below), whose minimum moves with the set's own noise: with 20,000 samples the
    // end on a real thorax moved by hundredths of a millimetre with any change of the
    // sampling, five times as many halve that.
    const bool last_mi = i + 1 == L && params.metric == Metric::MutualInformation;
    const auto check = check_samples(judge_fixed, params.samples, 8, last_mi ? 100000 : 20000);
    // Points a few hundredths of a millimetre apart at the end of such a run measure within
    // a hundred-thousandth of each other on one set, and the set's own lowest lies where
    // its draw puts it: on a real thorax under a known turn and shift the lowest checkpoint
    // ended 0.03-0.08 mm from the truth over five sampler seeds, the mean of the fresh-sample
    // iterates 0.026-0.034 mm. There the mean is kept unless a candidate measures lower by
    // more than a ten-thousandth of the cost.
    const double margin = last_mi ? 1e-4 : 0.0;
    const MetricSpec judge_spec = judge == i ? spec : MetricSpec::of(params.metric, judge_fixed, judge_moving);
    const MeasureFn measure = [&](std::span<const double> p) {
        const RigidTransform rt = RigidTransform::make({p[0] / r, p[1] / r, p[2] / r, p[3], p[4], p[5]}, c);
        return measure_of(judge_spec, check, judge_moving,
                          [&](std::size_t t) { return rigid_apply(rt, check[t].position); });
    };
    AsgdOptions options{params.iterations, 20.0, largest_spacing(fixed), measure};
    options.curvature = true;
    options.mean_margin = margin;
    options = s.share(options);
    if (st.searching && params.iterations > 0) {
        st.searching = false;
        x = turned_start(
            x,
            [&](std::vector<double> from, std::uint64_t iterations) -> std::optional<double> {
                AsgdOptions o = options;
                o.iterations = iterations;
                o.fraction_span = 0.0f;  // the bar stays where the stage starts
                double cost = 0.0;
                auto got = asgd(std::move(from), fn, o, progress, label, cost);
                if (!got) return std::nullopt;
                return cost;
            },
            r, params.iterations);
    }
    auto res = asgd(std::move(x), fn, options, progress, label, st.best_cost);
    if (!res) return std::unexpected(std::move(res.error()));
    const auto& p = res->params;
    st.current = RigidTransform::make({p[0] / r, p[1] / r, p[2] / r, p[3], p[4], p[5]}, c);
    st.effort += res->iterations;
    if (i + 1 == L) refine_last_level(s, judge_spec, check, judge_moving, margin, st);
    return {};
}

// The B-spline stage: a descent of the lattice's coefficients over `base` on every level that
// can resolve it, from `coeffs`; the coefficients it ends at.
Result<std::vector<double>> bspline_levels(Schedule& s, const Transform3& base, const BSplineTransform& lattice,
                                           std::vector<double> coeffs, const std::function<bool(std::size_t)>& runs,
                                           RigidState& st, progress::Progress& progress) {
    const RegSetup& setup = s.setup;
    const RegParams& params = s.params;
    const std::size_t L = s.L;
    // Mutual information rewards a lattice for moving samples off the edges where another
    // modality's partial-volume intensities are ambiguous, and for drifting where the images hold
    // nothing to align: the lattice carries the dense engine's bending term (the negated mutual
    // information has the same scale in both engines) at `kMiLatticeBendingShare` of its weight.
    // Mean squares needs none.
    const double bending = params.metric == Metric::MutualInformation
                               ? kMiLatticeBendingShare * std::max(params.regularization, 0.0)
                               : 0.0;
    for (std::size_t i = 0; i < L; ++i) {
        if (progress.cancelled()) return std::unexpected(cancelled_error());
        const RegImage& fixed = setup.fixed_levels[i];
        const RegImage& moving = setup.moving_levels[i];
        if (!runs(i)) continue;
        const std::string label = fmt::format("B-spline L{}/{}", i + 1, L);
        const std::array<std::size_t, 3> counts{lattice.nx, lattice.ny, lattice.nz};
        const MetricSpec spec = MetricSpec::of(params.metric, fixed, moving);
        const CostFn fn = [&](std::span<const double> p, std::span<double> g, std::uint64_t& state) {
            auto cost =
                bspline_cost(spec, base, lattice, fixed, moving, kLatticeSampleFactor * params.samples, p, g, state);
            cost.first += plastimatch::bending_energy(p, counts, g, lattice.spacing, bending);
            return cost;
        };
        // Candidates are measured one level finer (the last level on itself): what a coarse level
        // fits of its own blur and aliasing rather than of the anatomy makes the next level's fit
        // worse, and is not kept.
        const std::size_t judge = std::min(i + 1, L - 1);
        const auto check = check_samples(setup.fixed_levels[judge], params.samples, 2, 5000);
        std::vector<Vec3> check_base(check.size());
        par::for_each_index(check.size(), [&](std::size_t t) { check_base[t] = base.map(check[t].position); });
        const MetricSpec judge_spec =
            MetricSpec::of(params.metric, setup.fixed_levels[judge], setup.moving_levels[judge]);
        MeasureFn measure;
        if (!check.empty())
            measure = [&](std::span<const double> p) {
                std::vector<double> unused(bending > 0.0 ? p.size() : 0, 0.0);
                return measure_of(judge_spec, check, setup.moving_levels[judge],
                                  [&](std::size_t t) {
                                      return check_base[t] + lattice_displacement(lattice, p, check[t].position);
                                  }) +
                       plastimatch::bending_energy(p, counts, unused, lattice.spacing, bending);
            };
        const bool msd = params.metric == Metric::MeanSquares;
        const std::uint64_t final_factor = msd ? kFinalLatticeIterationFactorMsd : kFinalLatticeIterationFactor;
        const std::uint64_t iterations = i + 1 == L ? final_factor * params.iterations : params.iterations;
        AsgdOptions options{iterations, 2.0 * 20.0, 0.5 * largest_spacing(fixed), measure};
        // Under mutual information a step is as long as its largest control point's move: measured
        // over the whole lattice, most of whose points the samples leave still, a step moved each
        // point a small share of the nominal length. Its gain also falls five times slower than
        // under mean squares, so that a lattice still on its way is not halted by the
        // decay. Under an MR-like remap of a real thorax, where a 15 mm bump in the lung moves
        // points more than 7.5 mm, the result lay 6.8 mm from the truth there on average; with
        // steps per point 4.2 mm, with the slower decay as well 2.7 mm (8 mm bump: 3.7, 2.2 and
        // 2.0 mm; the schedule above then brought both to 1.5-1.8 mm). Under mean squares the steps per point are
        // shorter (`kMsdLatticeStepShare`) and the decay is not slowed: the slower decay carries the noise of the
        // drawn samples into the lattice (a rotated pair 0.75 mm from the truth instead of 0.61).
        if (msd) {
            options.block = 3;
            options.step = kMsdLatticeStepShare * largest_spacing(fixed);
        }
        if (params.metric == Metric::MutualInformation) {
            options.block = 3;
            options.offset = 2.0 * 100.0;
        }
        auto res = asgd(std::move(coeffs), fn, s.share(options), progress, label, st.best_cost);
        if (!res) return std::unexpected(std::move(res.error()));
        coeffs = std::move(res->params);
        st.effort += res->iterations;
    }
    return coeffs;
}

}  // namespace

Result<Outcome> run(const RegSetup& setup, const Transform3& start, progress::Progress& progress) {
    const RegParams& params = setup.params;
    const Vec3 c = setup.centre;
    const double r = rotation_radius(setup);
    const bool has_start = static_cast<bool>(params.start_transform);
    const bool bspline = params.method == RegMethod::ElastixBSpline;
    const std::size_t L = setup.fixed_levels.size();

    // The rigid parameters to start from: the start transform's rigid part re-expressed about c
    // (mapping every point as before), else the start alignment.
    RigidState st{setup.start_rigid, std::numeric_limits<double>::max(), 0, setup.search_rotations};
    if (has_start) {
        const RigidTransform& s = start.rigid;
        const Vec3 t = mat_vec(s.rotation, c - s.centre) + s.centre + s.translation - c;
        st.current = RigidTransform::make({s.params[0], s.params[1], s.params[2], t.x, t.y, t.z}, c);
    }
    const bool run_rigid = !bspline || (!has_start && !params.region);

    BSplineTransform lattice;
    if (bspline) {
        lattice = BSplineTransform::for_region(setup.fixed.grid(), params.region.get(), params.grid_spacing_mm);
        if (lattice.coefficients.empty())
            return std::unexpected(Error("the B-spline lattice is empty - the grid spacing is larger than the image"));
    }
    // A level with fewer than two voxels per control spacing on some axis cannot resolve the
    // lattice: fitting it bends the lattice to that level's blur and tears the finer levels apart
    // (more so the longer it runs). The full-resolution level always runs.
    const std::function<bool(std::size_t)> bspline_runs = [&](std::size_t i) {
        const RegImage& fixed = setup.fixed_levels[i];
        return !fixed.eligible.empty() && (i + 1 == L || largest_spacing(fixed) <= 0.5 * lattice.spacing);
    };
    Schedule sched{setup, params, c, r, L};
    for (std::size_t i = 0; i < L; ++i) {
        if (run_rigid && !setup.fixed_levels[i].eligible.empty()) ++sched.stages;
        if (bspline && bspline_runs(i)) ++sched.stages;
    }

    if (run_rigid) {
        for (std::size_t i = 0; i < L; ++i) {
            if (progress.cancelled()) return std::unexpected(cancelled_error());
            if (setup.fixed_levels[i].eligible.empty()) continue;
            if (auto ok = rigid_level(sched, i, st, progress); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

    Transform3 base;
    if (bspline && has_start) {
        base = start;
        base.warp = start.warp.clone();
    } else {
        base = Transform3::of_rigid(st.current, Warp(RigidOnly{}));
    }
    if (!bspline) return Outcome{std::move(base), st.effort, st.best_cost, {}, {}};

    std::vector<double> coeffs = std::move(lattice.coefficients);
    lattice.coefficients.clear();
    auto fitted = bspline_levels(sched, base, lattice, std::move(coeffs), bspline_runs, st, progress);
    if (!fitted) return std::unexpected(std::move(fitted.error()));
    lattice.coefficients = std::move(*fitted);
    Transform3 out = Transform3::of_rigid(base.rigid, Warp::combined(base.warp, Warp(std::move(lattice))));
    // The lattice is kept only when it improves the full-resolution similarity of the rigid stage
    // it refines (a refined start is judged against that start by the entry).
    if (run_rigid) {
        const double rigid = full_similarity(setup, base), refined = full_similarity(setup, out);
        if (!(refined < rigid)) {
            Outcome kept{std::move(base), st.effort, st.best_cost, {}, {}};
            kept.notes.push_back(bspline_stage_warning(params.metric, rigid, refined));
            return kept;
        }
    }
    return Outcome{std::move(out), st.effort, st.best_cost, {}, {}};
}

}  // namespace qrv::registration::elastix
