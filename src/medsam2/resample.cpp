/*
 * Resizes an image in two passes, along the width first and then along the height, with a weight
 * table built once per axis and reused for every line. The float and byte paths start from the
 * same tables; the byte path converts them to integers and picks 32-bit or 64-bit sums for each
 * axis. A weight row can be longer than the source that remains after its start index, so each
 * pass also stops at the image edge.
 */
#include "medsam2/resample.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "nn/invariant.hpp"

namespace qrv::medsam2::resample {

namespace {

// The weight at distance k >= 0 from the centre, in units of the possibly widened filter. The
// cubic pieces join without a jump whatever a is: 1 at k = 0, 0 at k = 1 and 0 at k = 2.
double kernel(Filter filter, double k, double a) {
    if (filter == Filter::Linear) return k < 1.0 ? 1.0 - k : 0.0;
    if (k < 1.0) return ((a + 2.0) * k - (a + 3.0)) * k * k + 1.0;
    if (k < 2.0) return (((k - 5.0) * k + 8.0) * k - 4.0) * a;
    return 0.0;
}

void check_source(std::size_t length, Size from) {
    if (length != from[0] * from[1]) nn::broken_invariant(fmt::format("source is not {}x{}", from[0], from[1]));
}

// A weight in fixed point with 22 fractional bits: rounded half away from zero, NaN as 0, saturated.
std::int64_t fixed(double w) {
    if (std::isnan(w)) return 0;
    const double v = std::round(w * 4194304.0);
    // Casting a double outside the int64 range is undefined, so both ends are caught first. The
    // upper literal rounds to 2^63 as a double, hence >= and not >.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// Expects the half-unit offset 2^21 already in acc, so the shift rounds to nearest: 100.5 gives
// 101. Sums below one unit, negative ones from the cubic lobes included, give 0. The cap comes
// before the cast because 260 would otherwise wrap to 4.
template <class Acc>
std::uint8_t to_byte(Acc acc) {
    if (acc < (Acc{1} << 22)) return 0;
    return static_cast<std::uint8_t>(std::min<Acc>(acc >> 22, 255));
}

}  // namespace

Weights weights(std::size_t in, std::size_t out, Filter filter, bool antialias, double a) {
    const double scale = static_cast<double>(in) / static_cast<double>(out);
    const double f = antialias ? std::max(scale, 1.0) : 1.0;
    const double support = filter == Filter::Cubic ? 2.0 * f : f;
    Weights w;
    // Room for the full window plus one sample for its alignment: shrinking 4 to 2 with the
    // antialiased linear filter gives scale 2, support 2 and 5 taps.
    w.taps = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(2.0 * support)) + 1, 2);
    w.starts.resize(out);
    w.coeffs.assign(out * w.taps, 0.0);
    for (std::size_t o = 0; o < out; ++o) {
        const double centre = (static_cast<double>(o) + 0.5) * scale;
        const double lo = std::floor(centre - support + 0.5);
        const double hi = std::floor(centre + support + 0.5);
        const std::size_t start = lo > 0.0 ? static_cast<std::size_t>(lo) : 0;
        std::size_t stop = hi < static_cast<double>(in) ? static_cast<std::size_t>(std::max(hi, 0.0)) : in;
        // Keeps at least one sample and at most taps of them, so the writes below stay inside this
        // output's own row.
        stop = std::min(std::max(stop, start + 1), start + w.taps);
        double* row = w.coeffs.data() + o * w.taps;
        double sum = 0.0;
        // For 4 to 2 as above, output 0 has centre 1 and reads samples 0 to 2: raw weights 0.75,
        // 0.75 and 0.25, divided by their sum 1.75, become about 0.429, 0.429 and 0.143.
        for (std::size_t s = start; s < stop; ++s) {
            const double k = std::fabs((static_cast<double>(s) + 0.5 - centre) / f);
            row[s - start] = kernel(filter, k, a);
            sum += row[s - start];
        }
        // A zero sum leaves the row as it is instead of dividing by zero.
        if (sum != 0.0)  // a NaN sum divides too
            for (std::size_t t = 0; t < w.taps; ++t) row[t] /= sum;
        w.starts[o] = start;
    }
    return w;
}

std::vector<float> resize(std::span<const float> src, Size from, Size to, Filter filter, double a, bool antialias) {
    check_source(src.size(), from);
    // Equal sizes bypass the filter, so the values come back unchanged.
    if (from == to) return {src.begin(), src.end()};
    const std::size_t h = from[0], w = from[1], oh = to[0], ow = to[1];
    const Weights wx = weights(w, ow, filter, antialias, a);
    std::vector<float> mid(h * ow);
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < ow; ++x) {
            const std::size_t b = wx.starts[x];
            const double* c = wx.coeffs.data() + x * wx.taps;
            double acc = 0.0;
            for (std::size_t l = 0; l < wx.taps && b + l < w; ++l)
                acc += static_cast<double>(src[y * w + b + l]) * c[l];
            mid[y * ow + x] = static_cast<float>(acc);
        }
    const Weights wy = weights(h, oh, filter, antialias, a);
    std::vector<float> out(oh * ow);
    // A whole output row is summed at once, so mid is read line by line and not column by column.
    std::vector<double> acc(ow);
    for (std::size_t y = 0; y < oh; ++y) {
        const std::size_t b = wy.starts[y];
        const double* c = wy.coeffs.data() + y * wy.taps;
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t l = 0; l < wy.taps && b + l < h; ++l) {
            const float* line = mid.data() + (b + l) * ow;
            for (std::size_t x = 0; x < ow; ++x) acc[x] += static_cast<double>(line[x]) * c[l];
        }
        for (std::size_t x = 0; x < ow; ++x) out[y * ow + x] = static_cast<float>(acc[x]);
    }
    return out;
}

