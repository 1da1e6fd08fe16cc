/*
 * Carries binary masks from a source lattice to a destination lattice through a spatial transform,
 * so that the landed volume follows the summed occupancy instead of a fixed threshold. For each
 * subject, the forward map bounds a box in the destination, and the backward map is cached on a
 * coarse grid of nodes over that box. Every voxel of the box is then sub-sampled in the source
 * mask through that cache. The resulting occupancies are ranked, and the highest are set until the
 * voxel count matches their sum. A subject that keeps its shape has both maps replaced by one
 * rigid fit first. Closing and filling are a separate, later step on a finished entry, and they
 * update its volume.
 */
#include "analysis/propagate.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/par.hpp"
#include "masks/morphology.hpp"
#include "registration/analysis.hpp"

namespace qrv::propagate {

namespace {

// Half away from zero.
double round_half_away(double v) { return std::round(v); }

// Real → unsigned count: truncates, 0 for negative values and NaN, saturates.
std::size_t to_count(double v) {
    // Written as a negated comparison so that NaN, which fails every comparison, also returns 0.
    if (!(v > 0.0)) return 0;
    // The limit is 2^64, the first double that no longer fits; casting it or anything larger would
    // be undefined behaviour.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(v);
}

// Real → signed integer by truncation: NaN gives 0, out of range saturates.
std::int64_t to_signed(double v) {
    if (std::isnan(v)) return 0;
    // As a double this literal rounds up to 2^63, so `>=` catches every value the cast could not
    // hold.
    if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Spacings are in mm, so the product is mm³ and 1000 of them make a cm³: a 1 x 1 x 3 mm voxel is
// 0.003 cm³.
double voxel_cm3(const volume::Grid& g) { return g.spacing.x * g.spacing.y * g.spacing.z / 1000.0; }

// A range of destination voxel indices per axis; `lo` and `hi` are both inclusive, so loops over
// it run to `<= hi`.
struct Box {
    std::array<std::size_t, 3> lo{0, 0, 0};
    std::array<std::size_t, 3> hi{0, 0, 0};
    bool empty = true;
};

// Bounds where the subject can land: the eight corners of its source extent go through `forward`,
// and the box around their destination indices is widened by a margin. The box only limits the
// search, so too large costs time while too small would cut the structure off.
Box destination_box(const volume::Grid& source, const volume::Grid& destination,
                    const std::pair<morphology::Corner, morphology::Corner>& extent, const PointMap& forward) {
    std::array<double, 3> mlo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity()};
    // The bounds start inverted, so the first usable corner sets both. If every corner maps to NaN
    // they stay inverted, and the clamping below ends in an empty box.
    std::array<double, 3> mhi{-mlo[0], -mlo[1], -mlo[2]};
    for (int c = 0; c < 8; ++c) {
        const double i = static_cast<double>((c & 1) ? extent.second[0] : extent.first[0]);
        const double j = static_cast<double>((c & 2) ? extent.second[1] : extent.first[1]);
        const double k = static_cast<double>((c >= 4) ? extent.second[2] : extent.first[2]);
        const Vec3 u = destination.index_of(forward(source.position(i, j, k)));
        for (int a = 0; a < 3; ++a) {
            const double v = u[a];
            if (std::isnan(v)) continue;
            mlo[a] = std::min(mlo[a], v);
            mhi[a] = std::max(mhi[a], v);
        }
    }
    Box box;
    box.empty = false;
    const std::array<double, 3> sp{destination.spacing.x, destination.spacing.y, destination.spacing.z};
    for (int a = 0; a < 3; ++a) {
        // Only corners are mapped, and a deformation may bulge between them, hence a quarter of
        // the span plus 20 mm plus 4 voxels on each side. With corners at 40 to 80 and 2 mm
        // spacing the margin is 10 + 10 + 4 = 24, giving 16 to 104 before clamping to the lattice.
        const double margin = (mhi[a] - mlo[a]) * 0.25 + 20.0 / sp[a] + 4.0;
        std::size_t lo = to_count(mlo[a] - margin);
        const std::int64_t top = static_cast<std::int64_t>(destination.dims[a]) - 1;
        // The upper end is clamped as a signed number, since a structure mapped below index 0
        // gives a negative value here.
        const std::size_t hi = static_cast<std::size_t>(std::clamp<std::int64_t>(to_signed(mhi[a] + margin), 0, top));
        // A structure wholly past the top of the axis has `lo` above `hi`; pulling it down makes
        // the test below mark the box empty.
        if (lo > hi) lo = hi;
        box.lo[a] = lo;
        box.hi[a] = hi;
        if (hi <= lo) box.empty = true;
    }
    return box;
}

// The trilinear mask value at a continuous source index; 0 outside the lattice's cells (NaN
// included). Each voxel owns the half-cell around its centre, so an index within half a voxel
// outside the first or last centre is clamped onto it: a structure on an edge slice keeps that
// slice. Computed in floats along x, then y, then z.
struct AxisCell {
    std::size_t i0 = 0;
    std::size_t step = 0;  // 1, or 0 on an axis of one voxel
    // Weight of the upper neighbour, from 0 at `i0` to 1 at `i0 + step`.
    float f = 0.0f;
};
inline bool axis_cell(double s, std::size_t n, AxisCell& out) {
    const double top = static_cast<double>(n) - 1.0;
    // The range is half open, from -0.5 up to but not including top + 0.5, and both tests are
    // negated so that NaN is rejected.
    if (!(s >= -0.5) || !(s < top + 0.5)) return false;
    const double c = std::clamp(s, 0.0, top);
    if (n < 2) {
        out = {0, 0, 0.0f};
        return true;
    }
    // Capping at n - 2 keeps the upper neighbour inside the lattice. With n = 10 and s = 9.3, c is
    // 9, i0 is 8 and f is 1, so voxel 9 is read in full and voxel 10 is not touched.
    const auto i0 = std::min(static_cast<std::size_t>(c), n - 2);
    out = {i0, 1, static_cast<float>(c - static_cast<double>(i0))};
    return true;
}
// Mask bytes are used as numbers, so the result is a fraction between 0 and 1 only for a mask of
// zeros and ones.
inline float mask_at(std::span<const std::uint8_t> mask, const std::array<std::size_t, 3>& dims, const Vec3& s) {
    AxisCell cx, cy, cz;
    if (!axis_cell(s.x, dims[0], cx) || !axis_cell(s.y, dims[1], cy) || !axis_cell(s.z, dims[2], cz)) return 0.0f;
    const std::size_t i0 = cx.i0, j0 = cy.i0, k0 = cz.i0;
    const float fx = cx.f, fy = cy.f, fz = cz.f;
    // On an axis of one voxel the stride becomes 0, so both ends of the interpolation read the
    // same voxel and no index leaves the mask.
    const std::size_t row = dims[0] * cy.step, slice = dims[0] * dims[1] * cz.step, dx = cx.step;
    const std::size_t b = k0 * dims[0] * dims[1] + j0 * dims[0] + i0;
    auto v = [&](std::size_t idx) { return static_cast<float>(mask[idx]); };
    auto lerp = [](float a, float c, float f) { return a + (c - a) * f; };
    const float x00 = lerp(v(b), v(b + dx), fx);
    const float x10 = lerp(v(b + row), v(b + row + dx), fx);
    const float x01 = lerp(v(b + slice), v(b + slice + dx), fx);
    const float x11 = lerp(v(b + slice + row), v(b + slice + row + dx), fx);
    return lerp(lerp(x00, x10, fy), lerp(x01, x11, fy), fz);
}

// The occupancy pass over the box: candidates of each z plane in y-then-x order, planes in
// ascending z. Per row and per (y, z) sub-sample offset the cache is first interpolated across y
// and z at every x node, so a sub-sample costs one interpolation along x. The pool takes blocks of
// rows of a plane, whose candidates join in plane, then block order: the same list on any split.
std::vector<std::pair<std::uint32_t, float>> occupancy_pass(const volume::Grid& source, const volume::Grid& destination,
                                                            std::span<const std::uint8_t> mask, const Box& box,
                                                            const MapCache& cache, const std::vector<double>& ox,
                                                            const std::vector<double>& oy,
                                                            const std::vector<double>& oz) {
    const std::size_t dnx = destination.dims[0], dny = destination.dims[1];
    // Each sub-sample's share of the voxel: with two offsets on each axis there are 8 sub-samples,
    // each worth 0.125.
    const float w = 1.0f / static_cast<float>(ox.size() * oy.size() * oz.size());
    const std::size_t planes = box.hi[2] - box.lo[2] + 1;
    const std::size_t rows = box.hi[1] - box.lo[1] + 1;
    constexpr std::size_t kRowsPerBlock = 16;
    const std::size_t blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
    const std::size_t nnx = cache.nodes[0], nny = cache.nodes[1];
    const std::size_t lines = oy.size() * oz.size();
    auto node = [&](std::size_t i, std::size_t j, std::size_t k) -> const Vec3& {
        return cache.points[(k * nny + j) * nnx + i];
    };
    auto mix = [](const Vec3& a, const Vec3& b, double t) { return a * (1.0 - t) + b * t; };
    std::vector<std::vector<std::pair<std::uint32_t, float>>> per_block(planes * blocks);
    // A task number encodes plane and block: with 3 blocks per plane, task 7 is the third plane (7
    // / 3 = 2) and its second block (7 % 3 = 1), starting 16 rows above the box's first. Each task
    // writes only to its own list, so no locking is needed.
    par::for_each_index(planes * blocks, [&](std::size_t task) {
        const std::size_t z = box.lo[2] + task / blocks;
        const std::size_t y_lo = box.lo[1] + (task % blocks) * kRowsPerBlock;
        const std::size_t y_hi = std::min(box.hi[1], y_lo + kRowsPerBlock - 1);
        auto& out = per_block[task];
        // Laid out as one run of `nnx` points per (z offset, y offset) pair, with the y offset
        // varying faster; the reading loop below must use the same indexing.
        std::vector<Vec3> line(lines * nnx);  // one buffer per block, reused row by row
        for (std::size_t y = y_lo; y <= y_hi; ++y) {
            for (std::size_t c = 0; c < oz.size(); ++c) {
                std::size_t cz = 0, cy = 0;
                double fz = 0.0, fy = 0.0;
                // `locate` caps the cell at the second to last node, which is why `cz + 1` and `cy
                // + 1` can be read without a check.
                cache.locate(2, static_cast<double>(z) + oz[c], cz, fz);
                for (std::size_t b = 0; b < oy.size(); ++b) {
                    cache.locate(1, static_cast<double>(y) + oy[b], cy, fy);
                    Vec3* l = line.data() + (c * oy.size() + b) * nnx;
                    for (std::size_t i = 0; i < nnx; ++i)
                        l[i] = mix(mix(node(i, cy, cz), node(i, cy + 1, cz), fy),
                                   mix(node(i, cy, cz + 1), node(i, cy + 1, cz + 1), fy), fz);
                }
            }
            for (std::size_t x = box.lo[0]; x <= box.hi[0]; ++x) {
                float acc = 0.0f;
                for (std::size_t c = 0; c < oz.size(); ++c)
                    for (std::size_t b = 0; b < oy.size(); ++b) {
                        const Vec3* l = line.data() + (c * oy.size() + b) * nnx;
                        for (const double o : ox) {
                            std::size_t cx = 0;
                            double fx = 0.0;
                            cache.locate(0, static_cast<double>(x) + o, cx, fx);
                            // The cache yields a point in source space, not an index, so it still
                            // has to go through the source lattice's `index_of`.
                            acc += mask_at(mask, source.dims, source.index_of(mix(l[cx], l[cx + 1], fx)));
                        }
                    }
                const float occupancy = acc * w;
                // Voxels without any occupancy are left out, so `land` cannot pick one. The flat
                // index fits 32 bits because `check_destination` refuses larger lattices.
                if (occupancy > 0.0f) out.emplace_back(static_cast<std::uint32_t>((z * dny + y) * dnx + x), occupancy);
            }
        }
    });
    std::size_t total = 0;
    for (const auto& p : per_block) total += p.size();
    std::vector<std::pair<std::uint32_t, float>> candidates;
    candidates.reserve(total);
    for (auto& p : per_block) candidates.insert(candidates.end(), p.begin(), p.end());
    return candidates;
}

}  // namespace

// Voxels between cache nodes along an axis, aiming at about 3 mm and never below one voxel:
// spacing 1 mm gives 3, 2 mm gives 2 (1.5 rounds up), and 10 mm gives 1.
std::size_t node_step(double spacing_mm) {
    const double r = round_half_away(3.0 / spacing_mm);
    return std::max<std::size_t>(1, to_count(r));
}

// Offsets from the voxel centre, in destination voxels, spread evenly with about one sample per
// source voxel. A 3 mm destination over a 1 mm source gives -1/3, 0 and 1/3; a destination finer
// than the source gives the centre alone. The cap of 4 per axis bounds the cost at 64 samples per
// voxel.
std::vector<double> sub_sample_offsets(double destination_spacing, double source_spacing) {
    const double r = round_half_away(destination_spacing / source_spacing);
    const std::size_t n = std::clamp<std::size_t>(to_count(r), 1, 4);
    std::vector<double> out(n);
    for (std::size_t k = 0; k < n; ++k) out[k] = (static_cast<double>(k) + 0.5) / static_cast<double>(n) - 0.5;
    return out;
}

// Evaluates `backward` once per node, so that the occupancy pass interpolates between nodes
// instead of calling the transform for each sub-sample. Nodes may lie past the destination's edge,
// as positions are computed, not looked up. `backward` runs inside the parallel loop and must
// tolerate concurrent calls.
MapCache MapCache::build(const volume::Grid& destination, const std::array<std::size_t, 3>& lo,
                         const std::array<std::size_t, 3>& step, const std::array<std::size_t, 3>& nodes,
                         const PointMap& backward) {
    MapCache c;
    c.lo = lo;
    c.step = step;
    c.nodes = nodes;
    const std::size_t per_plane = nodes[0] * nodes[1];
    c.points.resize(per_plane * nodes[2]);
    par::for_each_index(nodes[2], [&](std::size_t k) {
        // Each plane of nodes has its own slice of the array, x fastest, then y; every reader of
        // `points` relies on that order.
        Vec3* out = c.points.data() + k * per_plane;
        const double z = static_cast<double>(lo[2] + k * step[2]);
        for (std::size_t j = 0; j < nodes[1]; ++j) {
            const double y = static_cast<double>(lo[1] + j * step[1]);
            for (std::size_t i = 0; i < nodes[0]; ++i) {
                const double x = static_cast<double>(lo[0] + i * step[0]);
                *out++ = backward(destination.position(x, y, z));
            }
        }
    });
    return c;
}

// Finds the node cell holding destination index `u` on axis `a`, and the fraction within it. With
// lo 10 and step 3, u = 17.5 gives t = 2.5, hence cell 2 and f = 0.5. Below the first node the
// result is held at that node; past the last one f exceeds 1 and the map is extrapolated linearly.
// Needs at least two nodes on the axis, or `top` would wrap around.
void MapCache::locate(int a, double u, std::size_t& cell, double& f) const {
    const double t = std::max((u - static_cast<double>(lo[a])) / static_cast<double>(step[a]), 0.0);
    const double fl = std::floor(t);
    const std::size_t top = nodes[a] - 2;
    cell = fl >= static_cast<double>(top) ? top : static_cast<std::size_t>(fl);
    f = t - static_cast<double>(cell);
}

// The cached map at a single continuous destination index, returned as a point in source space.
// Rounding depends on the order of interpolation, so a change of order here must be made in the
// occupancy pass too.
Vec3 MapCache::sample(double ux, double uy, double uz) const {
    std::size_t cx = 0, cy = 0, cz = 0;
    double fx = 0.0, fy = 0.0, fz = 0.0;
    locate(0, ux, cx, fx);
    locate(1, uy, cy, fy);
    locate(2, uz, cz, fz);
    const std::size_t nx = nodes[0], ny = nodes[1];
    auto at = [&](std::size_t i, std::size_t j, std::size_t k) -> const Vec3& { return points[(k * ny + j) * nx + i]; };
    auto mix = [](const Vec3& a, const Vec3& b, double t) { return a * (1.0 - t) + b * t; };
    // The same order as the occupancy pass: across y, then z, then x.
    auto yz = [&](std::size_t i) {
        return mix(mix(at(i, cy, cz), at(i, cy + 1, cz), fy), mix(at(i, cy, cz + 1), at(i, cy + 1, cz + 1), fy), fz);
    };
    return mix(yz(cx), yz(cx + 1), fx);
}

// Fits one rigid transform to how `forward` moves the mask's voxels. The result runs backwards,
// from destination to source, which is how `Carry::one` applies it. Returns nothing for an empty
// mask or one of the wrong length.
std::optional<RigidFitOver> rigid_fit_over(std::span<const std::uint8_t> mask, const volume::Grid& source,
                                           const PointMap& forward) {
    if (mask.size() != source.voxel_count()) return std::nullopt;
    const std::size_t n = morphology::count_set(mask);
    if (n == 0) return std::nullopt;
    // Stride that keeps the fit to at most 4000 points: 10000 set voxels give k = 3, so 3334 are
    // taken.
    const std::size_t k = (n + 3999) / 4000;
    std::vector<std::size_t> taken;
    taken.reserve((n + k - 1) / k);
    std::size_t rank = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] == 0) continue;
        // The stride counts set voxels, not lattice positions, so the sample is spread over the
        // whole structure in storage order.
        if (rank % k == 0) taken.push_back(i);
        ++rank;
    }
    const std::size_t nx = source.dims[0], ny = source.dims[1];
    std::vector<Vec3> p(taken.size()), q(taken.size());
    par::for_each_index(taken.size(), [&](std::size_t t) {
        const std::size_t idx = taken[t];
        p[t] = source.position(static_cast<double>(idx % nx), static_cast<double>((idx / nx) % ny),
                               static_cast<double>(idx / (nx * ny)));
        q[t] = forward(p[t]);
    });
    // The mapped points come first and the source points second; swapping them would reverse the
    // direction that the caller expects.
    const auto fit = registration::analysis::fit_rigid(q, p);
    Vec3 c;
    for (const Vec3& v : q) c += v;
    // The rotation centre is the mean of the mapped points, so it lies in destination space, like
    // the points the transform is applied to.
    c = c * (1.0 / static_cast<double>(q.size()));
    // Degrees to radians: the fit reports its angles in degrees, and they are converted before the
    // transform is made.
    constexpr double rad = 0.017453292519943295;
    const auto rigid = registration::RigidTransform::make(
        {fit.rotation_deg.x * rad, fit.rotation_deg.y * rad, fit.rotation_deg.z * rad, fit.translation.x,
         fit.translation.y, fit.translation.z},
        c);
    return RigidFitOver{rigid, fit.residual};
}

