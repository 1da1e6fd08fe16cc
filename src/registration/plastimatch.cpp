#include "registration/plastimatch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::registration::plastimatch {

namespace {

// The histogram and gradient passes are cut into at most this many fixed chunks, whatever the
// number of threads, so that every evaluation sums in the same order.
constexpr std::size_t kChunks = 32;

std::size_t chunk_size(std::size_t n) { return std::max<std::size_t>(1, (n + kChunks - 1) / kChunks); }

double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

double norm(std::span<const double> a) { return std::sqrt(dot(a, a)); }

// The cubic B-spline Parzen window and its derivative.
double beta(double t) {
    const double a = std::abs(t);
    if (a < 1.0) return a * a * a / 2.0 - a * a + 2.0 / 3.0;
    if (a < 2.0) return (2.0 - a) * (2.0 - a) * (2.0 - a) / 6.0;
    return 0.0;
}
double beta_prime(double t) {
    const double a = std::abs(t);
    if (a < 1.0) return 1.5 * t * a - 2.0 * t;
    if (a < 2.0) return -(t < 0 ? -1.0 : 1.0) * (2.0 - a) * (2.0 - a) / 2.0;
    return 0.0;
}

// The fixed bin: the nearest integer (halves away from zero), saturated, clamped to 0..31.
std::size_t fixed_bin(float f, const MiScale& s) {
    const double x = std::round((static_cast<double>(f) - s.fixed_min) / s.fixed_width);
    if (!(x > 0.0)) return 0;
    return std::min<std::size_t>(31, static_cast<std::size_t>(std::min(x, 31.0)));
}

// The moving position u, clamped to [2, 29].
double moving_position(float m, const MiScale& s) {
    const double u = (static_cast<double>(m) - s.moving_min) / s.moving_width + 2.0;
    if (std::isnan(u)) return 2.0;
    return std::clamp(u, 2.0, 29.0);
}

std::size_t clamp_bin(std::ptrdiff_t b) { return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(b, 0, 31)); }

// The per-sample loops of an evaluation (the warp and the gradient) are built twice on x86-64:
// for the baseline instruction set and with AVX2, picked at load by the processor. AVX2 without
// FMA: the same operations in the same order, four doubles at a time instead of two, so both
// builds give the same bits. (Not under the sanitizers, whose runtimes resolve the pick late, nor
// under clang, whose clones call the default build of the inline functions they use without
// emitting it.)
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define QRV_WIDE_LOOP [[gnu::target_clones("avx2", "default")]]
#else
#define QRV_WIDE_LOOP
#endif

// The 4×4×4 control points of one lattice neighbourhood, one array per displacement component
// (i fastest), so that consecutive samples of one neighbourhood (most of them: a control spacing
// holds many samples) read contiguous values and are summed in vector registers rather than
// gathered from the interleaved parameter list point by point.
struct Tile {
    static constexpr std::size_t kPoints = 64;
    std::array<std::size_t, 3> start{};
    bool loaded = false;
    alignas(32) std::array<std::array<double, kPoints>, 3> c{};

    // The lattice index of neighbourhood point m (i + 4·j + 16·k).
    static std::size_t index(const BSplineTransform& lattice, const std::array<std::size_t, 3>& start, std::size_t m) {
        return start[0] + (m & 3) + lattice.nx * (start[1] + ((m >> 2) & 3) + lattice.ny * (start[2] + (m >> 4)));
    }
    bool holds(const BSplineSupport& s) const { return loaded && s.start == start; }
    [[gnu::always_inline]] void load(const BSplineTransform& lattice, const BSplineSupport& s, const double* params) {
        start = s.start;
        loaded = true;
        for (std::size_t m = 0; m < kPoints; ++m) {
            const double* p = params + 3 * index(lattice, start, m);
            c[0][m] = p[0];
            c[1][m] = p[1];
            c[2][m] = p[2];
        }
    }
};

// The 64 tensor-product weights of a neighbourhood, in the tile's order.
[[gnu::always_inline]] inline void tile_weights(const BSplineSupport& s, std::array<double, Tile::kPoints>& w) {
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t j = 0; j < 4; ++j) {
            const double wyz = s.weights[1][j] * s.weights[2][k];
            for (std::size_t i = 0; i < 4; ++i) w[16 * k + 4 * j + i] = wyz * s.weights[0][i];
        }
}

// Four doubles side by side, each lane computed on its own (two halves on the baseline build).
using Lanes = double __attribute__((vector_size(32)));

// The displacement of the tile's neighbourhood at weights `w`: four partial sums per component
// (lane l sums the points m ≡ l mod 4 in order), written out in lanes so that the compiler keeps
// one register per component rather than shuffling the sums between them.
[[gnu::always_inline]] inline Vec3 tile_displacement(const Tile& t, const std::array<double, Tile::kPoints>& w) {
    Lanes acc[3] = {};
    for (std::size_t m = 0; m < Tile::kPoints; m += 4) {
        Lanes wm, c;
        std::memcpy(&wm, &w[m], sizeof wm);
        for (std::size_t a = 0; a < 3; ++a) {
            std::memcpy(&c, &t.c[a][m], sizeof c);
            acc[a] += wm * c;
        }
    }
    return {(acc[0][0] + acc[0][1]) + (acc[0][2] + acc[0][3]), (acc[1][0] + acc[1][1]) + (acc[1][2] + acc[1][3]),
            (acc[2][0] + acc[2][1]) + (acc[2][2] + acc[2][3])};
}

// A gradient accumulated over one neighbourhood at a time and added into the full vector when
// the neighbourhood changes (or at the end).
struct TileGradient {
    std::array<std::size_t, 3> start{};
    bool open = false;
    alignas(32) std::array<std::array<double, Tile::kPoints>, 3> g{};

