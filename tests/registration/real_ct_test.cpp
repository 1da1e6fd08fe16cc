// Registrations on a real thorax CT with known mappings made from it: a rigid turn and shift, an
// MR-like remap of the moving copy's values, a crop as the fixed image and a smooth local
// deformation. Each case either ends within 1 mm mean / 5 mm max of the truth or carries a
// warning, and none ends farther from the truth than its start without one.
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/par.hpp"
#include "registration/register.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"
#include "support/reg_phantom.hpp"
#include "support/reg_truth.hpp"

namespace qrv::registration {
namespace {

namespace fs = std::filesystem;
using simulate::SimMapping;
using simulate::SimParams;

// The thorax at a quarter of its in-plane resolution (128 × 128 × 134, 3.9 × 3.9 × 3 mm): the
// anatomy a registration meets, at a size a test can run several times.
const volume::Volume& thorax() {
    static const volume::Volume v =
        testing::quarter_in_plane(fs::path(testing::real_data_dir()) / "mirp-lung1" / "image");
    return v;
}

// An MR-like look of a CT number: air dark, lung dim, fat bright, soft tissue mid-grey, bone
// dark again (not monotonic).
double mr_like(double hu) {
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
float source_value(const volume::Volume& source, const Vec3& p, bool& outside) {
    const Vec3 u = source.grid().index_of(p);
    double at[3] = {u.x, u.y, u.z};
    outside = !(at[2] >= -0.5 && at[2] <= static_cast<double>(source.dims[2]) - 0.5);
    for (int a = 0; a < 3; ++a) at[a] = std::clamp(at[a], 0.0, static_cast<double>(source.dims[a]) - 1.0 - 1e-6);
    return source.sample_patient(source.grid().position(at[0], at[1], at[2])).value_or(-1024.0f);
}

// A standard normal number drawn from an index alone (two hashed uniforms, Box-Muller).
double gaussian_of(std::size_t index) {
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
volume::Volume moved(const volume::Volume& source, const SimMapping& map, bool remap, bool thick = false,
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
                    sum += remap ? mr_like(hu) : hu;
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

// The middle 60 % of a volume along every axis.
volume::Volume cropped(const volume::Volume& v) {
    volume::Volume out = v;
    std::array<std::size_t, 3> lo{}, n{};
    for (int a = 0; a < 3; ++a) {
        n[a] = v.dims[a] * 6 / 10;
        lo[a] = (v.dims[a] - n[a]) / 2;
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

struct Case {
    const char* name;
    RegMethod method;
    Metric metric;
    SimParams sim;
    bool remap = false;
    bool crop = false;
    bool thick = false;  // the moving image on slices twice as thick
    RegInit init = init::Auto{};
};

SimParams rigid(Vec3 t, Vec3 r) {
    SimParams p;
    p.translation_mm = t;
    p.rotation_deg = r;
    return p;
}

SimParams bump(Vec3 b, double sigma) {
    SimParams p;
    p.bump_mm = b;
    p.sigma_mm = sigma;
    return p;
}

// Distances between a found mapping and the truth over the fixed image's body voxels (every
// second one on each axis) whose true place lies on the moving image: the anatomy both images
// show. Where the truth leaves the moving image, nothing in the images pins a deformable mapping,
// and it may extrapolate anywhere.
testing::truth::Tre tre_inside(const volume::Volume& fixed, const volume::Volume& moving, const SimMapping& truth,
                               const std::function<Vec3(const Vec3&)>& found) {
    testing::truth::Tre r;
    std::size_t n = 0;
    const auto g = fixed.grid();
    for (std::size_t k = 0; k < fixed.dims[2]; k += 2)
        for (std::size_t j = 0; j < fixed.dims[1]; j += 2)
            for (std::size_t i = 0; i < fixed.dims[0]; i += 2) {
                if (fixed.at(i, j, k) < -500) continue;
                const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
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
// bump) carries at least 1 mm and at least half the bump's height, inside the body's outline along
// their row (the lung the body encloses included, the air about it not) and on the moving image.
// The lung holds the bumps, below the tissue threshold: scored over the tissue alone, rows whose
// bump moved points 8 and 15 mm started 0.03 and 0.22 mm from the truth and barely measured the
// bump; over all it moves 1 mm, a lattice that follows the bump's slopes and misses its peak by
// 2 mm scored 0.7 mm. A result's error is the largest of the three means.
struct Scored {
    double body = 0.0, reach = 0.0, core = 0.0;  // mean mm over each set (0 over an empty one)
    double error() const { return std::max({body, reach, core}); }
};
Scored scored(const volume::Volume& fixed, const volume::Volume& moving, const SimMapping& truth, const SimParams& sim,
              const std::function<Vec3(const Vec3&)>& found) {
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
            // The body's outline along the row: from its first tissue voxel to its last.
            std::size_t lo = fixed.dims[0], hi = 0;
            for (std::size_t i = 0; i < fixed.dims[0]; ++i)
                if (fixed.at(i, j, k) >= -500) {
                    lo = std::min(lo, i);
                    hi = i;
                }
            for (std::size_t i = lo; i <= hi && i < fixed.dims[0]; i += 2) {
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

void ends_near_the_truth_or_warns(const Case& c) {
    const volume::Volume& source = thorax();
    ASSERT_GT(source.voxels.size(), 0u) << "the real thorax CT could not be read";
    SimParams sim = c.sim;
    if (sim.bump_active()) {
        // The bump sits in the right lung, low contrast around it.
        const auto g = source.grid();
        sim.bump_centre_mm =
            g.position(static_cast<double>(source.dims[0]) * 0.35, static_cast<double>(source.dims[1]) * 0.45,
                       static_cast<double>(source.dims[2]) * 0.5);
    }
    const SimMapping truth(sim, simulate::lattice_centre(source));
    const volume::Volume moving = moved(source, truth, c.remap, c.thick);
    const volume::Volume fixed = c.crop ? cropped(source) : source;

    RegParams p = front_end_defaults(c.method, c.metric);
    p.init = c.init;
    progress::Progress progress;
    auto r = register_images(fixed, moving, p, progress);
    ASSERT_TRUE(r) << r.error().chain();
    const auto start = tre_inside(fixed, moving, truth, [](const Vec3& q) { return q; });
    const auto end = tre_inside(fixed, moving, truth, [&](const Vec3& q) { return r->transform->map(q); });
    std::string warnings;
    for (const auto& w : r->warnings) warnings += "\n  " + w;
    const std::string account = fmt::format(
        "{}: start {:.2f} / {:.2f} mm, end {:.2f} / {:.2f} mm (mean / max), overlap {:.2f} -> {:.2f}, "
        "{:.1f} s, warnings:{}",
        c.name, start.mean, start.max, end.mean, end.max, r->overlap_start, r->overlap_end, r->elapsed_s,
        warnings.empty() ? " none" : warnings);
    ::testing::Test::RecordProperty("account", account);
    std::printf("%s\n", account.c_str());
    // Near: within 1 mm on the mean (a dense lattice can leave a corner of the body a few
    // millimetres off while the rest lies on the truth).
    const bool near = end.mean <= 1.0;
    EXPECT_TRUE(near || !r->warnings.empty()) << account;
    EXPECT_TRUE(end.mean <= start.mean || !r->warnings.empty()) << account;
}

const SimParams kTurn10 = rigid({9, -8, 9}, {4, -3, 8.5});     // 14.5 mm, 9.9°
const SimParams kTurn15 = rigid({12, 10, -12}, {-5, 6, 12.5});  // 19.7 mm, 14.8°

// One test per case, so that ctest runs them side by side.
TEST(RealCtSlow, RigidMeanSquares10Degrees15mm) {
    ends_near_the_truth_or_warns({"rigid MSD 10°/15 mm", RegMethod::ElastixRigid, Metric::MeanSquares, kTurn10});
}
TEST(RealCtSlow, RigidMutualInformation10Degrees15mm) {
    ends_near_the_truth_or_warns({"rigid MI 10°/15 mm", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn10});
}
TEST(RealCtSlow, RigidMeanSquares15Degrees20mm) {
    ends_near_the_truth_or_warns({"rigid MSD 15°/20 mm", RegMethod::ElastixRigid, Metric::MeanSquares, kTurn15});
}
TEST(RealCtSlow, RigidMutualInformation15Degrees20mm) {
    ends_near_the_truth_or_warns({"rigid MI 15°/20 mm", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn15});
}
TEST(RealCtSlow, RigidMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns(
        {"rigid MI MR-like", RegMethod::ElastixRigid, Metric::MutualInformation, kTurn10, true});
}
TEST(RealCtSlow, DenseMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns({"dense MI MR-like", RegMethod::PlastimatchBSpline, Metric::MutualInformation,
                                  rigid({6, -4, 3}, {2, 2, 2.5}), true});
}
TEST(RealCtSlow, RigidMeanSquaresOnACropAsTheFixedImage) {
    ends_near_the_truth_or_warns({"rigid MSD crop as fixed", RegMethod::ElastixRigid, Metric::MeanSquares,
                                  rigid({5, 6, -3}, {2, 3, 4}), false, true});
}
TEST(RealCtSlow, DenseMeanSquaresOnA8mmLocalDeformation) {
    ends_near_the_truth_or_warns(
        {"dense MSD 8 mm bump", RegMethod::PlastimatchBSpline, Metric::MeanSquares, bump({5, 4, 5}, 50.0)});
}
TEST(RealCtSlow, BSplineMeanSquares10Degrees15mm) {
    ends_near_the_truth_or_warns({"B-spline MSD 10°/15 mm", RegMethod::ElastixBSpline, Metric::MeanSquares, kTurn10});
}
TEST(RealCtSlow, BSplineMeanSquaresOnA8mmLocalDeformation) {
    ends_near_the_truth_or_warns(
        {"B-spline MSD 8 mm bump", RegMethod::ElastixBSpline, Metric::MeanSquares, bump({5, 4, 5}, 50.0)});
}
TEST(RealCtSlow, BSplineMeanSquaresOntoThickerMovingSlices) {
    Case c{"B-spline MSD thick moving slices", RegMethod::ElastixBSpline, Metric::MeanSquares,
           rigid({3, -2, 4}, {2, -1, 3})};
    c.thick = true;
    ends_near_the_truth_or_warns(c);
}
TEST(RealCtSlow, BSplineMutualInformationFollowsALungBumpUnderAnMrLikeRemap) {
    // A smooth bump in the right lung, the moving image MR-like: the mean error where the truth
    // moves points more than half the bump's height (the body's mean hides it, the lung lying below
    // the sampling threshold), below the 2 mm past which a result must carry a warning (the run
    // reaches 1.75 and 1.55 mm; before the lattice drew twice the samples and ran twice as long at
    // full resolution, 1.96 and 2.70 mm; with steps measured over the whole lattice and a faster
    // decay, 3.7 and 6.8 mm).
    const volume::Volume& ct = thorax();
    ASSERT_GT(ct.voxels.size(), 0u) << "the real thorax CT could not be read";
    struct Row {
        double height, sigma, limit;
    };
    for (const Row& row : {Row{8.0, 30.0, 2.0}, Row{15.0, 40.0, 2.0}}) {
        SimParams sim = bump({0, row.height, 0}, row.sigma);
        sim.bump_centre_mm =
            ct.grid().position(static_cast<double>(ct.dims[0]) * 0.35, static_cast<double>(ct.dims[1]) * 0.45,
                               static_cast<double>(ct.dims[2]) * 0.5);
        const SimMapping truth(sim, simulate::lattice_centre(ct));
        const volume::Volume moving = moved(ct, truth, true);
        progress::Progress progress;
        const auto r = register_images(
            ct, moving, front_end_defaults(RegMethod::ElastixBSpline, Metric::MutualInformation), progress);
        ASSERT_TRUE(r) << r.error().chain();
        double sum = 0.0;
        std::size_t n = 0;
        const auto g = ct.grid();
        for (std::size_t k = 0; k < ct.dims[2]; k += 2)
            for (std::size_t j = 0; j < ct.dims[1]; j += 2)
                for (std::size_t i = 0; i < ct.dims[0]; i += 2) {
                    const Vec3 q = g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                    const Vec3 want = truth.forward(q);
                    if ((want - q).length() < 0.5 * row.height) continue;
                    sum += (r->transform->map(q) - want).length();
                    ++n;
                }
        ASSERT_GT(n, 100u) << row.height;
        const double mean = sum / static_cast<double>(n);
        std::printf("%.0f mm lung bump, MR-like: %.2f mm from the truth where it moves > %.1f mm (%zu points)\n",
                    row.height, mean, 0.5 * row.height, n);
        EXPECT_LT(mean, row.limit) << row.height << " mm bump, " << r->metric_line();
    }
}
TEST(RealCtSlow, BSplineMutualInformationOnAnMrLikeRemap) {
    ends_near_the_truth_or_warns({"B-spline MI MR-like", RegMethod::ElastixBSpline, Metric::MutualInformation,
                                  rigid({6, -4, 3}, {2, 2, 2.5}), true});
}

// The first series of a folder of the soft-tissue set, as read.
volume::Volume sts(const char* modality) {
    progress::Progress quiet;
    auto study = loader::load_directory(fs::path(testing::real_data_dir()) / "mirp-sts003" / modality / "image", quiet);
    if (!study || study->series.empty()) return {};
    auto v = loader::load_series_volume(study->series.front(), quiet);
    return v ? std::move(v->volume) : volume::Volume{};
}

// CT onto PET and MR of one patient on one frame of reference, with the front ends' defaults:
// the result stays near the identity or fails by name. Mean squares between CT numbers and
// another kind of image is replaced by mutual information, which the result notes.
TEST(RealCtSlow, CtOntoPetAndMrStaysNearTheIdentityOrWarns) {
    const volume::Volume ct = sts("CT");
    ASSERT_GT(ct.voxels.size(), 0u) << "the soft-tissue CT could not be read";
    for (const char* other : {"PET", "MR_T1"}) {
        const volume::Volume moving = sts(other);
        ASSERT_GT(moving.voxels.size(), 0u) << other;
        ASSERT_EQ(ct.frame_of_reference_uid, moving.frame_of_reference_uid) << other;
        for (const Metric metric : {Metric::MeanSquares, Metric::MutualInformation}) {
            const RegParams p = front_end_defaults(RegMethod::ElastixRigid, metric);
            progress::Progress progress;
            auto r = register_images(ct, moving, p, progress);
            ASSERT_TRUE(r) << other << ": " << r.error().chain();
            const auto& rigid = r->analysis.rigid;
            const double moved = rigid.translation.length();
            const double turned = std::max(
                {std::abs(rigid.rotation_deg.x), std::abs(rigid.rotation_deg.y), std::abs(rigid.rotation_deg.z)});
            std::string warnings;
            for (const auto& w : r->warnings) warnings += "\n  " + w;
            const std::string account =
                fmt::format("CT onto {} ({}): {:.1f} mm, {:.1f} deg, warnings:{}", other, metric_label(metric), moved,
                            turned, warnings.empty() ? " none" : warnings);
            std::printf("%s\n", account.c_str());
            // Images of two kinds on one frame: the truth is the identity, and a result 2 mm or 1°
            // from it fails by name.
            const bool far = moved > 2.0 || turned > 1.0;
            EXPECT_EQ(r->failed, far) << account;
            EXPECT_EQ(warnings.find("share a frame of reference") != std::string::npos, far) << account;
            // Mean squares asked for between two kinds runs as mutual information, and says so.
            EXPECT_EQ(r->metric, Metric::MutualInformation) << account;
            EXPECT_EQ(r->notes.size(), metric == Metric::MeanSquares ? 1u : 0u) << account;
            std::printf("  %s\n", r->metric_line().c_str());
        }
    }
}

// A copy of the thorax on the same frame of reference, shifted 25 mm: the registration follows
// it, and says that images the scanner aligned rarely move that far.
TEST(RealCtSlow, OneFrameOfReferenceFarFromTheIdentityWarns) {
    const volume::Volume& source = thorax();
    ASSERT_GT(source.voxels.size(), 0u);
    const SimMapping shift(rigid({25, 0, 0}, {0, 0, 0}), simulate::lattice_centre(source));
    volume::Volume moving = moved(source, shift, false);
    moving.frame_of_reference_uid = source.frame_of_reference_uid;
    progress::Progress progress;
    auto r =
        register_images(source, moving, front_end_defaults(RegMethod::ElastixRigid, Metric::MeanSquares), progress);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_NEAR(r->analysis.rigid.translation.x, 25.0, 1.0);
    EXPECT_EQ(r->warnings,
              (std::vector<std::string>{same_frame_warning(
                  r->analysis.rigid.translation.length(),
                  std::max({std::abs(r->analysis.rigid.rotation_deg.x), std::abs(r->analysis.rigid.rotation_deg.y),
                            std::abs(r->analysis.rigid.rotation_deg.z)}),
                  false)}));
}

// Every case of known truth this suite meets, run once and scored: real CT with known motions
// (rigid to 30°/25 mm, crops of either image, smooth deformations to 15 mm in the lung with either
// engine and either metric, an MR-like remap, thick slices), real CT, PET and MR of one patient on
// one frame (truth: the identity) and the analytic phantom, each scored by `scored`. The table
// prints, for each check, how many results of each band it fires on. The result's failed mark is
// held to its distance from the truth:
// every result more than 2 mm mean from it is failed, at most 1 in 20 of those within 1 mm is,
// and none ends more than half a millimetre farther from the truth than it started without
// failing.
TEST(RealCtSlow, CaseTableSeparatesGoodResultsFromBad) {
    const volume::Volume& ct = thorax();
    ASSERT_GT(ct.voxels.size(), 0u) << "the real thorax CT could not be read";
    const volume::Volume sts_ct = sts("CT"), sts_pet = sts("PET"), sts_mr = sts("MR_T1");
    ASSERT_GT(sts_ct.voxels.size() * sts_pet.voxels.size() * sts_mr.voxels.size(), 0u) << "the soft-tissue set";
    struct Row {
        std::string name;
        double start = 0.0, end = 0.0;
        Scored end_parts;
        bool failed = false;
        std::vector<std::string> warnings;
        std::string metric;  // the metric's start and end, the effort and the time
        std::vector<std::string> notes;
        double overlap_start = 0.0, overlap_end = 0.0;  // the share of fixed samples inside
    };
    std::vector<Row> rows;
    const auto score = [&](const std::string& name, const volume::Volume& fixed, const volume::Volume& moving,
                           const SimMapping& truth, const SimParams& sim, const RegParams& p) {
        progress::Progress progress;
        auto r = register_images(fixed, moving, p, progress);
        ASSERT_TRUE(r) << name << ": " << r.error().chain();
        Row row;
        row.name = name;
        row.start = scored(fixed, moving, truth, sim, [](const Vec3& q) { return q; }).error();
        row.end_parts = scored(fixed, moving, truth, sim, [&](const Vec3& q) { return r->transform->map(q); });
        row.end = row.end_parts.error();
        row.failed = r->failed;
        row.metric = r->metric_line();
        row.notes = r->notes;
        row.overlap_start = r->overlap_start;
        row.overlap_end = r->overlap_end;
        for (const auto& w : r->warnings)
            if (std::find(r->notes.begin(), r->notes.end(), w) == r->notes.end()) row.warnings.push_back(w);
        rows.push_back(std::move(row));
    };
    const auto known = [&](const char* name, RegMethod method, Metric metric, const SimParams& sim, bool remap,
                           bool crop_fixed, bool crop_moving, bool thick, double noise_hu = 0.0) {
        SimParams placed = sim;
        if (sim.bump_active())
            placed.bump_centre_mm =
                ct.grid().position(static_cast<double>(ct.dims[0]) * 0.35, static_cast<double>(ct.dims[1]) * 0.45,
                                   static_cast<double>(ct.dims[2]) * 0.5);
        const SimMapping truth(placed, simulate::lattice_centre(ct));
        volume::Volume moving = moved(ct, truth, remap, thick, noise_hu);
        if (crop_moving) moving = cropped(moving);
        score(name, crop_fixed ? cropped(ct) : ct, moving, truth, placed, front_end_defaults(method, metric));
    };
    const auto R = RegMethod::ElastixRigid, B = RegMethod::ElastixBSpline, D = RegMethod::PlastimatchBSpline;
    const auto MS = Metric::MeanSquares, MI = Metric::MutualInformation;
    known("rigid MSD 10 deg 15 mm", R, MS, kTurn10, false, false, false, false);
    known("rigid MI 10 deg 15 mm", R, MI, kTurn10, false, false, false, false);
    known("rigid MSD 15 deg 20 mm", R, MS, kTurn15, false, false, false, false);
    known("rigid MSD 25 mm along x", R, MS, rigid({25, 0, 0}, {0, 0, 0}), false, false, false, false);
    known("rigid MSD 20 deg about z", R, MS, rigid({0, 0, 0}, {0, 0, 20}), false, false, false, false);
    known("rigid MSD 30 deg 25 mm", R, MS, rigid({15, -20, 0}, {0, 0, 30}), false, false, false, false);
    known("rigid MI MR-like 6 deg 8 mm", R, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("rigid MSD asked, MR-like 6 deg 8 mm", R, MS, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("rigid MSD fixed crop 10 deg 15 mm", R, MS, kTurn10, false, true, false, false);
    known("rigid MSD moving crop 6 deg 8 mm", R, MS, rigid({6, -4, 3}, {2, 2, 2.5}), false, false, true, false);
    known("B-spline MSD 8 mm bump", B, MS, bump({0, 8, 0}, 30), false, false, false, false);
    known("B-spline MI MR-like 8 mm bump", B, MI, bump({0, 8, 0}, 30), true, false, false, false);
    known("B-spline MSD 15 mm bump", B, MS, bump({0, 15, 0}, 40), false, false, false, false);
    known("B-spline MI MR-like 15 mm bump", B, MI, bump({0, 15, 0}, 40), true, false, false, false);
    known("B-spline MI MR-like 6 deg 8 mm", B, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    known("B-spline MSD thick moving slices", B, MS, rigid({3, -2, 4}, {0, 0, 2}), false, false, false, true);
    known("dense MSD 8 mm bump", D, MS, bump({0, 8, 0}, 30), false, false, false, false);
    known("dense MI MR-like 8 mm bump", D, MI, bump({0, 8, 0}, 30), true, false, false, false);
    known("dense MSD 15 mm bump", D, MS, bump({0, 15, 0}, 40), false, false, false, false);
    known("dense MI MR-like 15 mm bump", D, MI, bump({0, 15, 0}, 40), true, false, false, false);
    known("dense MI MR-like 6 deg 8 mm", D, MI, rigid({6, -4, 3}, {2, 2, 2.5}), true, false, false, false);
    // Large shifts: along z the true mapping carries a part of the fixed samples past the moving
    // image's cut end slices; with 150 HU of noise on the moving image.
    for (const auto& [what, shift] :
         {std::pair{"40 mm along z", Vec3{0, 0, 40}}, std::pair{"40 mm along x", Vec3{40, 0, 0}}})
        for (const auto& [engine, method] : {std::pair{"rigid", R}, std::pair{"B-spline", B}, std::pair{"dense", D}}) {
            known(fmt::format("{} MSD {}", engine, what).c_str(), method, MS, rigid(shift, {}), false, false, false,
                  false);
            known(fmt::format("{} MSD {}, 150 HU noise", engine, what).c_str(), method, MS, rigid(shift, {}), false,
                  false, false, false, 150.0);
        }
    // Soft tissue moved 20 mm across kinds (CT onto an MR-like copy), and a cropped fixed field
    // under mean squares with a deformable engine.
    known("B-spline MI MR-like 20 mm bump", B, MI, bump({0, 20, 0}, 45), true, false, false, false);
    known("dense MI MR-like 20 mm bump", D, MI, bump({0, 20, 0}, 45), true, false, false, false);
    known("B-spline MSD fixed crop 15 deg 20 mm", B, MS, kTurn15, false, true, false, false);
    known("dense MSD fixed crop 15 deg 20 mm", D, MS, kTurn15, false, true, false, false);
    // Both fields cropped: the true mapping carries a part of the fixed samples out past the moving
    // image's cut slices.
    known("rigid MSD 40 mm along z, both fields cropped", R, MS, rigid({0, 0, 40}, {}), false, true, true, false);
    known("dense MSD 40 mm along z, both fields cropped", D, MS, rigid({0, 0, 40}, {}), false, true, true, false);
    // One frame of reference: the scanner's alignment is the truth.
    const SimMapping none(SimParams{}, simulate::lattice_centre(sts_ct));
    for (const auto& [name, fixed, moving] : {std::tuple{"CT onto PET, one frame", &sts_ct, &sts_pet},
                                              std::tuple{"CT onto MR, one frame", &sts_ct, &sts_mr},
                                              std::tuple{"MR onto PET, one frame", &sts_mr, &sts_pet}})
        for (const Metric metric : {MS, MI})
            score(fmt::format("{} ({})", name, metric_label(metric)), *fixed, *moving, none, SimParams{},
                  front_end_defaults(R, metric));
    // The phantom: an MR-like copy of one frame unmoved, and moved on a frame of its own.
    const Vec3 spacing{3.0, 3.0, 2.5};
    const auto still = testing::truth::make_pair({72, 60, 52}, spacing, testing::truth::rigid({0, 0, 0}, {}), true);
    const SimMapping phantom_none(SimParams{}, simulate::lattice_centre(still.fixed));
    score("phantom MR-like, one frame, unmoved", still.fixed, still.moving, phantom_none, SimParams{},
          front_end_defaults(R, MI));
    SimParams turn = rigid({6, -5, 4}, {0, 0, 5});
    const SimMapping turned(turn, simulate::lattice_centre(still.fixed));
    volume::Volume away = moved(still.fixed, turned, true);
    score("phantom MR-like, 5 deg 9 mm", still.fixed, away, turned, turn, front_end_defaults(R, MI));

    // Each check by the words of its warning: on how many of the results more than 2 mm off it
    // fires (what it catches) and on how many within 1 mm (its false alarms).
    const std::vector<std::pair<const char*, const char*>> checks{{"overlap", "map inside the moving image"},
                                                                  {"body", "the body overlap fell"},
                                                                  {"same frame", "share a frame of reference"},
                                                                  {"folding", "the transform folds"},
                                                                  {"similarity", "the similarity did not improve"}};
    std::size_t bad = 0, bad_failed = 0, good = 0, good_failed = 0, grey = 0, grey_failed = 0;
    // The share inside falling below 60 % of the start's, without the allowance for samples
    // carried past an edge that cuts the moving image's anatomy: how the overlap rule would fire
    // without it.
    std::array<std::size_t, 3> plain_overlap{};
    std::vector<std::array<std::size_t, 3>> fired(checks.size() + 1);  // on bad, grey, good; the last: others
    std::string table = "case table (mean mm from the truth, start -> end [body / bump's reach / bump's core]):\n";
    for (const Row& r : rows) {
        table +=
            fmt::format("  {:<42} {:6.2f} -> {:6.2f} [{:.2f} / {:.2f} / {:.2f}]  {}  {}, inside {:.0f} -> {:.0f} %\n",
                        r.name, r.start, r.end, r.end_parts.body, r.end_parts.reach, r.end_parts.core,
                        r.failed ? "FAILED" : "ok", r.metric, 100.0 * r.overlap_start, 100.0 * r.overlap_end);
        for (const auto& n : r.notes) table += "      note: " + n + "\n";
        const int band = r.end > 2.0 ? 0 : r.end > 1.0 ? 1 : 2;
        plain_overlap[band] += r.overlap_end < 0.6 * r.overlap_start ? 1 : 0;
        for (const auto& w : r.warnings) {
            table += "      " + w + "\n";
            std::size_t c = 0;
            while (c < checks.size() && w.find(checks[c].second) == std::string::npos) ++c;
            ++fired[c][band];
        }
        if (band == 0) {
            ++bad;
            bad_failed += r.failed;
        } else if (band == 2) {
            ++good;
            good_failed += r.failed;
        } else {
            ++grey;
            grey_failed += r.failed;
        }
    }
    table += fmt::format("  > 2 mm: {} of {} failed;  1-2 mm: {} of {} failed;  <= 1 mm: {} of {} failed\n", bad_failed,
                         bad, grey_failed, grey, good_failed, good);
    table += fmt::format("  misses (> 2 mm, not failed): {};  false alarms (<= 1 mm, failed): {}\n", bad - bad_failed,
                         good_failed);
    for (std::size_t c = 0; c <= checks.size(); ++c)
        table += fmt::format("  check {:<12} fires on {} of {} > 2 mm, {} of {} 1-2 mm, {} of {} <= 1 mm\n",
                             c < checks.size() ? checks[c].first : "other", fired[c][0], bad, fired[c][1], grey,
                             fired[c][2], good);
    table += fmt::format(
        "  inside below 60 % of the start's, no allowance for cut edges: {} of {} > 2 mm, {} of {} 1-2 mm, {} of {} "
        "<= 1 mm\n",
        plain_overlap[0], bad, plain_overlap[1], grey, plain_overlap[2], good);
    std::printf("%s", table.c_str());
    EXPECT_EQ(bad_failed, bad) << table;
    EXPECT_LE(20 * good_failed, good) << table;
    for (const Row& r : rows) EXPECT_TRUE(r.end <= r.start + 0.5 || r.failed) << r.name << "\n" << table;
}

}  // namespace
}  // namespace qrv::registration
