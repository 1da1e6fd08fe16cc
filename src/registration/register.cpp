#include "registration/register.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/par.hpp"
#include "registration/elastix.hpp"
#include "registration/plastimatch.hpp"

namespace qrv::registration {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An image in CT numbers by its content: at least 0.5 % of its voxels (every 7th counted) at
// air's −1000 HU give or take 150 in its own unit. A lowest value below −499 alone is not enough:
// an MR-like remap can reach it without holding any air.
bool content_in_hu(const volume::Volume& v) {
    const std::size_t n = std::min(v.voxels.size(), v.dims[0] * v.dims[1] * v.dims[2]);
    if (n == 0 || !(v.real_value(v.min_value) < -850.0)) return false;
    const std::size_t air = par::reduce((n + 6) / 7, 4096, std::size_t{0},
                                        [&](std::size_t b, std::size_t e) {
                                            std::size_t k = 0;
                                            for (std::size_t i = b; i != e; ++i) {
                                                const double x = v.real_value(v.voxels[7 * i]);
                                                k += x >= -1150.0 && x <= -850.0;
                                            }
                                            return k;
                                        },
                                        [](std::size_t a, std::size_t b) { return a + b; });
    return static_cast<double>(air) >= 0.005 * static_cast<double>((n + 6) / 7);
}

// The kind of an image as the checks compare it: its Modality when the caller gave one, else
// "CT" for an image of CT numbers and "non-CT" for any other.
struct Kind {
    std::string name;
    bool ct = false;
};
Kind kind_of(const volume::Volume& v, std::string_view modality) {
    if (!modality.empty()) return {std::string(modality), modality == "CT"};
    const bool ct = content_in_hu(v);
    return {ct ? "CT" : "non-CT", ct};
}

// Two kinds differ when both Modalities are known and differ, else when only one image holds CT
// numbers.
bool kinds_differ(const Kind& a, const Kind& b, const RegParams& p) {
    if (!p.fixed_modality.empty() && !p.moving_modality.empty()) return a.name != b.name;
    return a.ct != b.ct;
}

// How far (mm, degrees) a result may move two images of one frame of reference before it is
// named. Two CTs of one frame (the phases of a 4D scan, a repeat on the planning frame) move by
// breathing and by set-up: 20 mm and 10°. Images of two kinds, or two non-CT images of one
// frame, come from one scanner session whose frame already aligns them: the truth is the
// identity, and a result 2 mm or 1° from it is already off by more than a good registration
// ends (a turn of 1° moves points 80 mm from its centre by 1.4 mm).
struct FrameLimit {
    double mm, deg;
};
FrameLimit same_frame_limit(const Kind& fixed, const Kind& moving, bool differ) {
    if (!differ && fixed.ct && moving.ct) return {20.0, 10.0};
    return {2.0, 1.0};
}

// The largest share of the fixed image's box that the moving image's box can cover: its volume
// over the fixed one's, at most 1.
double field_share(const volume::Volume& fixed, const volume::Volume& moving) {
    const auto box = [](const volume::Volume& v) {
        return static_cast<double>(v.dims[0]) * v.spacing.x * static_cast<double>(v.dims[1]) * v.spacing.y *
               static_cast<double>(v.dims[2]) * v.spacing.z;
    };
    const double f = box(fixed);
    return f > 0.0 ? std::clamp(box(moving) / f, 0.0, 1.0) : 1.0;
}

// How far (mm) past the edges of the thresholded fixed image the samples of a mutual-information
// run reach. Mutual information sampled only at or above the threshold rewards a mapping for
// pulling the moving image's edges outwards over the samples (the moving values there turn from
// partial volume to tissue and sharpen the histogram, while the fixed voxels they leave are never
// asked). A band on both sides of every edge the threshold draws (the body's outline, the lungs)
// makes every edge cost alike on both sides. A lattice bends edges over the samples: on a pair
// with remapped intensities its optimum lay 1.6 mm from the truth. A rigid mapping is pulled the
// same way, less: on two real CTs at 3.9 mm in-plane under a known turn and shift, its optimum
// over 200,000 samples in tissue alone lay 0.08-0.41 mm from the truth, and with the band its
// runs end 0.03-0.24 mm from it. A wider band (20 mm) gained nothing more on those and turned a
// CT onto an MR of one frame of reference by 7° instead of 4°. Mean squares compares intensities
// and has no such gain.
double sampling_band_mm(const RegParams& params) { return params.metric == Metric::MutualInformation ? 4.0 : 0.0; }

// The share of fixed samples (5000 of them, at full resolution) that the transform carries
// inside the moving image, and the share it carries outside past an edge where the moving image's
// nearest border voxel is at or above `cut_threshold`: there the moving field cuts the anatomy,
// which runs on beyond it (never counted with an infinite threshold). Both 0 when nothing can be
// sampled.
std::pair<double, double> sample_shares(const RegSetup& setup, const Transform3& transform, float cut_threshold) {
    if (setup.fixed_levels.empty() || setup.moving_levels.size() < setup.fixed_levels.size()) return {};
    const RegImage& f = setup.fixed_levels.back();
    const RegImage& m = setup.moving_levels[setup.fixed_levels.size() - 1];
    const auto samples = draw_samples(f, 5000, kInitCheckSeed);
    if (samples.empty() || m.voxel_count() == 0) return {};
    const bool cuts = std::isfinite(cut_threshold);
    using Counts = std::pair<std::size_t, std::size_t>;
    const Counts n = par::reduce(
        samples.size(), 512, Counts{},
        [&](std::size_t b, std::size_t e) {
            Counts c{};
            for (std::size_t i = b; i != e; ++i) {
                const Vec3 p = transform.map(samples[i].position);
                if (m.sample(p).has_value()) {
                    ++c.first;
                    continue;
                }
                if (!cuts) continue;
                const Vec3 d = p - m.origin;
                const double u[3] = {d.dot(m.row) / m.spacing[0], d.dot(m.column) / m.spacing[1],
                                     d.dot(m.normal) / m.spacing[2]};
                std::size_t at[3];
                for (int a = 0; a < 3; ++a) {
                    const double hi = static_cast<double>(m.dims[a] - 1);
                    at[a] =
                        static_cast<std::size_t>(std::lround(std::isfinite(u[a]) ? std::clamp(u[a], 0.0, hi) : 0.0));
                }
                c.second += m.voxels[at[0] + m.dims[0] * (at[1] + m.dims[1] * at[2])] >= cut_threshold ? 1 : 0;
            }
            return c;
        },
        [](const Counts& x, const Counts& y) { return Counts{x.first + y.first, x.second + y.second}; });
    const auto total = static_cast<double>(samples.size());
    return {static_cast<double>(n.first) / total, static_cast<double>(n.second) / total};
}

// The share of fixed samples that the transform carries inside the moving image.
double sample_overlap(const RegSetup& setup, const Transform3& transform) {
    return sample_shares(setup, transform, std::numeric_limits<float>::infinity()).first;
}

// The fixed samples (5000, at full resolution) that a transform carries inside the moving image,
// each with the moving value there: (fixed value, moving value), in sample order.
std::vector<std::pair<double, double>> value_pairs(const RegSetup& setup, const Transform3& transform) {
    if (setup.fixed_levels.empty() || setup.moving_levels.size() < setup.fixed_levels.size()) return {};
    const RegImage& f = setup.fixed_levels.back();
    const RegImage& m = setup.moving_levels[setup.fixed_levels.size() - 1];
    const auto samples = draw_samples(f, 5000, kInitCheckSeed);
    std::vector<std::optional<float>> at(samples.size());
    par::for_each_range(samples.size(), 512, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) at[i] = m.sample(transform.map(samples[i].position));
    });
    std::vector<std::pair<double, double>> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (at[i]) out.emplace_back(samples[i].value, *at[i]);
    return out;
}

