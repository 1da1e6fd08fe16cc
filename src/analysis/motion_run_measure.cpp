// The measures the steps of the motion run share: grey levels, probe points and the gaps between
// fits, the check of a model's reading (its residual shift), and the planes without a slice.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/motion_run_internal.hpp"
#include "base/hash.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"

namespace qrv::workflow::motion::steps {

namespace {

// The shift search in miss_of tries steps of 4, 2, 1, 0.5 and 0.25 mm. All are powers of two, so
// halving is exact and the 0.25 mm step is still tried before the loop ends.
constexpr double kMissFirstStepMm = 4.0;
constexpr double kMissLastStepMm = 0.25;
// Limits the length of the whole shift from zero, not of a single step.
constexpr double kMissFarthestMm = 20.0;

}  // namespace

// Spacing is in mm, so the product is mm³ and a thousand of those make one cm³.
double voxel_cm3(const volume::Grid& g) { return g.spacing.x * g.spacing.y * g.spacing.z / 1000.0; }

// The bytes are cleared explicitly, in parallel blocks of 1 MiB, so the result doesn't rest on
// what resize leaves in new elements.
LandingMask zeroed_mask(std::size_t n) {
    LandingMask m;
    m.resize(n);
    std::uint8_t* p = m.data();
    par::for_each_range(n, std::size_t{1} << 20,
                        [p](std::size_t lo, std::size_t hi) { std::memset(p + lo, 0, hi - lo); });
    return m;
}

// Returns lowest, mean and highest real value under the mask, in that order. A mask of another
// size than the volume, or one with nothing set, gives no value rather than zeros.
std::optional<std::array<double, 3>> grey_of(const volume::Volume& v, std::span<const std::uint8_t> mask) {
    if (mask.size() != v.voxels.size()) return std::nullopt;
    struct Acc {
        double lo = std::numeric_limits<double>::infinity();
        double hi = -std::numeric_limits<double>::infinity();
        double sum = 0.0;
        std::size_t n = 0;
    };
    const std::size_t plane = v.dims[0] * v.dims[1];
    const std::size_t slices = plane == 0 ? 0 : mask.size() / plane;
    std::vector<Acc> per(slices);
    // Each plane is summed by itself and the sums are then added in plane order, so the rounding
    // of the mean doesn't depend on how the pool scheduled the planes.
    par::for_each_index(slices, [&](std::size_t k) {
        Acc a;
        for (std::size_t i = k * plane; i < (k + 1) * plane; ++i) {
            if (!mask[i]) continue;
            const double x = v.real_value(v.voxels[i]);
            a.lo = std::min(a.lo, x);
            a.hi = std::max(a.hi, x);
            a.sum += x;
            ++a.n;
        }
        // Each task writes only its own slot, so no lock is needed.
        per[k] = a;
    });
    Acc all;
    for (const auto& a : per) {
        // A plane without mask voxels still holds +infinity and -infinity here, which leave min
        // and max unchanged.
        all.lo = std::min(all.lo, a.lo);
        all.hi = std::max(all.hi, a.hi);
        all.sum += a.sum;
        all.n += a.n;
    }
    if (all.n == 0) return std::nullopt;
    return std::array<double, 3>{all.lo, all.sum / static_cast<double>(all.n), all.hi};
}

// Only sets voxels, never clears them, so phases can be joined in any order. The blocks within one
// call don't overlap, but two calls on the same accumulator would; carry_and_measure holds
// itv_mutex around it.
void or_into(Mask& acc, std::span<const std::uint8_t> m) {
    const std::size_t n = std::min(acc.size(), m.size());
    par::for_each_range(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i)
            if (m[i]) acc[i] = 1;
    });
}

RegQa record_of(const std::string& phase, MotionModel model, std::optional<std::string> target, std::string text,
                const registration::RegistrationResult& r, bool local) {
    RegQa q;
    q.phase = phase;
    q.model = model;
    q.target = std::move(target);
    q.text = std::move(text);
    if (r.analysis.overlap)
        q.image_dice = std::make_pair(r.analysis.overlap->dice_before, r.analysis.overlap->dice_after);
    q.metric = RegQa::Metric{std::string(registration::metric_label(r.metric)), r.initial_metric, r.final_metric,
                             r.iterations, r.elapsed_s};
    // The folded share becomes a percentage, 0.002 giving 0.2. A local fit records 0 without
    // reading the Jacobian.
    q.folding_pct = local ? 0.0 : r.analysis.jacobian.folded * 100.0;
    q.displacement_p95_mm = r.analysis.displacement.p95;
    q.warnings = r.warnings;
    return q;
}

