/*
 * Lays a volume out on the grid the networks read, and carries their label map back to the
 * volume's voxels. SarMap::create fixes the axis order, the flips and the grid size, and both
 * directions read that one map, so it has to come first and belong to the same volume.
 * check_working_memory belongs between it and the resampling, because resample_to_model allocates
 * the whole grid. Both directions work out their per-axis index tables before the voxel loops,
 * which then just combine table entries. Bad arguments throw, whereas a grid too large for the
 * machine comes back as an ordinary error.
 */
#include "autoseg/preprocess.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/numeric.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::autoseg::preprocess {

namespace {

double spacing_along(const volume::Volume& v, std::size_t axis) {
    return axis == 0 ? v.spacing.x : axis == 1 ? v.spacing.y : v.spacing.z;
}

// The voxel count of a grid, or a broken invariant when it overflows (callers check the grid's
// memory first).
std::size_t checked_voxels(const Dims3& d) {
    std::uint64_t n = 0;
    // The product is built in two checked steps, so a wrapped count can never become an allocation
    // size that is too small for the loops that follow.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(d[0]), static_cast<std::uint64_t>(d[1]), &n) ||
        __builtin_mul_overflow(n, static_cast<std::uint64_t>(d[2]), &n))
        throw std::length_error("model grid voxel count overflows");
    return static_cast<std::size_t>(n);
}

// The model axis that runs along each volume axis.
Dims3 inverse_axes(const SarMap& map) {
    // With axes {1, 2, 0} the result is {2, 0, 1}: volume axis 0 is served by model axis 2, volume
    // axis 1 by model axis 0 and volume axis 2 by model axis 1.
    Dims3 inv{0, 0, 0};
    std::array<bool, 3> seen{};
    for (std::size_t k = 0; k < 3; ++k) {
        // The range test has to come before the lookup in seen, which has three entries. Three
        // distinct values below 3 fill every slot of inv, so no default 0 is left over.
        if (map.axes[k] > 2 || seen[map.axes[k]]) throw std::invalid_argument("SarMap axes are not a permutation");
        seen[map.axes[k]] = true;
        inv[map.axes[k]] = k;
    }
    return inv;
}

// One model axis's sampling of its volume axis: lower and upper neighbour and the weight.
struct AxisSamples {
    std::vector<std::size_t> lo, hi;
    std::vector<float> w;
};

// Places model_n sample points evenly from the first to the last source voxel. With src_n 4 and
// model_n 3 the step is 1.5, the positions are 0, 1.5 and 3, lo is 0, 1, 3, hi is 1, 2, 3 and the
// weights are 0, 0.5, 0; a flip reverses the positions. src_n must be at least 1, or src_n - 1
// wraps.
AxisSamples axis_samples(std::size_t model_n, std::size_t src_n, bool flip) {
    AxisSamples s;
    s.lo.resize(model_n);
    s.hi.resize(model_n);
    s.w.resize(model_n);
    const double last = static_cast<double>(src_n - 1);
    // A single model voxel has no step to divide by; it samples the first source voxel, or the
    // last one when flipped.
    const double f = model_n < 2 ? 0.0 : last / static_cast<double>(model_n - 1);
    for (std::size_t i = 0; i < model_n; ++i) {
        double t = static_cast<double>(i) * f;
        if (flip) t = last - t;
        // Rounding in i × f can land a hair above last, which a flip turns into a tiny negative
        // number; its floor of -1 must not reach the unsigned conversion.
        t = std::clamp(t, 0.0, last);
        const auto lo = static_cast<std::size_t>(std::floor(t));
        s.lo[i] = lo;
        // At the last source voxel there is no upper neighbour, so hi repeats lo and the read
        // stays inside the volume.
        s.hi[i] = std::min(lo + 1, src_n - 1);
        s.w[i] = static_cast<float>(t - static_cast<double>(lo));
    }
    return s;
}

}  // namespace

SarMap SarMap::create(const volume::Volume& volume, const std::array<double, 3>& target_spacing) {
    SarMap m;
    const auto [axes, flipped] = volume.grid().canonical_axes();
    m.axes = axes;
    m.flip = flipped;
    for (std::size_t k = 0; k < 3; ++k) {
        m.src_dims[k] = volume.dims[axes[k]];
        // The extent counts whole voxels, not the distance between the outer centres: 5 voxels of
        // 1.5 mm make 7.5 mm, and at a 3 mm target 2.5 rounds to 2 voxels.
        const double extent = static_cast<double>(m.src_dims[k]) * spacing_along(volume, axes[k]);
        // The default rounding mode sends ties to the even neighbour.
        const std::uint64_t n = base::saturating_count(std::nearbyint(extent / target_spacing[k]));
        m.model_dims[k] = static_cast<std::size_t>(std::max<std::uint64_t>(n, 1));
    }
    return m;
}