namespace {

// The fixed-point weights of one axis, and whether every accumulator fits 32 bits (255 × the
// largest row sum of |weight| plus the rounding offset), which lets the passes use narrower sums
// with the same result.
struct FixedWeights {
    std::vector<std::int64_t> k;
    bool narrow = true;
};

// For non-negative weights summing to 1 the bound is about 255 * 4194304 + 2097152 = 1071644672,
// well inside 32 bits. A row exceeds it once its absolute weights sum to a little over 2, and one
// such row moves the whole axis to 64 bits.
FixedWeights fixed_weights(const Weights& wt) {
    FixedWeights f;
    f.k.resize(wt.coeffs.size());
    for (std::size_t i = 0; i < f.k.size(); ++i) f.k[i] = fixed(wt.coeffs[i]);
    for (std::size_t o = 0; o < wt.starts.size(); ++o) {
        long double bound = 2097152.0L;
        for (std::size_t t = 0; t < wt.taps; ++t)
            bound += 255.0L * std::fabs(static_cast<long double>(f.k[o * wt.taps + t]));
        if (bound >= 2147483647.0L) f.narrow = false;
    }
    return f;
}

template <class Acc>
void horizontal(std::span<const std::uint8_t> src, std::size_t h, std::size_t w, std::size_t ow, const Weights& wx,
                const std::vector<Acc>& k, std::vector<std::uint8_t>& mid) {
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t* line = src.data() + y * w;
        for (std::size_t x = 0; x < ow; ++x) {
            const std::size_t b = wx.starts[x];
            const Acc* c = k.data() + x * wx.taps;
            // Start indices stay below w, so this unsigned difference cannot wrap.
            const std::size_t n = std::min(wx.taps, w - b);
            Acc acc = Acc{1} << 21;
            for (std::size_t l = 0; l < n; ++l) acc += static_cast<Acc>(line[b + l]) * c[l];
            mid[y * ow + x] = to_byte(acc);
        }
    }
}

template <class Acc>
void vertical(const std::vector<std::uint8_t>& mid, std::size_t h, std::size_t ow, std::size_t oh, const Weights& wy,
              const std::vector<Acc>& k, std::vector<std::uint8_t>& out) {
    std::vector<Acc> acc(ow);
    for (std::size_t y = 0; y < oh; ++y) {
        const std::size_t b = wy.starts[y];
        const Acc* c = k.data() + y * wy.taps;
        std::fill(acc.begin(), acc.end(), Acc{1} << 21);
        for (std::size_t l = 0; l < wy.taps && b + l < h; ++l) {
            const std::uint8_t* line = mid.data() + (b + l) * ow;
            const Acc weight = c[l];
            for (std::size_t x = 0; x < ow; ++x) acc[x] += static_cast<Acc>(line[x]) * weight;
        }
        for (std::size_t x = 0; x < ow; ++x) out[y * ow + x] = to_byte(acc[x]);
    }
}

// Converting to 32 bits keeps the values only when narrow is set, since the bound then limits each
// single weight too.
template <class Acc>
std::vector<Acc> narrowed(const std::vector<std::int64_t>& k) {
    return std::vector<Acc>(k.begin(), k.end());
}

}  // namespace

std::vector<std::uint8_t> resize_u8(std::span<const std::uint8_t> src, Size from, Size to, Filter filter, double a,
                                    bool antialias) {
    check_source(src.size(), from);
    if (from == to) return {src.begin(), src.end()};
    const std::size_t h = from[0], w = from[1], oh = to[0], ow = to[1];
    const Weights wx = weights(w, ow, filter, antialias, a);
    const FixedWeights kx = fixed_weights(wx);
    std::vector<std::uint8_t> mid(h * ow);
    // Each axis is judged on its own, so one pass may run in 32 bits and the other in 64.
    if (kx.narrow)
        horizontal<std::int32_t>(src, h, w, ow, wx, narrowed<std::int32_t>(kx.k), mid);
    else
        horizontal<std::int64_t>(src, h, w, ow, wx, kx.k, mid);
    const Weights wy = weights(h, oh, filter, antialias, a);
    const FixedWeights ky = fixed_weights(wy);
    std::vector<std::uint8_t> out(oh * ow);
    if (ky.narrow)
        vertical<std::int32_t>(mid, h, ow, oh, wy, narrowed<std::int32_t>(ky.k), out);
    else
        vertical<std::int64_t>(mid, h, ow, oh, wy, ky.k, out);
    return out;
}

}  // namespace qrv::medsam2::resample
