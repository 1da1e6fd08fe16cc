// Known mappings made from real images, for the registration tests that score a result against
// its truth: the thorax CT of one patient at a quarter of its in-plane resolution, a copy of it
// carried by a known mapping (optionally remapped to an MR-like look, on thicker slices, with
// noise), crops of either, and the distances between a found mapping and the truth over the body
// and where a local deformation moves points.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"
#include "support/reg_phantom.hpp"
#include "support/reg_truth.hpp"

namespace qrv::testing::reg_cases {

using geometry::Vec3;
using simulate::SimMapping;
using simulate::SimParams;

// The thorax at a quarter of its in-plane resolution (128 × 128 × 134, 3.9 × 3.9 × 3 mm): the
// anatomy a registration meets, at a size a test can run several times.
inline const volume::Volume& thorax() {
    static const volume::Volume v = quarter_in_plane(std::filesystem::path(real_data_dir()) / "mirp-lung1" / "image");
    return v;
}

// An MR-like look of a CT number: air dark, lung dim, fat bright, soft tissue mid-grey, bone
// dark again (not monotonic).
inline double mr_like(double hu) {
    const double x[] = {-1024, -900, -500, -100, 0, 60, 300, 1500, 4000};
    const double y[] = {0, 40, 120, 900, 520, 460, 150, 60, 60};
    if (hu <= x[0]) return y[0];
    for (int i = 0; i + 1 < 9; ++i)
        if (hu <= x[i + 1]) return y[i] + (y[i + 1] - y[i]) * (hu - x[i]) / (x[i + 1] - x[i]);
    return y[8];
}

// The source's value at a point: trilinear on its lattice, held on the lattice's border past it
// (in-plane that is the air about the patient); with `outside`, whether the point lies more than
// half a slice beyond the first or the last slice, where the source shows no anatomy.
inline float source_value(const volume::Volume& source, const Vec3& p, bool& outside) {
    const Vec3 u = source.grid().index_of(p);
    double at[3] = {u.x, u.y, u.z};
    outside = !(at[2] >= -0.5 && at[2] <= static_cast<double>(source.dims[2]) - 0.5);
    for (int a = 0; a < 3; ++a) at[a] = std::clamp(at[a], 0.0, static_cast<double>(source.dims[a]) - 1.0 - 1e-6);
    return source.sample_patient(source.grid().position(at[0], at[1], at[2])).value_or(-1024.0f);
}

// A standard normal number drawn from an index alone (two hashed uniforms, Box-Muller).
inline double gaussian_of(std::size_t index) {
    const auto uniform = [](std::uint64_t x) {
        x += 0x9E3779B97F4A7C15ull;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        x ^= x >> 31;
        return (static_cast<double>(x >> 11) + 0.5) / 9007199254740992.0;
    };
    const double u = uniform(2 * static_cast<std::uint64_t>(index)),
                 v = uniform(2 * static_cast<std::uint64_t>(index) + 1);
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
}

// The moving image: the source carried by the known mapping (moving(F(q)) = source(q)),
// optionally remapped, on the longest run of slices that the source covers wholly; a frame of
// reference of its own (another session). A scanner's image of the moved patient shows anatomy
// wherever its lattice reaches, never a wedge of air where the source ends: with air there, the
// moving image held an edge that the fixed image has nowhere, and deformable runs pulled the fixed
// image's first slices up to 13 mm towards it. With `thick`, on slices twice as thick as the
// source's, each voxel the mean of the carried source across its thickness, as a thicker slice
// averages.
// With `noise_hu` above 0, each voxel carries Gaussian noise of that standard deviation, drawn
// from its index alone (the same image on every run).
// `look` (none: the CT numbers as they are) gives each carried value another modality's look, and
// `map` is any mapping with `inverse` (a moving point to the fixed point it shows).
template <class Map>
volume::Volume moved_as(const volume::Volume& source, const Map& map, double (*look)(double), bool thick = false,
                        double noise_hu = 0.0) {
    volume::Volume out = source;
    out.frame_of_reference_uid = source.frame_of_reference_uid + ".9";
    const int through = thick ? 4 : 1;
    if (thick) {
        out.dims[2] = source.dims[2] / 2;
        out.spacing.z = source.spacing.z * 2.0;
        out.origin = source.grid().position(0.0, 0.0, 0.5);
        out.voxels.resize(out.dims[0] * out.dims[1] * out.dims[2]);
    }
    const auto g = out.grid();
    std::vector<std::uint8_t> covered(out.dims[2], 1);
    par::for_each_index(out.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < out.dims[1]; ++j)
            for (std::size_t i = 0; i < out.dims[0]; ++i) {
                double sum = 0.0;
                for (int t = 0; t < through; ++t) {
                    const double dk = thick ? (static_cast<double>(t) + 0.5) / through - 0.5 : 0.0;
                    const auto p =
                        g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k) + dk);
                    bool outside = false;
                    const double hu = source_value(source, map.inverse(p), outside);
                    if (outside) covered[k] = 0;
                    sum += look ? look(hu) : hu;
                }
                const std::size_t at = (k * out.dims[1] + j) * out.dims[0] + i;
                const double value = sum / through + (noise_hu > 0.0 ? noise_hu * gaussian_of(at) : 0.0);
                out.voxels[at] = static_cast<int16_t>(std::lround(std::clamp(value, -32768.0, 32767.0)));
            }
    });
    // The longest run of covered slices.
    std::size_t best_lo = 0, best_n = 0;
    for (std::size_t k = 0; k < out.dims[2];) {
        if (!covered[k]) {
            ++k;
            continue;
        }
        std::size_t e = k;
        while (e < out.dims[2] && covered[e]) ++e;
        if (e - k > best_n) {
            best_lo = k;
            best_n = e - k;
        }
        k = e;
    }
    const std::size_t plane = out.dims[0] * out.dims[1];
    out.origin = g.position(0.0, 0.0, static_cast<double>(best_lo));
    out.dims[2] = best_n;
    std::copy(out.voxels.begin() + static_cast<std::ptrdiff_t>(best_lo * plane),
              out.voxels.begin() + static_cast<std::ptrdiff_t>((best_lo + best_n) * plane), out.voxels.begin());
    out.voxels.resize(best_n * plane);
    out.update_range();
    return out;
}

