/*
 * Grows a region from a clicked voxel by settling voxels in order of path cost, as Dijkstra's
 * algorithm does. Seeding measures the intensities around the click, sets up a bounded search box
 * and runs the first flood; a level change resumes that flood from the kept frontier. Settled
 * voxels are stored with rising cost, so the region for a level is a prefix of that list, and
 * lowering the level needs no new flood. Costs are indexed by box position, while the limit mask,
 * the voxels and the results use volume indices.
 */
#include "segmentation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

namespace qrv::segmentation {
namespace {

// Target cost at level 1. Where every voxel equals the median a step costs just its length, so
// this is 15 mm of path along the axes.
constexpr float kSeedTarget = 15.0f;

// ceil(130 / spacing) voxels, saturating: a spacing of 0 reaches the whole axis.
std::size_t box_reach(double spacing) {
    // At 3 mm spacing this is ceil(43.33) = 44 voxels. The negated test below also sends NaN to 0.
    const double r = std::ceil(130.0 / spacing);
    if (!(r > 0.0)) return 0;
    if (r >= 1e18) return std::numeric_limits<std::size_t>::max() / 4;
    return static_cast<std::size_t>(r);
}

// How far a value departs from the seed's neighbourhood, as a factor of the step's length.
float departure(float v, float median, float inv_scale) {
    // The factor is 1 at the median and e (about 2.72) one scale unit away. The cap at 9, reached
    // three units away, holds it near 8103 so that costs stay finite.
    const float dev = (v - median) * inv_scale;
    return std::exp(std::min(dev * dev, 9.0f));
}

// How sharp the edge between neighbours is, as a factor of the step's length a.
float jump(float abs_difference, float a) { return std::exp(std::min(abs_difference / a / 60.0f, 9.0f)); }

}  // namespace

// The block comes from calloc, so it has to go back through free and not delete[].
void GrowState::FreeDeleter::operator()(std::uint32_t* p) const { std::free(p); }

// A new mask governs only later steps: voxels already settled or priced by the current flood keep
// their cost.
void GrowState::set_limit(std::shared_ptr<const std::vector<std::uint8_t>> limit) { limit_ = std::move(limit); }

Status GrowState::check_volume(const volume::Volume& v) const {
    // The product is built with overflow checks, since a wrapped count could match the voxel list
    // by chance. The 32-bit bound lets frontier_ and arrivals_ hold indices as uint32.
    std::size_t n = v.dims[0];
    if (__builtin_mul_overflow(n, v.dims[1], &n) || __builtin_mul_overflow(n, v.dims[2], &n) ||
        n > std::numeric_limits<std::uint32_t>::max())
        return fail("the {}x{}x{} volume has too many voxels for region growing", v.dims[0], v.dims[1], v.dims[2]);
    if (v.voxels.size() != n)
        return fail("the volume holds {} voxels, but its {}x{}x{} lattice has {}", v.voxels.size(), v.dims[0],
                    v.dims[1], v.dims[2], n);
    return {};
}

Status GrowState::seed(const volume::Volume& volume, const std::array<std::size_t, 3>& voxel) {
    // The old flood is dropped before anything can fail, so a refused volume or an outside voxel
    // leaves no stale region behind. The limit mask is kept.
    cost_.reset();
    frontier_ = {};
    arrivals_.clear();
    selected_.clear();
    box_origin_ = {0, 0, 0};
    box_size_ = {0, 0, 0};
    lattice_ = {0, 0, 0};
    capped_ = false;
    QRV_CHECK(check_volume(volume));
    const auto& d = volume.dims;
    if (voxel[0] >= d[0] || voxel[1] >= d[1] || voxel[2] >= d[2]) return {};
    lattice_ = d;

    // Robust statistics of the 5×5×3 neighbourhood.
    std::vector<float> samples;
    samples.reserve(75);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(voxel[0]) + dx;
                const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(voxel[1]) + dy;
                const std::ptrdiff_t z = static_cast<std::ptrdiff_t>(voxel[2]) + dz;
                // Neighbours off the lattice are left out, so a corner voxel has 3×3×2 = 18
                // samples. The seed itself always counts, so the list is never empty.
                if (x < 0 || y < 0 || z < 0 || static_cast<std::size_t>(x) >= d[0] ||
                    static_cast<std::size_t>(y) >= d[1] || static_cast<std::size_t>(z) >= d[2])
                    continue;
                samples.push_back(static_cast<float>(volume.at(x, y, z)));
            }
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    median_ = samples[mid];
    // The list is reused for the distances from the median; its length is unchanged, so mid still
    // marks the middle after the second sort.
    for (float& s : samples) s = std::abs(s - median_);
    std::sort(samples.begin(), samples.end());
    const float mad = samples[mid];
    // The floor of 12 keeps a uniform neighbourhood from giving a zero scale. With mad = 0, sigma
    // is 12 and inv_scale_ is 1/30, so a voxel 30 away from the median costs e times its step
    // length.
    const float sigma = std::min(std::max(1.4826f * mad, 12.0f), 150.0f);
    inv_scale_ = 1.0f / (2.5f * sigma);