// How alike the images are under a transform by their intensities: the mean squared difference
// over the fixed samples that it carries inside the moving image, over the mean squared difference
// of the same values paired at random (the two sets' variances and the square of the difference of
// their means). Near 0 where the anatomy matches; near 1 where it lies over other anatomy no more
// alike than any two of its voxels. Nothing when under 50 samples fall inside or the values do not
// vary.
std::optional<double> msd_likeness(const std::vector<std::pair<double, double>>& pairs) {
    if (pairs.size() < 50) return std::nullopt;
    double f = 0, ff = 0, m = 0, mm = 0, d = 0;
    for (const auto& [x, y] : pairs) {
        f += x;
        ff += x * x;
        m += y;
        mm += y * y;
        d += (x - y) * (x - y);
    }
    const double n = static_cast<double>(pairs.size());
    const double mf = f / n, mmean = m / n;
    const double random =
        std::max(0.0, ff / n - mf * mf) + std::max(0.0, mm / n - mmean * mmean) + (mf - mmean) * (mf - mmean);
    if (!(random > 0.0)) return std::nullopt;
    return (d / n) / random;
}

// The share of one side's variance that the other side's values leave unexplained: the variance
// within 32 equal bins of the explaining values over the whole variance (1 − the correlation
// ratio). Nothing when a side does not vary.
std::optional<double> unexplained_share(const std::vector<std::pair<double, double>>& pairs, bool by_fixed) {
    constexpr std::size_t kBins = 32;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const auto& p : pairs) {
        const double x = by_fixed ? p.first : p.second;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    if (!(hi > lo)) return std::nullopt;
    std::array<double, kBins> n{}, sum{}, sq{};
    double all = 0.0, all_sq = 0.0;
    for (const auto& p : pairs) {
        const double x = by_fixed ? p.first : p.second, y = by_fixed ? p.second : p.first;
        const auto bin = std::min(kBins - 1, static_cast<std::size_t>((x - lo) / (hi - lo) * kBins));
        n[bin] += 1;
        sum[bin] += y;
        sq[bin] += y * y;
        all += y;
        all_sq += y * y;
    }
    const double total = static_cast<double>(pairs.size());
    const double variance = all_sq / total - (all / total) * (all / total);
    if (!(variance > 0.0)) return std::nullopt;
    double within = 0.0;
    for (std::size_t b = 0; b < kBins; ++b)
        if (n[b] > 0) within += std::max(0.0, sq[b] - sum[b] * sum[b] / n[b]);
    return std::clamp(within / total / variance, 0.0, 1.0);
}