inline volume::Volume moved(const volume::Volume& source, const SimMapping& map, bool remap, bool thick = false,
                            double noise_hu = 0.0) {
    return moved_as(source, map, remap ? &mr_like : nullptr, thick, noise_hu);
}

// A box of a volume: along each axis a share `keep` (0..1] of its voxels (at least 2), starting
// a share `from` (0..1) of the voxels it leaves out along that axis.
inline volume::Volume cropped(const volume::Volume& v, const std::array<double, 3>& keep,
                              const std::array<double, 3>& from) {
    volume::Volume out = v;
    std::array<std::size_t, 3> lo{}, n{};
    for (int a = 0; a < 3; ++a) {
        n[a] = std::clamp<std::size_t>(static_cast<std::size_t>(keep[a] * static_cast<double>(v.dims[a]) + 1e-9),
                                       std::min<std::size_t>(2, v.dims[a]), v.dims[a]);
        lo[a] = static_cast<std::size_t>(std::clamp(from[a], 0.0, 1.0) * static_cast<double>(v.dims[a] - n[a]));
    }
    out.dims = n;
    out.origin = v.grid().position(static_cast<double>(lo[0]), static_cast<double>(lo[1]), static_cast<double>(lo[2]));
    out.voxels.resize(n[0] * n[1] * n[2]);
    for (std::size_t k = 0; k < n[2]; ++k)
        for (std::size_t j = 0; j < n[1]; ++j)
            for (std::size_t i = 0; i < n[0]; ++i)
                out.voxels[(k * n[1] + j) * n[0] + i] = v.at(lo[0] + i, lo[1] + j, lo[2] + k);
    out.update_range();
    return out;
}