// Sets as many voxels as the occupancies add up to, highest first, so the volume survives without
// a threshold. Occupancies 0.9, 0.8, 0.5 and 0.4 sum to 2.6, so the first three are set. It only
// writes ones and clears nothing: `mask` must arrive zeroed and cover every candidate index.
Landed land(std::vector<std::pair<std::uint32_t, float>> candidates, std::span<std::uint8_t> mask) {
    Landed out;
    for (const auto& c : candidates) out.total += static_cast<double>(c.second);
    const std::size_t wanted = to_count(round_half_away(out.total));
    // Rounding must not ask for more voxels than there are candidates.
    const std::size_t n = std::min(wanted, candidates.size());
    // Highest occupancy first in the IEEE total order (positive floats order as their bits),
    // then the smaller index: a strict total order, so the chosen set is fully determined.
    auto before = [](const std::pair<std::uint32_t, float>& a, const std::pair<std::uint32_t, float>& b) {
        // `nth_element` needs a consistent ordering, which a plain float comparison would not give
        // for NaN. Flipping the lower bits of negative values makes their integer order follow
        // their numeric order.
        const auto ba = std::bit_cast<std::int32_t>(a.second), bb = std::bit_cast<std::int32_t>(b.second);
        const auto ka = ba < 0 ? (ba ^ 0x7fffffff) : ba;
        const auto kb = bb < 0 ? (bb ^ 0x7fffffff) : bb;
        if (ka != kb) return ka > kb;
        return a.first < b.first;
    };
    // Only the set of chosen voxels matters, not their order, so a partition replaces a full sort.
    // With n = 0 the position n - 1 would lie before the list, and when all are chosen there is
    // nothing to separate.
    if (n > 0 && n < candidates.size())
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n - 1), candidates.end(),
                         before);
    for (std::size_t i = 0; i < n; ++i) mask[candidates[i].first] = 1;
    out.voxels = n;
    return out;
}