// How much of either image's variation the other's values leave unexplained under a transform:
// the lesser of the two shares (`unexplained_share`), so that a tissue mapping that runs one way
// only (many CT numbers to one MR grey) still counts as explained. Near 0 where the anatomy
// matches under any mapping of intensities; near 1 where it lies over other anatomy. Nothing when
// under 50 samples fall inside or a side does not vary.
std::optional<double> unexplained(const std::vector<std::pair<double, double>>& pairs) {
    if (pairs.size() < 50) return std::nullopt;
    const auto a = unexplained_share(pairs, true), b = unexplained_share(pairs, false);
    if (!a || !b) return std::nullopt;
    return std::min(*a, *b);
}

// A given matrix as the rigid transform it is (about the origin), or an error when its 3×3 block
// scales, shears or mirrors: a refinement builds its result from a rigid part and a warp, which
// could not carry such a matrix.
Result<RigidTransform> rigid_of_matrix(const Mat4& m) {
    const auto& a = m.m;
    const double R[3][3] = {{a[0], a[1], a[2]}, {a[4], a[5], a[6]}, {a[8], a[9], a[10]}};
    const double beta = std::asin(std::clamp(-R[2][0], -1.0, 1.0));
    double alpha = std::atan2(R[2][1], R[2][2]);
    double gamma = std::atan2(R[1][0], R[0][0]);
    if (std::abs(std::cos(beta)) < 1e-9) {  // gimbal lock: only α ∓ γ is defined
        alpha = 0.0;
        gamma = std::atan2(-R[0][1], R[1][1]);
    }
    RigidTransform r = RigidTransform::make({alpha, beta, gamma, a[3], a[7], a[11]}, {});
    for (int i = 0; i < 9; ++i)
        if (!(std::abs(r.rotation[i] - R[i / 3][i % 3]) < 1e-6))
            return std::unexpected(
                Error("the start transform's matrix scales, shears or mirrors - a registration can refine only a rigid "
                      "start; run it without the start transform",
                      ErrorKind::InvalidArgument));
    return r;
}

// The run's start transform: the given one (a rigid matrix turned into its rigid part, so that the
// result is the mapping that was optimised), else the start alignment.
Result<Transform3> start_transform_of(const RegParams& params, const RigidTransform& start_rigid) {
    if (!params.start_transform) return Transform3::of_rigid(start_rigid, Warp(RigidOnly{}));
    const Transform3& s = *params.start_transform;
    if (s.matrix) {
        auto r = rigid_of_matrix(*s.matrix);
        if (!r) return std::unexpected(std::move(r.error()));
        return Transform3::of_rigid(*r, Warp(RigidOnly{}));
    }
    Transform3 out;
    out.warp = s.warp.clone();
    out.rigid = s.rigid;
    return out;
}

