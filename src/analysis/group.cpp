/*
 * Carries structures from one source image onto the phases of a 4D group. `run_on_study` settles
 * which series is the source, loads its image, collects transforms that can be reused and hands a
 * complete request to `run`. There each phase is loaded, given a transform (identity, reused or
 * freshly registered) and has the structures propagated onto its grid. Several phases may be
 * worked on at once: they read the shared request and write to slots of their own, and the results
 * are merged in phase order afterwards. Choosing a source rests on telling structures drawn by
 * hand from copies that landed on a series.
 */
#include "analysis/group.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "analysis/select.hpp"
#include "analysis/side_by_side.hpp"
#include "base/text.hpp"
#include "registration/register.hpp"
#include "study/fourd.hpp"

namespace qrv::workflow::group {

registration::RegParams with_modalities(registration::RegParams params, std::string_view fixed,
                                        std::string_view moving) {
    // A modality already set by the caller wins; the series' own fills a gap. `run_on_study`
    // relies on this when it sets the moving modality ahead of `run`.
    if (params.fixed_modality.empty()) params.fixed_modality = fixed;
    if (params.moving_modality.empty()) params.moving_modality = moving;
    return params;
}

std::string modality_of(const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                        std::string_view series_uid) {
    // An empty UID must match nothing, or it would pair with the first phase that has no UID
    // either. The result is also empty when the source series is not among the phases.
    for (const auto& [label, info] : phases)
        if (!series_uid.empty() && info.series_instance_uid == series_uid) return info.modality;
    return {};
}

RegFigures figures_of(const registration::RegistrationResult& r) {
    RegFigures f;
    f.metric = std::string(registration::metric_label(r.metric));
    f.start = r.initial_metric;
    f.end = r.final_metric;
    // Capped before narrowing: 5,000,000,000 iterations become 4,294,967,295, where a bare cast to
    // 32 bits would wrap to 705,032,704.
    f.iterations = static_cast<unsigned>(std::min<std::uint64_t>(r.iterations, 0xFFFFFFFFu));
    f.seconds = r.elapsed_s;
    f.warnings = r.warnings;
    return f;
}

bool drawn_by_hand(const loader::LoadedStudy& study, const select::Entry& entry, std::string_view uid) {
    if (select::drawn_on_series(study, entry.source) != uid) return false;
    const bool roi = entry.source.kind == select::Source::Kind::Roi;
    // A set index out of range ends in false. If the set exists but the ROI index is out of range,
    // there is no mark to read and the set's file name decides alone.
    if (roi && entry.source.first < study.structure_sets.size()) {
        const auto& set = study.structure_sets[entry.source.first];
        // A copy is marked on the ROI itself: it may have landed in a drawn set, or been written
        // to a file and read back.
        return set.file_name != kLandedSetFile &&
               !(entry.source.second < set.rois.size() && rtstruct::is_copy(set.rois[entry.source.second]));
    }
    // Segments follow the same two tests as ROIs, except that the copy mark is looked for in the
    // segment's description.
    if (!roi && entry.source.first < study.seg_series.size()) {
        const auto& series = study.seg_series[entry.source.first];
        return series.file_name != kLandedSetFile &&
               !(entry.source.second < series.segments.size() &&
                 rtstruct::is_copy_description(series.segments[entry.source.second].description));
    }
    return false;
}

namespace {

// Whether the structure `name` (exactly named, else by its lower case) is drawn by hand on the
// series `uid`.
bool name_drawn_by_hand(const loader::LoadedStudy& study, const std::vector<select::Entry>& entries,
                        const std::string& name, std::string_view uid) {
    const std::string lowered = text::lower(name);
    // One matching entry is enough, so a copy of the same name on the series does not hide the
    // structure drawn by hand there.
    return std::any_of(entries.begin(), entries.end(), [&](const select::Entry& e) {
        return (e.name == name || text::lower(e.name) == lowered) && drawn_by_hand(study, e, uid);
    });
}

}  // namespace

std::optional<SourceChoice> choose_source(const loader::LoadedStudy& study,
                                          const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                          const std::vector<std::string>& names, std::optional<std::size_t> picked,
                                          std::optional<std::size_t> fallback) {
    // An index past the end is ignored here and the search goes on as if nothing had been picked.
    if (picked && *picked < phases.size()) return SourceChoice{*picked, "picked"};
    if (!names.empty()) {
        const auto entries = select::list(study);
        // The fallback is tried first, then the rest in their own order: with three phases and
        // fallback 2 the order is 2, 0, 1. This decides the result when the structures are drawn
        // on more than one phase.
        std::vector<std::size_t> order;
        if (fallback && *fallback < phases.size()) order.push_back(*fallback);
        for (std::size_t k = 0; k < phases.size(); ++k)
            if (!fallback || k != *fallback) order.push_back(k);
        for (std::size_t k : order) {
            const std::string& uid = phases[k].second.series_instance_uid;
            // All names have to be found on the same series. Structures spread over two phases
            // match neither and lead to the fallback.
            if (std::all_of(names.begin(), names.end(),
                            [&](const std::string& n) { return name_drawn_by_hand(study, entries, n, uid); }))
                return SourceChoice{k, "drawn on"};
        }
    }
    if (fallback && *fallback < phases.size()) return SourceChoice{*fallback, "default reference"};
    return std::nullopt;
}

std::optional<std::size_t> drawn_source(const loader::LoadedStudy& source, const fourd::FourDGroup* own_group,
                                        const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                        const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    std::vector<std::pair<std::string, loader::SeriesInfo>> candidates;
    std::optional<std::size_t> preferred;
    if (own_group) {
        candidates = phases;
        // The position found in `phases` is also valid in `candidates`, because that list begins
        // as a copy of it. Series from outside the group must therefore be appended after the
        // phases and not put before them.
        preferred = phase_named(*own_group, phases, {});
    }
    for (const auto& info : source.series)
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const auto& c) { return c.second.series_instance_uid == info.series_instance_uid; }))
            candidates.emplace_back(info.description, info);
    const auto choice = choose_source(source, candidates, names, std::nullopt, preferred);
    // `choose_source` may answer with the default reference although nothing is drawn there, so
    // its reason has to be checked. The text must stay the same as the one set there;
    // `source_on_study` compares it too.
    if (!choice || choice->how != "drawn on") return std::nullopt;
    const std::string& uid = candidates[choice->phase].second.series_instance_uid;
    // The choice counts in `candidates`, whereas callers index the study's series, so the UID is
    // used to translate.
    for (std::size_t i = 0; i < source.series.size(); ++i)
        if (source.series[i].series_instance_uid == uid) return i;
    return std::nullopt;
}