    void flush(const BSplineTransform& lattice, std::vector<double>& out) {
        if (!open) return;
        for (std::size_t m = 0; m < Tile::kPoints; ++m) {
            double* p = out.data() + 3 * Tile::index(lattice, start, m);
            p[0] += g[0][m];
            p[1] += g[1][m];
            p[2] += g[2][m];
        }
        open = false;
    }
    [[gnu::always_inline]] void add(const BSplineTransform& lattice, const BSplineSupport& s,
                                    const std::array<double, Tile::kPoints>& w, const Vec3& grad,
                                    std::vector<double>& out) {
        if (!open || s.start != start) {
            flush(lattice, out);
            start = s.start;
            open = true;
            for (auto& a : g) a.fill(0.0);
        }
        for (std::size_t m = 0; m < Tile::kPoints; ++m) {
            g[0][m] += grad.x * w[m];
            g[1][m] += grad.y * w[m];
            g[2][m] += grad.z * w[m];
        }
    }
};

// A sample's neighbourhood: from the cached cell and fractions (the lattice's own weights of
// them, term for term), else found now; `scratch` holds it.
[[gnu::always_inline]] inline const BSplineSupport* support_of(const Level& level, bool cached, std::size_t i,
                                                               std::optional<BSplineSupport>& scratch) {
    if (!cached) {
        scratch = level.lattice.support(level.samples[i].position);
        return scratch ? &*scratch : nullptr;
    }
    if (!level.supported[i]) return nullptr;
    const Level::CachedSupport& c = level.supports[i];
    if (!scratch) scratch.emplace();
    BSplineSupport& s = *scratch;
    for (std::size_t a = 0; a < 3; ++a) {
        s.start[a] = c.start[a];
        const double t = c.t[a];
        const double t2 = t * t, t3 = t2 * t, omt = 1.0 - t;
        s.weights[a] = {omt * omt * omt / 6.0, (3 * t3 - 6 * t2 + 4) / 6.0, (-3 * t3 + 3 * t2 + 3 * t + 1) / 6.0,
                        t3 / 6.0};
    }
    return &s;
}

// Warps and samples samples [b, e) at `params` into `out`.
QRV_WIDE_LOOP void warp_samples(const Level& level, bool cached, const double* params, std::size_t b, std::size_t e,
                                MovingSample* out) {
    std::optional<BSplineSupport> scratch;
    Tile tile;
    std::array<double, Tile::kPoints> w;
    for (std::size_t i = b; i != e; ++i) {
        const BSplineSupport* support = support_of(level, cached, i, scratch);
        Vec3 d;
        if (support) {
            if (!tile.holds(*support)) tile.load(level.lattice, *support, params);
            tile_weights(*support, w);
            d = tile_displacement(tile, w);
        }
        out[i] = level.moving->sample_grad(level.base_points[i] + d);
    }
}

// Adds the data term's gradient over samples [b, e) into `g`: each sample's moving gradient
// times its derivative by the moving intensity, from `scalars`.
QRV_WIDE_LOOP void add_gradient(const Level& level, bool cached, const MovingSample* ms, const double* scalars,
                                std::size_t b, std::size_t e, std::vector<double>& g) {
    TileGradient tile;
    std::array<double, Tile::kPoints> w;
    std::optional<BSplineSupport> scratch;
    for (std::size_t i = b; i < e; ++i) {
        const double s = scalars[i];
        if (s == 0.0 || !ms[i]) continue;
        const BSplineSupport* support = support_of(level, cached, i, scratch);
        if (!support) continue;
        tile_weights(*support, w);
        tile.add(level.lattice, *support, w, ms[i]->gradient * s, g);
    }
    tile.flush(level.lattice, g);
}

// The sum of squared differences over some samples and how many of them were inside.
struct Squares {
    double s = 0.0;
    std::uint64_t n = 0;
};

// One sample of a mean-squares pass at `params` (its neighbourhood `support`, or none): warped
// and sampled, its squared difference returned (0 outside the moving image), and with
// `gradient`, its moving gradient times 2·(moving − fixed) / `divisor` added there as
// `add_gradient` adds its terms. `tile` and `w` carry the neighbourhood from one sample to the next.
[[gnu::always_inline]] inline double square_of(const Level& level, const BSplineSupport* support, std::size_t i,
                                               const double* params, Tile& tile, std::array<double, Tile::kPoints>& w,
                                               double divisor, TileGradient* gradient, std::uint64_t& inside,
                                               std::vector<double>& out) {
    Vec3 d;
    if (support) {
        if (!tile.holds(*support)) tile.load(level.lattice, *support, params);
        tile_weights(*support, w);
        d = tile_displacement(tile, w);
    }
    const MovingSample m = level.moving->sample_grad(level.base_points[i] + d);
    if (!m) return 0.0;
    const float err = m->value - level.samples[i].value;
    ++inside;
    if (gradient != nullptr && support != nullptr) {
        const double s = 2.0 * static_cast<double>(err) / divisor;
        if (s != 0.0) gradient->add(level.lattice, *support, w, m->gradient * s, out);
    }
    return static_cast<double>(err) * static_cast<double>(err);
}

// Mean squares over samples [b, e) at `params`, warped and sampled in one pass and summed in
// sample order; with `g`, also the data term's gradient over them under `divisor`, added into
// `g`. The moving samples are not kept.
QRV_WIDE_LOOP Squares squares_pass(const Level& level, bool cached, const double* params, std::size_t b, std::size_t e,
                                   double divisor, std::vector<double>* g) {
    std::optional<BSplineSupport> scratch;
    Tile tile;
    TileGradient gradient;
    std::array<double, Tile::kPoints> w;
    std::vector<double> none;
    Squares x;
    for (std::size_t i = b; i != e; ++i) {
        const BSplineSupport* support = support_of(level, cached, i, scratch);
        x.s += square_of(level, support, i, params, tile, w, divisor, g != nullptr ? &gradient : nullptr, x.n,
                         g != nullptr ? *g : none);
    }
    if (g != nullptr) gradient.flush(level.lattice, *g);
    return x;
}

