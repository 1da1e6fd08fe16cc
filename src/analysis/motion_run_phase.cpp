// One phase of the motion run, on its share of the pool: loaded and checked against the
// reference, registered by every model that registers, each model's reading checked, and each
// subject carried onto it and measured.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "analysis/group.hpp"
#include "analysis/motion_run_internal.hpp"
#include "analysis/side_by_side.hpp"
#include "masks/morphology.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::motion::steps {

namespace {

// One carried structure of one phase under one model, before it is measured: landed through a
// registration, or as drawn on the phase.
struct Carried {
    std::string name;
    LandingMask landed;
    Mask drawn;
    double volume_cm3 = 0.0;

    std::span<const std::uint8_t> mask() const {
        return landed.empty() ? std::span<const std::uint8_t>(drawn) : std::span<const std::uint8_t>(landed);
    }
};

// The subjects carried onto the phase through `t`, each landed into a mask of its own (reported
// and cancelled as propagate::propagate does).
Status carry_through(const Run& run, const volume::Grid& grid, const registration::Transform3& t,
                     std::span<const propagate::Subject> subjects, progress::Progress& own,
                     std::vector<Carried>& into) {
    const std::size_t count = subjects.size();
    for (std::size_t i = 0; i < count; ++i) {
        const propagate::Subject& s = subjects[i];
        if (own.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        own.report(fmt::format("Propagating {} ({}/{})", s.name, i + 1, count),
                   static_cast<float>(i) / static_cast<float>(count));
        LandingMask mask = zeroed_mask(grid.voxel_count());
        auto entry = propagate::propagate_into(run.ref_grid, grid, t, true, s, mask);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (*entry) into.push_back(Carried{s.name, std::move(mask), {}, (*entry)->volume_after_cm3});
    }
    own.report("done", 1.0f);
    return {};
}

// A phase at work: what it is, what it has loaded, and what its registrations gave.
struct PhaseWork {
    Run& run;
    std::size_t pos = 0;  // in the request's phases
    const std::string& label;
    const loader::SeriesInfo& info;
    progress::Progress& own;
    PhaseOut out;
    std::optional<loader::SeriesVolume> loaded;
    volume::Grid grid;
    registration::RegParams params;  // the request's, with the two series' modalities
    registration::Prepared prepared;
    // Each rigid registration of the phase (the global one, then one per structure) and each
    // model's propagation gets its own slice of the phase's range, so progress never goes back.
    float rigid_share = 0.0f;
    std::size_t slot = 0;
    std::optional<std::size_t> global_record, deformable_record;  // in out.quality
    std::shared_ptr<const registration::Transform3> global_transform, deformable_transform;
    std::vector<std::optional<std::size_t>> local_record;
    std::vector<std::shared_ptr<const registration::Transform3>> local_transform;

    const volume::Volume& phase() const { return loaded->volume; }
};

// Loads the phase and notes what its load knew; false when a plane without a slice inside a
// target's extent leaves it out of the motion.
Result<bool> load_phase(PhaseWork& w) {
    const Run& run = w.run;
    const std::string& label = w.label;
    progress::Progress& own = w.own;
    auto& notes = w.out.notes;
    if (run.job.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    own.set_range(0.0f, 0.15f);
    // The job's own prefix ("Phase ") comes in front where its progress shows this text.
    own.set_prefix(fmt::format("{}: ", label));
    own.set("loading");
    auto loaded = loader::load_series_volume(w.info, own, run.request.open);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    w.loaded = std::move(*loaded);
    const volume::Volume& phase = w.phase();
    w.grid = phase.grid();
    const volume::Grid& grid = w.grid;
    for (const auto& text : w.loaded->warnings) notes.push_back(fmt::format("phase {}: {}", label, text));
    w.out.digest = voxel_digest(phase);
    // A plane the loader filled with the series' minimum where a registration compares the images
    // about a target would read as the target moving away from it: the phase is not measured.
    for (std::size_t s = 0; s < run.n_targets; ++s) {
        const auto within = empty_planes_within(w.loaded->empty_planes, grid, run.probes[s], run.reach);
        if (within.empty()) continue;
        notes.push_back(fmt::format(
            "phase {} is left out of the motion: {} plane{} within {:.0f} mm of the extent of '{}' ha{} no slice "
            "({}), where the registration compares the images: it would read as motion",
            label, within.size(), within.size() == 1 ? "" : "s", run.reach, run.subjects[s].name,
            within.size() == 1 ? "s" : "ve", planes_text(within, grid)));
        w.out.left_out = true;
        return false;
    }
    // The phases of one 4D acquisition share a frame of reference and a lattice; one that does
    // not may be another scan filed in the group.
    if (phase.frame_of_reference_uid != run.ref_volume.frame_of_reference_uid)
        notes.push_back(fmt::format("phase {} lies on another frame of reference than the reference phase {}", label,
                                    run.ref_label));
    if (!grid.matches(run.ref_grid))
        notes.push_back(fmt::format("phase {} has another lattice ({}×{}×{}) than the reference phase {} ({}×{}×{})",
                                    label, grid.dims[0], grid.dims[1], grid.dims[2], run.ref_label,
                                    run.ref_grid.dims[0], run.ref_grid.dims[1], run.ref_grid.dims[2]));
    return true;
}

// The one rigid body of the phase.
Status register_global(PhaseWork& w) {
    w.own.set_range(0.15f + static_cast<float>(w.slot) * w.rigid_share, w.rigid_share);
    ++w.slot;
    w.own.set("rigid registration");
    registration::RegParams rp = w.params;
    rp.method = registration::RegMethod::ElastixRigid;
    auto r = registration::register_images(w.run.ref_volume, w.phase(), rp, w.own, w.prepared);
    if (!r) return std::unexpected(std::move(r.error()));
    const std::string line = r->metric_line();
    w.out.quality.push_back(
        record_of(w.label, MotionModel::Rigid, std::nullopt, w.run.local ? "global: " + line : line, *r, false));
    w.global_record = w.out.quality.size() - 1;
    w.global_transform = r->transform;
    return {};
}

// The local rigid fits of the phase, each beside its check on a wider region.
Status register_local(PhaseWork& w) {
    const volume::Volume& phase = w.phase();
    const Run& run = w.run;
    const std::string& label = w.label;
    progress::Progress& own = w.own;
    auto& quality = w.out.quality;
    if (run.job.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    // Each structure's fit, and the same fit on a region twice as wide, are registrations
    // apart: all of them run side by side on the pool, each on a progress of its own that
    // the job's cancel reaches, and are read in structure order, the fit before its check,
    // as one after the other would give them.
    own.set_range(0.15f + static_cast<float>(w.slot) * w.rigid_share,
                  static_cast<float>(run.n_subjects) * w.rigid_share);
    w.slot += run.n_subjects;
    using Fit = Result<std::optional<registration::RegistrationResult>>;
    const auto fit_text = [&](std::size_t t) {
        const std::string& name = run.subjects[t / 2].name;
        return t % 2 == 0
                   ? fmt::format("rigid fit of {}", name)
                   : fmt::format("rigid fit of {} checked on a region of +{:.0f} mm", name, check_margin(run.margin));
    };
    auto fits = side_by_side(
        2 * run.n_subjects, own,
        [&](std::size_t t, progress::Progress& fit_progress) -> Fit {
            fit_progress.set_prefix(fit_text(t) + ": ");
            fit_progress.set("starting");
            if (!run.fit_regions[t]) return std::optional<registration::RegistrationResult>();
            registration::RegParams rp = w.params;
            rp.region = run.fit_regions[t];
            rp.method = registration::RegMethod::ElastixRigid;
            auto r = registration::register_images(run.ref_volume, phase, rp, fit_progress, w.prepared);
            if (!r) return std::unexpected(std::move(r.error()));
            return std::optional(std::move(*r));
        },
        fit_text, "fits");
    for (std::size_t s = 0; s < run.n_subjects; ++s) {
        auto& fit = fits[2 * s];
        if (!fit) return std::unexpected(std::move(fit.error()));
        if (!*fit) continue;
        const registration::RegistrationResult& r = **fit;
        quality.push_back(record_of(label, MotionModel::Rigid, run.subjects[s].name,
                                    fmt::format("{}: {}", run.subjects[s].name, r.metric_line()), r, true));
        w.local_record[s] = quality.size() - 1;
        w.local_transform[s] = r.transform;
        // A fit that follows its target carries it to the same place when its region takes
        // in more of the surroundings; one that does not depends on how much of them it saw.
        auto& check = fits[2 * s + 1];
        if (!check) return std::unexpected(std::move(check.error()));
        if (!*check) continue;
        const double gap = largest_gap(*r.transform, *(*check)->transform, run.probes[s]);
        if (gap > kLocalFitAgreementMm) w.out.unsettled.push_back(Unsettled{s, gap});
    }
    return {};
}

// The deformable refinement of the phase's rigid body.
Status register_deformable(PhaseWork& w) {
    w.own.set_range(0.5f, 0.35f);
    w.own.set("deformable refinement");
    registration::RegParams dp = w.params;
    dp.method = registration::RegMethod::ElastixBSpline;
    dp.start_transform = w.global_transform;
    auto r = registration::register_images(w.run.ref_volume, w.phase(), dp, w.own, w.prepared);
    if (!r) return std::unexpected(std::move(r.error()));
    w.out.quality.push_back(record_of(w.label, MotionModel::Deformable, std::nullopt, r->metric_line(), *r, false));
    w.deformable_record = w.out.quality.size() - 1;
    w.deformable_transform = r->transform;
    return {};
}

// How far each model misses each target on the phase.
void check_readings(PhaseWork& w) {
    const Run& run = w.run;
    const std::size_t pos = w.pos;
    const volume::Volume& phase = w.phase();
    const volume::Grid& grid = w.grid;
    // How far each model misses each target: a registered model after its mapping, the contours
    // drawn on the phase after their own shift from the reference's.
    for (std::size_t m = 0; m < run.n_models; ++m) {
        const MotionModel model = run.request.models[m];
        for (std::size_t s = 0; s < run.n_targets && s < run.regions.size(); ++s) {
            std::optional<registration::Transform3> drawn_shift;
            if (model == MotionModel::AsContoured) {
                const ContouredTarget* ct = contoured_named(run.request.contoured, run.subjects[s].name);
                if (!ct || pos >= ct->per_phase.size() || !ct->per_phase[pos]) continue;
                const auto own = ct->per_phase[pos]->mask_on(grid);
                const auto c = own ? qrv::motion::centroid_mm(*own, grid) : std::nullopt;
                if (!c) continue;  // the carried loop below names why
                const geometry::Vec3 d = *c - *run.ref_centroids[s];
                drawn_shift = registration::Transform3::of_rigid(
                    registration::RigidTransform::make({0, 0, 0, d.x, d.y, d.z}, {}));
            }
            const registration::Transform3* t = model == MotionModel::AsContoured  ? &*drawn_shift
                                                : model == MotionModel::Deformable ? w.deformable_transform.get()
                                                : run.local                        ? w.local_transform[s].get()
                                                                                   : w.global_transform.get();
            if (!t) continue;
            if (const auto miss = miss_of(run.regions[s].at, run.regions[s].ref, run.ref_grid, phase, *t))
                w.out.residuals.push_back(
                    Residual{m, s, *miss, miss_extent(miss->shift, grid, model == MotionModel::AsContoured)});
        }
    }
}

// Each subject carried onto the phase by every model, and measured there.
Status carry_and_measure(PhaseWork& w) {
    Run& run = w.run;
    const std::size_t pos = w.pos;
    const std::string& label = w.label;
    progress::Progress& own = w.own;
    const volume::Volume& phase = w.phase();
    const volume::Grid& grid = w.grid;
    auto& quality = w.out.quality;
    auto& notes = w.out.notes;
    const float model_share = 0.15f / static_cast<float>(run.n_models);
    std::vector<OutSeries::Segment> segs;
    for (std::size_t m = 0; m < run.n_models; ++m) {
        const MotionModel model = run.request.models[m];
        own.set_range(0.85f + static_cast<float>(m) * model_share, model_share);
        own.set(qrv::motion::label(model));
        std::vector<Carried> carried;
        if (model == MotionModel::Deformable) {
            if (auto done = carry_through(run, grid, *w.deformable_transform, run.subjects, own, carried); !done)
                return done;
        } else if (model == MotionModel::Rigid && !run.local) {
            if (auto done = carry_through(run, grid, *w.global_transform, run.subjects, own, carried); !done)
                return done;
        } else if (model == MotionModel::Rigid) {
            const float subject_share = model_share / static_cast<float>(run.n_subjects);
            for (std::size_t s = 0; s < run.n_subjects; ++s) {
                if (!w.local_transform[s]) continue;
                own.set_range(0.85f + static_cast<float>(m) * model_share + static_cast<float>(s) * subject_share,
                              subject_share);
                const std::span<const propagate::Subject> one(&run.subjects[s], 1);
                if (auto done = carry_through(run, grid, *w.local_transform[s], one, own, carried); !done) return done;
            }
        } else {
            for (std::size_t s = 0; s < run.n_subjects; ++s) {
                const ContouredTarget* c = contoured_named(run.request.contoured, run.subjects[s].name);
                if (!c || pos >= c->per_phase.size() || !c->per_phase[pos]) {
                    if (s < run.n_targets)
                        notes.push_back(
                            fmt::format("'{}' is not drawn on phase {}'s own series: no as-contoured "
                                        "sample there",
                                        run.subjects[s].name, label));
                    continue;
                }
                auto mask = c->per_phase[pos]->mask_on(grid);
                if (!mask) return std::unexpected(std::move(mask.error()));
                const double vol = static_cast<double>(morphology::count_set(*mask)) * voxel_cm3(grid);
                carried.push_back(Carried{run.subjects[s].name, {}, std::move(*mask), vol});
            }
        }

        for (auto& c : carried) {
            const auto si = run.subject_index(c.name);
            if (!si) continue;
            const auto centroid = qrv::motion::centroid_mm(c.mask(), grid);
            if (!centroid) return fail("'{}' vanished on phase {} ({})", c.name, label, qrv::motion::label(model));
            PhaseSample ps;
            ps.centroid = *centroid;
            ps.volume = c.volume_cm3;
            ps.grey = grey_of(phase, c.mask());
            ps.phase = label;
            run.samples[m][*si][pos] = std::move(ps);

            if (model != MotionModel::AsContoured) {
                std::optional<std::size_t> rec = model == MotionModel::Deformable ? w.deformable_record
                                                 : run.local                      ? w.local_record[*si]
                                                                                  : w.global_record;
                const ContouredTarget* ct = contoured_named(run.request.contoured, c.name);
                if (rec && ct && pos < ct->per_phase.size() && ct->per_phase[pos]) {
                    if (auto own = ct->per_phase[pos]->mask_on(grid))
                        if (auto d = qrv::motion::dice(c.mask(), *own))
                            quality[*rec].structure_dice.emplace_back(c.name, *d);
                }
            }
            if (run.request.build_itv && *si < run.n_targets) {
                // A phase on the reference's lattice, as a 4D acquisition's are, needs no resampling.
                const bool same = grid.matches(run.ref_grid);
                const Mask on_reference = same ? Mask() : dicomseg::resample_mask(c.mask(), grid, run.ref_grid);
                const std::lock_guard lock(run.itv_mutex);
                or_into(run.itv_acc[m][*si], same ? c.mask() : std::span<const std::uint8_t>(on_reference));
            }
            if (run.request.keep_phase_segs)
                segs.push_back(OutSeries::Segment{fmt::format("{} ({}, {})", c.name, label, qrv::motion::label(model)),
                                                  run.subjects[*si].colour, Mask(c.mask().begin(), c.mask().end())});
        }
    }
    if (!segs.empty())
        w.out.series.emplace(OutSeries{fmt::format("4D {} - {}", label, run.request.group_name), grid,
                                       w.info.series_instance_uid, std::move(segs)});
    return {};
}

}  // namespace

Result<PhaseOut> run_phase(Run& run, std::size_t k, progress::Progress& own) {
    const std::size_t pos = run.order[k];
    PhaseWork w{run,
                pos,
                run.request.phases[pos].first,
                run.request.phases[pos].second,
                own,
                {},
                {},
                {},
                {},
                {},
                0.0f,
                0,
                {},
                {},
                {},
                {},
                {},
                {}};
    auto kept = load_phase(w);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (!*kept) return std::move(w.out);

    w.params = group::with_modalities(run.request.params, run.ref_info.modality, w.info.modality);
    // The phase's pyramid, made once for all of its registrations.
    w.prepared = {run.ref_pyramid,
                  run.needs_registration ? registration::PreparedPyramid::of(w.phase(), w.params.levels) : nullptr};
    w.local_record.resize(run.n_subjects);
    w.local_transform.resize(run.n_subjects);
    const std::size_t rigid_slots = (run.global_rigid ? 1 : 0) + (run.local_fits ? run.n_subjects : 0);
    w.rigid_share = 0.35f / static_cast<float>(std::max<std::size_t>(rigid_slots, 1));
    if (run.global_rigid)
        if (auto done = register_global(w); !done) return std::unexpected(std::move(done.error()));
    if (run.local_fits)
        if (auto done = register_local(w); !done) return std::unexpected(std::move(done.error()));
    if (run.deformable)
        if (auto done = register_deformable(w); !done) return std::unexpected(std::move(done.error()));
    w.prepared.moving.reset();  // the registrations are done

    check_readings(w);
    if (auto done = carry_and_measure(w); !done) return std::unexpected(std::move(done.error()));
    return std::move(w.out);
}

}  // namespace qrv::workflow::motion::steps