std::optional<std::uint64_t> SarMap::model_voxels() const {
    std::uint64_t n = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(model_dims[0]), static_cast<std::uint64_t>(model_dims[1]),
                               &n) ||
        __builtin_mul_overflow(n, static_cast<std::uint64_t>(model_dims[2]), &n))
        return std::nullopt;
    return n;
}

// For a 100×100×100 grid, 2 classes and a 10×10×10 patch there are 1,000,000 resampled floats,
// 200,000 in the ring and 3,000 for the tile and its logits. At 4 bytes each, plus 3,000,000 label
// bytes, that makes 7,812,000 bytes.
double working_bytes(const Dims3& model_dims, std::size_t classes, const Dims3& patch) {
    const double d0 = static_cast<double>(model_dims[0]);
    const double d1 = static_cast<double>(model_dims[1]);
    const double d2 = static_cast<double>(model_dims[2]);
    const double c = static_cast<double>(classes);
    const double voxels = d0 * d1 * d2;
    const double tile = static_cast<double>(patch[0]) * static_cast<double>(patch[1]) * static_cast<double>(patch[2]);
    // The ring is never deeper than the grid itself, so a grid shorter than the patch counts its
    // own depth.
    const double slots = std::min(d0, static_cast<double>(patch[0]));
    const double floats = voxels + c * slots * d1 * d2 + (c + 1.0) * tile;
    // Labels of one model, of the merge, and mapped back.
    return 4.0 * floats + 3.0 * voxels;
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot answer, which must not be turned into a huge unsigned
    // size.
    if (pages <= 0 || page <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

Status check_working_memory(const Dims3& model_dims, std::size_t classes, const Dims3& patch) {
    const double need = working_bytes(model_dims, classes, patch);
    const std::uint64_t have = physical_memory_bytes();
    // Without a figure from the system, only sizes no address space can hold are refused.
    const double limit = have > 0 ? static_cast<double>(have) : 9223372036854775808.0;
    if (need <= limit) return {};
    // Rounds up to a tenth of a decimal gigabyte, so the message never understates the need:
    // 12,340,000,000 bytes is shown as 12.4.
    const double gb = std::ceil(need / 1e8) / 10.0;
    return fail("the model grid of {}×{}×{} voxels needs {} GB, more than this machine has", model_dims[0],
                model_dims[1], model_dims[2], text::plain(gb));
}

std::vector<float> resample_to_model(const volume::Volume& volume, const SarMap& map) {
    const Dims3& md = map.model_dims;
    const std::size_t total = checked_voxels(md);
    // An empty axis would make src_n - 1 wrap in axis_samples, and a short voxel buffer would be
    // read past its end.
    if (volume.voxels.size() < checked_voxels(volume.dims) || checked_voxels(volume.dims) == 0)
        throw std::invalid_argument("resample_to_model needs a volume with voxels on every axis");
    const Dims3 inv = inverse_axes(map);
    std::array<AxisSamples, 3> samples;
    for (std::size_t k = 0; k < 3; ++k) {
        // The sample tables hold indices for src_dims, so a map made for other dimensions could
        // point outside this volume.
        if (map.src_dims[k] != volume.dims[map.axes[k]])
            throw std::invalid_argument("SarMap belongs to another volume");
        samples[k] = axis_samples(md[k], map.src_dims[k], map.flip[k]);
    }
    const std::array<std::size_t, 3> stride{1, volume.dims[0], volume.dims[0] * volume.dims[1]};
    const int16_t* vox = volume.voxels.data();

    std::vector<float> out(total, 0.0f);
    const std::size_t plane = md[1] * md[2];
    // Each i0 fills its own slab of out and otherwise reads shared tables, so the calls need no
    // locking or fixed order.
    par::for_each_index(md[0], [&](std::size_t i0) {
        float* dst = out.data() + i0 * plane;
        std::array<std::size_t, 3> idx{i0, 0, 0};
        for (idx[1] = 0; idx[1] < md[1]; ++idx[1]) {
            for (idx[2] = 0; idx[2] < md[2]; ++idx[2]) {
                // Neighbours and weights along volume axes 0, 1, 2.
                std::size_t lo[3], hi[3];
                float w[3];
                for (std::size_t d = 0; d < 3; ++d) {
                    // The tables are kept per model axis while the strides belong to volume axes;
                    // inv joins the two. Multiplying by the stride here lets at() find a voxel by
                    // adding three offsets.
                    const std::size_t k = inv[d];
                    const std::size_t i = idx[k];
                    lo[d] = samples[k].lo[i] * stride[d];
                    hi[d] = samples[k].hi[i] * stride[d];
                    w[d] = samples[k].w[i];
                }
                const auto at = [&](std::size_t x, std::size_t y, std::size_t z) {
                    return static_cast<float>(vox[x + y + z]);
                };
                const auto mix = [](float a, float b, float t) { return a * (1.0f - t) + b * t; };
                // Eight corners are blended along volume axis 0 into four values, then along axis
                // 1 into two, and along axis 2 into one. Between 10 and 13 at weight 0.5 this
                // gives 11.5, stored as 11; between -10 and -13 it gives -11.
                const float c00 = mix(at(lo[0], lo[1], lo[2]), at(hi[0], lo[1], lo[2]), w[0]);
                const float c10 = mix(at(lo[0], hi[1], lo[2]), at(hi[0], hi[1], lo[2]), w[0]);
                const float c01 = mix(at(lo[0], lo[1], hi[2]), at(hi[0], lo[1], hi[2]), w[0]);
                const float c11 = mix(at(lo[0], hi[1], hi[2]), at(hi[0], hi[1], hi[2]), w[0]);
                const float c0 = mix(c00, c10, w[1]);
                const float c1 = mix(c01, c11, w[1]);
                // Adding zero turns a truncated −0 into +0.
                dst[idx[1] * md[2] + idx[2]] = std::trunc(mix(c0, c1, w[2])) + 0.0f;
            }
        }
    });
    return out;
}

std::vector<std::uint8_t> labels_to_volume_grid(std::span<const std::uint8_t> labels, const SarMap& map,
                                                const volume::Volume& volume) {
    const Dims3& md = map.model_dims;
    if (labels.size() < checked_voxels(md)) throw std::invalid_argument("label map shorter than the model grid");
    const Dims3 inv = inverse_axes(map);
    // Per volume axis, the model index of every volume index.
    std::array<std::vector<std::size_t>, 3> model_index;
    for (std::size_t d = 0; d < 3; ++d) {
        const std::size_t k = inv[d];
        const std::size_t n = volume.dims[d];
        if (map.src_dims[k] != n) throw std::invalid_argument("SarMap belongs to another volume");
        // The inverse of the resampling scale: the end voxels of both grids coincide. With 5
        // volume voxels and 3 model voxels b is 0.5, and rounding halves up sends voxels 0 to 4 to
        // model indices 0, 1, 1, 2, 2.
        const double b = n < 2 ? 0.0 : static_cast<double>(md[k] - 1) / static_cast<double>(n - 1);
        // The cap keeps the conversion to a signed type in range, since the clamp below works on
        // signed indices.
        const auto top = static_cast<std::int64_t>(std::min<std::uint64_t>(md[k] - 1, INT64_MAX));
        model_index[d].resize(n);
        for (std::size_t v = 0; v < n; ++v) {
            // Mirroring the volume index undoes the flip made while resampling.
            const std::size_t s = map.flip[k] ? n - 1 - v : v;
            const std::int64_t m = base::saturating_i64(std::floor(static_cast<double>(s) * b + 0.5));
            model_index[d][v] = static_cast<std::size_t>(std::clamp<std::int64_t>(m, 0, top));
        }
    }
    const std::size_t cols = volume.dims[0], rows = volume.dims[1];
    std::vector<std::uint8_t> out(checked_voxels(volume.dims), 0);
    par::for_each_index(volume.dims[2], [&](std::size_t z) {
        std::uint8_t* dst = out.data() + z * cols * rows;
        std::array<std::size_t, 3> m{};
        // m is ordered by model axis, so each volume coordinate is stored through inv; the slice
        // and row parts are set once outside the inner loop.
        m[inv[2]] = model_index[2][z];
        for (std::size_t y = 0; y < rows; ++y) {
            m[inv[1]] = model_index[1][y];
            for (std::size_t x = 0; x < cols; ++x) {
                m[inv[0]] = model_index[0][x];
                // Labels are copied from one model voxel and never blended, because a value
                // between two class numbers would name an unrelated class.
                dst[y * cols + x] = labels[(m[0] * md[1] + m[1]) * md[2] + m[2]];
            }
        }
    });
    return out;
}

}  // namespace qrv::autoseg::preprocess