namespace {

// What one carry of subjects shares: the lattices, the mapping both ways and the sub-samples.
struct Carry {
    // Held by reference, so both lattices must outlive the object.
    const volume::Grid& source;
    const volume::Grid& destination;
    PointMap forward_t, backward_t;
    std::array<std::size_t, 3> step{};
    std::vector<double> ox, oy, oz;

    // The maps built here capture `transform` by reference, so it too must outlive the object and
    // any copy of its maps.
    Carry(const volume::Grid& s, const volume::Grid& d, const registration::Transform3& transform, bool to_moving)
        : source(s), destination(d) {
        const std::array<double, 3> dsp{d.spacing.x, d.spacing.y, d.spacing.z};
        const std::array<double, 3> ssp{s.spacing.x, s.spacing.y, s.spacing.z};
        step = {node_step(dsp[0]), node_step(dsp[1]), node_step(dsp[2])};
        // Sub-samples: every combination of the axes' offsets, z outermost, x innermost.
        ox = sub_sample_offsets(dsp[0], ssp[0]);
        oy = sub_sample_offsets(dsp[1], ssp[1]);
        oz = sub_sample_offsets(dsp[2], ssp[2]);
        const PointMap map = [&transform](const Vec3& p) { return transform.map(p); };
        const PointMap unmap = [&transform](const Vec3& p) { return transform.unmap(p); };
        // `forward_t` takes source points to the destination and `backward_t` the reverse;
        // `to_moving` decides which of the transform's two directions plays which part.
        forward_t = to_moving ? map : unmap;
        backward_t = to_moving ? unmap : map;
    }