// One run of samples [b, e) of one neighbourhood (see `Level::runs`) at `params`: each sample's
// squared difference into `squares` (0 outside the moving image), the count inside returned, and
// with `gradient`, the run's gradient under `divisor`, left open in it rather than added into the
// chunk's vector, so that the chunk adds its runs in order afterwards.
QRV_WIDE_LOOP std::uint64_t squares_run(const Level& level, const double* params, std::size_t b, std::size_t e,
                                        double divisor, TileGradient* gradient, double* squares) {
    std::optional<BSplineSupport> scratch;
    Tile tile;
    std::array<double, Tile::kPoints> w;
    std::vector<double> none;  // never written: a run's samples share one neighbourhood
    std::uint64_t inside = 0;
    for (std::size_t i = b; i != e; ++i) {
        const BSplineSupport* support = support_of(level, true, i, scratch);
        squares[i] = square_of(level, support, i, params, tile, w, divisor, gradient, inside, none);
    }
    return inside;
}

// The figures of one run's open gradient in the workspace (three components of a neighbourhood).
constexpr std::size_t kRunFigures = 3 * Tile::kPoints;

// Mean squares over the level's runs at `params`, shared out across the pool run by run; the
// thread that ends a chunk's last run sums the chunk: its squared differences in sample order,
// and with `divisor`, its runs' gradients added into the chunk's vector in run order. The same
// figures as `squares_pass` over each chunk, the chunks' sums combined in chunk order.
Squares squares_by_runs(const Level& level, const double* params, std::optional<double> divisor,
                        Level::Workspace& work) {
    const std::size_t N = level.samples.size();
    const std::size_t chunk = chunk_size(N);
    const std::size_t chunks = (N + chunk - 1) / chunk;
    const std::size_t runs = level.runs.size() - 1;
    work.squares.resize(N);
    work.run_inside.resize(runs);
    if (divisor) {
        work.run_gradients.resize(runs * kRunFigures);
        work.run_open.resize(runs);
        work.partials.resize(chunks);
        work.partial_ranges.resize(chunks);
    }
    std::vector<Squares> sums(chunks);
    std::vector<std::atomic<std::size_t>> left(chunks);
    for (std::size_t r = 0; r < runs; ++r) left[level.runs[r] / chunk].fetch_add(1, std::memory_order_relaxed);
    const auto end_chunk = [&](std::size_t c) {
        const std::size_t b = c * chunk, e = std::min(N, b + chunk);
        const auto first = level.runs.begin();
        const auto r0 = static_cast<std::size_t>(std::lower_bound(first, level.runs.end() - 1, b) - first);
        const auto r1 = static_cast<std::size_t>(std::lower_bound(first, level.runs.end() - 1, e) - first);
        Squares x;
        for (std::size_t i = b; i != e; ++i) x.s += work.squares[i];
        for (std::size_t r = r0; r != r1; ++r) x.n += work.run_inside[r];
        if (divisor) {
            // The chunk's vector holds only the entries its runs reach.
            std::size_t lo = level.n_params, hi = 0;
            for (std::size_t r = r0; r != r1; ++r) {
                if (!work.run_open[r]) continue;
                const auto& start = level.supports[level.runs[r]].start;
                const std::array<std::size_t, 3> s{start[0], start[1], start[2]};
                lo = std::min(lo, 3 * Tile::index(level.lattice, s, 0));
                hi = std::max(hi, 3 * Tile::index(level.lattice, s, Tile::kPoints - 1) + 3);
            }
            if (lo >= hi) lo = hi = 0;
            work.partial_ranges[c] = {lo, hi};
            std::vector<double>& g = work.partials[c];
            g.resize(level.n_params);
            std::fill(g.begin() + static_cast<std::ptrdiff_t>(lo), g.begin() + static_cast<std::ptrdiff_t>(hi), 0.0);
            TileGradient t;
            for (std::size_t r = r0; r != r1; ++r) {
                if (!work.run_open[r]) continue;
                const double* slot = work.run_gradients.data() + r * kRunFigures;
                for (std::size_t a = 0; a < 3; ++a)
                    std::copy(slot + a * Tile::kPoints, slot + (a + 1) * Tile::kPoints, t.g[a].begin());
                const auto& start = level.supports[level.runs[r]].start;
                t.start = {start[0], start[1], start[2]};
                t.open = true;
                t.flush(level.lattice, g);
            }
        }
        sums[c] = x;
    };
    par::for_each_range(runs, 2, [&](std::size_t rb, std::size_t re) {
        TileGradient t;
        for (std::size_t r = rb; r != re; ++r) {
            const std::size_t b = level.runs[r], e = level.runs[r + 1];
            t.open = false;
            work.run_inside[r] =
                squares_run(level, params, b, e, divisor.value_or(1.0), divisor ? &t : nullptr, work.squares.data());
            if (divisor) {
                work.run_open[r] = t.open ? 1 : 0;
                double* slot = work.run_gradients.data() + r * kRunFigures;
                if (t.open)
                    for (std::size_t a = 0; a < 3; ++a)
                        std::copy(t.g[a].begin(), t.g[a].end(), slot + a * Tile::kPoints);
            }
            if (left[b / chunk].fetch_sub(1, std::memory_order_acq_rel) == 1) end_chunk(b / chunk);
        }
    });
    Squares total;
    for (const Squares& x : sums) total = Squares{total.s + x.s, total.n + x.n};
    return total;
}

// The mean-squares divisor of `inside` samples inside out of `n`: the mean over the samples inside,
// divided by their share (see the mutual information).
double squares_divisor(std::uint64_t inside, std::size_t n, double msd_norm) {
    const double share =
        static_cast<double>(std::max<std::uint64_t>(inside, 1)) / static_cast<double>(std::max<std::size_t>(n, 1));
    return static_cast<double>(std::max<std::uint64_t>(inside, 1)) * msd_norm * share;
}

}  // namespace

// ---- scale ---------------------------------------------------------------------------------------