    const std::array<double, 3> spacing{volume.spacing.x, volume.spacing.y, volume.spacing.z};
    for (int a = 0; a < 3; ++a) {
        const std::size_t r = box_reach(spacing[a]);
        const std::size_t low = voxel[a] > r ? voxel[a] - r : 0;
        // The reach is cut to the axis length before it is added, so a saturated value cannot
        // overflow the sum. At voxel 50 of 512 with reach 130 the box runs from 0 up to, not
        // including, 181.
        const std::size_t high = std::min(voxel[a] + std::min(r, d[a]) + 1, d[a]);
        box_origin_[a] = low;
        box_size_[a] = high - low;
    }
    const std::size_t box = box_size_[0] * box_size_[1] * box_size_[2];
    cost_.reset(static_cast<std::uint32_t*>(std::calloc(box, sizeof(std::uint32_t))));
    if (!cost_) throw std::bad_alloc();
    const std::size_t seed_box = (voxel[0] - box_origin_[0]) +
                                 box_size_[0] * ((voxel[1] - box_origin_[1]) + box_size_[1] * (voxel[2] - box_origin_[2]));
    // The added one separates "reached at cost 0" from the zero that calloc leaves for "not
    // reached".
    cost_[seed_box] = std::bit_cast<std::uint32_t>(0.0f) + 1;
    frontier_.push({std::bit_cast<std::uint32_t>(0.0f), static_cast<std::uint32_t>(seed_box)});
    QRV_CHECK(expand_until(volume, kSeedTarget));
    select(kSeedTarget);
    return {};
}

Status GrowState::set_level(const volume::Volume& volume, float level) {
    if (!cost_) return {};
    // A level of 0 or less gives the small positive target 0.015, so the seed, at cost 0, stays
    // selected.
    const float target = std::max(level, 0.001f) * kSeedTarget;
    QRV_CHECK(expand_until(volume, target));
    select(target);
    return {};
}