Result<GroupOutcome> run(GroupRequest request, progress::Progress& progress) {
    GroupOutcome out;
    out.group_name = std::move(request.group_name);
    out.source_uid = std::move(request.source_uid);
    // The label stays empty when the source is not one of the requested phases, and `copied_from`
    // then returns an empty string.
    for (const auto& [label, info] : request.phases)
        if (!out.source_uid.empty() && info.series_instance_uid == out.source_uid) {
            out.source_phase = label;
            break;
        }
    out.group_index = request.group_index;
    out.source_slot = request.source_slot;
    out.notes = std::move(request.notes);
    // An empty group is a success with no phases, decided before the source image is demanded.
    if (request.phases.empty()) return out;
    if (!request.source_volume) return fail(ErrorKind::InvalidArgument, "no source image to propagate from");
    if (request.keep_shape)
        for (auto& s : request.subjects) s.keep_shape = true;

    const volume::Grid source_grid = request.source_volume->grid();
    const std::size_t count = request.phases.size();
    const std::string source_modality = modality_of(request.phases, out.source_uid);
    // Each phase's load warnings, in its own slot.
    std::vector<std::vector<std::string>> load_notes(count);
    // One phase's work on `p`, its stages in [0, 1): loading 25 %, registering 55 %, propagating
    // 20 %.
    const auto run_phase = [&](std::size_t k, progress::Progress& p) -> Result<PhaseOutcome> {
        const auto& [label, info] = request.phases[k];
        auto in_phase = [&](Error e) { return std::unexpected(std::move(e).context("phase '{}'", label)); };
        if (p.cancelled()) return in_phase(Error("cancelled", ErrorKind::Cancelled));

        p.set_range(0.0f, 0.25f);
        p.set(fmt::format("Phase {}: loading ({}/{})", label, k + 1, count));
        auto loaded = loader::load_series_volume(info, p, request.open);
        if (!loaded) return in_phase(std::move(loaded.error()));
        const volume::Volume& phase = loaded->volume;
        for (const auto& w : loaded->warnings) load_notes[k].push_back(fmt::format("phase {}: {}", label, w));

        PhaseOutcome po;
        po.phase = label;
        po.series_uid = info.series_instance_uid;
        po.study_uid = info.study_instance_uid;
        po.grid = phase.grid();
        // The UID alone is not enough. If the series loads onto another lattice than the source
        // image, identity is not assumed and the phase goes on to the reuse test or registration.
        const bool is_source =
            !out.source_uid.empty() && info.series_instance_uid == out.source_uid && po.grid.matches(source_grid);
        if (is_source) {
            // The structures lie on these very images: nothing to register, no figures to judge.
            po.transform = std::make_shared<const registration::Transform3>(registration::Transform3::identity());
            po.note = std::string(kSourcePhaseNote);
        } else if (k < request.reuse.size() && request.reuse[k]) {
            // `reuse` is indexed by phase and may be shorter than the phase list; a null entry
            // means the phase is registered. A reused transform brings no figures, so it gets no
            // lattice or frame warnings.
            po.transform = request.reuse[k];
            po.note = "transform reused";
        } else {
            // The second value is the width of the stage, not its end: 0.25 + 0.55 = 0.80, where
            // propagation begins. The source phase and reused transforms jump straight there.
            p.set_range(0.25f, 0.55f);
            p.set(fmt::format("Phase {}: registering ({}/{})", label, k + 1, count));
            // The phase is the fixed image and the source the moving one. Swapping the images
            // without the modalities, or either without the propagation below, would break their
            // match.
            auto reg = registration::register_images(
                phase, *request.source_volume, with_modalities(request.params, info.modality, source_modality), p);
            if (!reg) return in_phase(std::move(reg.error()));
            po.transform = reg->transform;
            po.note = reg->metric_line();
            po.figures = figures_of(*reg);
            // A phase of one 4D acquisition shares the source's frame of reference.
            if (phase.frame_of_reference_uid != request.source_volume->frame_of_reference_uid)
                po.figures->warnings.push_back(
                    fmt::format("phase {} lies on another frame of reference than the source series", label));
        }
        if (!request.subjects.empty()) {
            p.set_range(0.80f, 0.20f);
            p.set(fmt::format("Phase {}: propagating ({}/{})", label, k + 1, count));
            auto carried = propagate::propagate(source_grid, po.grid, *po.transform, false, request.subjects, p);
            if (!carried) return in_phase(std::move(carried.error()));
            // Finishing changes the structures in place on the phase's grid, so it has to come
            // before they are moved into the outcome.
            for (auto& c : *carried) request.finish.apply(c, po.grid, p);
            po.propagated = std::move(*carried);
        }
        return po;
    };

    // One phase runs on the job's own progress; more run side by side, each on its share of the
    // pool, merged in phase order (the first phase's failure in that order ends the run).
    std::vector<Result<PhaseOutcome>> phases;
    // The lone phase gets the job's own progress object, so its stages and messages appear
    // directly.
    if (count == 1) {
        phases.push_back(run_phase(0, progress));
    } else {
        progress.set_range(0.0f, 1.0f);
        progress.set(fmt::format("Phases {} to {}: registering {} phases side by side", request.phases.front().first,
                                 request.phases.back().first, count));
        phases = side_by_side(count, progress, run_phase,
                              [&](std::size_t k) { return fmt::format("Phase {}", request.phases[k].first); });
    }
    for (auto& r : phases) {
        if (!r) return std::unexpected(std::move(r.error()));
        // And the lattice of the group's first phase.
        if (r->figures && !out.phases.empty() && !r->grid.matches(out.phases.front().grid)) {
            const auto& first = out.phases.front();
            r->figures->warnings.push_back(
                fmt::format("phase {} has another lattice ({}×{}×{}) than phase {} ({}×{}×{})", r->phase,
                            r->grid.dims[0], r->grid.dims[1], r->grid.dims[2], first.phase, first.grid.dims[0],
                            first.grid.dims[1], first.grid.dims[2]));
        }
        out.phases.push_back(std::move(*r));
    }
    // Added once all phases have succeeded, in phase order and after the notes that came with the
    // request.
    for (auto& list : load_notes)
        for (auto& n : list) out.notes.push_back(std::move(n));
    // A cancel that came after the last phase looked for one still ends the run as cancelled, as
    // whoever pressed it expects.
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
    return out;
}