MiScale MiScale::of(const RegImage& fixed, const RegImage& moving) {
    const auto [flo, fhi] = fixed.eligible_range();
    struct Range {
        float lo = std::numeric_limits<float>::max();
        float hi = -std::numeric_limits<float>::max();
    };
    const Range r = par::reduce(
        moving.voxels.size(), std::size_t{1} << 16, Range{},
        [&](std::size_t b, std::size_t e) {
            Range x;
            for (std::size_t i = b; i < e; ++i) {
                const float v = moving.voxels[i];
                x.lo = std::fmin(x.lo, v);
                x.hi = std::fmax(x.hi, v);
            }
            return x;
        },
        [](Range a, const Range& b) {
            a.lo = std::fmin(a.lo, b.lo);
            a.hi = std::fmax(a.hi, b.hi);
            return a;
        });
    MiScale s;
    s.fixed_min = flo;
    s.fixed_width = std::max(static_cast<double>(fhi - flo) / 31.0, 1e-6);
    s.moving_min = r.lo;
    s.moving_width = std::max(static_cast<double>(r.hi - r.lo) / 27.0, 1e-6);
    return s;
}

// ---- costs ---------------------------------------------------------------------------------------

std::pair<double, std::vector<double>> Level::mi_cost_and_scalars(std::span<const MovingSample> ms) const {
    const std::size_t L = ms.size();
    std::vector<double> scalars(L, 0.0);
    using Hist = std::array<double, std::size_t{32} * 32>;
    struct Part {
        Hist h{};
        std::uint64_t n = 0;
    };
    const Part all = par::reduce(
        L, chunk_size(L), Part{},
        [&](std::size_t b, std::size_t e) {
            Part p;
            for (std::size_t i = b; i < e; ++i) {
                if (!ms[i]) continue;
                const std::size_t r = fixed_bin(samples[i].value, scale);
                const double u = moving_position(ms[i]->value, scale);
                const auto j = static_cast<std::ptrdiff_t>(std::floor(u));
                for (std::ptrdiff_t bin = j - 1; bin <= j + 2; ++bin)
                    p.h[32 * r + clamp_bin(bin)] += beta(u - static_cast<double>(bin));
                ++p.n;
            }
            return p;
        },
        [](Part a, const Part& b) {
            for (std::size_t k = 0; k < a.h.size(); ++k) a.h[k] += b.h[k];
            a.n += b.n;
            return a;
        });
    if (all.n == 0) return {0.0, std::move(scalars)};
    Hist p = all.h;
    const double inv = 1.0 / static_cast<double>(all.n);
    for (double& v : p) v *= inv;
    std::array<double, 32> pf{}, pm{};
    for (std::size_t r = 0; r < 32; ++r)
        for (std::size_t c = 0; c < 32; ++c) {
            pf[r] += p[32 * r + c];
            pm[c] += p[32 * r + c];
        }
    double mi = 0.0;
    for (std::size_t r = 0; r < 32; ++r)
        for (std::size_t c = 0; c < 32; ++c) {
            const double v = p[32 * r + c];
            if (v > 1e-12 && pf[r] > 1e-12 && pm[c] > 1e-12) mi += v * std::log(v / (pf[r] * pm[c]));
        }
    // The overlap is part of the metric: the information is weighted by the share of samples that
    // land inside the moving image, so that sliding anatomy out of the overlap never pays.
    const double inside = static_cast<double>(all.n) / static_cast<double>(L);
    const double factor = -inside / (static_cast<double>(all.n) * scale.moving_width);
    par::for_each_index(L, [&](std::size_t i) {
        if (!ms[i]) return;
        const std::size_t r = fixed_bin(samples[i].value, scale);
        const double u = moving_position(ms[i]->value, scale);
        const auto j = static_cast<std::ptrdiff_t>(std::floor(u));
        double sum = 0.0;
        for (std::ptrdiff_t bin = j - 1; bin <= j + 2; ++bin) {
            const std::size_t c = clamp_bin(bin);
            const double v = p[32 * r + c];
            if (v > 1e-12 && pm[c] > 1e-12) sum += std::log(v / pm[c]) * beta_prime(u - static_cast<double>(bin));
        }
        scalars[i] = sum * factor;
    });
    return {-mi * inside, std::move(scalars)};
}

void Level::cache_supports() {
    const std::size_t n = samples.size();
    supports.assign(n, CachedSupport{});
    supported.assign(n, 0);
    // The cell and fractions as the lattice finds them (see BSplineTransform::support).
    const bool small = std::max({lattice.nx, lattice.ny, lattice.nz}) <= std::numeric_limits<std::uint32_t>::max();
    par::for_each_index(small ? n : 0, [&](std::size_t i) {
        const Vec3& p = samples[i].position;
        const auto s = lattice.support(p);
        if (!s) return;
        const Vec3 d = p - lattice.origin;
        for (std::size_t a = 0; a < 3; ++a) {
            const double u = d.dot(lattice.axes[a]) / lattice.spacing;
            supports[i].start[a] = static_cast<std::uint32_t>(s->start[a]);
            supports[i].t[a] = u - std::floor(u);
        }
        supported[i] = 1;
    });
    if (!small) {
        supports.clear();
        supported.clear();
        runs.clear();
        return;
    }
    // The samples of one neighbourhood side by side (in their own order within it, those outside
    // the lattice last): a thinned level strides across several neighbourhoods from one sample to
    // the next, and the evaluation loads a neighbourhood's control points once per run of samples.
    const auto key = [&](std::size_t i) {
        if (!supported[i]) return std::numeric_limits<std::size_t>::max();
        const auto& a = supports[i].start;
        return a[0] + lattice.nx * (a[1] + lattice.ny * a[2]);
    };
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    const auto permute = [&](auto& v) {
        if (v.size() != n) return;
        std::remove_reference_t<decltype(v)> out(n);
        for (std::size_t i = 0; i < n; ++i) out[i] = v[order[i]];
        v = std::move(out);
    };
    permute(samples);
    permute(base_points);
    permute(supports);
    permute(supported);
    // Runs: cut at each chunk's start and wherever the neighbourhood changes; samples outside the
    // lattice (no gradient, so no order between runs to keep) in runs of at most 256.
    runs.clear();
    const std::size_t chunk = chunk_size(n);
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool cut = i == 0 || i % chunk == 0 || supported[i] != supported[i - 1] ||
                         (supported[i] ? supports[i].start != supports[i - 1].start : i - run_start >= 256);
        if (!cut) continue;
        runs.push_back(i);
        run_start = i;
    }
    runs.push_back(n);
}

