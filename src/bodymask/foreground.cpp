// Tissue and air: a fixed threshold for CT; for MR, the image divided by its own heavily blurred
// tissue level (which takes the coil shading off) and cut at a fraction of its bright end or at
// Otsu's threshold.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.hpp"
#include "base/par.hpp"
#include "bodymask/bodymask.hpp"
#include "masks/morphology.hpp"

namespace qrv::bodymask {

namespace {

constexpr std::size_t kGrain = 1 << 16;

// out[i] = f(i) for every voxel, in parallel.
template <class T, class F>
std::vector<T> map_voxels(std::size_t n, F&& f) {
    std::vector<T> out(n);
    par::for_each_range(n, kGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = f(i);
    });
    return out;
}

std::vector<std::uint8_t> at_least(std::span<const float> field, float threshold) {
    // NaN compares false, so it is never tissue.
    return map_voxels<std::uint8_t>(field.size(), [&](std::size_t i) { return field[i] >= threshold ? 1 : 0; });
}

// A voxel threshold from a real one: truncated toward zero, saturated to 16 bits, NaN as 0.
std::int16_t voxel_threshold(float hu) {
    if (std::isnan(hu)) return 0;
    if (hu <= -32768.0f) return std::numeric_limits<std::int16_t>::min();
    if (hu >= 32767.0f) return std::numeric_limits<std::int16_t>::max();
    return static_cast<std::int16_t>(hu);
}

// Otsu's threshold of the flattened field over 256 bins up to its 0.999 quantile: the upper edge of
// the best bin, the lowest bin on a tie.
float otsu_threshold(std::span<const float> field) {
    const float top = high_percentile(field, 0.999);
    if (!(top > 0.0f)) return 0.0f;
    const float scale = 256.0f / top;
    std::array<std::uint64_t, 256> count{};
    // Per-chunk histograms merged in chunk order.
    using Hist = std::array<std::uint64_t, 256>;
    count = par::reduce(
        field.size(), kGrain, Hist{},
        [&](std::size_t b, std::size_t e) {
            Hist h{};
            for (std::size_t i = b; i < e; ++i) {
                const float x = field[i];
                std::size_t bin = 0;
                if (x > 0.0f) {
                    const float t = std::floor(x * scale);
                    bin = t >= 255.0f ? 255 : (t > 0.0f ? static_cast<std::size_t>(t) : 0);
                }
                ++h[bin];
            }
            return h;
        },
        [](Hist a, const Hist& b) {
            for (std::size_t k = 0; k < a.size(); ++k) a[k] += b[k];
            return a;
        });
    std::uint64_t total = 0;
    double all = 0.0;
    for (std::size_t k = 0; k < 256; ++k) {
        total += count[k];
        all += static_cast<double>(k) * static_cast<double>(count[k]);
    }
    std::uint64_t wb = 0;
    double sb = 0.0, best = -1.0;
    std::size_t best_bin = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        wb += count[k];
        if (wb == 0) continue;
        const std::uint64_t wf = total - wb;
        if (wf == 0) break;
        sb += static_cast<double>(k) * static_cast<double>(count[k]);
        const double mb = sb / static_cast<double>(wb);
        const double mf = (all - sb) / static_cast<double>(wf);
        const double score = static_cast<double>(wb) * static_cast<double>(wf) * (mb - mf) * (mb - mf);
        if (score > best) {
            best = score;
            best_bin = k;
        }
    }
    return static_cast<float>(best_bin + 1) / scale;
}

}  // namespace

bool is_mr(std::string_view modality) {
    return modality.size() == 2 && (modality[0] == 'M' || modality[0] == 'm') &&
           (modality[1] == 'R' || modality[1] == 'r');
}

ForegroundRule default_rule(std::string_view modality) {
    if (is_mr(modality)) return Percentile{0.12f, 40.0};
    return Fixed{-300.0f};
}