RegistrationResult finish(const volume::Volume& fixed, const volume::Volume& moving, const RegParams& params,
                          std::shared_ptr<const Transform3> transform, progress::Progress& progress,
                          bool overlap_text) {
    RegistrationResult res;
    const RegionMask* region = params.region.get();
    progress.report("Measuring the deformation", 0.95f);
    res.analysis = analysis::analyse(fixed, *transform, region);
    if (overlap_text) progress.report("Measuring the overlap", 0.98f);
    res.analysis.overlap = analysis::overlap(fixed, moving, *transform, region);
    if (res.analysis.jacobian.folded > 0.0) res.warnings.push_back(folding_warning(res.analysis.jacobian.folded));
    progress.report("done", 1.0f);
    if (region) res.region = region->label;
    res.transform = std::move(transform);
    res.metric = params.metric;  // the metric that ran
    res.method = params.method;
    return res;
}

// The largest of the rigid fit's three angles (degrees, unsigned).
double largest_turn(const analysis::RigidFit& rigid) {
    return std::max({std::abs(rigid.rotation_deg.x), std::abs(rigid.rotation_deg.y), std::abs(rigid.rotation_deg.z)});
}

// The largest side (mm) of an image's box.
double largest_side(const volume::Volume& v) {
    return std::max({static_cast<double>(v.dims[0]) * v.spacing.x, static_cast<double>(v.dims[1]) * v.spacing.y,
                     static_cast<double>(v.dims[2]) * v.spacing.z});
}

// The dense engine from a rigid stage: without a start transform of its own, a rigid run on the
// same pyramids comes first and the lattice refines its result; the lattice's result is kept only
// where it ends no worse than the rigid one by the run's metric (a lattice alone follows a shift
// of a few centimetres only part of the way, and under noise folds on the way).
Result<Outcome> dense_from_rigid(RegSetup& setup, const Transform3& start, progress::Progress& progress) {
    if (setup.params.start_transform) return plastimatch::run(setup, start, progress);
    RegParams rigid_params = setup.params;
    rigid_params.method = RegMethod::ElastixRigid;
    RegSetup rigid_setup{std::move(setup.fixed_levels),
                         std::move(setup.moving_levels),
                         setup.fixed,
                         rigid_params,
                         setup.centre,
                         setup.start_rigid};
    rigid_setup.search_rotations = setup.search_rotations;
    rigid_setup.min_inside = setup.min_inside;
    progress.set("Rigid stage");
    auto rigid = elastix::run(rigid_setup, start, progress);
    setup.fixed_levels = std::move(rigid_setup.fixed_levels);
    setup.moving_levels = std::move(rigid_setup.moving_levels);
    if (!rigid) return rigid;
    progress.set("B-spline stage");
    auto dense = plastimatch::run(setup, rigid->transform, progress);
    if (!dense) return dense;
    const double rigid_cost = full_similarity(setup, rigid->transform);
    const double dense_cost = full_similarity(setup, dense->transform);
    dense->effort += rigid->effort;
    dense->warnings.insert(dense->warnings.begin(), rigid->warnings.begin(), rigid->warnings.end());
    if (dense_cost <= rigid_cost) return dense;
    rigid->effort = dense->effort;
    rigid->notes.push_back(bspline_stage_warning(setup.params.metric, rigid_cost, dense_cost));
    return rigid;
}

// The landmark method: the system of the point pairs solved, no image compared.
Result<RegistrationResult> landmark_result(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& params, progress::Progress& progress,
                                           Clock::time_point t0) {
    progress.set("Solving the landmark system");
    const landmark::LandmarkOptions opts{params.landmark_stiffness, params.landmark_reach_mm, params.landmark_kernel};
    auto run = landmark::run(params.landmarks, opts);
    if (!run) return std::unexpected(std::move(run.error()));
    RegistrationResult res = finish(fixed, moving, params, run->transform, progress, false);
    res.failed = !res.warnings.empty();
    res.initial_metric = res.final_metric = run->rms_residual;
    res.iterations = run->pairs;
    res.elapsed_s = seconds_since(t0);
    return res;
}

// An error when either image holds no voxels.
std::optional<Error> empty_image_error(const volume::Volume& fixed, const volume::Volume& moving) {
    for (const auto* v : {&fixed, &moving})
        if (v->dims[0] == 0 || v->dims[1] == 0 || v->dims[2] == 0 ||
            v->voxels.size() < v->dims[0] * v->dims[1] * v->dims[2])
            return Error(fmt::format("the {} image holds no voxels - load a series with pixel data",
                                     v == &fixed ? "fixed" : "moving"),
                         ErrorKind::InvalidArgument);
    return std::nullopt;
}