bool has(const std::vector<MotionModel>& models, MotionModel m) {
    return std::find(models.begin(), models.end(), m) != models.end();
}

// The pointer refers into the list and is valid only as long as the list is neither changed nor
// destroyed. With duplicate names the first wins; without a match it is null.
const ContouredTarget* contoured_named(const std::vector<ContouredTarget>& list, const std::string& name) {
    for (const auto& c : list)
        if (c.name == name) return &c;
    return nullptr;
}

// Gives either no points, for an empty mask, or nine: the centroid first, then the eight corners
// of the mask's index box, all as patient positions.
std::vector<geometry::Vec3> probe_points(const Mask& mask, const volume::Grid& g) {
    // Each plane's box and sums on its own, then combined in plane order.
    struct Part {
        std::array<std::size_t, 2> lo{std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
        std::array<std::size_t, 2> hi{0, 0};
        std::array<double, 2> sum{0.0, 0.0};
        std::size_t n = 0;
    };
    const std::size_t plane = g.dims[0] * g.dims[1];
    const auto parts = par::map_index(g.dims[2], [&](std::size_t k) {
        Part p;
        // A plane the mask is too short to cover counts as empty instead of being read past the
        // end.
        if (mask.size() < (k + 1) * plane) return p;
        for (std::size_t j = 0; j < g.dims[1]; ++j) {
            const std::uint8_t* row = mask.data() + (k * g.dims[1] + j) * g.dims[0];
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                if (!row[i]) continue;
                p.lo = {std::min(p.lo[0], i), std::min(p.lo[1], j)};
                p.hi = {std::max(p.hi[0], i), std::max(p.hi[1], j)};
                p.sum[0] += static_cast<double>(i);
                p.sum[1] += static_cast<double>(j);
                ++p.n;
            }
        }
        return p;
    });
    std::array<std::size_t, 3> lo{g.dims[0], g.dims[1], g.dims[2]}, hi{0, 0, 0};
    std::array<double, 3> sum{0.0, 0.0, 0.0};
    std::size_t n = 0;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        // An empty plane must be skipped: its index k would otherwise stretch the box along the
        // third axis.
        if (p.n == 0) continue;
        lo = {std::min(lo[0], p.lo[0]), std::min(lo[1], p.lo[1]), std::min(lo[2], k)};
        hi = {std::max(hi[0], p.hi[0]), std::max(hi[1], p.hi[1]), std::max(hi[2], k)};
        sum[0] += p.sum[0];
        sum[1] += p.sum[1];
        // Every set voxel of the plane has the same k, so the plane adds k once per voxel: 5
        // voxels on plane 12 add 60.
        sum[2] += static_cast<double>(k) * static_cast<double>(p.n);
        n += p.n;
    }
    std::vector<geometry::Vec3> out;
    if (n == 0) return out;
    const double c = static_cast<double>(n);
    out.push_back(g.position(sum[0] / c, sum[1] / c, sum[2] / c));
    // The three bits of the corner number choose the high or low end per axis: corner 5 is binary
    // 101, so high i, low j, high k.
    for (std::size_t corner = 0; corner < 8; ++corner)
        out.push_back(g.position(static_cast<double>((corner & 1) != 0 ? hi[0] : lo[0]),
                                 static_cast<double>((corner & 2) != 0 ? hi[1] : lo[1]),
                                 static_cast<double>((corner & 4) != 0 ? hi[2] : lo[2])));
    return out;
}

// For two rigid transforms the difference is affine, so its length over a box peaks at a corner;
// the corners from probe_points therefore bound the gap for the whole box. No points give 0.
double largest_gap(const registration::Transform3& a, const registration::Transform3& b,
                   const std::vector<geometry::Vec3>& points) {
    double most = 0.0;
    for (const auto& q : points) most = std::max(most, (a.map(q) - b.map(q)).length());
    return most;
}