// The middle 60 % of a volume along every axis.
inline volume::Volume cropped(const volume::Volume& v) { return cropped(v, {0.6, 0.6, 0.6}, {0.5, 0.5, 0.5}); }

// The slices of a volume from a share `lo` of its depth to a share `hi` (0..1): a field that
// ends short of the anatomy along z.
inline volume::Volume slab(const volume::Volume& v, double lo, double hi) {
    volume::Volume out = v;
    const auto first = static_cast<std::size_t>(lo * static_cast<double>(v.dims[2]));
    const auto last = std::max(first + 1, static_cast<std::size_t>(hi * static_cast<double>(v.dims[2])));
    const std::size_t plane = v.dims[0] * v.dims[1];
    out.dims[2] = std::min(last, v.dims[2]) - first;
    out.origin = v.grid().position(0.0, 0.0, static_cast<double>(first));
    out.voxels.assign(v.voxels.begin() + static_cast<std::ptrdiff_t>(first * plane),
                      v.voxels.begin() + static_cast<std::ptrdiff_t>((first + out.dims[2]) * plane));
    out.update_range();
    return out;
}

// A volume resampled onto another's lattice (trilinear; air where it shows nothing), keeping its
// own frame of reference: an image taken on the other's box of anatomy that reaches beyond it.
inline volume::Volume on_box_of(const volume::Volume& v, const volume::Volume& box) {
    volume::Volume out = box;
    out.frame_of_reference_uid = v.frame_of_reference_uid;
    const auto g = box.grid();
    par::for_each_index(box.dims[2], [&](std::size_t k) {
        for (std::size_t j = 0; j < box.dims[1]; ++j)
            for (std::size_t i = 0; i < box.dims[0]; ++i) {
                const auto p = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                out.voxels[(k * box.dims[1] + j) * box.dims[0] + i] =
                    static_cast<int16_t>(std::lround(v.sample_patient(p).value_or(-1024.0f)));
            }
    });
    out.update_range();
    return out;
}

inline SimParams rigid(Vec3 t, Vec3 r) {
    SimParams p;
    p.translation_mm = t;
    p.rotation_deg = r;
    return p;
}

inline SimParams bump(Vec3 b, double sigma) {
    SimParams p;
    p.bump_mm = b;
    p.sigma_mm = sigma;
    return p;
}

// Two rigid motions the tests meet often.
inline const SimParams kTurn10 = rigid({9, -8, 9}, {4, -3, 8.5});     // 14.5 mm, 9.9°
inline const SimParams kTurn15 = rigid({12, 10, -12}, {-5, 6, 12.5});  // 19.7 mm, 14.8°

// Distances between a found mapping and the truth over the fixed image's body voxels (every
// second one on each axis; with `body_ct`, those where that CT of the fixed image's frame is at
// −500 HU or above, for a fixed image of another kind) whose true place lies on the moving image:
// the anatomy both images show. Where the truth leaves the moving image, nothing in the images pins a deformable
// mapping, and it may extrapolate anywhere.
template <class Truth>
truth::Tre tre_inside(const volume::Volume& fixed, const volume::Volume& moving, const Truth& truth,
                      const std::function<Vec3(const Vec3&)>& found, const volume::Volume* body_ct = nullptr) {
    truth::Tre r;
    std::size_t n = 0;
    const auto g = fixed.grid();
    for (std::size_t k = 0; k < fixed.dims[2]; k += 2)
        for (std::size_t j = 0; j < fixed.dims[1]; j += 2)
            for (std::size_t i = 0; i < fixed.dims[0]; i += 2) {
                const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                if (!body_ct ? fixed.at(i, j, k) < -500 : body_ct->sample_patient(q).value_or(-1024.0f) < -500.0f)
                    continue;
                const Vec3 want = truth.forward(q);
                if (!moving.sample_patient(want)) continue;
                const double e = (found(q) - want).length();
                r.mean += e;
                r.max = std::max(r.max, e);
                ++n;
            }
    if (n > 0) r.mean /= static_cast<double>(n);
    return r;
}