// The two images' kinds and whether they differ.
struct PairKinds {
    Kind fixed, moving;
    bool differ = false;
};

// Mean squares compares intensities: between images of two kinds it has no meaning, and the
// run takes mutual information instead (with its own bending weight where the front end's
// default was left) and says so.
PairKinds switch_metric(const volume::Volume& fixed, const volume::Volume& moving, RegParams& params,
                        std::vector<std::string>& notes) {
    PairKinds k{kind_of(fixed, params.fixed_modality), kind_of(moving, params.moving_modality)};
    k.differ = kinds_differ(k.fixed, k.moving, params);
    if (params.metric == Metric::MeanSquares && k.differ) {
        if (params.regularization == front_end_bending_weight(Metric::MeanSquares))
            params.regularization = front_end_bending_weight(Metric::MutualInformation);
        params.metric = Metric::MutualInformation;
        notes.push_back(metric_switch_note(k.fixed.name, k.moving.name));
    }
    return k;
}

// Rotation centre: the middle of the region's box, else of the image lattice.
Vec3 rotation_centre(const volume::Volume& fixed, const RegionMask* region) {
    if (region)
        return fixed.grid().position(
            (static_cast<double>(region->box_lo[0]) + static_cast<double>(region->box_hi[0])) / 2.0,
            (static_cast<double>(region->box_lo[1]) + static_cast<double>(region->box_hi[1])) / 2.0,
            (static_cast<double>(region->box_lo[2]) + static_cast<double>(region->box_hi[2])) / 2.0);
    return fixed.grid().position((static_cast<double>(fixed.dims[0]) - 1.0) / 2.0,
                                 (static_cast<double>(fixed.dims[1]) - 1.0) / 2.0,
                                 (static_cast<double>(fixed.dims[2]) - 1.0) / 2.0);
}

// The two pyramids, the fixed one's levels prepared for sampling.
struct Pyramids {
    std::vector<RegImage> fixed, moving;
};

Result<Pyramids> sampled_pyramids(const volume::Volume& fixed, const volume::Volume& moving, const RegParams& params,
                                  const Prepared& prepared) {
    const RegionMask* region = params.region.get();
    const auto levels_of = [&](const std::shared_ptr<const PreparedPyramid>& made, const volume::Volume& v) {
        return made && made->fits(v, params.levels) ? made->pyramid
                                                    : build_pyramid(RegImage::from_volume(v), params.levels);
    };
    Pyramids p{levels_of(prepared.fixed, fixed), levels_of(prepared.moving, moving)};
    bool any = false;
    for (auto& lv : p.fixed) {
        if (lv.dims[0] >= 2 && lv.dims[1] >= 2 && lv.dims[2] >= 2)
            lv.prepare_sampling(params.fixed_threshold, region, sampling_band_mm(params));
        any = any || !lv.eligible.empty();
    }
    if (!any) {
        if (region)
            return std::unexpected(
                Error(fmt::format("no fixed-image voxels inside '{}' above the sampling threshold - "
                                  "lower the threshold or widen the margin",
                                  region->label)));
        return std::unexpected(Error("no fixed-image voxels above the sampling threshold - lower it and retry"));
    }
    return p;
}

// The start translation and whether the centres of gravity were tried for it.
struct StartShift {
    Vec3 t;
    bool tried_centres = false;
};