// Collects the voxels within kMissRegionMm of the mask as two parallel lists, whole-volume index
// and real value, which miss_of reads together. Mismatched sizes, an empty mask or a failed
// dilation give empty lists.
MissRegion miss_region(const Mask& mask, const volume::Volume& ref) {
    MissRegion r;
    const std::size_t nx = ref.dims[0], ny = ref.dims[1];
    if (mask.size() != ref.voxels.size() || nx * ny == 0) return r;
    const auto box = morphology::mask_extent(mask, {ref.dims[0], ref.dims[1], ref.dims[2]}).box;
    if (!box) return r;
    // The grown mask is made on the volume cut past the mask's box grown by the radius and a voxel:
    // nothing beyond is within reach, and every line of the distance passes still starts at index
    // 0, so the voxels kept are those of the whole volume's dilation.
    const double sp[3] = {ref.spacing.x, ref.spacing.y, ref.spacing.z};
    morphology::Dims cut{};
    for (int a = 0; a < 3; ++a) {
        const double reach = kMissRegionMm / sp[a];
        const std::size_t room = ref.dims[a] - 1 - box->second[a];
        // With a reach of 5.5 voxels, a box ending at index 100 and 200 voxels on the axis, room
        // is 99 and the cut is 100 + 5 + 3 = 108. Requiring reach + 2 to be below room keeps the
        // cut inside the volume; otherwise, or with unusable spacing, the axis stays whole.
        cut[a] = sp[a] > 0.0 && std::isfinite(reach) && reach + 2.0 < static_cast<double>(room)
                     ? box->second[a] + static_cast<std::size_t>(reach) + 3
                     : ref.dims[a];
    }
    Mask part(cut[0] * cut[1] * cut[2]);
    // Rows are copied one by one because the cut has shorter rows and planes than the volume.
    par::for_each_index(cut[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < cut[1]; ++j)
            std::copy_n(mask.begin() + static_cast<std::ptrdiff_t>((k * ny + j) * nx), cut[0],
                        part.begin() + static_cast<std::ptrdiff_t>((k * cut[1] + j) * cut[0]));
    });
    auto grown = morphology::dilate_mm(part, cut, {sp[0], sp[1], sp[2]}, kMissRegionMm);
    if (!grown || grown->size() != part.size()) return r;
    // Plane by plane side by side, joined in plane order.
    const auto parts = par::map_index(cut[2], [&](std::size_t k) {
        MissRegion plane;
        for (std::size_t j = 0; j < cut[1]; ++j)
            for (std::size_t i = 0; i < cut[0]; ++i)
                if ((*grown)[(k * cut[1] + j) * cut[0] + i]) {
                    // Only the high ends were cut, so i, j and k are the same in both; just the
                    // strides change back to the volume's.
                    const std::size_t at = (k * ny + j) * nx + i;
                    plane.at.push_back(at);
                    plane.ref.push_back(static_cast<float>(ref.real_value(ref.voxels[at])));
                }
        return plane;
    });
    for (const auto& p : parts) {
        r.at.insert(r.at.end(), p.at.begin(), p.at.end());
        r.ref.insert(r.ref.end(), p.ref.begin(), p.ref.end());
    }
    return r;
}