namespace {

// The bending energy, with its gradient added into `gradient` or (kGradient false) alone: the same
// energy, term for term.
template <bool kGradient>
double bending_terms(std::span<const double> c, std::array<std::size_t, 3> counts, std::span<double> gradient,
                     double spacing, double weight) {
    const auto [nx, ny, nz] = counts;
    if (!(weight > 0.0) || nx <= 2 || ny <= 2 || nz <= 2) return 0.0;
    const double g =
        weight / (static_cast<double>(std::max<std::size_t>((nx - 2) * (ny - 2) * (nz - 2), 1)) * spacing * spacing);
    auto at = [&](std::size_t i, std::size_t j, std::size_t k, std::size_t m) {
        return 3 * (i + nx * (j + ny * k)) + m;
    };
    double energy = 0.0;
    for (std::size_t k = 1; k + 1 < nz; ++k)
        for (std::size_t j = 1; j + 1 < ny; ++j)
            for (std::size_t i = 1; i + 1 < nx; ++i)
                for (std::size_t m = 0; m < 3; ++m) {
                    const std::size_t p[3] = {i, j, k};
                    // Pure second differences along each axis.
                    for (int a = 0; a < 3; ++a) {
                        std::size_t plus[3] = {p[0], p[1], p[2]}, minus[3] = {p[0], p[1], p[2]};
                        ++plus[a];
                        --minus[a];
                        const std::size_t ip = at(plus[0], plus[1], plus[2], m);
                        const std::size_t i0 = at(i, j, k, m);
                        const std::size_t im = at(minus[0], minus[1], minus[2], m);
                        const double D = c[ip] - 2.0 * c[i0] + c[im];
                        energy += g * D * D;
                        if constexpr (kGradient) {
                            const double gd = 2.0 * g * D;
                            gradient[ip] += gd;
                            gradient[i0] -= 2.0 * gd;
                            gradient[im] += gd;
                        }
                    }
                    // Mixed differences, counted twice.
                    const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
                    for (const auto& pr : pairs) {
                        const int a = pr[0], b = pr[1];
                        auto index = [&](int da, int db) {
                            std::size_t q[3] = {p[0], p[1], p[2]};
                            q[a] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(q[a]) + da);
                            q[b] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(q[b]) + db);
                            return at(q[0], q[1], q[2], m);
                        };
                        const std::size_t pp = index(1, 1), pm = index(1, -1), mp = index(-1, 1), mm = index(-1, -1);
                        const double D = (c[pp] - c[pm] - c[mp] + c[mm]) * 0.25;
                        energy += g * 2.0 * D * D;
                        if constexpr (kGradient) {
                            const double K = 2.0 * g * 2.0 * D * 0.25;
                            gradient[pp] += K;
                            gradient[pm] -= K;
                            gradient[mp] -= K;
                            gradient[mm] += K;
                        }
                    }
                }
    return energy;
}

}  // namespace

double Level::cost_and_gradient(std::span<const double> params, std::span<double> gradient) const {
    Workspace work;
    return cost_and_gradient(params, gradient, work);
}