// Start alignment: always a translation about the rotation centre.
StartShift start_shift(const volume::Volume& fixed, const volume::Volume& moving, const RegParams& params,
                       const Pyramids& levels, const PairKinds& kinds, bool same_frame, progress::Progress& progress) {
    const RegionMask* region = params.region.get();
    const auto& fixed_levels = levels.fixed;
    const auto& moving_levels = levels.moving;
    const auto centres_of_gravity = [&]() -> Vec3 {
        progress.set("Initialising: matching the centres of gravity");
        // Both centres over the same rule (every full-resolution voxel at or above the threshold):
        // a centre taken from another voxel set (the sampling list leaves out the last column, row
        // and slice) would shift an image registered onto itself.
        // Each centre over its own image's foreground: the threshold of a CT number only where the
        // image holds CT numbers, else the image's own Otsu cut (the fixed CT's −500 on an MR or a
        // PET takes almost every voxel, or almost none).
        const float ft = foreground_threshold(fixed_levels.back(), kinds.fixed.ct, params.fixed_threshold);
        const float mt = foreground_threshold(moving_levels.back(), kinds.moving.ct, params.fixed_threshold);
        const auto f = center_of_gravity(fixed_levels.back(), ft).centre();
        const auto m = center_of_gravity(moving_levels.back(), mt).centre();
        if (!f || !m) return {};
        return *m - *f;
    };
    bool tried_centres = false;
    const auto overlap_decides = [&]() -> Vec3 {
        const RegImage& f = fixed_levels.back();
        if (f.eligible.empty()) return centres_of_gravity();
        const auto samples = draw_samples(f, 2000, kInitCheckSeed);
        const auto share_inside = [&](const Vec3& shift) {
            std::size_t inside = 0;
            for (const auto& s : samples)
                if (moving_levels.back().sample(s.position + shift)) ++inside;
            return samples.empty() ? 0.0 : static_cast<double>(inside) / static_cast<double>(samples.size());
        };
        // Well overlapping: half of the share the fields of view allow (a moving image of a part
        // of the fixed field holds only that part's samples however well aligned).
        const double at_identity = share_inside({});
        if (at_identity >= 0.5 * field_share(fixed, moving)) return {};
        // Images of different extents (an MR of a part of a CT's field): the centres of gravity
        // only where they overlap more than the identity does.
        tried_centres = true;
        const Vec3 cog = centres_of_gravity();
        return share_inside(cog) > at_identity ? cog : Vec3{};
    };
    // Every method starts at the identity where the scanner aligned the images (one frame of
    // reference) or where they already overlap; only a poor start tries the centres of gravity.
    Vec3 t;
    if (std::holds_alternative<init::Auto>(params.init)) {
        if (!region && !same_frame) t = overlap_decides();
    } else if (std::holds_alternative<init::CentreOfGravity>(params.init)) {
        tried_centres = !region;
        t = region ? Vec3{} : centres_of_gravity();
    } else if (const auto* pp = std::get_if<init::PointPair>(&params.init)) {
        t = pp->moving - pp->fixed;
    }
    return {t, tried_centres};
}

// The run of the method's engine from the start.
Result<Outcome> run_engine(RegSetup& setup, const Transform3& start, progress::Progress& progress) {
    Result<Outcome> outcome = std::unexpected(Error("no registration method ran"));
    switch (setup.params.method) {
        case RegMethod::ElastixRigid:
        case RegMethod::ElastixBSpline: outcome = elastix::run(setup, start, progress); break;
        case RegMethod::PlastimatchBSpline: outcome = dense_from_rigid(setup, start, progress); break;
        case RegMethod::Given:
            outcome = std::unexpected(
                Error("a given transform matrix is not a registration to run", ErrorKind::InvalidArgument));
            break;
        case RegMethod::Landmarks: break;
    }
    return outcome;
}

// What the run knows of itself when its engine has ended: the pair's kinds and frame, the start
// and the messages so far.
struct RunState {
    const PairKinds& kinds;
    bool same_frame;
    Vec3 t;
    Vec3 c;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
};

// A run that ends no better than it started by its own metric says so; one that ends worse
// hands back its start instead (never a transform worse than the start). Returns the final metric.
double keep_start_rule(const RegParams& params, RunState& st, Outcome& outcome, Transform3& start,
                       double initial_metric, double final_metric) {
    const RegionMask* region = params.region.get();
    // Images that match exactly under the start (a mean square of zero) leave nothing to improve:
    // the start is the answer, not a failure.
    const bool matched = params.metric == Metric::MeanSquares && initial_metric <= 1e-9;
    // Images of two kinds on one frame whose run started at the scanner's alignment and ended no
    // better keep that alignment, which is their truth: said, not failed.
    const bool start_is_frame = st.same_frame && !region && !params.start_transform && st.t.length() == 0.0 &&
                                same_frame_limit(st.kinds.fixed, st.kinds.moving, st.kinds.differ).mm < 20.0;
    if (!(final_metric <= initial_metric)) {
        if (!matched)
            (start_is_frame ? st.notes : st.warnings)
                .push_back(start_kept_warning(params.metric, initial_metric, final_metric));
        outcome.transform = std::move(start);
        return initial_metric;
    }
    if (!(final_metric < initial_metric) && !matched)
        (start_is_frame ? st.notes : st.warnings)
            .push_back(no_improvement_warning(params.metric, initial_metric, final_metric));
    return final_metric;
}