    // The subject's entry, landed into `mask` (zeros on the destination lattice); nothing for a
    // subject that is empty or of the wrong length.
    std::optional<Propagated> one(const Subject& s, std::span<std::uint8_t> mask) const {
        if (s.mask.size() != source.voxel_count()) return std::nullopt;
        const auto extent = morphology::mask_extent(s.mask, source.dims);
        if (!extent.box) return std::nullopt;
        const double v_dst = voxel_cm3(destination);

        Propagated entry;
        entry.surface_cm3 = s.surface_cm3;
        entry.name = s.name;
        entry.colour = s.colour;
        entry.volume_before_cm3 = static_cast<double>(extent.count) * voxel_cm3(source);

        // Local copies, since a subject that keeps its shape replaces them and the next subject
        // must start from the shared maps again.
        PointMap forward = forward_t, backward = backward_t;
        if (s.keep_shape) {
            if (auto fit = rigid_fit_over(s.mask, source, forward_t)) {
                const registration::RigidTransform r = fit->rigid;
                // The fit runs from destination to source, so applying it is the backward map and
                // its inverse the forward one. Both must be replaced together, or the box would be
                // sought in a different place from where the samples land.
                backward = [r](const Vec3& p) { return registration::rigid_apply(r, p); };
                forward = [r](const Vec3& p) { return registration::rigid_inverse(r, p); };
                entry.deformation_left_out_mm = fit->residual_mm;
            }
        }

        const Box box = destination_box(source, destination, *extent.box, forward);
        // A subject that lands outside the destination still yields an entry, with its volume
        // before but no landed voxels, unlike the invalid subjects above, which yield nothing.
        if (box.empty) return entry;
        std::array<std::size_t, 3> nodes{};
        // The extra two guarantee at least two nodes and a last node beyond the box: from 10 to 20
        // with step 3 there are 5 nodes, at 10, 13, 16, 19 and 22.
        for (int a = 0; a < 3; ++a) nodes[a] = (box.hi[a] - box.lo[a]) / step[a] + 2;
        const MapCache cache = MapCache::build(destination, box.lo, step, nodes, backward);
        auto candidates = occupancy_pass(source, destination, s.mask, box, cache, ox, oy, oz);
        const Landed landed = land(std::move(candidates), mask);
        entry.landed_voxels = landed.voxels;
        entry.volume_after_cm3 = static_cast<double>(landed.voxels) * v_dst;
        // The unrounded sum of the occupancies, whereas `volume_after_cm3` counts whole voxels;
        // the two normally differ by up to half a voxel.
        entry.occupancy_cm3 = landed.total * v_dst;
        return entry;
    }
};

// Run before any carry. An axis without voxels would give `destination_box` an upper limit of -1,
// below the lower limit passed to `clamp`, and candidate indices are stored in 32 bits.
Status check_destination(const volume::Grid& destination) {
    if (destination.dims[0] == 0 || destination.dims[1] == 0 || destination.dims[2] == 0)
        return fail(ErrorKind::InvalidArgument, "the destination lattice has no voxels");
    if (destination.voxel_count() > std::numeric_limits<std::uint32_t>::max())
        return fail(ErrorKind::InvalidArgument, "the destination lattice has too many voxels");
    return {};
}

}  // namespace