float high_percentile(std::span<const float> values, double q) {
    // The positive entries in their order: counted per chunk, then copied to their offsets.
    const std::size_t n = values.size();
    const std::size_t chunks = (n + kGrain - 1) / kGrain;
    std::vector<std::size_t> offset(chunks + 1, 0);
    par::for_each_index(chunks, [&](std::size_t c) {
        std::size_t k = 0;
        for (std::size_t i = c * kGrain, e = std::min(n, (c + 1) * kGrain); i < e; ++i) k += values[i] > 0.0f;
        offset[c + 1] = k;
    });
    for (std::size_t c = 0; c < chunks; ++c) offset[c + 1] += offset[c];
    std::vector<float> positive(offset[chunks]);
    if (positive.empty()) return 0.0f;
    par::for_each_index(chunks, [&](std::size_t c) {
        std::size_t o = offset[c];
        for (std::size_t i = c * kGrain, e = std::min(n, (c + 1) * kGrain); i < e; ++i)
            if (values[i] > 0.0f) positive[o++] = values[i];
    });
    // Positive values hold no NaN, so `<` is a total order here.
    const std::size_t at = std::min<std::size_t>(
        static_cast<std::size_t>(base::round_count(static_cast<double>(positive.size() - 1) * q)), positive.size() - 1);
    std::nth_element(positive.begin(), positive.begin() + static_cast<std::ptrdiff_t>(at), positive.end());
    return positive[at];
}

std::vector<float> flatten_bias(const volume::Volume& volume, double sigma_mm) {
    const std::size_t n = volume.voxels.size();
    std::vector<float> v = map_voxels<float>(n, [&](std::size_t i) { return static_cast<float>(volume.voxels[i]); });
    if (!(sigma_mm > 0.0)) return v;
    const float cut = 0.05f * high_percentile(v, 0.99);
    std::vector<float> w = map_voxels<float>(n, [&](std::size_t i) { return v[i] >= cut ? 1.0f : 0.0f; });
    std::vector<float> p = map_voxels<float>(n, [&](std::size_t i) { return v[i] * w[i]; });

    using Sums = std::pair<double, double>;
    const Sums sums = par::reduce(
        n, kGrain, Sums{0.0, 0.0},
        [&](std::size_t b, std::size_t e) {
            Sums s{0.0, 0.0};
            for (std::size_t i = b; i < e; ++i) {
                s.first += static_cast<double>(p[i]);
                s.second += static_cast<double>(w[i]);
            }
            return s;
        },
        [](Sums a, const Sums& b) { return Sums{a.first + b.first, a.second + b.second}; });
    if (sums.second == 0.0) return v;

    const morphology::Dims dims = volume.dims;
    const morphology::Spacing spacing{volume.spacing.x, volume.spacing.y, volume.spacing.z};
    auto blurred_p = morphology::blur_mm(p, dims, spacing, sigma_mm);
    auto blurred_w = morphology::blur_mm(w, dims, spacing, sigma_mm);
    // The lengths are the volume's own, so a blur cannot refuse them; without a blur there is no
    // local level to divide by.
    if (!blurred_p || !blurred_w) return v;
    p.clear();
    p.shrink_to_fit();
    w.clear();
    w.shrink_to_fit();
    const std::vector<float>& big_p = *blurred_p;
    const std::vector<float>& big_w = *blurred_w;

    const float mean = static_cast<float>(sums.first / sums.second);
    const float floor_level = std::max(0.05f * mean, 0.001f);
    return map_voxels<float>(n, [&](std::size_t i) {
        const float local = big_w[i] > 1e-6f ? big_p[i] / big_w[i] : mean;
        // A NaN local level loses the comparison, so the floor divides.
        const float level = local > floor_level ? local : floor_level;
        return mean * v[i] / level;
    });
}

std::vector<std::uint8_t> foreground(const volume::Volume& volume, const ForegroundRule& rule) {
    if (const auto* fixed = std::get_if<Fixed>(&rule)) {
        const std::int16_t t = voxel_threshold(fixed->hu);
        return map_voxels<std::uint8_t>(volume.voxels.size(),
                                        [&](std::size_t i) { return volume.voxels[i] >= t ? 1 : 0; });
    }
    if (const auto* pct = std::get_if<Percentile>(&rule)) {
        const std::vector<float> field = flatten_bias(volume, pct->sigma_mm);
        return at_least(field, pct->fraction * high_percentile(field, 0.99));
    }
    const auto& otsu = std::get<Otsu>(rule);
    const std::vector<float> field = flatten_bias(volume, otsu.sigma_mm);
    return at_least(field, otsu_threshold(field));
}

}  // namespace qrv::bodymask