// The result of a run with its checks: the overlap, the frame and what the metric cannot see.
RegistrationResult checked_result(const volume::Volume& fixed, const volume::Volume& moving, const RegParams& params,
                                  RegSetup& setup, Outcome& outcome, RunState& st, double overlap_start,
                                  const Vec3& start_centre, double initial_metric, double final_metric,
                                  progress::Progress& progress) {
    const RegionMask* region = params.region.get();
    std::vector<std::string>& warnings = st.warnings;
    const double overlap_end = sample_overlap(setup, outcome.transform);
    const double moved_from_start = (outcome.transform.map(st.c) - start_centre).length();
    auto shared = std::make_shared<const Transform3>(std::move(outcome.transform));
    RegistrationResult res = finish(fixed, moving, params, std::move(shared), progress, true);
    warnings.insert(warnings.end(), res.warnings.begin(), res.warnings.end());
    res.overlap_start = overlap_start;
    res.overlap_end = overlap_end;
    // The metric improved (or the start was handed back): what it cannot see is checked apart.
    PairChecks pair;
    if (params.metric == Metric::MutualInformation) pair.information = std::pair{-initial_metric, -final_metric};
    pair.overlap_start = overlap_start;
    pair.overlap_end = overlap_end;
    pair.field_share = field_share(fixed, moving);
    pair.moved_from_start_mm = moved_from_start;
    pair.image_size_mm = std::min(largest_side(fixed), largest_side(moving));
    const auto pairs = value_pairs(setup, *res.transform);
    if (params.metric == Metric::MeanSquares) pair.likeness = msd_likeness(pairs);
    res.likeness = pair.likeness;
    res.unexplained = unexplained(pairs);
    if (params.metric == Metric::MutualInformation) pair.unexplained = res.unexplained;
    res.started_at_centres = st.t.length() > 0.0 && !std::holds_alternative<init::PointPair>(params.init);
    for (auto& w : pair_warnings(pair)) warnings.push_back(std::move(w));
    ResultChecks checks{overlap_start, overlap_end, res.analysis.overlap, res.analysis.rigid, std::nullopt};
    if (overlap_end < 0.6 * overlap_start)
        checks.past_cut_edge =
            sample_shares(setup, *res.transform,
                          foreground_threshold(setup.moving_levels.back(), st.kinds.moving.ct, params.fixed_threshold))
                .second;
    bool frame_is_truth = false;
    if (st.same_frame && !region) {
        const FrameLimit limit = same_frame_limit(st.kinds.fixed, st.kinds.moving, st.kinds.differ);
        checks.frame_limit = std::pair{limit.mm, limit.deg};
        frame_is_truth = limit.mm < 20.0;
    }
    for (auto& w : result_warnings(checks, frame_is_truth)) warnings.push_back(std::move(w));
    res.left_true_frame = frame_is_truth && leaves_frame(checks);
    res.failed = !warnings.empty();
    // The notes come first, as the stage that chose them ran first.
    warnings.insert(warnings.begin(), st.notes.begin(), st.notes.end());
    res.notes = std::move(st.notes);
    res.warnings = std::move(warnings);
    return res;
}

}  // namespace

std::vector<std::string> pair_warnings(const PairChecks& c) {
    std::vector<std::string> out;
    // Images with nothing in common: a metric that finds no shared information, samples that
    // hardly ever fall inside the other image, or a move farther than the images are large leave a
    // result that no start can make right.
    if (c.information && c.information->first < 0.012 && c.information->second < 0.012)
        out.push_back(no_information_warning(c.information->first, c.information->second));
    const double sliver = std::min(0.05, 0.5 * c.field_share);
    if (c.overlap_start < sliver && c.overlap_end < sliver)
        out.push_back(hardly_overlap_warning(c.overlap_start, c.overlap_end));
    if (c.image_size_mm > 0.0 && c.moved_from_start_mm > c.image_size_mm)
        out.push_back(too_far_warning(c.moved_from_start_mm, c.image_size_mm));
    if (c.likeness && *c.likeness > kUnlikeAbove) out.push_back(unlike_warning(*c.likeness));
    if (c.unexplained && *c.unexplained > kUnexplainedAbove) out.push_back(unexplained_warning(*c.unexplained));
    return out;
}