// Carries each subject into a mask of its own. Subjects that are empty or of the wrong length are
// skipped without an error, so the result may be shorter than `subjects` and must not be matched
// to it by position.
Result<std::vector<Propagated>> propagate(const volume::Grid& source, const volume::Grid& destination,
                                          const registration::Transform3& transform, bool to_moving,
                                          std::span<const Subject> subjects, progress::ProgressSink& progress) {
    if (subjects.empty()) return fail(ErrorKind::InvalidArgument, "nothing selected to propagate");
    if (auto ok = check_destination(destination); !ok) return std::unexpected(std::move(ok.error()));
    const Carry carry(source, destination, transform, to_moving);
    std::vector<Propagated> out;
    const std::size_t count = subjects.size();
    for (std::size_t si = 0; si < count; ++si) {
        const Subject& s = subjects[si];
        // Cancellation is checked between subjects only, and it discards the entries already
        // finished.
        if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        progress.report(fmt::format("Propagating {} ({}/{})", s.name, si + 1, count),
                        static_cast<float>(si) / static_cast<float>(count));
        // `one` makes the same check; doing it here avoids allocating a destination mask for
        // nothing.
        if (s.mask.size() != source.voxel_count()) continue;
        std::vector<std::uint8_t> mask(destination.voxel_count(), 0);
        auto entry = carry.one(s, mask);
        if (!entry) continue;
        entry->mask = std::move(mask);
        out.push_back(std::move(*entry));
    }
    progress.report("done", 1.0f);
    return out;
}