double Level::cost_and_gradient(std::span<const double> params, std::span<double> gradient, Workspace& work) const {
    const std::size_t N = samples.size();
    const bool cached = supports.size() == N && supported.size() == N;
    const bool mi = metric == Metric::MutualInformation;
    const bool same_point = work.valid && (!mi || (work.moving.size() == N && work.scalars.size() == N)) &&
                            work.params.size() == params.size() &&
                            std::equal(params.begin(), params.end(), work.params.begin());
    // The gradient is formed over fixed chunks of samples, one private vector per chunk (kept in
    // the workspace), and each parameter is then summed over the chunks in chunk order.
    const std::size_t chunk = chunk_size(N);
    const std::size_t chunks = (N + chunk - 1) / chunk;
    std::vector<std::vector<double>>& parts = work.partials;
    // Mean squares over the chunks, each warped, sampled and summed in one pass; with a divisor,
    // each chunk's gradient is formed in the same pass.
    const bool by_runs = cached && !runs.empty() && runs.back() == N;
    const auto squares = [&](std::optional<double> divisor) {
        if (by_runs) return squares_by_runs(*this, params.data(), divisor, work);
        if (divisor) {
            parts.resize(chunks);
            work.partial_ranges.assign(chunks, {0, n_params});
        }
        return par::reduce(
            N, chunk, Squares{},
            [&](std::size_t b, std::size_t e) {
                std::vector<double>* g = nullptr;
                if (divisor) {
                    g = &parts[b / chunk];
                    g->assign(n_params, 0.0);
                }
                return squares_pass(*this, cached, params.data(), b, e, divisor.value_or(1.0), g);
            },
            [](Squares a, const Squares& b) { return Squares{a.s + b.s, a.n + b.n}; });
    };
    if (!same_point) {
        work.valid = false;
        work.partials_ready = false;
        if (mi) {
            // Warp and sample every sample, in sample order, and find the data term; the cost's
            // derivatives by the moving intensities are taken where the gradient needs them.
            std::vector<MovingSample>& ms = work.moving;
            ms.resize(N);
            par::for_each_range(N, 4096, [&](std::size_t b, std::size_t e) {
                warp_samples(*this, cached, params.data(), b, e, ms.data());
            });
            auto [c, s] = mi_cost_and_scalars(ms);
            work.data_cost = c;
            work.scalars = std::move(s);
        } else {
            // The divisor depends on the count of samples inside, known only after the pass; the
            // count at the caller's last point is nearly always the count at its next one, so the
            // pass forms the gradient under that count's divisor, and the gradient stands only
            // where the count came out the same (an optimiser asks for the gradient at nearly
            // every point it measures).
            const std::optional<std::uint64_t> guess = work.inside;
            const Squares sum = squares(guess ? std::optional(squares_divisor(*guess, N, msd_norm)) : std::nullopt);
            work.inside = sum.n;
            work.msd_divisor = squares_divisor(sum.n, N, msd_norm);
            work.data_cost = sum.s / work.msd_divisor;
            work.partials_ready = guess == sum.n;
            work.moving.clear();
            work.scalars.clear();
        }
        work.params.assign(params.begin(), params.end());
        work.valid = true;
    }
    double cost = work.data_cost;

    if (!gradient.empty()) {
        if (mi) {
            const std::vector<MovingSample>& ms = work.moving;
            parts.resize(chunks);
            work.partial_ranges.assign(chunks, {0, n_params});
            par::for_each_index(chunks, [&](std::size_t c) {
                std::vector<double>& g = parts[c];
                g.assign(n_params, 0.0);
                const std::size_t b = c * chunk;
                add_gradient(*this, cached, ms.data(), work.scalars.data(), b, std::min(N, b + chunk), g);
            });
        } else if (!work.partials_ready) {
            squares(work.msd_divisor);
            work.partials_ready = true;
        }
        // Each parameter over the chunks in chunk order, the parameters split across the pool: the
        // same sums in the same order as adding the chunks' vectors one after the other. A chunk
        // adds nothing outside its range: its vector is +0 there, and a sum that starts at +0 and
        // adds no −0 never is −0, so adding +0 leaves it as it is.
        par::for_each_range(n_params, 32768, [&](std::size_t b, std::size_t e) {
            std::fill(gradient.begin() + static_cast<std::ptrdiff_t>(b),
                      gradient.begin() + static_cast<std::ptrdiff_t>(e), 0.0);
            for (std::size_t c = 0; c < chunks; ++c) {
                const std::vector<double>& g = parts[c];
                const std::size_t lo = std::max(b, work.partial_ranges[c].first);
                const std::size_t hi = std::min(e, work.partial_ranges[c].second);
                for (std::size_t k = lo; k < hi; ++k) gradient[k] += g[k];
            }
        });
    }

    if (bending_weight > 0.0) {
        const std::array<std::size_t, 3> counts{lattice.nx, lattice.ny, lattice.nz};
        if (!gradient.empty()) {
            cost += bending_energy(params, counts, gradient, lattice.spacing, bending_weight);
        } else {
            cost += bending_terms<false>(params, counts, {}, lattice.spacing, bending_weight);
        }
    }
    return cost;
}

double bending_energy(std::span<const double> c, std::array<std::size_t, 3> counts, std::span<double> gradient,
                      double spacing, double weight) {
    return bending_terms<true>(c, counts, gradient, spacing, weight);
}

// ---- optimiser -----------------------------------------------------------------------------------

LbfgsOutcome lbfgs(const Level& level, std::vector<double> x, std::size_t K, double h, progress::Progress& progress,
                   const std::string& label, float fraction_from, float fraction_span) {
    LbfgsOutcome out;
    const std::size_t n = x.size();
    std::vector<double> g(n, 0.0);
    // The gradient at an accepted trial reuses the trial's warped samples.
    Level::Workspace work;
    double f = level.cost_and_gradient(x, g, work);
    out.evaluations = 1;
    std::deque<std::vector<double>> S, Y;
    std::deque<double> rho;
    unsigned stalled = 0;
    auto finish = [&] {
        out.coefficients = std::move(x);
        out.cost = f;
        return out;
    };
    if (K == 0) return finish();
    if (n == 0) {
        out.cancelled = progress.cancelled();
        return finish();
    }
    std::vector<double> q(n), d(n), xt(n), gt(n);
    for (std::size_t it = 0; it < K; ++it) {
        if (progress.cancelled()) {
            out.cancelled = true;
            return finish();
        }
        const double gnorm = norm(g);
        if (!(gnorm >= 1e-14) || !std::isfinite(gnorm)) return finish();
        // Two-loop recursion.
        q = g;
        const std::size_t m = S.size();
        std::vector<double> alpha(m, 0.0);
        for (std::size_t jj = m; jj-- > 0;) {
            alpha[jj] = rho[jj] * dot(S[jj], q);
            for (std::size_t k = 0; k < n; ++k) q[k] -= alpha[jj] * Y[jj][k];
        }
        const double gamma =
            m > 0 ? dot(S.back(), Y.back()) / std::max(dot(Y.back(), Y.back()), 1e-30) : h / std::max(gnorm, 1e-30);
        for (std::size_t k = 0; k < n; ++k) q[k] *= gamma;
        for (std::size_t jj = 0; jj < m; ++jj) {
            const double b = rho[jj] * dot(Y[jj], q);
            for (std::size_t k = 0; k < n; ++k) q[k] += (alpha[jj] - b) * S[jj][k];
        }
        for (std::size_t k = 0; k < n; ++k) d[k] = -q[k];
        const double gd = dot(g, d);
        if (gd >= 0.0) {
            S.clear();
            Y.clear();
            rho.clear();
            continue;
        }
        // Backtracking line search under the Armijo condition.
        double a = 1.0;
        bool accepted = false;
        for (int trial = 0; trial < 24; ++trial) {
            if (progress.cancelled()) {
                out.cancelled = true;
                return finish();
            }
            for (std::size_t k = 0; k < n; ++k) xt[k] = x[k] + a * d[k];
            const double ft = level.cost_and_gradient(xt, {}, work);
            if (std::isfinite(ft) && ft <= f + 1e-4 * a * gd) {
                accepted = true;
                break;
            }
            ++out.evaluations;
            a /= 2.0;
        }
        if (!accepted) return finish();
        const double fnew = level.cost_and_gradient(xt, gt, work);
        out.evaluations += 2;
        std::vector<double> s(n), y(n);
        for (std::size_t k = 0; k < n; ++k) {
            s[k] = xt[k] - x[k];
            y[k] = gt[k] - g[k];
        }
        const double sy = dot(s, y);
        if (sy > 1e-12) {
            if (S.size() == 6) {
                S.pop_front();
                Y.pop_front();
                rho.pop_front();
            }
            S.push_back(std::move(s));
            Y.push_back(std::move(y));
            rho.push_back(1.0 / sy);
        }
        x.swap(xt);
        g.swap(gt);
        if (it % 2 == 0)
            progress.report(fmt::format("{}: iter {}/{}  cost {:.5f}", label, it + 1, K, fnew),
                            fraction_from + fraction_span * static_cast<float>(it + 1) / static_cast<float>(K));
        const double rel = std::abs(f - fnew) / std::max(std::abs(f), 1e-12);
        stalled = rel < 1e-6 ? stalled + 1 : 0;
        f = fnew;
        if (stalled > 2) return finish();
    }
    return finish();
}

