#include "autoseg/infer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "autoseg/preprocess.hpp"
#include "base/default_init.hpp"
#include "base/numeric.hpp"
#include "base/par.hpp"

namespace qrv::autoseg::infer {

namespace {

// The voxels of one tile along an axis that fall inside the volume: [lo, hi) of the tile for a
// tile at padded offset `pos` on an axis of `d` voxels padded by `pad` before it.
struct Inside {
    std::size_t lo = 0, hi = 0;
};

Inside inside(std::size_t pos, std::size_t p, std::size_t pad, std::size_t d) {
    const std::size_t lo = pos < pad ? pad - pos : 0;
    const std::size_t end = pad + d;  // first padded position after the volume
    const std::size_t hi = end <= pos ? 0 : std::min(p, end - pos);
    return lo < hi ? Inside{lo, hi} : Inside{0, 0};
}

}  // namespace

std::vector<std::size_t> tile_positions(std::size_t d, std::size_t p, double step) {
    if (!(step > 0.0)) throw std::invalid_argument("tile step must be positive");
    if (d <= p) return {0};
    const std::size_t span = d - p;  // the padded size is d itself here
    std::uint64_t n = base::saturating_count(std::ceil(static_cast<double>(span) / (static_cast<double>(p) * step)));
    if (n == 0) return {0};
    // A step finer than half a voxel would only repeat tiles; the bound keeps the list within
    // the axis's size whatever the step.
    n = std::min<std::uint64_t>(n, 2 * static_cast<std::uint64_t>(span));
    const double a = static_cast<double>(span) / static_cast<double>(n);
    std::vector<std::size_t> pos(static_cast<std::size_t>(n) + 1);
    for (std::size_t i = 0; i < pos.size(); ++i)
        pos[i] = static_cast<std::size_t>(base::round_count(static_cast<double>(i) * a));
    return pos;
}

std::vector<float> gaussian_weights(std::size_t p) {
    std::vector<float> g(p);
    const double sigma = static_cast<double>(p) * 0.125;
    const double c = static_cast<double>(p / 2);
    for (std::size_t i = 0; i < p; ++i) {
        const double t = (static_cast<double>(i) - c) / sigma;
        g[i] = static_cast<float>(std::exp(-0.5 * t * t));
    }
    return g;
}

Result<std::vector<std::uint8_t>> predict(std::span<const float> input, const Dims3& dims, std::size_t classes,
                                          const Dims3& patch, const Normalization& norm, double step,
                                          InferHooks& hooks) {
    if (classes > 255) return fail("too many classes for u8 labels");
    if (patch[0] == 0 || patch[1] == 0 || patch[2] == 0) throw std::invalid_argument("patch size of 0");
    if (!(step > 0.0)) throw std::invalid_argument("tile step must be positive");
    if (std::isnan(norm.clip_low) || std::isnan(norm.clip_high) || norm.clip_low > norm.clip_high)
        throw std::invalid_argument("clip values NaN or out of order");
    // Every buffer below is bounded by this check, so their sizes no longer overflow.
    QRV_CHECK(preprocess::check_working_memory(dims, classes, patch));
    const std::size_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
    const std::size_t voxels = d0 * d1 * d2;
    if (input.size() < voxels) throw std::invalid_argument("predict input shorter than its grid");
    if (voxels == 0) return std::vector<std::uint8_t>{};

    const std::size_t P0 = patch[0], P1 = patch[1], P2 = patch[2];
    const std::size_t tile_len = P0 * P1 * P2;
    const std::size_t plane = d1 * d2;
    std::array<std::vector<std::size_t>, 3> positions;
    std::array<std::size_t, 3> pad{};
    std::array<std::vector<float>, 3> g;
    for (std::size_t k = 0; k < 3; ++k) {
        positions[k] = tile_positions(dims[k], patch[k], step);
        pad[k] = (std::max(dims[k], patch[k]) - dims[k]) / 2;
        g[k] = gaussian_weights(patch[k]);
    }
    const std::size_t total = positions[0].size() * positions[1].size() * positions[2].size();
    const float scale = 1.0f / std::max(norm.std, 1e-8f);

    std::vector<float> tile(tile_len);
    // Slice i of the volume lives in slot i mod P0; a volume shorter than the patch needs only
    // one slot per slice.
    const std::size_t slots = std::min(P0, d0);
    const std::size_t slot_len = classes * plane;
    // Zero-filled by slot on the pool, so that the first touch of its pages is spread too.
    base::UninitVector<float> ring;
    ring.resize(slots * slot_len);
    par::for_each_index(
        slots, [&](std::size_t s) { std::fill(ring.data() + s * slot_len, ring.data() + (s + 1) * slot_len, 0.0f); });
    std::vector<std::uint8_t> labels(voxels, 0);

    std::size_t cursor = 0;
    const auto finalise = [&](std::size_t a, std::size_t b) {
        if (b - a > slots) throw std::logic_error("more live slices than ring slots");
        par::for_each_index(b - a, [&](std::size_t s) {
            const std::size_t i = a + s;
            float* slot = ring.data() + (i % P0) * slot_len;
            std::uint8_t* out = labels.data() + i * plane;
            std::vector<float> best(plane, -std::numeric_limits<float>::infinity());
            for (std::size_t c = 0; c < classes; ++c) {
                const float* sums = slot + c * plane;
                for (std::size_t v = 0; v < plane; ++v) {
                    if (sums[v] > best[v]) {
                        best[v] = sums[v];
                        out[v] = static_cast<std::uint8_t>(c);
                    }
                }
            }
            std::fill(slot, slot + slot_len, 0.0f);
        });
        cursor = b;
    };

    std::size_t done = 0;
    for (const std::size_t p0 : positions[0]) {
        const std::size_t start = std::min(p0 < pad[0] ? 0 : p0 - pad[0], d0);
        if (cursor < start) finalise(cursor, start);
        const Inside in0 = inside(p0, P0, pad[0], d0);
        for (const std::size_t p1 : positions[1]) {
            const Inside in1 = inside(p1, P1, pad[1], d1);
            for (const std::size_t p2 : positions[2]) {
                const Inside in2 = inside(p2, P2, pad[2], d2);

                // Cut out and normalise; the padding reads 0.
                par::for_each_index(P0, [&](std::size_t z) {
                    float* t = tile.data() + z * P1 * P2;
                    std::fill(t, t + P1 * P2, 0.0f);
                    if (z < in0.lo || z >= in0.hi) return;
                    const std::size_t i = p0 + z - pad[0];
                    for (std::size_t y = in1.lo; y < in1.hi; ++y) {
                        const float* src = input.data() + (i * d1 + (p1 + y - pad[1])) * d2;
                        float* row = t + y * P2;
                        for (std::size_t x = in2.lo; x < in2.hi; ++x) {
                            const float v = std::min(norm.clip_high, std::max(norm.clip_low, src[p2 + x - pad[2]]));
                            row[x] = (v - norm.mean) * scale;
                        }
                    }
                });

                QRV_TRY(auto logits, hooks.forward(tile));
                if (logits.size() != classes * tile_len)
                    return fail("model returned {} logits, expected {}", logits.size(), classes * tile_len);

                // Add in under the Gaussian weight; the P0 slices of a tile fall into P0 slots.
                par::for_each_index(P0, [&](std::size_t z) {
                    if (z < in0.lo || z >= in0.hi) return;
                    const std::size_t i = p0 + z - pad[0];
                    float* slot = ring.data() + (i % P0) * slot_len;
                    for (std::size_t c = 0; c < classes; ++c) {
                        for (std::size_t y = in1.lo; y < in1.hi; ++y) {
                            const float gy = g[1][y] * g[0][z];
                            // The row's voxels inside the volume, as three unaliased runs.
                            const float* __restrict l = logits.data() + ((c * P0 + z) * P1 + y) * P2 + in2.lo;
                            const float* __restrict gx = g[2].data() + in2.lo;
                            float* __restrict r = slot + (c * d1 + (p1 + y - pad[1])) * d2 + (p2 + in2.lo - pad[2]);
                            const std::size_t n = in2.hi - in2.lo;
                            for (std::size_t x = 0; x < n; ++x) r[x] += gy * l[x] * gx[x];
                        }
                    }
                });

                ++done;
                if (!hooks.tile_done(done, total)) return fail(ErrorKind::Cancelled, "cancelled");
            }
        }
    }
    finalise(cursor, d0);
    return labels;
}

}  // namespace qrv::autoseg::infer