// Carries one subject into a buffer the caller owns. The buffer must be zeroed beforehand, because
// voxels already set stay set without being counted. The returned entry's own `mask` is not
// filled.
Result<std::optional<Propagated>> propagate_into(const volume::Grid& source, const volume::Grid& destination,
                                                 const registration::Transform3& transform, bool to_moving,
                                                 const Subject& subject, std::span<std::uint8_t> mask) {
    if (auto ok = check_destination(destination); !ok) return std::unexpected(std::move(ok.error()));
    if (mask.size() != destination.voxel_count())
        return fail(ErrorKind::InvalidArgument, "the mask to land in is not of the destination lattice");
    return Carry(source, destination, transform, to_moving).one(subject, mask);
}

// Optionally closes gaps and fills holes in a landed entry, then updates its voxel count and
// volume. `occupancy_cm3` keeps describing the carry itself.
void Finish::apply(Propagated& entry, const volume::Grid& grid, progress::ProgressSink& progress) const {
    if (!(close_mm > 0.0) && !fill) return;
    if (entry.landed_voxels == 0) return;
    const morphology::Dims dims = grid.dims;
    const morphology::Spacing sp{grid.spacing.x, grid.spacing.y, grid.spacing.z};
    // Also leaves alone entries from `propagate_into`, whose voxels lie in the caller's buffer.
    if (entry.mask.size() != grid.voxel_count()) return;
    const int axis = static_cast<int>(grid.canonical_axes().first[0]);
    if (close_mm > 0.0) {
        progress.report("Closing gaps", 0.0f);
        // The work goes on in a copy, so if any step of this branch fails the entry keeps its mask
        // and figures as they were.
        auto d = morphology::dilate_mm(entry.mask, dims, sp, close_mm);
        if (!d) return;
        double erode_radius = close_mm * 0.5;
        if (fill) {
            progress.report("Filling", 0.4f);
            // Filling comes between dilation and erosion, so a hole whose rim only closes once
            // dilated is filled as well.
            if (!morphology::fill_holes_2d(*d, dims, axis)) return;
            erode_radius = close_mm;
        }
        auto e = morphology::erode_mm(*d, dims, sp, erode_radius);
        if (!e) return;
        // The union with the landed mask means erosion cannot remove a voxel that was set before.
        for (std::size_t i = 0; i < entry.mask.size(); ++i)
            entry.mask[i] = (entry.mask[i] != 0 || (*e)[i] != 0) ? 1 : 0;
    } else {
        progress.report("Filling", 0.0f);
        if (!morphology::fill_holes_2d(entry.mask, dims, axis)) return;
    }
    // Both figures derive from the mask and have to be refreshed together after it changes.
    entry.landed_voxels = morphology::count_set(entry.mask);
    entry.volume_after_cm3 = static_cast<double>(entry.landed_voxels) * voxel_cm3(grid);
}

}  // namespace qrv::propagate