// ---- driver --------------------------------------------------------------------------------------

std::size_t dense_stride(std::size_t eligible, std::size_t min_stride) {
    const std::size_t need = eligible / 400000 + (eligible % 400000 != 0 ? 1 : 0);
    return std::max<std::size_t>({min_stride, need, 1});
}

namespace {

double variance_floor_one(std::span<const Sample> s) {
    if (s.empty()) return 1.0;
    double mean = 0.0;
    for (const Sample& x : s) mean += static_cast<double>(x.value);
    mean /= static_cast<double>(s.size());
    double v = 0.0;
    for (const Sample& x : s) v += (static_cast<double>(x.value) - mean) * (static_cast<double>(x.value) - mean);
    return std::max(v / static_cast<double>(s.size()), 1.0);
}

}  // namespace

namespace {

// Under mean squares the engine compares its images smoothed by a Gaussian of this many voxels of
// each level. Both images read through trilinear interpolation blur an edge by how far a point
// lies from the voxel centres, so the fixed and the moving copy of an edge match best where their
// lattices are in step rather than where the anatomy is: with every sample compared at every
// evaluation, a lattice bends to that. On the analytic phantom at 2 mm under a known rotation,
// shift and 7 mm bump, the regions the bump leaves still ended 0.72 mm from the truth from a rigid
// start at 0.20 mm (0.69 mm over the body); smoothed by 1, 1.25 and 1.5 voxels, 0.42, 0.36 and
// 0.32 mm there (0.51, 0.48 and 0.46 mm over the body, the bump's peak a little less closely
// followed, and by 1.5 voxels too little of a bump on 3 mm voxels). Mutual information, binned
// and sampled across a band about every edge, keeps the images as they are.
constexpr double kSmoothingVoxels = 1.25;

// `in` smoothed along each axis in turn by a normalised Gaussian of `sigma` voxels (taps to 3σ),
// the edge voxels repeated beyond the lattice; NaN voxels stay NaN and lend no weight to their
// neighbours. Each voxel is its own sum, whatever the threads. Throws std::bad_alloc when there
// is no memory.
RegImage smoothed(const RegImage& in, double sigma) {
    RegImage out = in;
    const std::size_t nx = in.dims[0], ny = in.dims[1], nz = in.dims[2];
    if (!(sigma > 0.0) || in.voxels.size() < in.voxel_count() || in.voxel_count() == 0) return out;
    const auto radius = static_cast<std::ptrdiff_t>(std::ceil(3.0 * sigma));
    std::vector<double> taps(static_cast<std::size_t>(2 * radius + 1));
    for (std::ptrdiff_t t = -radius; t <= radius; ++t)
        taps[static_cast<std::size_t>(t + radius)] = std::exp(-0.5 * static_cast<double>(t * t) / (sigma * sigma));
    const std::array<std::size_t, 3> counts{nx, ny, nz}, strides{1, nx, nx * ny};
    // One axis from `from` into `to` (never the same values).
    const auto along = [&](std::size_t axis, const float* from, float* to) {
        const auto n = static_cast<std::ptrdiff_t>(counts[axis]);
        const std::size_t step = strides[axis];
        par::for_each_index(nz, [&](std::size_t k) {
            for (std::size_t j = 0; j < ny; ++j)
                for (std::size_t i = 0; i < nx; ++i) {
                    const std::size_t at = i + nx * (j + ny * k);
                    if (std::isnan(from[at])) {
                        to[at] = from[at];
                        continue;
                    }
                    const std::array<std::size_t, 3> ijk{i, j, k};
                    const auto c = static_cast<std::ptrdiff_t>(ijk[axis]);
                    const float* line = from + (at - ijk[axis] * step);
                    double sum = 0.0, weight = 0.0;
                    for (std::ptrdiff_t t = -radius; t <= radius; ++t) {
                        const float v =
                            line[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(c + t, 0, n - 1)) * step];
                        if (std::isnan(v)) continue;
                        const double w = taps[static_cast<std::size_t>(t + radius)];
                        sum += w * static_cast<double>(v);
                        weight += w;
                    }
                    to[at] = static_cast<float>(sum / weight);
                }
        });
    };
    // The image's own values stay as they are (other registrations may hold them): x into this
    // copy's own values, y into a buffer, z back.
    out.voxels.allocate(in.voxel_count());
    std::vector<float> between(in.voxel_count());
    along(0, in.voxels.data(), out.voxels.data());
    along(1, out.voxels.data(), between.data());
    along(2, between.data(), out.voxels.data());
    return out;
}