Status GrowState::expand_until(const volume::Volume& volume, float target) {
    if (!cost_) return {};
    QRV_CHECK(check_volume(volume));
    // Box origin and strides were derived from the seeded lattice; other dimensions would make the
    // indices below point at the wrong voxels or past the list.
    if (volume.dims != lattice_)
        return fail("the volume's {}x{}x{} lattice is not the {}x{}x{} lattice the region was seeded on",
                    volume.dims[0], volume.dims[1], volume.dims[2], lattice_[0], lattice_[1], lattice_[2]);
    const std::size_t bx = box_size_[0], by = box_size_[1], bz = box_size_[2], bplane = bx * by;
    const std::size_t nx = lattice_[0], nplane = lattice_[0] * lattice_[1];
    const std::array<float, 3> step{static_cast<float>(volume.spacing.x), static_cast<float>(volume.spacing.y),
                                    static_cast<float>(volume.spacing.z)};
    const std::int16_t* vox = volume.voxels.data();
    const std::vector<std::uint8_t>* limit = limit_.get();
    const std::size_t origin_index = box_origin_[0] + nx * box_origin_[1] + nplane * box_origin_[2];
    std::uint32_t* cost_bits = cost_.get();
    auto cost = [cost_bits](std::size_t b) {
        const std::uint32_t raw = cost_bits[b];
        return raw == 0 ? std::numeric_limits<float>::infinity() : std::bit_cast<float>(raw - 1);
    };
    while (!frontier_.empty()) {
        // Bit patterns of non-negative floats sort like the floats themselves, so the integer
        // queue yields the cheapest voxel first, ties by box index. The entry is copied because
        // pop() destroys it.
        const auto [bits, b] = frontier_.top();
        const float c = std::bit_cast<float>(bits);
        // The entry is left in the queue, which lets a later, higher target carry on from here.
        if (c > target) break;
        if (arrivals_.size() >= kMaxArrivals) {
            capped_ = true;
            break;
        }
        frontier_.pop();
        // A voxel is pushed again whenever a cheaper path turns up and its older entries stay
        // queued; skipping them makes each voxel settle once.
        if (c > cost(b)) continue;  // superseded by a cheaper entry
        // In a 50×40 box, b = 2053 is (3, 1, 1). With box origin (10, 20, 5) in a 100×100 plane,
        // origin_index is 52010 and vi = 52010 + 3 + 100 + 10000 = 62113.
        const std::size_t lx = b % bx, ly = (b / bx) % by, lz = b / bplane;
        const std::size_t vi = origin_index + lx + nx * ly + nplane * lz;
        arrivals_.emplace_back(c, static_cast<std::uint32_t>(vi));
        const float u = static_cast<float>(vox[vi]);
        auto step_to = [&](bool inside, std::size_t nb, std::ptrdiff_t dv, int axis) {
            // This test must come first: at a box face the unsigned nb passed in may have wrapped
            // or belong to another row.
            if (!inside) return;
            const std::size_t nvi = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(vi) + dv);
            if (limit && (nvi >= limit->size() || (*limit)[nvi] == 0)) return;
            const float known = cost(nb);
            if (c >= known) return;
            const float v = static_cast<float>(vox[nvi]);
            const float a = step[axis];
            const float A = departure(v, median_, inv_scale_);
            const float B = jump(std::abs(v - u), a);
            // Both factors are at least 1, so a step never costs less than its length and costs
            // cannot fall along a path; the sorted order of arrivals_ rests on this. A 60-unit
            // jump over 1 mm onto a voxel at the median costs 1 + 2.72 - 1 = 2.72.
            const float cand = c + a * (A + B - 1.0f);
            if (cand < known) {
                cost_bits[nb] = std::bit_cast<std::uint32_t>(cand) + 1;
                frontier_.push({std::bit_cast<std::uint32_t>(cand), static_cast<std::uint32_t>(nb)});
            }
        };
        const std::ptrdiff_t sx = 1, sy = static_cast<std::ptrdiff_t>(nx), sz = static_cast<std::ptrdiff_t>(nplane);
        step_to(lx > 0, b - 1, -sx, 0);
        step_to(lx + 1 < bx, b + 1, sx, 0);
        step_to(ly > 0, b - bx, -sy, 1);
        step_to(ly + 1 < by, b + bx, sy, 1);
        step_to(lz > 0, b - bplane, -sz, 2);
        step_to(lz + 1 < bz, b + bplane, sz, 2);
    }
    return {};
}

void GrowState::select(float target) {
    // upper_bound keeps voxels whose cost equals the target, matching the test in expand_until.
    // Costs 0, 1, 1, 14.2, 20 with target 15 select the first four.
    const auto end = std::upper_bound(arrivals_.begin(), arrivals_.end(), target,
                                      [](float t, const std::pair<float, std::uint32_t>& a) { return t < a.first; });
    selected_.resize(static_cast<std::size_t>(end - arrivals_.begin()));
    for (std::size_t i = 0; i < selected_.size(); ++i) selected_[i] = arrivals_[i].second;
}

void GrowState::release() {
    cost_.reset();
    frontier_ = {};
    // Swapping with an empty vector gives the memory back, whereas clear() would keep the
    // capacity.
    std::vector<std::pair<float, std::uint32_t>>().swap(arrivals_);
    std::vector<std::uint32_t>().swap(selected_);
    capped_ = false;
}

}  // namespace qrv::segmentation