std::string GroupOutcome::copied_from() const {
    return source_phase.empty() ? std::string() : fmt::format("phase {}", source_phase);
}

registration::RegParams group_settings(registration::RegMethod method) {
    return registration::front_end_defaults(method, registration::Metric::MeanSquares);
}

std::optional<std::size_t> phase_named(const fourd::FourDGroup& group,
                                       const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases,
                                       const std::optional<std::string>& label) {
    std::string wanted;
    if (label)
        wanted = *label;
    else if (const auto m = group.default_reference(); m && *m < group.members.size())
        wanted = group.members[*m].label;
    else
        return std::nullopt;
    for (std::size_t k = 0; k < phases.size(); ++k)
        if (phases[k].first == wanted) return k;
    return std::nullopt;
}

namespace {

// The source chosen on the study by the library's rule: the phase picked, else the series every
// structure is drawn on by hand (a phase first, the default reference ahead), else the default
// reference; the structures are those drawn on it.
Result<std::pair<GivenSource, SourceChoice>> source_on_study(
    const loader::LoadedStudy& study, const fourd::FourDGroup& group,
    const std::vector<std::pair<std::string, loader::SeriesInfo>>& phases, const StudyRun& request) {
    std::optional<std::size_t> picked;
    if (request.source_phase) {
        picked = phase_named(group, phases, request.source_phase);
        // A phase asked for by name but not found is an error; passing an empty pick on would
        // quietly carry from another phase.
        if (!picked) return fail("the group has no phase '{}'", *request.source_phase);
    }
    auto choice = choose_source(study, phases, request.structures, picked, phase_named(group, phases, {}));
    if (!choice) return fail("the group has no phase to carry from");
    GivenSource source;
    source.label = phases[choice->phase].first;
    source.series = phases[choice->phase].second;
    // Structures drawn on no phase but on a series outside the group (one whose description names
    // a breathing state but no phase, an average) are carried from where they are drawn.
    if (!picked && choice->how != "drawn on")
        if (const auto drawn = drawn_source(study, &group, phases, request.structures)) {
            source.series = study.series[*drawn];
            source.label = source.series.description;
            // `phases.size()` is one past the last phase and stands for a source outside the
            // group. `run_on_study` gets the same value from its search when a given source is no
            // phase, so check the index before using it.
            choice = SourceChoice{phases.size(), "drawn on"};
        }
    source.how = choice->how;
    for (const auto& name : request.structures) {
        // A single name not found on the source ends the request, so structures are not dropped
        // silently. This is what catches a picked phase that lacks one of them.
        auto s = select::find_drawn_on(study, name, source.series.series_instance_uid);
        if (!s) return fail("'{}' is not drawn on the source phase {}", name, source.label);
        source.structures.push_back(std::move(*s));
    }
    return std::pair{std::move(source), *choice};
}

}  // namespace