// The level of pyramid index `i`: every stride-th eligible voxel (at a point of its cell), its base
// points through `start`, the normaliser and scale, the lattice geometry. No samples: nothing.
std::optional<Level> prepare_level(const RegSetup& setup, std::size_t i, const Transform3& start,
                                   const BSplineTransform& geometry, std::size_t n_params) {
    const RegParams& settings = setup.params;
    if (setup.fixed_levels[i].eligible.empty()) return std::nullopt;
    const double sigma = settings.metric == Metric::MeanSquares ? kSmoothingVoxels : 0.0;
    const RegImage fixed = smoothed(setup.fixed_levels[i], sigma);
    auto held = std::make_shared<const RegImage>(smoothed(setup.moving_levels[i], sigma));
    const RegImage& moving = *held;
    Level level;
    level.samples = fixed.jittered_samples(dense_stride(fixed.eligible.size(), settings.min_stride), kDenseSeed);
    if (level.samples.empty()) return std::nullopt;
    level.base_points.resize(level.samples.size());
    par::for_each_index(level.samples.size(),
                        [&](std::size_t t) { level.base_points[t] = start.map(level.samples[t].position); });
    level.msd_norm = variance_floor_one(level.samples);
    level.scale = MiScale::of(fixed, moving);
    level.lattice = geometry;
    level.moving = &moving;
    level.moving_held = std::move(held);
    level.n_params = n_params;
    level.bending_weight = std::max(settings.regularization, 0.0);
    level.metric = settings.metric;
    level.cache_supports();
    return level;
}

}  // namespace

Result<Outcome> run(const RegSetup& setup, const Transform3& start, progress::Progress& progress) {
    const RegParams& settings = setup.params;
    BSplineTransform lattice =
        BSplineTransform::for_region(setup.fixed.grid(), settings.region.get(), settings.grid_spacing_mm);
    if (lattice.coefficients.empty())
        return fail(ErrorKind::InvalidArgument,
                    "the B-spline lattice is empty - the grid spacing is larger than the image");
    std::vector<double> coefficients = lattice.coefficients;
    BSplineTransform geometry_only = lattice;
    geometry_only.coefficients.clear();

    const std::size_t N = setup.fixed_levels.size();
    // A level with fewer than two voxels per control spacing on some axis cannot resolve the
    // lattice; the full-resolution level always runs.
    const auto level_runs = [&](std::size_t L) {
        const RegImage& f = setup.fixed_levels[L - 1];
        return L == N || std::max({f.spacing[0], f.spacing[1], f.spacing[2], 0.0}) <= 0.5 * lattice.spacing;
    };
    std::size_t stages = 0, stage = 0;
    for (std::size_t L = 1; L <= N; ++L) stages += level_runs(L) ? 1 : 0;
    const float share = 0.9f / static_cast<float>(std::max<std::size_t>(stages, 1));
    std::uint64_t evaluations = 0;
    double last_cost = 0.0;
    std::optional<Level> next;  // the level prepared to judge the previous one
    for (std::size_t L = 1; L <= N; ++L) {
        if (progress.cancelled()) return std::unexpected(cancelled_error());
        const RegImage& fixed = setup.fixed_levels[L - 1];
        const double h = std::max({fixed.spacing[0], fixed.spacing[1], fixed.spacing[2], 0.0});
        if (!level_runs(L)) continue;
        const float from = 0.05f + share * static_cast<float>(stage++);
        std::optional<Level> level = next ? std::exchange(next, std::nullopt)
                                          : prepare_level(setup, L - 1, start, geometry_only, coefficients.size());
        if (!level) continue;
        const std::string label = fmt::format("plastimatch L{}/{} ({} samples)", L, N, level->samples.size());
        progress.report(fmt::format("{}: preparing", label), from);
        std::vector<double> before = coefficients;
        LbfgsOutcome got = lbfgs(*level, std::move(coefficients), settings.iterations, h, progress, label, from, share);
        if (got.cancelled) return std::unexpected(cancelled_error());
        evaluations += got.evaluations;
        last_cost = got.cost;
        coefficients = std::move(got.coefficients);
        // What a coarse level fits of its own blur and aliasing makes the next level's fit worse:
        // the next level judges, and the level's change is kept only when it does not.
        if (L < N) {
            next = prepare_level(setup, L, start, geometry_only, coefficients.size());
            if (next && next->cost_and_gradient(coefficients) > next->cost_and_gradient(before))
                coefficients = std::move(before);
        }
    }

    lattice.coefficients = std::move(coefficients);
    Outcome out;
    out.transform = start;
    out.transform.warp = Warp::combined(start.warp, Warp(std::move(lattice)));
    out.effort = evaluations;
    out.last_cost = last_cost;
    return out;
}

double mi_value(const RegSetup& setup, const Transform3& transform) {
    if (setup.fixed_levels.empty() || setup.moving_levels.size() < setup.fixed_levels.size()) return 0.0;
    const RegImage& fixed = setup.fixed_levels.back();
    const RegImage& moving = setup.moving_levels[setup.fixed_levels.size() - 1];
    Level level;
    level.samples = fixed.jittered_samples(dense_stride(fixed.eligible.size(), setup.params.min_stride), kDenseSeed);
    if (level.samples.empty()) return 0.0;
    std::vector<MovingSample> ms(level.samples.size());
    par::for_each_index(level.samples.size(),
                        [&](std::size_t i) { ms[i] = moving.sample_grad(transform.map(level.samples[i].position)); });
    level.scale = MiScale::of(fixed, moving);
    return level.mi_cost_and_scalars(ms).first;
}

}  // namespace qrv::registration::plastimatch

namespace qrv::registration {

double full_similarity(const RegSetup& setup, const Transform3& transform) {
    if (setup.params.metric == Metric::MutualInformation) return plastimatch::mi_value(setup, transform);
    if (setup.fixed_levels.empty() || setup.moving_levels.size() < setup.fixed_levels.size()) return 0.0;
    const std::size_t last = setup.fixed_levels.size() - 1;
    return msd_value(setup.fixed_levels[last], setup.moving_levels[last], transform,
                     std::max<std::size_t>(setup.params.samples, 2000));
}

}  // namespace qrv::registration
