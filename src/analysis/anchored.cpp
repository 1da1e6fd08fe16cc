/*
 * Carries structures from a source image onto a set of phases by way of an anchor, a structure
 * drawn on the source and on the phases alike. The source side is prepared once: the anchor's mask
 * and centroid, the image to register and the anchor itself appended as the last subject. A phase
 * is then loaded, registered onto that image within the anchor's region, and given the structures
 * under the transform found; the phase that is the source takes the identity instead. The carried
 * anchor is last compared with the one drawn on the phase, which gives the run a check of its own.
 * Source data is shared read-only between phases, so they can run side by side and are merged in
 * phase order.
 */
#include "analysis/anchored.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "analysis/side_by_side.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "contours/rt_surface.hpp"
#include "masks/morphology.hpp"
#include "registration/register.hpp"

namespace qrv::workflow::anchored {

namespace {

using registration::RegMethod;

// Splits the methods in two for the stage checks: whatever is not listed here counts as rigid, so
// a new deformable method has to be added or it would be let into the rigid stage.
bool deformable_method(RegMethod m) {
    return m == RegMethod::ElastixBSpline || m == RegMethod::PlastimatchBSpline || m == RegMethod::Landmarks;
}

// Drops what belongs to one pair of images (start, region, initial transform) from general
// settings. The region and starting point of a run come from the phase being registered.
registration::RegParams cleared(registration::RegParams p) {
    p.init = registration::init::Auto{};
    p.region.reset();
    p.start_transform.reset();
    return p;
}

morphology::Dims dims_of(const volume::Volume& v) { return {v.dims[0], v.dims[1], v.dims[2]}; }
morphology::Spacing spacing_of(const volume::Volume& v) { return {v.spacing.x, v.spacing.y, v.spacing.z}; }

}  // namespace

// The method is replaced whatever the settings name; their other values are kept apart from the
// cleared ones.
registration::RegParams default_rigid(const registration::RegParams& settings) {
    registration::RegParams p = cleared(settings);
    p.method = RegMethod::ElastixRigid;
    return p;
}

// A deformable choice in the settings survives; a rigid one falls back to the elastix B-spline.
registration::RegParams default_deformable(const registration::RegParams& settings) {
    registration::RegParams p = cleared(settings);
    if (!deformable_method(p.method)) p.method = RegMethod::ElastixBSpline;
    return p;
}

// The signed distance to the mask's surface as an image: positive outside, negative inside, in
// hundredths of a millimetre and cut off at 40 mm. Two phases with different grey values thus give
// comparable images of the same organ.
volume::Volume distance_volume(const volume::Volume& vol, std::span<const std::uint8_t> mask) {
    volume::Volume out;
    out.set_grid(vol.grid());
    // The cut-off of 40 mm times 100 steps per mm.
    out.min_value = -4000;
    out.max_value = 4000;
    const auto dims = dims_of(vol);
    const auto spacing = spacing_of(vol);
    auto outside = morphology::dist2_to_foreground(mask, dims, spacing);
    // The distance to the background is found as the distance to the foreground of the inverted
    // mask.
    std::vector<std::uint8_t> inverted(mask.size());
    par::for_each_index(mask.size(), [&](std::size_t i) { inverted[i] = mask[i] == 0 ? 1 : 0; });
    auto inside = morphology::dist2_to_foreground(inverted, dims, spacing);
    if (!outside || !inside) return out;  // a mask not of the lattice's size: no voxels
    const std::size_t n = std::min(outside->size(), inside->size());
    out.voxels.resize(n);
    par::for_each_index(n, [&](std::size_t i) {
        // One of the two roots is zero at a given voxel, since it is either in the mask or out of
        // it. 2.5 mm outside gives 2.5 - 0 = 2.5, and 3 mm deep gives 0 - 3 = -3.
        const double d =
            std::sqrt(std::max<double>((*outside)[i], 0.0)) - std::sqrt(std::max<double>((*inside)[i], 0.0));
        // Rounded to whole steps: 2.5 becomes 250, -3 becomes -300, and 55 is cut to 40 and
        // becomes 4000, well within 16 bits.
        const double h = std::round(std::clamp(d, -40.0, 40.0) * 100.0);
        out.voxels[i] = static_cast<std::int16_t>(std::clamp(h, -32768.0, 32767.0));
    });
    return out;
}

// Pairs the phases with the anchor drawn on their own series, in the order given. The first phase
// without one fails the whole list, so a result has an entry for every phase asked for.
Result<std::vector<AnchoredPhase>> phases_with_anchor(
    const loader::LoadedStudy& study, std::string_view anchor,
    const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases) {
    std::vector<AnchoredPhase> out;
    out.reserve(phases.size());
    for (const auto& [label, info] : phases) {
        auto s = select::find_drawn_on(study, anchor, info.series_instance_uid);
        if (!s) return fail(ErrorKind::NotFound, "phase '{}' has no '{}' of its own", label, anchor);
        out.push_back(AnchoredPhase{info, label, std::move(*s)});
    }
    return out;
}

namespace {

// The source side of a run, made once for every phase: the source lattice, the anchor's
// centroid on it, the image the phases are registered onto and the carried anchor's name.
struct SourceAnchor {
    volume::Grid grid;
    geometry::Vec3 centroid;
    // By intensity this is the caller's source volume itself, shared and not copied; by contours,
    // the distance map.
    std::shared_ptr<const volume::Volume> image;
    // Also the mark by which the anchor is recognised among the propagated structures.
    std::string carried_name;
};

// The anchor on the source, the image to register onto (its distance map by contours) and the
// anchor added as the last subject to carry.
Result<SourceAnchor> prepare_source(AnchoredRequest& request, progress::Progress& progress) {
    // The caller must have checked that the source volume is set.
    const volume::Volume& source = *request.source_volume;
    SourceAnchor src;
    src.grid = source.grid();
    const volume::Grid& source_grid = src.grid;
    auto source_mask = request.anchor.mask_on(source_grid);
    if (!source_mask) return std::unexpected(std::move(source_mask.error()));
    const auto source_centroid = motion::centroid_mm(*source_mask, source_grid);
    // An empty anchor has no centroid to start the registrations from, so the run ends before a
    // phase is loaded.
    if (!source_centroid) return fail("'{}' is empty on the source", request.anchor.name);
    src.centroid = *source_centroid;

    src.image = request.source_volume;
    if (!request.by_intensity) {
        progress.set("Distance map of the source anchor");
        src.image = std::make_shared<const volume::Volume>(distance_volume(source, *source_mask));
    }

    // A blank name counts as none: "GTV" is then carried as "GTV_prop". A name that is given is
    // used as it stands, untrimmed.
    src.carried_name = request.anchor_name && !text::trim(*request.anchor_name).empty()
                           ? *request.anchor_name
                           : fmt::format("{}_prop", request.anchor.name);
    // Done before the anchor is appended, so the request's flag reaches the structures to carry
    // but not the anchor.
    if (request.keep_shape)
        for (auto& s : request.subjects) s.keep_shape = true;
    {
        // Appended last, which propagation relies on to tell the anchor from the other subjects.
        // Only an anchor drawn as contours gets a surface volume.
        propagate::Subject a;
        if (const auto* roi = std::get_if<rtstruct::Roi>(&request.anchor.geometry))
            a.surface_cm3 = rt_surface::surface_volume_cm3(*roi, source_grid.spacing.z);
        a.name = src.carried_name;
        a.mask = *source_mask;
        a.colour = request.anchor_colour.value_or(request.anchor.colour);
        request.subjects.push_back(std::move(a));
    }
    return src;
}

// What every phase's work reads: the request, the source side and the source's series.
struct PhaseJob {
    // References only: the request, the source side and the outcome holding the UID must outlive
    // the phases and stay unchanged while they run.
    const AnchoredRequest& request;
    const SourceAnchor& src;
    const std::string& source_uid;
    const std::string& source_modality;
    std::size_t count;
};

// Kept together until the merge, where the two go into lists that share one index per phase.
struct PhaseOut {
    group::PhaseOutcome outcome;
    AnchorQa qa;
};

// A phase's registration onto the source: the rigid stage on the anchor's region from the two
// centroids, then the refinement when one was asked; `po` and `qa` take their transform and figures.
Status register_phase(const PhaseJob& job, std::size_t k, const volume::Volume& phase,
                      std::span<const std::uint8_t> mask, const geometry::Vec3& centroid,
                      const std::shared_ptr<const registration::RegionMask>& shared_region, group::PhaseOutcome& po,
                      AnchorQa& qa, progress::Progress& progress) {
    const AnchoredRequest& request = job.request;
    const AnchoredPhase& ph = request.phases[k];
    const std::string& L = ph.phase;
    const std::string& A = ph.anchor.name;
    const std::size_t count = job.count;
    const float lowest = std::numeric_limits<float>::lowest();
    const char* how = request.by_intensity ? "intensity" : "contours";

    // The width of the rigid stage's share of progress. Starting at 0.15 it ends at 0.45 with a
    // refinement to follow (0.3 more) and at 0.75 without, so propagation starts at 0.75 either
    // way.
    const float s = request.refine ? 0.3f : 0.6f;
    progress.set_range(0.15f, s);
    progress.set(fmt::format("Phase {}: rigid on {} ({}/{})", L, A, k + 1, count));
    volume::Volume contour_image;
    if (!request.by_intensity) {
        progress.set(fmt::format("Phase {}: distance map of {}", L, A));
        contour_image = distance_volume(phase, mask);
    }
    // The phase is the fixed image and the source the moving one. The contour image must live to
    // the end of both stages, as this only refers to it.
    const volume::Volume& fixed = request.by_intensity ? phase : contour_image;

    // By contours both images are distance maps, of one kind whatever images they came from.
    const auto stage_params = [&](const registration::RegParams& settings) {
        registration::RegParams q = group::with_modalities(settings, ph.series.modality, job.source_modality);
        if (!request.by_intensity) q.moving_modality = q.fixed_modality;
        return q;
    };
    registration::RegParams rp = stage_params(request.rigid);
    rp.region = shared_region;
    // Lays the source's anchor centroid on the phase's, fixed point first. A start transform left
    // in the settings is dropped so that it does not compete with this pair.
    rp.init = registration::init::PointPair{centroid, job.src.centroid};
    rp.start_transform.reset();
    // Distances inside the anchor are negative; with the lowest float as threshold no value of the
    // map lies below it.
    if (!request.by_intensity) rp.fixed_threshold = lowest;
    auto rigid = registration::register_images(fixed, *job.src.image, rp, progress);
    if (!rigid) return std::unexpected(std::move(rigid.error()).context("phase '{}', rigid stage", L));

    po.note = fmt::format("{} rigid {}", how, rigid->metric_line());
    po.transform = rigid->transform;
    group::RegFigures fig = group::figures_of(*rigid);
    qa.rigid = rigid->metric_line();

    if (request.refine) {
        progress.set_range(0.45f, 0.3f);
        progress.set(fmt::format("Phase {}: refining on {} ({}/{})", L, A, k + 1, count));
        registration::RegParams dp = stage_params(*request.refine);
        dp.region = shared_region;
        // The refinement starts from the rigid result, on the same region and the same two images.
        dp.start_transform = rigid->transform;
        if (!request.by_intensity) dp.fixed_threshold = lowest;
        auto refined = registration::register_images(fixed, *job.src.image, dp, progress);
        if (!refined) return std::unexpected(std::move(refined.error()).context("phase '{}', deformable stage", L));
        po.note += fmt::format(" \u00B7 {} {}", registration::method_label(dp.method), refined->metric_line());
        // Replaces the rigid transform and is not composed with it here, so the refined one has to
        // hold the whole way between phase and source.
        po.transform = refined->transform;
        const group::RegFigures second = group::figures_of(*refined);
        // The figures span both stages: the start stays the rigid stage's, the end is the
        // refinement's, and iterations and seconds add up (200 and 300 make 500).
        fig.end = second.end;
        fig.iterations += second.iterations;
        fig.seconds += second.seconds;
        fig.warnings.insert(fig.warnings.end(), second.warnings.begin(), second.warnings.end());
        qa.deformable = refined->metric_line();
        qa.displacement_p95_mm = refined->analysis.displacement.p95;
        qa.folded_fraction = refined->analysis.jacobian.folded;
    }
    po.figures = fig;
    return {};
}

// The structures carried onto a phase under its transform, the finish applied to all but the
// anchor, and the anchor's Dice against the phase's own.
Status propagate_phase(const PhaseJob& job, std::size_t k, const volume::Grid& grid, std::span<const std::uint8_t> mask,
                       group::PhaseOutcome& po, AnchorQa& qa, progress::Progress& progress) {
    const AnchoredRequest& request = job.request;
    const AnchoredPhase& ph = request.phases[k];
    const std::string& L = ph.phase;
    const std::string& A = ph.anchor.name;
    auto in_phase = [&](Error e) { return std::unexpected(std::move(e).context("phase '{}'", L)); };

    progress.set_range(0.75f, 0.25f);
    progress.set(fmt::format("Phase {}: propagating ({}/{})", L, k + 1, job.count));
    auto carried = propagate::propagate(job.src.grid, grid, *po.transform, false, request.subjects, progress);
    if (!carried) return in_phase(std::move(carried.error()));
    // The anchor is the last subject, and propagation keeps subject order and never skips a
    // mask that is set and of the source's size.
    const bool has_anchor = !carried->empty() && carried->back().name == job.src.carried_name;
    // The anchor is left out of the finish, so its Dice judges the transform alone and not the
    // clean-up after it.
    const std::size_t finished = has_anchor ? carried->size() - 1 : carried->size();
    for (std::size_t i = 0; i < finished; ++i) request.finish.apply((*carried)[i], grid, progress);
    const propagate::Propagated* landed = has_anchor ? &carried->back() : nullptr;
    // No voxel on the phase's grid, or no overlap figure, is reported as not landed in the note;
    // it does not fail the phase.
    if (landed && landed->landed_voxels != 0) {
        qa.overlap = motion::overlap(landed->mask, mask, grid);
        po.note += qa.overlap ? fmt::format(" \u00B7 {} Dice {:.2f}", A, qa.overlap->dice)
                              : fmt::format(" \u00B7 {} did not land", A);
    } else {
        po.note += fmt::format(" \u00B7 {} did not land", A);
    }
    // Moved only now, since `landed` points into the list.
    po.propagated = std::move(*carried);
    return {};
}

// One phase's work on `progress`, its stages in [0, 1).
Result<PhaseOut> run_phase(const PhaseJob& job, std::size_t k, progress::Progress& progress) {
    const AnchoredRequest& request = job.request;
    const AnchoredPhase& ph = request.phases[k];
    const std::string& L = ph.phase;
    const std::string& A = ph.anchor.name;
    auto in_phase = [&](Error e) { return std::unexpected(std::move(e).context("phase '{}'", L)); };

    progress.set_range(0.0f, 0.15f);
    progress.set(fmt::format("Phase {}: loading ({}/{})", L, k + 1, job.count));
    // The volume belongs to this call, so side-by-side phases each hold their own image in memory.
    auto loaded = loader::load_series_volume(ph.series, progress, request.open);
    if (!loaded) return in_phase(std::move(loaded.error()));
    const volume::Volume& phase = loaded->volume;
    const volume::Grid grid = phase.grid();

    auto mask = ph.anchor.mask_on(grid);
    if (!mask) return in_phase(std::move(mask.error()));
    const auto centroid = motion::centroid_mm(*mask, grid);
    if (!centroid) return fail("'{}' is empty on phase '{}'", A, L);
    // A negative margin counts as zero.
    auto region = registration::RegionMask::from_mask(phase, *mask, A, std::max(request.margin_mm, 0.0));
    if (!region) return fail("'{}' is empty on phase '{}'", A, L);
    const auto shared_region = std::make_shared<const registration::RegionMask>(std::move(*region));

    group::PhaseOutcome po;
    po.phase = L;
    po.series_uid = ph.series.series_instance_uid;
    po.study_uid = ph.series.study_instance_uid;
    po.grid = grid;
    AnchorQa qa;
    qa.phase = L;
    qa.anchor = A;
    // How far apart the two centroids lay before registration, in patient coordinates.
    qa.initial_shift_mm = (job.src.centroid - *centroid).length();

    // The series alone is not enough: on another grid the phase is registered like the rest. The
    // test for an empty UID keeps two series without one from passing as the same.
    const bool is_source = !job.source_uid.empty() && po.series_uid == job.source_uid && grid.matches(job.src.grid);
    if (is_source) {
        // The structures lie on these very images: carried through the identity, unregistered.
        po.note = std::string(group::kSourcePhaseNote);
        po.transform = std::make_shared<const registration::Transform3>(registration::Transform3::identity());
        qa.rigid = po.note;
    } else if (auto ok = register_phase(job, k, phase, *mask, *centroid, shared_region, po, qa, progress); !ok) {
        return std::unexpected(std::move(ok.error()));
    }

    if (auto ok = propagate_phase(job, k, grid, *mask, po, qa, progress); !ok)
        return std::unexpected(std::move(ok.error()));
    return PhaseOut{std::move(po), std::move(qa)};
}

}  // namespace

// Takes the request by value because it is changed on the way: the anchor joins its subjects and
// its names are moved out.
Result<AnchoredOutcome> run(AnchoredRequest request, progress::Progress& progress) {
    if (deformable_method(request.rigid.method))
        return fail(ErrorKind::InvalidArgument, "the anchored rigid stage needs a rigid method");
    if (request.refine && !deformable_method(request.refine->method))
        return fail(ErrorKind::InvalidArgument, "the anchored refinement needs a deformable method");
    if (!request.source_volume) return fail(ErrorKind::InvalidArgument, "no source image to propagate from");

    // Must come before the phases start, as it still writes to the request they then read.
    auto src = prepare_source(request, progress);
    if (!src) return std::unexpected(std::move(src.error()));

    AnchoredOutcome out;
    out.outcome.group_name = std::move(request.group_name);
    // The request's UID is spent from here on; the code below reads the outcome's.
    out.outcome.source_uid = std::move(request.source_uid);
    for (const auto& ph : request.phases)
        if (!out.outcome.source_uid.empty() && ph.series.series_instance_uid == out.outcome.source_uid) {
            out.outcome.source_phase = ph.phase;
            break;
        }
    // Stays empty when the source is not among the phases.
    std::string source_modality;
    for (const auto& ph : request.phases)
        if (!out.outcome.source_uid.empty() && ph.series.series_instance_uid == out.outcome.source_uid)
            source_modality = ph.series.modality;
    out.outcome.group_index = request.group_index;
    out.outcome.source_slot = request.source_slot;
    const std::size_t count = request.phases.size();
    const PhaseJob job{request, *src, out.outcome.source_uid, source_modality, count};
    const auto one_phase = [&](std::size_t k, progress::Progress& p) { return run_phase(job, k, p); };

    // One phase runs on the job's own progress; more run side by side, each on its share of the
    // pool, merged in phase order (the first phase's failure in that order ends the run).
    std::vector<Result<PhaseOut>> phases;
    // With no phases neither branch runs, and the outcome comes back with empty lists.
    if (count == 1) {
        phases.push_back(one_phase(0, progress));
    } else if (count > 1) {
        progress.set_range(0.0f, 1.0f);
        progress.set(fmt::format("Phases {} to {}: registering {} phases side by side", request.phases.front().phase,
                                 request.phases.back().phase, count));
        phases = side_by_side(count, progress, one_phase,
                              [&](std::size_t k) { return fmt::format("Phase {}", request.phases[k].phase); });
    }
    for (auto& r : phases) {
        // One failed phase discards the results of the others as well.
        if (!r) return std::unexpected(std::move(r.error()));
        out.outcome.phases.push_back(std::move(r->outcome));
        out.checks.push_back(std::move(r->qa));
    }
    return out;
}

}  // namespace qrv::workflow::anchored