// The distances between a found mapping and the truth, as the case table scores a result: over
// the body's tissue (at −500 HU or above), and over the points that the truth's local part (its
// bump) carries at least 1 mm and at least half the bump's height, inside the body's outline (the
// lung the body encloses included, the air about it not) and on the moving image. The outline is
// `body` on the fixed lattice where one is given, else the span along each row from its first
// tissue voxel to its last, which takes in the air over a couch or under a sheet in the row.
// The lung holds the bumps, below the tissue threshold: scored over the tissue alone, rows whose
// bump moved points 8 and 15 mm started 0.03 and 0.22 mm from the truth and barely measured the
// bump; over all it moves 1 mm, a lattice that follows the bump's slopes and misses its peak by
// 2 mm scored 0.7 mm. A result's error is the largest of the three means.
struct Scored {
    double body = 0.0, reach = 0.0, core = 0.0;  // mean mm over each set (0 over an empty one)
    double error() const { return std::max({body, reach, core}); }
};
inline Scored scored(const volume::Volume& fixed, const volume::Volume& moving, const SimMapping& truth,
                     const SimParams& sim, const std::function<Vec3(const Vec3&)>& found,
                     const std::vector<std::uint8_t>* body = nullptr) {
    Scored s;
    s.body = tre_inside(fixed, moving, truth, found).mean;
    if (!sim.bump_active()) return s;
    SimParams rigid_part = sim;
    rigid_part.bump_mm = {};
    const SimMapping without_bump(rigid_part, truth.centre());
    const double half = 0.5 * sim.bump_mm.length();
    const auto g = fixed.grid();
    double reach = 0.0, core = 0.0;
    std::size_t n_reach = 0, n_core = 0;
    for (std::size_t k = 0; k < fixed.dims[2]; k += 2)
        for (std::size_t j = 0; j < fixed.dims[1]; j += 2) {
            // The body's outline along the row: the given outline's voxels, else from the row's
            // first tissue voxel to its last.
            std::size_t lo = 0, hi = fixed.dims[0] - 1;
            if (!body) {
                lo = fixed.dims[0];
                hi = 0;
                for (std::size_t i = 0; i < fixed.dims[0]; ++i)
                    if (fixed.at(i, j, k) >= -500) {
                        lo = std::min(lo, i);
                        hi = i;
                    }
            }
            for (std::size_t i = lo; i <= hi && i < fixed.dims[0]; i += 2) {
                if (body && (*body)[(k * fixed.dims[1] + j) * fixed.dims[0] + i] == 0) continue;
                const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                const Vec3 want = truth.forward(q);
                const double local = (want - without_bump.forward(q)).length();
                if (local < 1.0 || !moving.sample_patient(want)) continue;
                const double e = (found(q) - want).length();
                reach += e;
                ++n_reach;
                if (local < half) continue;
                core += e;
                ++n_core;
            }
        }
    if (n_reach > 0) s.reach = reach / static_cast<double>(n_reach);
    if (n_core > 0) s.core = core / static_cast<double>(n_core);
    return s;
}

// The first series of a folder of the soft-tissue set, as read.
inline volume::Volume sts(const char* modality) {
    progress::Progress quiet;
    auto study =
        loader::load_directory(std::filesystem::path(real_data_dir()) / "mirp-sts003" / modality / "image", quiet);
    if (!study || study->series.empty()) return {};
    auto v = loader::load_series_volume(study->series.front(), quiet);
    return v ? std::move(v->volume) : volume::Volume{};
}

}  // namespace qrv::testing::reg_cases