// Looks for the extra shift, added after the mapping, that brings the phase's grey values closest
// to the reference's, by a descent along the six axis directions. A shift near zero means the
// mapping already fits as well as this search can tell.
std::optional<Miss> miss_of(const std::vector<std::size_t>& at, const std::vector<float>& ref_values,
                            const volume::Grid& ref_grid, const volume::Volume& phase,
                            const registration::Transform3& t) {
    if (at.empty()) return std::nullopt;
    const std::size_t nx = ref_grid.dims[0], nxy = ref_grid.dims[0] * ref_grid.dims[1];
    // The shift is added after the mapping, so the points are mapped once and each trial only
    // samples the phase again.
    std::vector<geometry::Vec3> mapped(at.size());
    par::for_each_range(at.size(), 4096, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t q = lo; q < hi; ++q) {
            const std::size_t i = at[q];
            // Undoes the linear index: with 10 voxels a row and 200 a plane, 437 becomes (7, 3,
            // 2).
            mapped[q] = t.map(ref_grid.position(double(i % nx), double((i % nxy) / nx), double(i / nxy)));
        }
    });
    // The mean difference under a shift, over the points that map inside the phase at every shift
    // tried so far would need a second pass; points outside simply do not count.
    using Sum = std::pair<double, std::size_t>;
    const auto difference = [&](const geometry::Vec3& d) -> std::optional<double> {
        const Sum s = par::reduce(
            mapped.size(), 4096, Sum{0.0, 0},
            [&](std::size_t lo, std::size_t hi) {
                Sum part{0.0, 0};
                for (std::size_t q = lo; q < hi; ++q) {
                    const auto v = phase.sample_patient(mapped[q] + d);
                    if (!v) continue;
                    part.first += std::abs(phase.real_value(*v) - double(ref_values[q]));
                    ++part.second;
                }
                return part;
            },
            [](Sum a, Sum b) { return Sum{a.first + b.first, a.second + b.second}; });
        // With no point inside the phase there is no mean, which must not pass for a perfect match
        // of 0.
        if (s.second == 0) return std::nullopt;
        return s.first / double(s.second);
    };
    const auto zero = difference({});
    if (!zero) return std::nullopt;
    Miss m{{}, *zero, *zero};
    static const geometry::Vec3 kAxes[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // The step is halved only when no direction improves, so a good direction is followed
    // repeatedly at the same step. Each move strictly lowers the difference, so the search can't
    // circle.
    for (double step = kMissFirstStepMm; step >= kMissLastStepMm;) {
        std::optional<std::pair<geometry::Vec3, double>> best;
        for (const auto& axis : kAxes) {
            const geometry::Vec3 d = m.shift + axis * step;
            if (d.length() > kMissFarthestMm) continue;
            const auto v = difference(d);
            // Strictly less: on a tie the present shift stays, and between equal directions the
            // earlier axis wins.
            if (v && *v < m.at_shift && (!best || *v < best->second)) best = std::pair{d, *v};
        }
        if (best) {
            m.shift = best->first;
            m.at_shift = best->second;
        } else {
            step /= 2.0;
        }
    }
    return m;
}

// Without local fits the margin passed in is ignored and the default one is used; the result is
// never below kMissRegionMm.
double gap_reach(bool local_fits, double margin) {
    return std::max(kMissRegionMm, check_margin(local_fits ? margin : kDefaultLocalRigidMarginMm));
}

// Hashes the stored voxel values as they lie in memory; grid and rescaling don't enter the digest.
std::string voxel_digest(const volume::Volume& v) {
    return hash::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(v.voxels.data()), v.voxels.size() * sizeof(v.voxels[0])));
}

// Compares depths along the grid's normal, not patient z, so tilted stacks work too. A box from 10
// to 40 mm with a reach of 20 keeps planes from -10 to 60 mm, both ends included. load_phase
// leaves a phase out when this returns anything for a target.
std::vector<std::size_t> empty_planes_within(const std::vector<std::size_t>& empty, const volume::Grid& grid,
                                             const std::vector<geometry::Vec3>& box, double reach_mm) {
    std::vector<std::size_t> out;
    if (box.empty()) return out;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& q : box) {
        lo = std::min(lo, q.dot(grid.normal));
        hi = std::max(hi, q.dot(grid.normal));
    }
    for (const std::size_t k : empty) {
        const double depth = grid.position(0, 0, static_cast<double>(k)).dot(grid.normal);
        if (depth >= lo - reach_mm && depth <= hi + reach_mm) out.push_back(k);
    }
    return out;
}

std::string planes_text(const std::vector<std::size_t>& planes, const volume::Grid& grid) {
    std::vector<std::string> z;
    z.reserve(planes.size());
    for (const std::size_t k : planes)
        z.push_back(text::plain(std::round(grid.position(0, 0, static_cast<double>(k)).z * 100.0) / 100.0));
    return fmt::format("z {}", fmt::join(z, ", "));
}

}  // namespace qrv::workflow::motion::steps