Result<StudyOutcome> run_on_study(const loader::LoadedStudy& study, StudyRun request, progress::Progress& progress) {
    // The index counts from 0 and the message from 1: index 2 in a study with two groups reports
    // "no 4D group 3".
    if (request.group >= study.fourd_groups.size()) return fail("the study has no 4D group {}", request.group + 1);
    const fourd::FourDGroup& group = study.fourd_groups[request.group];
    QRV_TRY(auto phases, phases_of(group, study.series));
    GivenSource source;
    SourceChoice choice;
    if (request.given) {
        source = std::move(*request.given);
        const auto at = std::find_if(phases.begin(), phases.end(), [&](const auto& p) {
            return p.second.series_instance_uid == source.series.series_instance_uid;
        });
        choice = SourceChoice{static_cast<std::size_t>(at - phases.begin()), source.how};
    } else {
        QRV_TRY(std::tie(source, choice), source_on_study(study, group, phases, request));
    }
    // Narrowed after the source has been chosen, so one phase can be redone from a source that is
    // another phase. `choice.phase` therefore counts in the full list and not in the one passed to
    // `run`.
    if (request.only_phase) {
        std::erase_if(phases, [&](const auto& p) { return p.first != *request.only_phase; });
        if (phases.empty()) return fail("phase '{}' of {} has no series any more", *request.only_phase, group.name);
    }

    auto volume = source.image;
    // An image that came with the given source is used as it is, which saves loading the series
    // again.
    if (!volume) {
        progress.set(fmt::format("Phase {}: loading the source", source.label));
        auto loaded = loader::load_series_volume(source.series, progress, request.open);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        volume = std::make_shared<const volume::Volume>(std::move(loaded->volume));
    }

    StudyOutcome out;
    GroupRequest req;
    QRV_TRY(req.subjects, select::subjects_on(source.structures, volume->grid()));
    req.params = std::move(request.params);
    // Has to be set here because `run` looks up the source's modality among its phases, and the
    // source may be outside the group or removed by `only_phase`.
    req.params.moving_modality = source.series.modality;  // each phase's own is filled in by `run`
    req.source_uid = source.series.series_instance_uid;
    req.reuse.resize(phases.size());
    for (std::size_t k = 0; k < phases.size(); ++k) {
        const std::string& uid = phases[k].second.series_instance_uid;
        // The source series needs no earlier transform, since `run` gives it the identity when its
        // lattice matches. Leaving it out also keeps it from being counted as reused.
        if (uid == req.source_uid) continue;
        for (const auto& e : request.earlier)
            if (e.transform && e.series_uid == uid) {
                // The first earlier result with a transform for this series wins, and the break
                // keeps a second one from raising the count. The loop reads `phases`, so it must
                // finish before they are moved into the request.
                req.reuse[k] = e.transform;
                ++out.reused;
                break;
            }
    }
    req.phases = std::move(phases);
    req.group_name = group.name;
    req.finish = request.finish;
    req.keep_shape = request.keep_shape;
    req.source_volume = volume;
    req.group_index = request.group;
    req.source_slot = request.source_slot;
    req.open = std::move(request.open);
    // Taken from the study's complete group, so these notes do not shrink when a single phase is
    // run.
    req.notes = fourd::notes(study.fourd_groups, request.group, study.series);
    out.source = choice;
    out.source_label = std::move(source.label);
    QRV_TRY(out.outcome, run(std::move(req), progress));
    return out;
}

}  // namespace qrv::workflow::group