std::vector<std::string> result_warnings(const ResultChecks& c, bool identity_offered) {
    std::vector<std::string> out;
    // A real motion in a tight field of view takes a part of the body out of the moving image's
    // box (a 25 mm shift of a 200 mm field, 100 % to 84 %), which is no fault: the overlap is named
    // only when the metric covers far less of the anatomy than at the start.
    // Samples carried past an edge where the moving image's anatomy is cut by its field are lost to
    // the field, not slid off the anatomy.
    if (c.overlap_end + c.past_cut_edge < 0.6 * c.overlap_start)
        out.push_back(sample_overlap_warning(c.overlap_start, c.overlap_end));
    if (c.body && c.body->dice_after < c.body->dice_before - 0.02)
        out.push_back(body_overlap_warning(c.body->dice_before, c.body->dice_after));
    if (leaves_frame(c))
        out.push_back(same_frame_warning(c.rigid.translation.length(), largest_turn(c.rigid), identity_offered));
    return out;
}

bool leaves_frame(const ResultChecks& c) {
    return c.frame_limit &&
           (c.rigid.translation.length() > c.frame_limit->first || largest_turn(c.rigid) > c.frame_limit->second);
}

Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& asked, progress::Progress& progress) {
    return register_images(fixed, moving, asked, progress, Prepared{});
}

Result<RegistrationResult> register_images(const volume::Volume& fixed, const volume::Volume& moving,
                                           const RegParams& asked, progress::Progress& progress,
                                           const Prepared& prepared) {
    const auto t0 = Clock::now();
    RegParams params = asked;

    if (params.method == RegMethod::Landmarks) return landmark_result(fixed, moving, params, progress, t0);

    progress.report("Building image pyramids", 0.0f);
    if (auto err = empty_image_error(fixed, moving)) return std::unexpected(std::move(*err));
    const RegionMask* region = params.region.get();

    std::vector<std::string> notes;
    const PairKinds kinds = switch_metric(fixed, moving, params, notes);
    const bool same_frame =
        !fixed.frame_of_reference_uid.empty() && fixed.frame_of_reference_uid == moving.frame_of_reference_uid;

    const Vec3 c = rotation_centre(fixed, region);
    auto levels = sampled_pyramids(fixed, moving, params, prepared);
    if (!levels) return std::unexpected(std::move(levels.error()));
    const StartShift shift = start_shift(fixed, moving, params, *levels, kinds, same_frame, progress);
    const Vec3 t = shift.t;
    const RigidTransform start_rigid = RigidTransform::make({0, 0, 0, t.x, t.y, t.z}, c);

    auto start = start_transform_of(params, start_rigid);
    if (!start) return std::unexpected(std::move(start.error()));
    const Vec3 start_centre = start->map(c);
    RegSetup setup{std::move(levels->fixed), std::move(levels->moving), fixed, params, c, start_rigid};
    // A turned start is searched for only where a turn can be the answer: not between images of
    // two kinds on one frame, whose truth is the identity.
    setup.search_rotations = !params.start_transform && !region &&
                             !std::holds_alternative<init::PointPair>(params.init) &&
                             !(same_frame && (kinds.differ || !kinds.fixed.ct || !kinds.moving.ct));
    setup.min_inside = 0.25 * field_share(fixed, moving);
    // A start at which the images do not overlap is refused before any descent, with advice other
    // than the start that failed.
    const double overlap_start = sample_overlap(setup, *start);
    if (params.method != RegMethod::Given && params.samples > 0 && overlap_start < setup.min_inside)
        return std::unexpected(Error(no_overlap_refusal(overlap_start, shift.tried_centres)));

    Result<Outcome> outcome = run_engine(setup, *start, progress);
    if (!outcome) return std::unexpected(std::move(outcome.error()));

    const double initial_metric = full_similarity(setup, *start);
    double final_metric = full_similarity(setup, outcome->transform);

    RunState st{kinds, same_frame, t, c, std::move(notes), std::move(outcome->warnings)};
    st.notes.insert(st.notes.end(), outcome->notes.begin(), outcome->notes.end());
    final_metric = keep_start_rule(params, st, *outcome, *start, initial_metric, final_metric);

    RegistrationResult res = checked_result(fixed, moving, params, setup, *outcome, st, overlap_start, start_centre,
                                            initial_metric, final_metric, progress);
    res.initial_metric = initial_metric;
    res.final_metric = final_metric;
    res.iterations = outcome->effort;
    res.elapsed_s = seconds_since(t0);
    return res;
}

}  // namespace qrv::registration
