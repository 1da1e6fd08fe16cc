/*
 * Turns a study and the user's picks into a motion run and drives that run to its outcome.
 * request_on_study resolves the group, the reference phase, the phases kept and the structures
 * into a MotionRequest; run validates it, prepares the reference phase, works on the other phases
 * side by side and hands their results to steps::assemble. One steps::Run holds the shared state:
 * prepare_reference and measure_and_share must fill it before the phase work starts. Refused input
 * comes back as an error before that work, while lesser problems travel along as notes, with the
 * closing ones appended last.
 */
#include "analysis/motion_run.hpp"

#include <algorithm>
#include <iterator>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "analysis/group.hpp"
#include "analysis/motion_run_internal.hpp"
#include "analysis/side_by_side.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"
#include "masks/segmentation.hpp"

namespace qrv::workflow::motion {

namespace steps {

// The initialisers index r.phases with r.reference unchecked, so the request must already have
// passed validate, which refuses a reference outside the phases.
Run::Run(const MotionRequest& r, progress::Progress& p)
    : request(r),
      job(p),
      n_phases(r.phases.size()),
      n_models(r.models.size()),
      n_targets(r.targets.size()),
      local(r.local_rigid_margin_mm.has_value()),
      ref_label(r.phases[r.reference].first),
      ref_info(r.phases[r.reference].second) {
    needs_registration =
        std::any_of(r.models.begin(), r.models.end(), [](MotionModel m) { return m != MotionModel::AsContoured; });
    deformable = has(r.models, MotionModel::Deformable);
    // A local margin replaces the whole-image rigid fit only when nothing deformable is asked.
    // With a margin, {Rigid} gives local fits alone, while {Rigid, Deformable} gives both kinds;
    // without one, {Rigid} gives the global fit alone. {AsContoured} by itself switches both off.
    global_rigid = needs_registration && (deformable || !local);
    local_fits = has(r.models, MotionModel::Rigid) && local;
    // A negative margin is raised to 0 but still counts as a margin, because local only asks
    // whether one was given.
    margin = local ? std::max(*r.local_rigid_margin_mm, 0.0) : 0.0;
    reach = steps::gap_reach(local_fits, margin);
    // Holds the phases to work on, by their index in the request and without the reference. With
    // four phases and reference 1 it is 0, 2, 3, so a position in order is not a phase index.
    for (std::size_t i = 0; i < n_phases; ++i)
        if (i != r.reference) order.push_back(i);
}

// The comparison is exact and the first match wins. It works only once prepare_reference has
// filled subjects and n_subjects.
std::optional<std::size_t> Run::subject_index(const std::string& name) const {
    for (std::size_t i = 0; i < n_subjects; ++i)
        if (subjects[i].name == name) return i;
    return std::nullopt;
}

}  // namespace steps

namespace {

using steps::has;
using steps::Mask;
using steps::PhaseSample;

Status validate(const MotionRequest& r) {
    if (r.phases.size() < 2) return fail(ErrorKind::InvalidArgument, "the group needs at least two phases");
    // Must come before anything that indexes the phases by the reference, the Run constructor
    // included.
    if (r.reference >= r.phases.size())
        return fail(ErrorKind::InvalidArgument, "the reference must be one of the phases");
    if (r.targets.empty()) return fail(ErrorKind::InvalidArgument, "tick at least one target structure");
    if (r.models.empty())
        return fail(ErrorKind::InvalidArgument, "choose at least one model (rigid / deformable / as contoured)");
    if (has(r.models, MotionModel::AsContoured) && !target_on_every_phase(r.targets, r.contoured))
        return fail(ErrorKind::InvalidArgument, "the 'as contoured' model needs a target that every phase carries");
    // Subjects are looked up by name, and a target sharing its name with the reference structure
    // would leave that lookup ambiguous.
    if (r.reference_structure)
        for (const auto& t : r.targets)
            if (t.name == r.reference_structure->name)
                return fail(ErrorKind::InvalidArgument, "'{}' cannot be both target and reference", t.name);
    return {};
}

// What depends on the reference's subjects, made side by side once for every phase and shared
// read-only after: each subject's reference sample (its centroid, volume and grey levels, also the
// first of each ITV) and probe points, where each target's residual is measured, and the regions
// of the local fits and of their checks. A subject that is empty keeps no centroid.
void measure_and_share(steps::Run& run) {
    const MotionRequest& request = run.request;
    // Every vector gets its full size before the parallel loop, so no task makes one grow and each
    // writes only to slots of its own.
    run.ref_centroids.assign(run.n_subjects, std::nullopt);
    run.probes.assign(run.n_subjects, {});
    run.regions.assign(run.n_targets, {});
    // Two slots for each subject, side by side: the even one for the region of the fit, the odd
    // one for the region of its check. Without local fits the vector is empty and the third kind
    // of task disappears.
    run.fit_regions.assign(run.local_fits ? 2 * run.n_subjects : 0, nullptr);
    const std::size_t n_regions = run.regions.size(), n_fits = run.fit_regions.size();
    // One flat task number covers three kinds of work: subjects, then target regions, then fit
    // regions. With 3 subjects, 2 targets and local fits, tasks 0 to 2 measure subjects, 3 and 4
    // make miss regions and 5 to 10 make fit regions. Task 8 gives t = 3, which is subject 1 with
    // the check margin.
    par::for_each_index(run.n_subjects + n_regions + n_fits, [&](std::size_t task) {
        if (task < run.n_subjects) {
            const std::size_t s = task;
            const Mask& mask = run.subjects[s].mask;
            // Each target's ITVs start from zeros, filled here beside the other tasks.
            if (request.build_itv && s < run.n_targets)
                for (std::size_t m = 0; m < run.n_models; ++m) run.itv_acc[m][s].assign(run.ref_grid.voxel_count(), 0);
            run.probes[s] = steps::probe_points(mask, run.ref_grid);
            run.ref_centroids[s] = qrv::motion::centroid_mm(mask, run.ref_grid);
            // An empty subject stops here without a sample. No error can be returned from inside
            // the task, so prepare_reference looks for the absent centroid afterwards and fails
            // with the subject's name.
            if (!run.ref_centroids[s]) return;
            PhaseSample ps;
            ps.centroid = *run.ref_centroids[s];
            // The count of set voxels times the volume of one: 5000 voxels of 0.002 cm³ make 10
            // cm³.
            ps.volume = static_cast<double>(morphology::count_set(mask)) * steps::voxel_cm3(run.ref_grid);
            ps.grey = steps::grey_of(run.ref_volume, mask);
            ps.phase = run.ref_label;
            // The reference phase is not registered to itself, so its sample is the same under
            // every model and is copied to each.
            for (std::size_t m = 0; m < run.n_models; ++m) run.samples[m][s][request.reference] = ps;
            // The reference mask is the first contribution to each ITV. Indices below n_targets
            // are targets; a reference structure comes after them and gets no ITV.
            if (request.build_itv && s < run.n_targets)
                for (std::size_t m = 0; m < run.n_models; ++m) steps::or_into(run.itv_acc[m][s], mask);
        } else if (task < run.n_subjects + n_regions) {
            const std::size_t s = task - run.n_subjects;
            run.regions[s] = steps::miss_region(run.subjects[s].mask, run.ref_volume);
        } else {
            const std::size_t t = task - run.n_subjects - n_regions;
            const auto& subject = run.subjects[t / 2];
            auto region = registration::RegionMask::from_mask(
                run.ref_volume, subject.mask, subject.name, t % 2 == 0 ? run.margin : steps::check_margin(run.margin));
            // A region that could not be made leaves its slot null and raises no error here, so a
            // null entry has to be expected by whoever reads fit_regions.
            if (region) run.fit_regions[t] = std::make_shared<const registration::RegionMask>(std::move(*region));
        }
    });
}

// The reference phase loaded, the structures made on its lattice, what depends on them made
// (measure_and_share), and each target's box checked for planes without a slice: the run's first
// notes (the group's, then the reference's load's and its gaps').
Result<std::vector<std::string>> prepare_reference(steps::Run& run, MotionRequest& request) {
    run.job.set_range(0.0f, 0.04f);
    run.job.set_prefix(fmt::format("Phase {}: ", run.ref_label));
    run.job.set("loading");
    auto ref_loaded = loader::load_series_volume(run.ref_info, run.job, request.open);
    if (!ref_loaded) return std::unexpected(std::move(ref_loaded.error()));
    // The volume is moved into the run first and the grid read from there; the loaded object has
    // given its volume away and is used afterwards only for its other members.
    run.ref_volume = std::move(ref_loaded->volume);
    run.ref_grid = run.ref_volume.grid();
    run.ref_empty_planes = std::move(ref_loaded->empty_planes);
    run.ref_digest = steps::voxel_digest(run.ref_volume);
    // Takes the group's notes out of the request, which is why the request is not const here. They
    // are gone from it afterwards.
    std::vector<std::string> notes = std::move(request.group_notes);
    for (const auto& w : ref_loaded->warnings) notes.push_back(fmt::format("phase {}: {}", run.ref_label, w));

    // Targets go first and the reference structure last. The tests of the form s < n_targets in
    // this run depend on that order.
    std::vector<select::Structure> structures = request.targets;
    if (request.reference_structure) structures.push_back(*request.reference_structure);
    // The reference's pyramid, which every registration samples, needs only its image: it is made
    // beside the structures.
    std::optional<Result<std::vector<propagate::Subject>>> made;
    // The two tasks write to different objects, and made is read only after the loop has ended.
    // Task 0 always fills the optional, so dereferencing it below needs no check of its own; the
    // Result inside it may still hold an error.
    par::for_each_index(2, [&](std::size_t task) {
        if (task == 0)
            made = select::subjects_on(structures, run.ref_grid);
        else if (run.needs_registration)
            run.ref_pyramid = registration::PreparedPyramid::of(run.ref_volume, request.params.levels);
    });
    if (!*made) return std::unexpected(std::move(made->error()));
    run.subjects = std::move(**made);
    run.n_subjects = run.subjects.size();

    // Indexed by model, then subject, then phase. An entry stays empty until that combination has
    // been measured, and measure_and_share fills the reference phase's column, so this sizing must
    // come before it.
    run.samples.assign(run.n_models, std::vector<std::vector<std::optional<PhaseSample>>>(
                                         run.n_subjects, std::vector<std::optional<PhaseSample>>(run.n_phases)));
    if (request.build_itv)
        run.itv_acc.assign(run.n_models, std::vector<Mask>(run.n_targets));  // sized in measure_and_share
    measure_and_share(run);
    // Covers every subject, so an empty reference structure ends the run just as an empty target
    // does.
    for (std::size_t s = 0; s < run.n_subjects; ++s)
        if (!run.ref_centroids[s]) return fail("'{}' is empty", run.subjects[s].name);
    // Planes without a slice near a target do not stop the run; they only add a note. Just the
    // targets are looked at, and the distance is the reach worked out in the Run constructor.
    for (std::size_t s = 0; s < run.n_targets; ++s)
        if (const auto within =
                steps::empty_planes_within(run.ref_empty_planes, run.ref_grid, run.probes[s], run.reach);
            !within.empty())
            notes.push_back(fmt::format(
                "the reference phase {} has no slice on {} plane{} within {:.0f} mm of the extent of '{}' ({}): the "
                "images there hold the series' minimum value, and every phase is laid on them",
                run.ref_label, within.size(), within.size() == 1 ? "" : "s", run.reach, run.subjects[s].name,
                steps::planes_text(within, run.ref_grid)));
    return notes;
}

}  // namespace

// Callable only on an rvalue because it uses the object up: each mask is emptied once it has been
// converted.
dicomseg::SegSeries OutSeries::into_seg_series(std::string study_uid) && {
    dicomseg::SegSeries s = dicomseg::SegSeries::make(label, grid, series_uid, std::move(study_uid));
    const segmentation::Dims dims{grid.dims[0], grid.dims[1], grid.dims[2]};
    for (auto& seg : segments) {
        s.segments.push_back(segmentation::Segmentation::from_label_map(seg.name, seg.colour, dims, seg.mask, 1));
        // Swapping with a temporary frees the mask's memory at once, whereas clear() would keep
        // the capacity. The label maps and the converted segments therefore do not all pile up
        // together.
        Mask().swap(seg.mask);
    }
    return s;
}

// Description and study UID together identify a series here. A second one with the same pair takes
// the earlier one's place, so the list keeps its length and order, and true tells the caller that
// something was replaced.
bool file_series(std::vector<dicomseg::SegSeries>& into, dicomseg::SegSeries series) {
    const auto earlier = std::find_if(into.begin(), into.end(), [&](const dicomseg::SegSeries& s) {
        return s.description == series.description && s.study_instance_uid == series.study_instance_uid;
    });
    if (earlier == into.end()) {
        into.push_back(std::move(series));
        return false;
    }
    *earlier = std::move(series);
    return true;
}

std::vector<ContouredTarget> contoured_targets(const loader::LoadedStudy& study, const std::vector<std::string>& names,
                                               const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases) {
    // Each name yields an entry even when it is drawn nowhere. per_phase has one slot for each
    // phase, in the order of phases, and an empty slot means that the name is not drawn on that
    // phase's own series.
    std::vector<ContouredTarget> out;
    for (const auto& name : names) {
        ContouredTarget c;
        c.name = name;
        for (const auto& [label, info] : phases)
            c.per_phase.push_back(select::find_drawn_on(study, name, info.series_instance_uid));
        out.push_back(std::move(c));
    }
    return out;
}

registration::RegParams motion_settings() {
    return registration::front_end_defaults(registration::RegMethod::ElastixRigid, registration::Metric::MeanSquares);
}

namespace {

// Every structure drawn by hand on one of `phases`, by name, once each.
std::vector<std::string> drawn_on_phases(const loader::LoadedStudy& study,
                                         const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases) {
    std::vector<std::string> names;
    // The check for a name already listed comes first, so the phases are not searched again for
    // it, and the names keep the order in which the study lists them.
    for (const auto& e : select::list(study))
        if (std::find(names.begin(), names.end(), e.name) == names.end() &&
            std::any_of(phases.begin(), phases.end(),
                        [&](const auto& p) { return group::drawn_by_hand(study, e, p.second.series_instance_uid); }))
            names.push_back(e.name);
    return names;
}

}  // namespace

std::size_t default_reference(const loader::LoadedStudy& study, const fourd::FourDGroup& group,
                              const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                              const std::vector<std::string>& names) {
    // With names given, only those steer the choice; with none, every structure drawn by hand on a
    // phase does. When nothing can be chosen the answer is phase 0, which is a valid index only if
    // phases is not empty.
    const auto choice = group::choose_source(study, phases, names.empty() ? drawn_on_phases(study, phases) : names,
                                             std::nullopt, group::phase_named(group, phases, {}));
    return choice ? choice->phase : 0;
}

// Gives no value for a group index out of range, or when the group's phases cannot be resolved or
// are none. That last check also keeps the fallback to phase 0 valid.
std::optional<std::size_t> group_default_reference(const loader::LoadedStudy& study, std::size_t group) {
    if (group >= study.fourd_groups.size()) return std::nullopt;
    const auto phases = phases_of(study.fourd_groups[group], study.series);
    if (!phases || phases->empty()) return std::nullopt;
    return default_reference(study, study.fourd_groups[group], *phases, {});
}

namespace {

// A series outside the group as a refusal names it.
std::string series_named(const loader::SeriesInfo& info) {
    if (!info.description.empty()) return fmt::format("the series '{}'", info.description);
    if (info.series_number) return fmt::format("the {} series number {}", info.modality, *info.series_number);
    return fmt::format("a {} series without a description or number", info.modality);
}

// Why a structure is not taken from the reference phase: where it is drawn instead, and what to
// do about it.
Error not_on_reference(const loader::LoadedStudy& study,
                       const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases, std::size_t ref,
                       const StructurePick& pick) {
    // A pick that carries an item is followed by that item alone; one without is searched by name,
    // and by set when it names one.
    const auto drawn_on = [&](const std::string& uid) {
        if (pick.item) return select::drawn_on_series(study, *pick.item) == uid;
        return select::find_drawn_on(study, pick.name, uid, pick.set).has_value();
    };
    std::vector<std::string> on_phases, outside;
    // The causes are tried from the easiest remedy to the hardest, and the first that applies is
    // reported: another phase, then a held series outside the group, then a series the study
    // lacks.
    for (std::size_t k = 0; k < phases.size(); ++k)
        if (k != ref && drawn_on(phases[k].second.series_instance_uid)) on_phases.push_back(phases[k].first);
    for (const auto& info : study.series) {
        const bool in_group = std::any_of(phases.begin(), phases.end(), [&](const auto& p) {
            return p.second.series_instance_uid == info.series_instance_uid;
        });
        if (!in_group && drawn_on(info.series_instance_uid)) outside.push_back(series_named(info));
    }
    const std::string head = fmt::format("'{}' is not drawn on the reference phase {}", pick.name, phases[ref].first);
    if (!on_phases.empty())
        return Error::make("{}: it is drawn on phase {}; take {} as the reference", head, fmt::join(on_phases, ", "),
                           on_phases.size() == 1 ? "that phase" : "one of them");
    if (!outside.empty())
        return Error::make(
            "{}: it is drawn on {}, outside the group; carry it onto the group's phases first (a group "
            "propagation takes it from there), then run the motion again",
            head, fmt::join(outside, " and on "));
    // Drawn on a series the study does not hold: named by its UID, never laid on another series.
    std::vector<std::string> missing;
    // Without an item, names that differ only in case also count, and a given set must match
    // exactly. Entries with no series UID are passed over, and each UID is listed once however
    // many entries share it.
    for (const auto& e : select::list(study)) {
        if (pick.item ? e.source != *pick.item
                      : !(e.name == pick.name || text::lower(e.name) == text::lower(pick.name)) ||
                            (pick.set && e.set != *pick.set))
            continue;
        const std::string uid(select::drawn_on_series(study, e.source));
        if (uid.empty()) continue;
        const bool held = std::any_of(study.series.begin(), study.series.end(),
                                      [&](const loader::SeriesInfo& info) { return info.series_instance_uid == uid; });
        if (!held && std::find(missing.begin(), missing.end(), uid) == missing.end()) missing.push_back(uid);
    }
    if (!missing.empty())
        return Error::make(
            "{}: its set is drawn on the series {}, which the study does not hold; load that series "
            "beside the group, or draw it on a phase",
            head, fmt::join(missing, " and "));
    if (pick.set)
        return Error::make("{}, nor on any other series of the study in a set labelled '{}'", head, *pick.set);
    return Error::make("{}, nor on any other series of the study", head);
}

// The structure taken on the reference phase, and as drawn on every phase's own series.
Result<std::pair<select::Structure, ContouredTarget>> on_phases(
    const loader::LoadedStudy& study, const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
    std::size_t ref, const StructurePick& pick) {
    const std::string& ref_uid = phases[ref].second.series_instance_uid;
    std::optional<select::Structure> taken;
    // A pick with an item never falls back to its name: if the item is drawn on another series,
    // the pick is refused even when the reference phase has a structure of the same name.
    if (!pick.item)
        taken = select::find_drawn_on(study, pick.name, ref_uid, pick.set);
    else if (select::drawn_on_series(study, *pick.item) == ref_uid)
        taken = select::structure(study, select::Entry{pick.name, {}, *pick.item, {}});
    if (!taken) return fail(not_on_reference(study, phases, ref, pick));
    ContouredTarget c;
    // Uses the name of the structure found, not the one typed in the pick, because
    // target_on_every_phase later pairs targets with contours by exact name.
    c.name = taken->name;
    c.per_phase.reserve(phases.size());
    // The reference slot receives a copy of taken, which is moved out only after the loop. The
    // other phases are searched by name alone, without the pick's set.
    for (std::size_t k = 0; k < phases.size(); ++k)
        c.per_phase.push_back(
            k == ref ? taken : select::find_drawn_on(study, taken->name, phases[k].second.series_instance_uid));
    return std::pair{std::move(*taken), std::move(c)};
}

}  // namespace

Result<RunStructures> structures_on_phases(const loader::LoadedStudy& study,
                                           const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                           std::size_t reference, const std::vector<StructurePick>& targets,
                                           const std::optional<StructurePick>& reference_structure) {
    if (reference >= phases.size()) return fail(ErrorKind::InvalidArgument, "the reference must be one of the phases");
    RunStructures out;
    for (const auto& pick : targets) {
        QRV_TRY(auto found, on_phases(study, phases, reference, pick));
        out.targets.push_back(std::move(found.first));
        out.contoured.push_back(std::move(found.second));
    }
    // The reference structure's contours go after those of the targets. They share the list but do
    // not count as a target in target_on_every_phase, which checks the names.
    if (reference_structure) {
        QRV_TRY(auto found, on_phases(study, phases, reference, *reference_structure));
        out.reference_structure = std::move(found.first);
        out.contoured.push_back(std::move(found.second));
    }
    return out;
}

// One complete target is enough. Over three phases, with A drawn on all three and B on two, the
// answer is true. An empty per_phase has to be ruled out separately, since all_of is true for an
// empty range.
bool target_on_every_phase(const std::vector<select::Structure>& targets,
                           const std::vector<ContouredTarget>& contoured) {
    return std::any_of(contoured.begin(), contoured.end(), [&](const ContouredTarget& c) {
        const bool a_target =
            std::any_of(targets.begin(), targets.end(), [&](const select::Structure& t) { return t.name == c.name; });
        return a_target && !c.per_phase.empty() &&
               std::all_of(c.per_phase.begin(), c.per_phase.end(), [](const auto& s) { return s.has_value(); });
    });
}

namespace {

// The position among `phases` of the phase labelled `label`: exactly, else ignoring ASCII case.
std::optional<std::size_t> phase_labelled(const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                          const std::string& label) {
    // The exact pass must finish before case is ignored: with the labels "ex" and "EX" in that
    // order, asking for "EX" gives 1, where a single relaxed pass would give 0.
    for (std::size_t k = 0; k < phases.size(); ++k)
        if (phases[k].first == label) return k;
    for (std::size_t k = 0; k < phases.size(); ++k)
        if (text::iequals_ascii(phases[k].first, label)) return k;
    return std::nullopt;
}

}  // namespace

Result<MotionRequest> request_on_study(const loader::LoadedStudy& study, StudyRun run) {
    // Groups count from 0 in the code and from 1 in the message, so index 2 is reported as group
    // 3.
    if (run.group >= study.fourd_groups.size()) return fail("the study has no 4D group {}", run.group + 1);
    const fourd::FourDGroup& group = study.fourd_groups[run.group];
    QRV_TRY(auto phases, phases_of(group, study.series));
    std::size_t ref = 0;
    if (run.reference_phase) {
        const auto named = phase_labelled(phases, *run.reference_phase);
        if (!named) {
            std::vector<std::string> labels;
            for (const auto& p : phases) labels.push_back(p.first);
            return fail(ErrorKind::NotFound, "the group has no phase '{}'; the phases are {}", *run.reference_phase,
                        fmt::join(labels, ", "));
        }
        ref = *named;
    } else {
        // The reference structure's name joins those of the targets, so the default phase is
        // chosen with all the structures the run needs in view.
        std::vector<std::string> drawn;
        drawn.reserve(run.targets.size() + 1);
        for (const auto& t : run.targets) drawn.push_back(t.name);
        if (run.reference_structure) drawn.push_back(run.reference_structure->name);
        ref = default_reference(study, group, phases, drawn);
    }
    std::vector<std::string> closing;
    if (run.phases) {
        std::vector<bool> keep(phases.size(), false);
        // The reference is kept even when the caller's list omits it. Labels that match nothing
        // become closing notes instead of ending the request.
        keep[ref] = true;
        for (const auto& label : *run.phases) {
            if (const auto at = phase_labelled(phases, label))
                keep[*at] = true;
            else
                closing.push_back(fmt::format("no phase '{}' in the group {}: it was left out", label, group.name));
        }
        std::vector<std::pair<std::string, loader::SeriesInfo>> kept;
        for (std::size_t k = 0; k < phases.size(); ++k) {
            if (!keep[k]) continue;
            // Moves the reference to its position among the kept phases. With reference 3 and
            // phases 1, 3 and 4 kept, one phase is already in kept when k reaches 3, so ref
            // becomes 1. The new value is never above k, so no later k can match it again.
            if (k == ref) ref = kept.size();
            kept.push_back(std::move(phases[k]));
        }
        if (kept.size() < 2) return fail(ErrorKind::InvalidArgument, "select at least one phase besides the reference");
        phases = std::move(kept);
    }
    // validate repeats these checks on the finished request; made here, they give their plain
    // message before any structure is searched for.
    if (run.targets.empty()) return fail(ErrorKind::InvalidArgument, "tick at least one target structure");
    if (run.reference_structure)
        for (const auto& t : run.targets)
            if (t.name == run.reference_structure->name)
                return fail(ErrorKind::InvalidArgument, "'{}' cannot be both target and reference", t.name);
    if (run.models.empty())
        return fail(ErrorKind::InvalidArgument, "choose at least one model (rigid / deformable / as contoured)");
    // Runs after the phases have been narrowed, so "every phase" means the phases kept: a target
    // missing only on a dropped phase still suits the as contoured model.
    auto structures = structures_on_phases(study, phases, ref, run.targets, run.reference_structure);
    if (!structures) return std::unexpected(std::move(structures.error()).set_kind(ErrorKind::NotFound));

    // The as contoured model reads a target drawn on every phase; asked beside another model
    // without one, it is left out and the report says so.
    if (has(run.models, MotionModel::AsContoured) &&
        !target_on_every_phase(structures->targets, structures->contoured)) {
        // Asked for alone, the model has no other to fall back on, so its absence is an error and
        // not a note.
        if (run.models.size() == 1)
            return fail(ErrorKind::InvalidArgument, "the 'as contoured' model needs a target that every phase carries");
        std::erase(run.models, MotionModel::AsContoured);
        closing.emplace_back("the as contoured model was left out: no target is drawn on every phase read");
    }

    MotionRequest req;
    req.targets = std::move(structures->targets);
    req.reference_structure = std::move(structures->reference_structure);
    req.contoured = std::move(structures->contoured);
    req.params = std::move(run.params);
    req.local_rigid_margin_mm = run.local_rigid_margin_mm;
    // The title reads phases[ref], so phases may be moved into the request only after this; it is
    // handed over last.
    req.title = run.run_name.empty()
                    ? fmt::format("{} (reference {})", group.name, phases[ref].first)
                    : fmt::format("{} \u00B7 {} \u00B7 ref {}", run.run_name, group.name, phases[ref].first);
    req.workspace = std::move(run.workspace);
    req.patient = study.meta.patient_name;
    // DICOM separates the parts of a person's name with '^', so "A^B" is shown as "A B".
    std::replace(req.patient.begin(), req.patient.end(), '^', ' ');
    req.group_name = group.name;
    req.study_uid = group.study_uid;
    req.group_notes = fourd::notes(study.fourd_groups, run.group, study.series);
    req.closing_notes = std::move(closing);
    req.models = std::move(run.models);
    req.reference = ref;
    req.itv_margin_mm = run.itv_margin_mm;
    req.build_itv = run.build_itv;
    req.keep_phase_segs = run.keep_phase_segs;
    req.open = std::move(run.open);
    req.phases = std::move(phases);
    return req;
}

Result<MotionOutcome> run(MotionRequest request, progress::Progress& progress) {
    // Comes before the Run is built, because its constructor relies on a valid reference index.
    if (auto ok = validate(request); !ok) return std::unexpected(std::move(ok.error()));

    // Every text of a phase's work, the loader's and the registration's own included, carries the
    // phase ("Phase {}: " then the text), so a client polling the job always sees which phase runs.
    struct PhasePrefix {
        // The destructor clears the prefix on every way out, including the early return when the
        // reference cannot be prepared, so later texts of the job do not carry a phase's name.
        progress::Progress& p;
        ~PhasePrefix() { p.set_prefix(""); }
    } phase_prefix{progress};

    const auto state = std::make_unique<steps::Run>(request, progress);
    steps::Run& r = *state;
    auto notes = prepare_reference(r, request);
    if (!notes) return std::unexpected(std::move(notes.error()));

    // Progress in phase order: the first phase not yet done shows, and a phase is reported done
    // once every phase before it is. The texts keep "Phase " in front as every phase text before them.
    progress.set_prefix("Phase ");
    progress.set_range(0.05f, 0.9f);
    if (!r.order.empty())
        progress.set(fmt::format("{} to {}: registering {} phases side by side", request.phases[r.order.front()].first,
                                 request.phases[r.order.back()].first, r.order.size()));
    // k is a position in r.order, not a phase index. With reference 1 of four phases, k = 1 stands
    // for phase 2, so the label has to be looked up through order.
    auto outs = side_by_side(
        r.order.size(), progress, [&](std::size_t k, progress::Progress& own) { return steps::run_phase(r, k, own); },
        [&](std::size_t k) { return request.phases[r.order[k]].first; });
    // Set aside before assembly and added after the notes assemble has put in the report, so they
    // close the list. If assembly fails they are dropped with it.
    std::vector<std::string> closing = std::move(request.closing_notes);
    auto outcome = steps::assemble(r, request, std::move(outs), std::move(*notes));
    if (outcome)
        for (auto& n : closing) outcome->report.notes.push_back(std::move(n));
    return outcome;
}

}  // namespace qrv::workflow::motion
