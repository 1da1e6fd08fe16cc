// Structure propagation: choices, runs and landing.
#include "app/reg/propagate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analysis/anchored.hpp"
#include "analysis/landing.hpp"
#include "analysis/reg_service.hpp"
#include "app/platform/shell.hpp"
#include "app/reg/choices.hpp"
#include "app/reg/field_sample.hpp"
#include "app/reg/group_phase.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/run.hpp"
#include "app/reg/state.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/viewer/job_polls.hpp"
#include "base/par.hpp"
#include "registration/register.hpp"
#include "study/fourd.hpp"

namespace qrv::app::reg {

namespace {

// A zero extent on any axis counts as no image. displayed_uid and open_propagate_module ask this
// before they trust a workspace's active series index.
bool has_dims(const volume::Volume& v) { return v.dims[0] > 0 && v.dims[1] > 0 && v.dims[2] > 0; }

// The UID of the series a workspace displays; empty when none.
std::string displayed_uid(const RegCtx& ctx, int ws) {
    const auto* st = study_of(ctx.model.slots, ws);
    // An index past the series list is treated like a missing image. The empty string this returns
    // can also equal an empty series UID, so a caller has to rule that out, as install_group does
    // before it looks for the phase on display.
    if (!st || !has_dims(*st->volume) || st->active_series >= st->series.size()) return {};
    return st->series[st->active_series].series_instance_uid;
}

std::string_view short_method(registration::RegMethod m) {
    switch (m) {
        case registration::RegMethod::ElastixRigid: return "Rigid (elastix)";
        case registration::RegMethod::ElastixBSpline: return "B-spline (elastix)";
        case registration::RegMethod::PlastimatchBSpline: return "B-spline (plastimatch)";
        case registration::RegMethod::Landmarks: return "Landmarks (plastimatch)";
        case registration::RegMethod::Given: return "Given";
    }
    // Reached for a value that none of the cases name, so the function returns a label in every
    // case.
    return "Given";
}

// The method text and figures of a registration result, as a report block shows them.
std::pair<std::string, std::optional<RegFigures>> figures_of(const registration::RegistrationResult& r) {
    // The text reads like "B-spline (plastimatch) · " followed by the warp's own description;
    // without a transform nothing follows the dot.
    std::string method =
        fmt::format("{} · {}", short_method(r.method), r.transform ? r.transform->warp.describe() : std::string());
    // A given transform was not optimised, so it has no metric, iterations or time to show. The
    // missing figures also tell the report block that there is only a method line.
    if (r.method == registration::RegMethod::Given) return {std::move(method), std::nullopt};
    RegFigures f;
    f.metric = std::string(registration::metric_label(r.metric));
    f.before = r.initial_metric;
    f.after = r.final_metric;
    f.iterations = static_cast<unsigned>(r.iterations);
    f.seconds = r.elapsed_s;
    f.warnings = r.warnings;
    // The failed-checks line goes in front of the engine's own warnings, so it is the first one
    // read.
    if (r.failed) f.warnings.insert(f.warnings.begin(), std::string(kFailedChecks));
    return {std::move(method), f};
}

// Keeps the three engines listed and turns the rest, rigid and given, into the plastimatch
// B-spline. A single-destination run or a local refinement therefore does not stop at a rigid fit
// because the panel was left on one.
registration::RegMethod propagation_method(registration::RegMethod m) {
    using M = registration::RegMethod;
    return (m == M::ElastixBSpline || m == M::PlastimatchBSpline || m == M::Landmarks) ? m : M::PlastimatchBSpline;
}

// Both counters move together once something has landed in a study. The callers skip this when
// nothing was added, so an empty result does not count as an edit.
void bump_changes(const RegCtx& ctx) {
    ++ctx.model.edit_generation;
    ++ctx.model.model_revision;
}

// The source of a group or series run: its series, its volume when displayed, its UID.
struct SourceBundle {
    // Copied from the dialog when the run starts: the job runs on its own thread of work while the
    // user may go on changing the dialog.
    PropOptions options;
    // Null when the source series is not the one on display; the jobs then load the image from
    // `series` themselves.
    std::shared_ptr<const volume::Volume> volume;
    loader::SeriesInfo series;
    std::string uid;
    int ws = 0;
};

// The registration of a single destination series through the library's request, as the
// registration module runs one; the answer and the registration as the module holds it.
struct SeriesRegistration {
    // Kept next to the outcome because start_series_run still asks the answer whether it is held
    // and builds the propagation's registration from it.
    reg_service::Answer answer;
    RegOutcome outcome;
};
// Runs inside the job. The destination is loaded as the fixed image and the source is the moving
// one, so the structures later travel from moving to fixed. A load or registration error is
// returned as it is, with nothing half filled.
Result<SeriesRegistration> register_series(reg_service::Request request, const loader::SeriesInfo& phase,
                                           std::shared_ptr<const volume::Volume> source, int dest_ws, int source_ws,
                                           std::string source_uid, bool deform_only, double spacing,
                                           progress::Progress& p) {
    p.set("Loading the target image");
    auto loaded = loader::load_series_volume(phase, p);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto fixed = std::make_shared<const volume::Volume>(std::move(loaded->volume));
    request.fixed.volume = fixed;
    request.moving.volume = source;
    QRV_TRY(auto answer, reg_service::answer(request, p));
    // The answer is copied here because take_answer below consumes the original.
    SeriesRegistration out{answer, {}};
    // The field has to be sampled before take_answer, while the transform can still be read from
    // `answer`. The null argument is the region: this run covers the whole image.
    out.outcome.field = sample_field(*fixed, *answer.result.transform, nullptr, deform_only, spacing);
    take_answer(out.outcome, std::move(answer));
    // Series, volume and workspace are recorded for both images so that the registration can be
    // installed, or held, after the job has ended and its request is gone.
    out.outcome.fixed = {phase.series_instance_uid, fixed, dest_ws};
    out.outcome.moving = {std::move(source_uid), std::move(source), source_ws};
    return out;
}

// The propagation's answer as a run's outcome: the landed structures with their shares outside
// and their warnings, and the answer's own warnings.
void take_prop_answer(SingleOutcome& out, reg_service::PropAnswer answered) {
    // Collects the warnings of the single structures, so that the loop at the end can tell them
    // from warnings about the run as a whole.
    std::vector<std::string> per_item;
    for (auto& item : answered.items) {
        per_item.insert(per_item.end(), item.warnings.begin(), item.warnings.end());
        // The row is made before `landed` is moved out of the item; the other way round it would
        // describe an emptied structure.
        out.rows.push_back(item_row(item));
        out.items.push_back(std::move(item.landed));
    }
    // A run warning with exactly the text of a structure's warning is dropped, as the structure's
    // row already shows it. With item warnings {a} and run warnings {a, b}, only b is kept.
    for (auto& w : answered.warnings)
        if (std::find(per_item.begin(), per_item.end(), w) == per_item.end()) out.warnings.push_back(std::move(w));
}

// The engine of a run onto a 4D group: the panel's deformable engine, else the library's group
// default (the command line's and the server's).
registration::RegMethod group_method(registration::RegMethod m) {
    using M = registration::RegMethod;
    // Unlike propagation_method, landmarks are not accepted here: the points belong to the panel's
    // pair of images, not to each phase and the source.
    return (m == M::ElastixBSpline || m == M::PlastimatchBSpline) ? m : workflow::group::group_settings().method;
}

// The settings of every phase of a run onto a 4D group: the library's group settings for the
// engine with the panel's schedule; no landmarks of the panel's pair and no start from the active
// registration, which belong to another pair of images than each phase and its source.
registration::RegParams group_params(const RegCtx& ctx) {
    auto p = reg_params_for(ctx, group_method(ctx.reg.reg_method), nullptr, false);
    p.landmarks.clear();
    return p;
}

// The transforms of the last group registration of the same source onto the same group, by series.
std::vector<workflow::group::EarlierTransform> earlier_for(const RegCtx& ctx, int dest_ws, std::size_t group,
                                                           int source_ws, std::string_view source_uid) {
    // Group, both workspaces and the source UID all have to agree, otherwise the list stays empty.
    // The stored group is optional and is empty after a single-series run; an empty one equals no
    // group index, so such a run offers nothing for reuse.
    std::vector<workflow::group::EarlierTransform> earlier;
    if (const auto& g = ctx.prop.group_registration;
        g && g->dest_ws == dest_ws && g->group == group && g->source_ws == source_ws && g->source_uid == source_uid)
        for (const auto& p : g->phases) earlier.push_back({p.series_uid, p.transform});
    return earlier;
}

// The source checks of the group and series runs.
std::optional<SourceBundle> source_bundle(const RegCtx& ctx, const PropagateDialog& d, const char* gone) {
    // Checks the source before any job exists, so a refusal reaches the user at once. `gone` is
    // the caller's wording for a series index that no longer fits the study.
    const auto* st = study_of(ctx.model.slots, d.source_ws);
    if (!st) {
        ctx.model.refusal = "This needs a loaded source workspace";
        return std::nullopt;
    }
    if (d.source_series >= st->series.size()) {
        ctx.model.refusal = gone;
        return std::nullopt;
    }
    // Everything is held by value or by shared pointer, so the job does not depend on the
    // workspace's study staying as it is.
    SourceBundle b;
    b.options = d.options;
    b.volume = pick_displayed_volume(ctx, d.source_ws, d.source_series);
    b.series = st->series[d.source_series];
    b.uid = b.series.series_instance_uid;
    b.ws = d.source_ws;
    return b;
}

// The source image of a series run: the displayed volume, or its series loaded.
Result<std::shared_ptr<const volume::Volume>> source_volume(const SourceBundle& source, progress::Progress& p) {
    // The displayed volume is shared rather than read again; only an undisplayed source costs a
    // load, and that happens inside the job.
    if (source.volume) return source.volume;
    p.set("Loading the moving image");
    QRV_TRY(auto loaded, loader::load_series_volume(source.series, p));
    return std::shared_ptr<const volume::Volume>(std::make_shared<const volume::Volume>(std::move(loaded.volume)));
}

// A run onto one series: the library's registration request (the structures both studies hold
// by name checking where the result lands), then, for a sound result, its propagation request
// through that result. A held result carries nothing and waits in the registration module.
void start_series_run(const RegCtx& ctx, int dest_ws, const loader::SeriesInfo& dest_series,
                      std::vector<workflow::select::Structure> structures, SourceBundle source) {
    // Both studies are needed here, on the calling side, to match structures by name.
    // start_propagation and source_bundle have already checked them, so the early return shows no
    // message.
    const auto* dest = study_of(ctx.model.slots, dest_ws);
    const auto* from = study_of(ctx.model.slots, source.ws);
    if (!dest || !from) return;
    auto request = reg_request(ctx, propagation_method(ctx.reg.reg_method), nullptr, true);
    request.fixed.modality = dest_series.modality;
    request.fixed.patient = reg_service::patient_of(dest_series);
    request.moving.modality = source.series.modality;
    request.moving.patient = reg_service::patient_of(source.series);
    // Worked out before the job starts, because the job does not touch the workspaces' studies.
    request.landing = reg_service::same_named(*dest, *from);
    // Only the workspace letter is known now. The method and figures are filled in by the job once
    // its own registration has finished.
    RunSource run_source;
    run_source.letter = workspace_letter(source.ws);
    // Source first, destination second, which is moving before fixed in this run: from workspace B
    // onto workspace A it reads "the registration B ▶ A".
    std::string name =
        fmt::format("the registration {} \u25B6 {}", workspace_letter(source.ws), workspace_letter(dest_ws));
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The run reads from one workspace and lands in the other, so it is started in the name of
    // both.
    const Owners both = Owners(dest_ws).with(source.ws);
    // All the job uses is captured by value, including the two field settings read from the
    // context here. The lambda must not reach for `ctx`, whose state belongs to the user interface
    // and moves on while the job runs.
    ctx.model.jobs.start(
        reg::kPropJob, both,
        [dest_ws, dest_series, structures = std::move(structures), source = std::move(source),
         request = std::move(request), run_source = std::move(run_source), name = std::move(name),
         deform_only = ctx.reg.field_deform_only,
         spacing = ctx.field_spacing_mm](progress::Progress& p) mutable -> PropMessage {
            auto volume = source_volume(source, p);
            if (!volume) return {dest_ws, fail(std::move(volume.error()))};
            // Registration, with the loading of the target, takes the first 70 % of the bar and
            // the carrying the remaining 30 %. Halfway through the carrying the bar stands at 0.7
            // + 0.5 × 0.3 = 0.85.
            p.set_base(0.0f, 0.7f);
            auto registered = register_series(std::move(request), dest_series, *volume, dest_ws, source.ws, source.uid,
                                              deform_only, spacing, p);
            p.set_base(0.7f, 0.3f);
            if (!registered) return {dest_ws, fail(std::move(registered.error()))};
            // Leaves before any structure is prepared. The outcome takes the registration with it,
            // so poll_propagation can put it in the registration module for the user to decide on.
            if (registered->answer.held()) return {dest_ws, PropOutcome{HeldOutcome{std::move(registered->outcome)}}};
            // The structures are put on the source image's grid, which is not known before this
            // point when the source had to be loaded.
            auto subjects = workflow::select::subjects_on(structures, (*volume)->grid());
            if (!subjects) return {dest_ws, fail(std::move(subjects.error()))};
            reg_service::PropRequest prop;
            prop.source = *volume;
            prop.destination = registered->outcome.fixed.volume;
            // The source was registered as the moving image, so the structures go towards the
            // fixed one.
            prop.to_moving = false;
            prop.registration = reg_service::through(registered->answer, std::move(name), false);
            prop.subjects = std::move(*subjects);
            prop.finish = propagate::Finish{source.options.close_mm, source.options.fill};
            prop.keep_shape = source.options.keep_shape;
            auto answered = reg_service::answer(prop, p);
            if (!answered) return {dest_ws, fail(std::move(answered.error()))};
            SingleOutcome out;
            take_prop_answer(out, std::move(*answered));
            out.dest_uid = dest_series.series_instance_uid;
            out.grid = prop.destination->grid();
            // Must come before the registration is moved into `refined` two steps below, or there
            // would be no result left to describe.
            std::tie(run_source.method, run_source.reg) = figures_of(registered->outcome.result);
            out.source = std::move(run_source);
            // Handing the registration back as `refined` is what makes install_one install it as
            // the active one when the result lands.
            out.refined = std::make_shared<RegOutcome>(std::move(registered->outcome));
            return {dest_ws, PropOutcome{std::move(out)}};
        },
        progress);
}

// A run onto the phases of group `group` of workspace `dest_ws` (only `only_phase` when given):
// the library's group request on the study, with the source it chooses from the group's own study
// (`source_phase` picked, else its rule) or, with `given`, the dialog's source (a series of
// another workspace, or one outside the group) and its structures; the panel's schedule, the
// dialog's options and colours kept on what it carries.
void start_study_run(const RegCtx& ctx, int dest_ws, std::size_t group,
                     std::vector<workflow::select::Structure> structures, const SourceBundle& source,
                     std::optional<std::string> source_phase, bool given, std::optional<std::string> only_phase) {
    const auto* dest = study_of(ctx.model.slots, dest_ws);
    if (!dest) return;
    workflow::group::StudyRun run;
    run.group = group;
    // Two ways to name the source. A given source brings its own series, image and structures;
    // otherwise only the structures' names are passed and the library finds them in the group's
    // own study, helped by `source_phase` when the user picked one.
    if (given) {
        workflow::group::GivenSource from;
        from.series = source.series;
        from.label = source.series.description.empty() ? source.series.modality : source.series.description;
        from.image = source.volume;
        // Copied, not moved: the job below needs the same list to restore the colours.
        from.structures = structures;
        run.given = std::move(from);
    } else {
        for (const auto& s : structures) run.structures.push_back(s.name);
        run.source_phase = std::move(source_phase);
    }
    run.only_phase = std::move(only_phase);
    run.params = group_params(ctx);
    // Transforms of a matching earlier run, or an empty list when the source, group or workspaces
    // differ from it.
    run.earlier = earlier_for(ctx, dest_ws, group, source.ws, source.uid);
    run.finish = propagate::Finish{source.options.close_mm, source.options.fill};
    run.keep_shape = source.options.keep_shape;
    run.source_slot = static_cast<std::size_t>(source.ws);
    // The job reads its own copy: the workspace's study may change while the phases run.
    auto study = std::make_shared<const loader::LoadedStudy>(*dest);
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    const Owners both = Owners(dest_ws).with(source.ws);
    ctx.model.jobs.start(
        reg::kPropJob, both,
        [dest_ws, group, study = std::move(study), run = std::move(run), structures = std::move(structures),
         source_ws = source.ws](progress::Progress& p) mutable -> PropMessage {
            auto out = workflow::group::run_on_study(*study, std::move(run), p);
            if (!out) return {dest_ws, fail(std::move(out.error()))};
            // Names are the only link back to the dialog's structures, so the colours are restored
            // by name. If two structures share a name, the first one's colour is used for both.
            for (auto& ph : out->outcome.phases)
                for (auto& it : ph.propagated)
                    for (const auto& s : structures)
                        if (s.name == it.name) {
                            it.colour = s.colour;
                            break;
                        }
            // The group index and source workspace travel with the result because the dialog may
            // point elsewhere by the time it lands; install_group stores them, and earlier_for
            // compares against them.
            return {dest_ws, PropOutcome{GroupOutcome{std::move(out->outcome), group, source_ws}}};
        },
        progress);
}

}  // namespace

// Tells which series a group run would carry from when the user has not chosen one, with a label
// to show for it. start_group_run uses the same answer, so what is shown and what is run agree.
std::optional<std::pair<std::size_t, std::string>> group_source(const RegCtx& ctx, const PropagateDialog& d,
                                                                int dest_ws, std::size_t group,
                                                                const std::vector<std::string>& names) {
    const auto* st = study_of(ctx.model.slots, d.source_ws);
    const auto* dest = study_of(ctx.model.slots, dest_ws);
    // An explicit pick wins over the rule. With no names there is nothing to locate, which is how
    // start_group_registration keeps the moving series it was given.
    if (d.source_picked || !st || !dest || group >= dest->fourd_groups.size() || names.empty()) return std::nullopt;
    // The library's rule, as the server and the command line take it; the viewer adds the label.
    const auto& g = dest->fourd_groups[group];
    // Phases are listed only when the source workspace is also the destination. From another
    // workspace the list stays empty, and the label below falls back to the series description.
    const bool own = d.source_ws == dest_ws;
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases;
    if (own)
        if (auto listed = workflow::phases_of(g, dest->series)) phases = std::move(*listed);
    const auto drawn = workflow::group::drawn_source(*st, own ? &g : nullptr, phases, names);
    if (!drawn) return std::nullopt;
    const auto& info = st->series[*drawn];
    // A phase's label is preferred; a series that is not a phase shows its description, or its
    // modality when the description is empty.
    for (const auto& [label, phase] : phases)
        if (phase.series_instance_uid == info.series_instance_uid) return std::pair{*drawn, label};
    return std::pair{*drawn, info.description.empty() ? info.modality : info.description};
}

std::vector<std::string> picked_names(const RegCtx& ctx, const PropagateDialog& d) {
    std::vector<std::string> out;
    if (!d.set) return out;
    const auto entries = set_entries(ctx, d.source_ws, *d.set);
    // Bounded by both lengths, since the ticks can lag behind a set that has just changed: with
    // five entries and three ticks, only the first three are looked at.
    for (std::size_t i = 0; i < entries.size() && i < d.picked.size(); ++i)
        if (d.picked[i]) out.push_back(std::get<0>(entries[i]));
    return out;
}

namespace {

// Settles the source, checks the group and its phases, then decides whether the library picks the
// source or is given one. An empty `structures` is allowed: the phases are then registered with
// nothing to carry.
void start_group_run(const RegCtx& ctx, const PropagateDialog& picked, int dest_ws, std::size_t group, bool one_phase,
                     std::size_t member, std::vector<workflow::select::Structure> structures) {
    // One propagation at a time. The check is repeated here because start_group_registration gets
    // here without going through start_propagation.
    if (ctx.model.jobs[reg::kPropJob]) return;
    // Without a pick, the series the structures are drawn on (the phase the set references).
    PropagateDialog d = picked;
    std::vector<std::string> names;
    names.reserve(structures.size());
    for (const auto& s : structures) names.push_back(s.name);
    const auto chosen = group_source(ctx, d, dest_ws, group, names);
    // Changes the local copy, so the dialog still shows what the user left there. It has to come
    // before source_bundle, which copies the series this index names.
    if (chosen) d.source_series = chosen->first;
    auto source = source_bundle(ctx, d, "The moving series is gone - pick it again.");
    if (!source) return;
    const auto* dest = study_of(ctx.model.slots, dest_ws);
    if (!dest) return;
    if (group >= dest->fourd_groups.size()) {
        ctx.model.refusal = "That 4D group is gone - pick it again.";
        return;
    }
    const auto& g = dest->fourd_groups[group];
    auto phases = workflow::phases_of(g, dest->series);
    // Listing and narrowing can both fail, and both leave their reason in `phases`, so a single
    // check afterwards covers the two.
    if (phases) phases = narrow_to(std::move(*phases), g, one_phase, member);
    if (!phases) {
        ctx.model.status = phases.error().root();
        return;
    }
    // Structures of the group's own study drawn on a phase (or, without a pick, on the series they
    // are drawn on) go with the library's choice of the source, as the command line starts it; any
    // other source (another workspace, a series picked outside the group) is given as picked.
    const auto source_phase = std::find_if(phases->begin(), phases->end(),
                                           [&](const auto& p) { return p.second.series_instance_uid == source->uid; });
    // A run onto a single phase counts as given whatever the source. Otherwise the source must be
    // in the destination workspace and, if picked, be one of the phases; if not picked,
    // group_source must have found a series. So a planning series picked outside the group goes as
    // given.
    const bool own =
        !one_phase && source->ws == dest_ws && (d.source_picked ? source_phase != phases->end() : chosen.has_value());
    std::optional<std::string> only;
    // narrow_to has left just the phases with the wanted label and fails when there are none, so
    // the first one exists.
    if (one_phase) only = phases->front().first;
    // `source_phase` is read only when `own` holds for a picked source, and that already means the
    // search found a phase. An own source without a pick passes no phase and leaves the choice to
    // the library.
    start_study_run(ctx, dest_ws, group, std::move(structures), *source,
                    own && d.source_picked ? std::optional<std::string>(source_phase->first) : std::nullopt, !own,
                    std::move(only));
}

// Registers each phase on an anchor structure that every phase must already carry. Unlike
// start_group_run it does not ask group_source: the source is the series set in the dialog.
void start_anchored_run(const RegCtx& ctx, const PropagateDialog& d, int dest_ws, std::size_t group, bool one_phase,
                        std::size_t member, workflow::select::Structure anchor,
                        std::vector<workflow::select::Structure> structures) {
    if (ctx.model.jobs[reg::kPropJob]) return;
    auto source = source_bundle(ctx, d, "The source series is gone - pick it again.");
    if (!source) return;
    const auto* dest = study_of(ctx.model.slots, dest_ws);
    if (!dest || group >= dest->fourd_groups.size()) {
        ctx.model.refusal = "That 4D group is gone - pick it again.";
        return;
    }
    const auto& g = dest->fourd_groups[group];
    auto phases = workflow::phases_of(g, dest->series);
    if (phases) phases = narrow_to(std::move(*phases), g, one_phase, member);
    if (!phases) {
        ctx.model.status = phases.error().root();
        return;
    }
    std::vector<workflow::anchored::AnchoredPhase> anchored;
    // The anchor is looked up by name on each phase before the job starts, so one phase without it
    // ends the run with its label in the message instead of failing halfway. When the run is
    // narrowed to one phase, only that phase needs the anchor.
    for (auto& [label, series] : *phases) {
        auto found = workflow::select::find_on_series(*dest, anchor.name, series.series_instance_uid,
                                                      dest->volume->frame_of_reference_uid);
        if (!found) {
            ctx.model.refusal = fmt::format("Phase {} has no structure '{}'; an anchored run needs it on every phase.",
                                            label, anchor.name);
            return;
        }
        anchored.push_back({series, label, std::move(*found)});
    }
    const auto settings = current_reg_params(ctx, nullptr, false);
    workflow::anchored::AnchoredRequest req;
    // The stages' own methods take their own metrics: the rigid stage is a stochastic run.
    req.rigid = workflow::anchored::default_rigid(settings);
    // The metric is set again after the stage's method is known, because the metric chosen in the
    // panel belongs to the panel's engine.
    req.rigid.metric = run_metric(req.rigid.method, req.rigid.metric);
    // Without the deformable stage `refine` stays empty and the anchored run is rigid only.
    if (d.refine_deformably) {
        req.refine = workflow::anchored::default_deformable(settings);
        req.refine->metric = run_metric(req.refine->method, req.refine->metric);
    }
    // Moved only now: the loop over the phases above still needed the anchor's name.
    req.anchor = std::move(anchor);
    req.phases = std::move(anchored);
    req.group_name = g.name;
    req.source_uid = source->uid;
    std::string name = d.anchor_name;
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.erase(name.begin());
    if (!name.empty()) req.anchor_name = d.anchor_name;
    req.finish = propagate::Finish{d.options.close_mm, d.options.fill};
    req.keep_shape = d.options.keep_shape;
    // A negative margin is raised to zero, so -5 mm gives no margin rather than a shrunken region.
    req.margin_mm = std::max(0.0, d.anchor_margin_mm);
    req.group_index = group;
    req.source_slot = static_cast<std::size_t>(source->ws);
    req.anchor_colour = d.anchor_colour;
    // The dialog asks the opposite question: matching contours switched off means the stages work
    // on image intensity.
    req.by_intensity = !d.match_contours;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    const Owners both = Owners(dest_ws).with(source->ws);
    ctx.model.jobs.start(
        reg::kPropJob, both,
        [dest_ws, group, req = std::move(req), structures = std::move(structures),
         source = std::move(*source)](progress::Progress& p) mutable -> PropMessage {
            auto volume = source.volume;
            if (!volume) {
                p.set("Loading the source image");
                auto loaded = loader::load_series_volume(source.series, p);
                if (!loaded) return {dest_ws, fail(std::move(loaded.error()))};
                volume = std::make_shared<const volume::Volume>(std::move(loaded->volume));
            }
            // Waits for the volume, since the structures are laid on its grid and the image may
            // have been loaded just above.
            auto subjects = workflow::select::subjects_on(structures, volume->grid());
            if (!subjects) return {dest_ws, fail(std::move(subjects.error()))};
            req.subjects = std::move(*subjects);
            req.source_volume = volume;
            auto out = workflow::anchored::run(std::move(req), p);
            if (!out) return {dest_ws, fail(std::move(out.error()))};
            AnchoredOutcome a;
            // Moves only the `outcome` member; `checks`, read in the next loop, is still intact.
            a.group = GroupOutcome{std::move(out->outcome), group, source.ws};
            for (const auto& c : out->checks) {
                PhaseCheck k;
                k.phase = c.phase;
                k.anchor = c.anchor;
                // With no overlap, `dice` stays empty, and that is the sign that the anchor did
                // not land. The two distances then keep their zeros, which must not be read as a
                // perfect match.
                if (c.overlap) {
                    k.dice = c.overlap->dice;
                    k.hd95_mm = c.overlap->p95;
                    if (c.overlap->centroid_a && c.overlap->centroid_b) {
                        const auto dv = *c.overlap->centroid_a - *c.overlap->centroid_b;
                        // Straight-line distance between the two centroids: an offset of (3, 4, 0)
                        // mm gives 5 mm. If either centroid is missing, the value stays 0.
                        k.centroid_mm = std::sqrt(dv.x * dv.x + dv.y * dv.y + dv.z * dv.z);
                    }
                }
                a.checks.push_back(std::move(k));
            }
            return {dest_ws, PropOutcome{std::move(a)}};
        },
        progress);
}

// Counts mask entries that are not zero, whatever their value, so {0, 1, 255, 0} gives 2. The work
// is split into blocks of 65,536 entries, each with its own counter, and the counts are added at
// the end, so no counter is shared between threads.
std::size_t voxel_count(const std::vector<std::uint8_t>& m) {
    return par::reduce(
        m.size(), 1 << 16, std::size_t{0},
        [&](std::size_t b, std::size_t e) {
            std::size_t c = 0;
            for (std::size_t i = b; i < e; ++i) c += m[i] != 0;
            return c;
        },
        [](std::size_t a, std::size_t b) { return a + b; });
}

}  // namespace

// Structure sets come first and segmentation series after them. The order matters:
// settle_propagate_dialog_set falls back to the first entry, which is a structure set whenever the
// study has one.
std::vector<std::pair<SetPick, std::string>> set_choices(const RegCtx& ctx, int ws) {
    std::vector<std::pair<SetPick, std::string>> out;
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st) return out;
    // Series are numbered from one for the reader, so a set drawn on the series at index 2 gets "
    // (on series 3)". A reference to a series that is not in the study adds nothing.
    const auto suffix = [&](const std::string& uid) {
        for (std::size_t i = 0; i < st->series.size(); ++i)
            if (st->series[i].series_instance_uid == uid) return fmt::format(" (on series {})", i + 1);
        return std::string();
    };
    for (std::size_t i = 0; i < st->structure_sets.size(); ++i) {
        const auto& s = st->structure_sets[i];
        out.emplace_back(
            SetPick{SetPick::Kind::Rois, i},
            fmt::format("▣ {}{}", s.label.empty() ? "Structure Set" : s.label, suffix(s.referenced_series_uid)));
    }
    for (std::size_t i = 0; i < st->seg_series.size(); ++i) {
        const auto& s = st->seg_series[i];
        out.emplace_back(SetPick{SetPick::Kind::Segments, i},
                         fmt::format("✏ {}{}", s.description, suffix(s.referenced_series_uid)));
    }
    return out;
}

// One row per structure, in the set's own order. The dialog's ticks, colours and anchor are
// indices into these rows, so the order must stay that of the ROIs or segments. A stale set index
// gives an empty list.
std::vector<std::tuple<std::string, Colour, std::optional<double>>> set_entries(const RegCtx& ctx, int ws,
                                                                                const SetPick& set) {
    std::vector<std::tuple<std::string, Colour, std::optional<double>>> out;
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st) return out;
    if (set.kind == SetPick::Kind::Rois) {
        if (set.index >= st->structure_sets.size()) return out;
        // Contours come without a volume; the empty value lets the list leave it out instead of
        // showing zero.
        for (const auto& r : st->structure_sets[set.index].rois) out.emplace_back(r.name, r.color, std::nullopt);
    } else {
        if (set.index >= st->seg_series.size()) return out;
        const auto& s = st->seg_series[set.index];
        // One voxel's volume in cubic centimetres: spacing 1 × 1 × 3 mm gives 0.003, so a segment
        // of 2,000 voxels shows 6.
        const double voxel = s.grid.spacing.x * s.grid.spacing.y * s.grid.spacing.z / 1000.0;
        for (const auto& seg : s.segments)
            out.emplace_back(seg.name, seg.color, voxel * static_cast<double>(seg.voxel_count()));
    }
    return out;
}

std::vector<std::pair<PropTarget, std::string>> propagate_series_choices(const RegCtx& ctx,
                                                                         const PropagateDialog& dialog) {
    // Only series with one of these modalities are offered as a destination, which leaves out
    // objects without an image of their own, such as structure sets.
    static constexpr std::string_view kModalities[] = {"CT", "MR", "PT", "NM", "US", "OT"};
    std::vector<std::pair<PropTarget, std::string>> out;
    for (int ws : open_slots(ctx.model.open)) {
        const auto* st = study_of(ctx.model.slots, ws);
        if (!st) continue;
        // Marks the series that belong to a group still in use. They are skipped below, as
        // propagate_group_choices offers the phases; the series of a dissolved group are offered
        // singly again.
        std::vector<bool> member(st->series.size(), false);
        for (const auto& g : st->fourd_groups) {
            if (g.dissolved) continue;
            // A group member that matches no series has no index and marks nothing.
            for (const auto& r : g.resolve(st->series))
                if (r && *r < member.size()) member[*r] = true;
        }
        for (std::size_t i = 0; i < st->series.size(); ++i) {
            const auto& s = st->series[i];
            // The source is skipped by workspace and index together, so the series at the same
            // index in another workspace is still offered.
            if ((ws == dialog.source_ws && i == dialog.source_series) || member[i]) continue;
            if (std::find(std::begin(kModalities), std::end(kModalities), s.modality) == std::end(kModalities))
                continue;
            out.emplace_back(SeriesTarget{ws, i},
                             fmt::format("{}: {} ({} sl.)", workspace_letter(ws),
                                         s.description.empty() ? s.modality : s.description, s.files.size()));
        }
    }
    return out;
}

std::vector<std::pair<PropTarget, std::string>> propagate_group_choices(const RegCtx& ctx) {
    std::vector<std::pair<PropTarget, std::string>> out;
    for (int ws : open_slots(ctx.model.open)) {
        const auto* st = study_of(ctx.model.slots, ws);
        if (!st) continue;
        for (std::size_t gi = 0; gi < st->fourd_groups.size(); ++gi) {
            const auto& g = st->fourd_groups[gi];
            const auto phases = g.phase_members();
            // A group with fewer than two phases is left out, itself and its single phase alike.
            if (phases.size() < 2) continue;
            out.emplace_back(GroupTarget{ws, gi}, fmt::format("{}: {}", workspace_letter(ws), g.name));
            const auto stripped = strip_phase_count(g.name);
            // `m` indexes the group's whole member list, not the phases alone. PhaseTarget keeps
            // that index, and narrow_to later reads the label from the same list.
            for (std::size_t m : phases)
                out.emplace_back(PhaseTarget{ws, gi, m},
                                 fmt::format("{}: {} · {}", workspace_letter(ws), stripped, g.members[m].label));
        }
    }
    return out;
}

// Removes a trailing phase count from a group's name: "Lung 4D (10 phases)" becomes "Lung 4D", so
// that a phase label can follow it. A name that does not end this way is returned exactly as
// passed, trailing blanks included.
std::string strip_phase_count(std::string_view label) {
    std::string_view t = label;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
        t.remove_suffix(1);
    // Searches from the end, so earlier brackets survive: "Lung (left) (10 phases)" becomes "Lung
    // (left)".
    const auto at = t.rfind(" (");
    if (at == std::string_view::npos) return std::string(label);
    if (!t.ends_with(")")) return std::string(label);
    const std::string_view rest = t.substr(at + 2);
    if (rest.size() < 2) return std::string(label);  // nothing but the closing parenthesis
    const std::string_view inner = rest.substr(0, rest.size() - 1);
    // The bracket has to begin with a digit and mention "phase". "(left)" and "(phase 3)"
    // therefore stay. Reading the first character is fine because the size check above leaves at
    // least one.
    if (inner.find("phase") == std::string_view::npos || !(inner[0] >= '0' && inner[0] <= '9'))
        return std::string(label);
    return std::string(t.substr(0, at));
}

// Brings the dialog back in step with the source workspace: keeps a set that still exists,
// otherwise chooses one, then fits the ticks, colours and anchor to its rows. Calling it again
// without a change in the study alters nothing.
void settle_propagate_dialog_set(const RegCtx& ctx, PropagateDialog& d) {
    const auto choices = set_choices(ctx, d.source_ws);
    const auto listed = [&](const SetPick& p) {
        return std::any_of(choices.begin(), choices.end(), [&](const auto& c) { return c.first == p; });
    };
    // The replacement is tried in order: the last structure set drawn on the source series, the
    // workspace's active set, then the first entry in the list.
    if (!(d.set && listed(*d.set))) {
        d.set.reset();
        const auto* st = study_of(ctx.model.slots, d.source_ws);
        if (st && d.source_series < st->series.size() && !st->series[d.source_series].series_instance_uid.empty()) {
            const auto& uid = st->series[d.source_series].series_instance_uid;
            // Counts down so that the latest set wins. The test lowers the unsigned index after
            // comparing it, so the loop ends cleanly at zero and does not run at all for an empty
            // list.
            for (std::size_t i = st->structure_sets.size(); i-- > 0;)
                if (st->structure_sets[i].referenced_series_uid == uid) {
                    d.set = SetPick{SetPick::Kind::Rois, i};
                    break;
                }
        }
        if (!d.set && st && !st->structure_sets.empty()) {
            // The slot's active index is checked against the list before use, as it may not name
            // an existing set.
            const SetPick active{SetPick::Kind::Rois, ctx.model.slots[static_cast<std::size_t>(d.source_ws)].set};
            if (listed(active)) d.set = active;
        }
        if (!d.set && !choices.empty()) d.set = choices.front().first;
        // Ticks, colours and the anchor are row numbers of the previous set; kept, they would
        // select unrelated structures in the new one.
        d.picked.clear();
        d.colours.clear();
        d.anchor.reset();
    }
    if (!d.set) {
        d.picked.clear();
        d.colours.clear();
        d.anchor.reset();
        return;
    }
    // Done for a kept set too, because it may have gained or lost structures. Going from three
    // rows to five keeps the first three ticks and adds two unticked rows.
    const std::size_t n = set_entries(ctx, d.source_ws, *d.set).size();
    d.picked.resize(n, false);
    d.colours.resize(n, std::nullopt);
    if (d.anchor && *d.anchor >= n) d.anchor.reset();
}

// Registers the phases without carrying anything. The empty structure list makes group_source
// answer nothing, so `moving` remains the source and is passed to the library as a given one.
void start_group_registration(const RegCtx& ctx, const RegPick& moving, int ws, std::size_t group) {
    PropagateDialog d;
    d.source_ws = moving.slot;
    d.source_series = moving.series;
    start_group_run(ctx, d, ws, group, false, 0, {});
}

void open_propagate_module(const RegCtx& ctx, int ws) {
    ctx.module_switches[2] = true;
    ctx.modules_panel_open = true;
    ++ctx.model.edit_generation;
    std::size_t series = 0;
    // The active index is clamped to the list, so 7 in a study of five series becomes 4. Without
    // an image on display the first series is used.
    if (const auto* st = study_of(ctx.model.slots, ws); st && has_dims(*st->volume) && !st->series.empty())
        series = std::min(st->active_series, st->series.size() - 1);
    // While a run is going the panel still opens, but the dialog is left alone: it describes that
    // run, and the report will be stored in it.
    if (ctx.model.jobs[reg::kPropJob]) return;
    // The previous dialog is taken over rather than built anew, so target, margins, options and
    // the last report survive; the source and the set are replaced.
    PropagateDialog d = ctx.prop.propagate ? std::move(*ctx.prop.propagate) : PropagateDialog{};
    // Dropping the set makes the settling below choose one for the new source, and with it clear
    // the old ticks, colours and anchor.
    d.set.reset();
    d.source_ws = ws;
    d.source_series = series;
    d.source_picked = false;
    settle_propagate_dialog_set(ctx, d);
    ctx.prop.propagate = std::move(d);
}

void aim_propagate_module(const RegCtx& ctx, int ws, const SetPick& set, const std::vector<std::size_t>& entries) {
    // Asked before opening the module, because open_propagate_module returns quietly during a run
    // and the lines below would then overwrite the dialog of that run.
    if (ctx.model.jobs[reg::kPropJob]) {
        ctx.model.refusal =
            "A propagation is already running; wait for it to finish before aiming the module at another set.";
        return;
    }
    open_propagate_module(ctx, ws);
    if (!ctx.prop.propagate) return;
    auto& d = *ctx.prop.propagate;
    // Replaces the set that opening the module settled on. The ticks and colours were sized for
    // that other set, so they are rebuilt for this one.
    d.set = set;
    const std::size_t n = set_entries(ctx, ws, set).size();
    d.picked.assign(n, false);
    d.colours.assign(n, std::nullopt);
    // Rows past the end are ignored: with three rows, {1, 7} ticks only row 1.
    for (std::size_t i : entries)
        if (i < n) d.picked[i] = true;
}

std::optional<workflow::select::Structure> set_structure_colored(const RegCtx& ctx, int ws, const SetPick& set,
                                                                 std::size_t entry, std::optional<Colour> colour) {
    const auto* st = study_of(ctx.model.slots, ws);
    if (!st) return std::nullopt;
    std::optional<workflow::select::Structure> s;
    if (set.kind == SetPick::Kind::Rois) {
        if (set.index >= st->structure_sets.size() || entry >= st->structure_sets[set.index].rois.size())
            return std::nullopt;
        s = workflow::select::Structure::from_roi(st->structure_sets[set.index].rois[entry]);
    } else {
        if (set.index >= st->seg_series.size()) return std::nullopt;
        s = workflow::select::Structure::from_segment(st->seg_series[set.index], entry);
    }
    // The dialog's colour replaces the structure's own only when the user chose one.
    if (s && colour) s->colour = *colour;
    return s;
}

Result<std::vector<workflow::select::Structure>> propagate_structures(const RegCtx& ctx, const PropagateDialog& d) {
    if (!d.set) return fail("pick a structure set or a segmentation series");
    std::vector<workflow::select::Structure> out;
    for (std::size_t i = 0; i < d.picked.size(); ++i) {
        if (!d.picked[i]) continue;
        // A missing colour entry counts as no choice, so a colour list shorter than the ticks is
        // harmless.
        auto s = set_structure_colored(ctx, d.source_ws, *d.set, i, i < d.colours.size() ? d.colours[i] : std::nullopt);
        // A ticked row whose structure can no longer be found is passed over. The run is refused
        // only if nothing is left at all.
        if (s) out.push_back(std::move(*s));
    }
    if (out.empty()) return fail("tick at least one structure");
    return out;
}

// Reduces the phase list to the one chosen, matching by label because the list holds labels, not
// member indices. A run onto the whole group gets its list back unchanged.
Result<std::vector<std::pair<std::string, loader::SeriesInfo>>> narrow_to(
    std::vector<std::pair<std::string, loader::SeriesInfo>> phases, const fourd::FourDGroup& group, bool one_phase,
    std::size_t member) {
    if (!one_phase) return phases;
    // A member index past the group gives an empty label, which normally matches no phase and so
    // ends in the error below.
    const std::string label = member < group.members.size() ? group.members[member].label : std::string();
    std::erase_if(phases, [&](const auto& p) { return p.first != label; });
    if (phases.empty()) return fail("phase '{}' of {} has no series any more", label, group.name);
    return phases;
}

std::string held_registration_note(const RegOutcome& held) {
    // Two reasons can hold a registration: a verdict of Held reads as two patients, and any other
    // verdict here as failed checks.
    return fmt::format(
        "The last registration ({} ▶ {}) {} and is held, not applied - accept it under Image registration to "
        "propagate through it as it is, or run the registration again.",
        workspace_letter(held.moving.slot), workspace_letter(held.fixed.slot),
        held.verdict == reg_service::Verdict::Held ? "maps between two patients" : "failed its checks");
}

namespace {

// The region a local refinement runs on, none for the whole image; false (with the reason in the
// status line) when the refinement cannot run.
bool refinement_region(const RegCtx& ctx, const PropagateDialog& d, const ActiveRegistration& r,
                       std::shared_ptr<const registration::RegionMask>& region) {
    // For the whole image `region` stays null and the answer is still true. start_through_active
    // takes a null region to mean that no refinement is wanted.
    if (d.refine_region.kind != RegRoi::Kind::Whole) {
        // The region is defined on the fixed image, so another series on display would put it in
        // the wrong place.
        if (displayed_uid(ctx, r.fixed_slot) != r.fixed_series) {
            ctx.model.refusal =
                "Local refinement: display the fixed image (click its series in the data tree) - the region "
                "is drawn on it.";
            return false;
        }
        auto reg_region = region_for(ctx, r.fixed_slot, d.refine_region, d.refine_margin_mm);
        if (!reg_region) {
            ctx.model.status = fmt::format("Local refinement: {:#}", reg_region.error());
            return false;
        }
        region = std::move(*reg_region);
    }
    return true;
}

// The report names the registration this run starts from, whatever is active when it lands.
RunSource run_source_of(const ActiveRegistration& r, int source_ws, bool given_matrix,
                        const std::shared_ptr<const registration::Transform3>& transform) {
    RunSource run_source;
    run_source.letter = workspace_letter(source_ws);
    std::tie(run_source.method, run_source.reg) = figures_of(r.outcome);
    // A registration kept without its own transform is described by the one in use. Its figures
    // are dropped, as they would not belong to that transform.
    if (!r.outcome.transform) {
        run_source.method =
            fmt::format("{} · {}", short_method(registration::RegMethod::Given), transform->warp.describe());
        run_source.reg.reset();
    }
    // A matrix from the editor replaces the method text and removes the figures: they measured the
    // registration, not the numbers the user entered.
    if (given_matrix) {
        run_source.method =
            fmt::format("{} · {}", short_method(registration::RegMethod::Given), transform->warp.describe());
        run_source.reg.reset();
    }
    return run_source;
}

// The active registration's standing as the propagation takes it: one held or failed was
// accepted as it is. A matrix the user gave stands alone.
reg_service::Through active_standing(const RegCtx& ctx, std::shared_ptr<const registration::Transform3> transform,
                                     bool given_matrix) {
    // Needs an active registration; start_through_active has checked for one before calling.
    const auto& r = *ctx.model.registration;
    reg_service::Through t;
    t.transform = std::move(transform);
    t.name =
        fmt::format("the registration {} \u25B6 {}", workspace_letter(r.moving_slot), workspace_letter(r.fixed_slot));
    // Returns before the warnings and verdict are copied, since those judge the registration the
    // matrix replaces.
    if (given_matrix) return t;
    t.warnings = r.outcome.warnings;
    t.verdict = standing_of(r, ctx.reg);
    t.accepted = t.verdict != reg_service::Verdict::Sound;
    return t;
}

// Onto the other image of the active registration: the source is one of its two images.
void start_through_active(const RegCtx& ctx, const PropagateDialog& d, std::optional<registration::Mat4> matrix) {
    if (!ctx.model.registration) {
        // A held registration is the likely reason why none is active, so the message names it and
        // says how to accept it.
        if (ctx.reg.held)
            ctx.model.refusal = held_registration_note(*ctx.reg.held);
        else
            ctx.model.refusal = "Run a registration first - propagation needs one.";
        return;
    }
    const auto& r = *ctx.model.registration;
    std::string uid;
    if (const auto* st = study_of(ctx.model.slots, d.source_ws); st && d.source_series < st->series.size())
        uid = st->series[d.source_series].series_instance_uid;
    // Workspace and series must both match, as the same series may be open in two workspaces.
    const bool is_moving = d.source_ws == r.moving_slot && uid == r.moving_series;
    const bool is_fixed = d.source_ws == r.fixed_slot && uid == r.fixed_series;
    if (!is_moving && !is_fixed) {
        ctx.model.refusal =
            "Through a registration the structures come from one of its two images: pick the fixed or the "
            "moving image as the source.";
        return;
    }
    // If the source matches both images, it is treated as the moving one. This choice sets the
    // volumes, the destination and the direction of the carry below, which have to stay consistent
    // with one another.
    const bool source_fixed = !is_moving;
    auto source_vol = source_fixed ? r.fixed_volume : r.moving_volume;
    auto dest_vol = source_fixed ? r.moving_volume : r.fixed_volume;
    const int dest_ws = source_fixed ? r.moving_slot : r.fixed_slot;
    std::string dest_uid = source_fixed ? r.moving_series : r.fixed_series;
    if (!source_vol || !dest_vol) return;
    // The edited matrix takes the place of the registration's transform from here on: for the
    // carry, as the start of a refinement and in the report.
    std::shared_ptr<const registration::Transform3> transform =
        matrix ? std::make_shared<const registration::Transform3>(registration::Transform3::of_matrix(*matrix))
               : r.transform;
    auto structures = propagate_structures(ctx, d);
    if (!structures) {
        ctx.model.refusal = fmt::format("Propagation: {}", structures.error().root());
        return;
    }
    // Can be done before the job, unlike in the other runs, because the registration already holds
    // both volumes.
    auto subjects = workflow::select::subjects_on(*structures, source_vol->grid());
    if (!subjects) {
        ctx.model.status = fmt::format("Propagation: {:#}", subjects.error());
        return;
    }
    std::shared_ptr<const registration::RegionMask> region;
    if (!refinement_region(ctx, d, r, region)) return;
    auto params = reg_params_for(ctx, propagation_method(ctx.reg.reg_method), region, true);
    // The refinement improves on the transform in use, including a matrix the user edited, instead
    // of starting over.
    params.start_transform = transform;
    RunSource run_source = run_source_of(r, d.source_ws, matrix.has_value(), transform);
    const reg_service::Through standing = active_standing(ctx, transform, matrix.has_value());
    // Copied out of the active registration, since `r` refers to the model and another
    // registration may be installed while the job runs.
    RegImage fixed_img{r.fixed_series, r.fixed_volume, r.fixed_slot};
    RegImage moving_img{r.moving_series, r.moving_volume, r.moving_slot};
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    const Owners both = Owners(dest_ws).with(d.source_ws);
    ctx.model.jobs.start(
        reg::kPropJob, both,
        [dest_ws, dest_uid = std::move(dest_uid), source_vol, dest_vol, transform, region,
         subjects = std::move(*subjects), options = d.options, source_fixed, params = std::move(params),
         spacing = ctx.field_spacing_mm, deform_only = ctx.reg.field_deform_only, fixed_img = std::move(fixed_img),
         moving_img = std::move(moving_img), run_source = std::move(run_source),
         standing](progress::Progress& p) mutable -> PropMessage {
            SingleOutcome out;
            auto used = transform;
            // Refinement happens only with a region; otherwise the job goes straight to the carry
            // through the existing transform.
            if (region) {
                p.set("Refining the registration on the region");
                p.set_base(0.0f, 0.6f);
                // Keeps the registration's own fixed and moving images even when the structures
                // travel the other way, so the refined result can replace the active one.
                auto result = registration::register_images(*fixed_img.volume, *moving_img.volume, params, p);
                if (!result) return {dest_ws, fail(std::move(result.error()))};
                auto refined = std::make_shared<RegOutcome>();
                refined->field =
                    sample_field(*fixed_img.volume, *result->transform, region.get(), deform_only, spacing);
                // The transform and the field are taken before the result is moved into `refined`
                // on the next line.
                used = result->transform;
                refined->result = std::move(*result);
                refined->fixed = fixed_img;
                refined->moving = moving_img;
                refined->region = region;
                out.refined = std::move(refined);
                p.set_base(0.6f, 0.4f);
            }
            reg_service::PropRequest prop;
            prop.source = source_vol;
            prop.destination = dest_vol;
            // From the fixed image the structures go to the moving one, and the reverse otherwise;
            // the transform itself is the same in both cases.
            prop.to_moving = source_fixed;
            prop.registration = standing;
            // After a refinement the transform, verdict and warnings of the earlier registration
            // no longer apply and are replaced together. `accepted` is set for either verdict, so
            // a refinement that failed its checks keeps that verdict and its warnings alongside
            // the carry.
            if (out.refined) {
                prop.registration.transform = used;
                prop.registration.verdict =
                    out.refined->result.failed ? reg_service::Verdict::Failed : reg_service::Verdict::Sound;
                prop.registration.warnings = out.refined->result.warnings;
                prop.registration.accepted = true;
            }
            prop.subjects = std::move(subjects);
            prop.finish = propagate::Finish{options.close_mm, options.fill};
            prop.keep_shape = options.keep_shape;
            auto answered = reg_service::answer(prop, p);
            if (!answered) return {dest_ws, fail(std::move(answered.error()))};
            take_prop_answer(out, std::move(*answered));
            out.dest_uid = dest_uid;
            out.grid = dest_vol->grid();
            out.source = std::move(run_source);
            return {dest_ws, PropOutcome{std::move(out)}};
        },
        progress);
}

}  // namespace

// Sends the dialog to one of four runs: a single series, an anchored group run, a plain group or
// phase run, or the other image of the active registration. `matrix` matters for the last alone;
// the others make their own registrations.
void start_propagation(const RegCtx& ctx, const PropagateDialog& d, std::optional<registration::Mat4> matrix) {
    if (ctx.model.jobs[reg::kPropJob]) return;
    // Kept apart from the dialog, whose options may be changed before the result lands;
    // poll_propagation reads this copy.
    ctx.prop.run_options = d.options;
    if (const auto* t = std::get_if<SeriesTarget>(&d.target)) {
        auto structures = propagate_structures(ctx, d);
        if (!structures) {
            ctx.model.refusal = fmt::format("Propagation: {}", structures.error().root());
            return;
        }
        auto source = source_bundle(ctx, d, "The source series is gone - pick it again.");
        if (!source) return;
        const auto* dest = study_of(ctx.model.slots, t->ws);
        if (!dest || t->series >= dest->series.size()) {
            ctx.model.refusal = "That series is gone - pick it again.";
            return;
        }
        start_series_run(ctx, t->ws, dest->series[t->series], std::move(*structures), std::move(*source));
        return;
    }
    if (std::holds_alternative<GroupTarget>(d.target) || std::holds_alternative<PhaseTarget>(d.target)) {
        const auto* gt = std::get_if<GroupTarget>(&d.target);
        const auto* pt = std::get_if<PhaseTarget>(&d.target);
        const int ws = gt ? gt->ws : pt->ws;
        const std::size_t group = gt ? gt->group : pt->group;
        // For a whole group the member is a placeholder, ignored because the one-phase flag passed
        // with it is false.
        const std::size_t member = pt ? pt->member : 0;
        std::optional<workflow::select::Structure> anchor;
        // If the anchor row no longer yields a structure, `anchor` stays empty and the plain group
        // run below takes over.
        if (d.anchor && d.set)
            anchor = set_structure_colored(ctx, d.source_ws, *d.set, *d.anchor,
                                           *d.anchor < d.colours.size() ? d.colours[*d.anchor] : std::nullopt);
        if (anchor) {
            // With an anchor, having no ticked structure is not an error: the run then goes ahead
            // with an empty list.
            auto structures = propagate_structures(ctx, d);
            start_anchored_run(ctx, d, ws, group, pt != nullptr, member, std::move(*anchor),
                               structures ? std::move(*structures) : std::vector<workflow::select::Structure>{});
            return;
        }
    }
    if (const auto* g = std::get_if<GroupTarget>(&d.target)) {
        auto structures = propagate_structures(ctx, d);
        if (!structures) {
            ctx.model.refusal = fmt::format("Propagation: {}", structures.error().root());
            return;
        }
        start_group_run(ctx, d, g->ws, g->group, false, 0, std::move(*structures));
        return;
    }
    if (const auto* p = std::get_if<PhaseTarget>(&d.target)) {
        auto structures = propagate_structures(ctx, d);
        if (!structures) {
            ctx.model.refusal = fmt::format("Propagation: {}", structures.error().root());
            return;
        }
        start_group_run(ctx, d, p->ws, p->group, true, p->member, std::move(*structures));
        return;
    }
    // Onto the other image of the active registration.
    start_through_active(ctx, d, matrix);
}

// Files carried structures as contours and returns the label of the set they went into, with one
// measurement slot per item. It fails when the workspace is empty or no item produced a contour,
// and in that case the change counters are left alone.
Result<std::pair<std::string, std::vector<std::optional<Filed>>>> land_rois(
    const RegCtx& ctx, int ws, std::string_view series_uid, std::string_view study_uid, const volume::Grid& grid,
    const std::vector<propagate::Propagated>& items, std::string_view set_label, std::string_view from) {
    if (ws < 0 || ws >= kWorkspaces || !ctx.model.slots[static_cast<std::size_t>(ws)].study)
        return fail("workspace {} is not loaded", workspace_letter(ws));
    auto& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    auto& study = *slot.study;
    auto landed = workflow::group::land_items_as(study, series_uid, study_uid, grid, items, set_label, "GTV", from);
    if (!landed) return fail("no structure had a contour to file");
    // The set the ROIs actually went into: a locked set is left alone and a new one made.
    std::optional<std::size_t> filed;
    // Searched from the end by series and label, so the most recent match is taken when several
    // sets share both.
    for (std::size_t i = study.structure_sets.size(); i-- > 0;)
        if (study.structure_sets[i].referenced_series_uid == series_uid &&
            study.structure_sets[i].label == landed->set_label) {
            filed = i;
            break;
        }
    std::vector<std::optional<Filed>> measured(items.size());
    if (filed) {
        measured = measure_filed(study.structure_sets[*filed], landed->names, grid);
        // Brings the list back to one slot per item, so callers can pair measurements with their
        // rows by position.
        measured.resize(items.size());
        // Matters only when the set on display is the one that grew. The new ROIs start visible,
        // and the flags of the existing ones are kept.
        if (slot.set == *filed && slot.roi_visible.size() < study.structure_sets[*filed].rois.size())
            slot.roi_visible.resize(study.structure_sets[*filed].rois.size(), true);
    }
    bump_changes(ctx);
    return std::pair{landed->set_label, std::move(measured)};
}

RunReport install_one(const RegCtx& ctx, int ws, SingleOutcome o) {
    RunBlock block;
    // A run that made its own registration reports those figures and installs it. Otherwise the
    // block shows the registration the run started from, as recorded in `source`.
    if (o.refined) {
        std::tie(block.method, block.reg) = figures_of(o.refined->result);
        // Comes after the figures were read, since this moves the registration away, and before
        // the workspace check, so it is installed even if the destination is gone.
        install_registration(ctx, std::move(*o.refined));
        ctx.module_switches[0] = true;
    } else {
        block.method = std::move(o.source.method);
        block.reg = std::move(o.source.reg);
    }
    RunReport report;
    if (ws < 0 || ws >= kWorkspaces || !ctx.model.slots[static_cast<std::size_t>(ws)].study) return report;
    auto& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    std::string study_uid;
    for (const auto& s : slot.study->series)
        if (s.series_instance_uid == o.dest_uid) {
            study_uid = s.study_instance_uid;
            break;
        }
    for (std::size_t i = 0; i < o.items.size(); ++i) {
        auto& it = o.items[i];
        // The row is made before the item is renamed, so the report shows the plain name while the
        // study gets, for example, "Heart (from B)".
        block.items.push_back(i < o.rows.size() ? std::move(o.rows[i]) : item_row(it));
        it.name = fmt::format("{} (from {})", it.name, o.source.letter);
    }
    block.warnings = std::move(o.warnings);
    // A dialog that has been closed meanwhile means landing as segments.
    const std::uint8_t landing = ctx.prop.propagate ? ctx.prop.propagate->landing : 0;
    if (landing == 1) {
        if (auto filed = land_rois(ctx, ws, o.dest_uid, study_uid, o.grid, o.items, "Propagated")) {
            block.filed_as = std::move(filed->first);
            block.file_volumes(std::move(filed->second));
        }
    } else if (displayed_uid(ctx, ws) == o.dest_uid && slot.study->volume->grid().matches(o.grid)) {
        // The destination is on display with the very grid of the result, so the masks fit the
        // editor as they are. In the remaining case they become a segmentation series of their
        // own.
        bool any = false;
        // The recorded count is asked first and spares counting the mask. A structure empty by
        // both measures is not added.
        for (const auto& it : o.items)
            if (it.landed_voxels > 0 || voxel_count(it.mask) > 0) {
                editor::add_colored_segmentation(ctx.calls.host().editing(), ws, it.name, it.colour, o.grid.dims,
                                                 it.mask);
                any = true;
            }
        if (any) bump_changes(ctx);
    } else {
        // Numbered after the series already there: with two present, the new one is "Propagated
        // 3".
        auto series = dicomseg::SegSeries::make(fmt::format("Propagated {}", slot.study->seg_series.size() + 1), o.grid,
                                                o.dest_uid, study_uid);
        for (const auto& it : o.items)
            if (voxel_count(it.mask) > 0)
                series.segments.push_back(
                    segmentation::Segmentation::from_label_map(it.name, it.colour, o.grid.dims, it.mask, 1));
        // A series without any segment is not filed, and its report block then names no
        // destination.
        if (!series.segments.empty()) {
            block.filed_as = series.description;
            slot.study->seg_series.push_back(std::move(series));
            bump_changes(ctx);
        }
    }
    report.blocks.push_back(std::move(block));
    return report;
}

RunReport install_group(const RegCtx& ctx, int ws, GroupOutcome o) {
    RunReport report;
    if (ws < 0 || ws >= kWorkspaces || !ctx.model.slots[static_cast<std::size_t>(ws)].study) return report;
    auto& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    // Asked once for the whole result, so all phases land in the same form.
    const bool contours = ctx.prop.propagate && ctx.prop.propagate->landing == 1;
    std::vector<GroupPhaseReg> phases;
    for (auto& ph : o.outcome.phases) {
        std::optional<RegFigures> figures;
        if (ph.figures)
            figures = RegFigures{ph.figures->metric,     ph.figures->start,   ph.figures->end,
                                 ph.figures->iterations, ph.figures->seconds, ph.figures->warnings};
        // Recorded for each phase, even one where nothing landed: earlier_for and show_group_phase
        // work from these transforms.
        phases.push_back({ph.phase, ph.series_uid, ph.note, ph.transform, figures});
        RunBlock block;
        block.name = ph.phase;
        block.method = ph.note;
        block.reg = figures;
        for (const auto& it : ph.propagated) block.items.push_back(item_row(it));
        if (contours) {
            if (auto filed = land_rois(ctx, ws, ph.series_uid, ph.study_uid, ph.grid, ph.propagated,
                                       fmt::format("{} {}", o.outcome.group_name, ph.phase), o.outcome.copied_from())) {
                block.filed_as = std::move(filed->first);
                block.file_volumes(std::move(filed->second));
            }
        } else if (auto series = ph.seg_series(o.outcome.group_name, o.outcome.copied_from())) {
            block.filed_as = series->description;
            slot.study->seg_series.push_back(std::move(*series));
            // Selects the series just added. The loop repeats this, so the last phase that landed
            // ends up selected, with its first segment.
            slot.seg_series = slot.study->seg_series.size() - 1;
            slot.segment = 0;
            bump_changes(ctx);
        }
        report.blocks.push_back(std::move(block));
    }
    if (!o.outcome.source_phase.empty())
        report.note =
            fmt::format("Carried from phase {} as drawn there; that phase is not registered.", o.outcome.source_phase);
    // What the run knew of the group and its phases' loads, before anything it carried is used.
    for (const auto& n : o.outcome.notes) {
        if (!report.note.empty()) report.note += '\n';
        report.note += fmt::format("Note: {}", n);
    }
    // Built after the loops because it takes over the phase list and the notes they used. It
    // replaces the previous group registration as a whole, so transforms of two runs are not
    // mixed.
    GroupRegistration g;
    g.source_uid = o.outcome.source_uid;
    g.label = o.outcome.group_name;
    g.phases = std::move(phases);
    g.source_ws = o.source_ws;
    g.dest_ws = ws;
    g.group = o.group;
    g.notes = std::move(o.outcome.notes);
    ctx.prop.group_registration = std::move(g);
    ++ctx.model.reg_revision;
    // The phase on display becomes the active registration unless another kind is active.
    if (!ctx.model.registration || ctx.model.registration->note) {
        const std::string shown = displayed_uid(ctx, ws);
        const auto& ph = ctx.prop.group_registration->phases;
        // An empty UID means nothing is displayed and must not match a phase that lacks one. The
        // search stops at the first match.
        for (std::size_t i = 0; i < ph.size(); ++i)
            if (!shown.empty() && ph[i].series_uid == shown) {
                // Saved and put back around show_group_phase, so a result that lands does not
                // change how the user is viewing the images.
                const int view_mode = ctx.reg_view_mode;
                const bool field_show = ctx.field_show;
                show_group_phase(ctx, i);
                ctx.reg_view_mode = view_mode;
                ctx.field_show = field_show;
                break;
            }
    }
    return report;
}

void apply_anchor_checks(RunReport& report, const std::vector<PhaseCheck>& checks) {
    for (const auto& c : checks) {
        // Checks and blocks are paired by phase name, not position; a check without a block is
        // skipped.
        auto it = std::find_if(report.blocks.begin(), report.blocks.end(),
                               [&](const RunBlock& b) { return b.name == c.phase; });
        if (it == report.blocks.end()) continue;
        AnchorCheck a;
        a.anchor = c.anchor;
        a.dice = c.dice;
        // The distances are copied only with a Dice value; otherwise the zeros of a check that
        // found no anchor would look like a perfect result.
        if (c.dice) {
            a.hd95_mm = c.hd95_mm;
            a.centroid_mm = c.centroid_mm;
        }
        a.verdict = verdict_of(a.dice);
        it->anchor = std::move(a);
    }
    report.note = "Dice is the anchor against that phase's own contour - the run's own check on itself.";
}

// Called once per frame. It takes a finished job's message, lands it according to its kind and
// stores the report. This is where results enter the studies; the jobs themselves work on copies
// and shared images.
void poll_propagation(const RegCtx& ctx) {
    if (ctx.shell == nullptr) return;
    auto msg = poll_job(*ctx.shell, ctx.model.jobs[reg::kPropJob], "Propagation", ctx.model.status);
    if (!msg) return;
    // A failed run changes no study and leaves the previous report in the dialog.
    if (!msg->second) {
        report_failure("Propagation", msg->second.error(), ctx.model.status);
        return;
    }
    RunReport report = std::visit(
        [&](auto& o) -> RunReport {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, SingleOutcome>) {
                return install_one(ctx, msg->first, std::move(o));
            } else if constexpr (std::is_same_v<T, GroupOutcome>) {
                return install_group(ctx, msg->first, std::move(o));
            } else if constexpr (std::is_same_v<T, HeldOutcome>) {
                // Nothing landed: the registration waits in its module, and the report says why.
                RunReport held;
                // The status is read before the registration is moved into the module two steps
                // below.
                held.note = fmt::format("✖ Nothing was propagated. {}", hold_status(o.registration));
                ctx.model.hold = hold_status(o.registration);
                ctx.reg.held = std::move(o.registration);
                ctx.module_switches[0] = true;
                return held;
            } else {
                auto checks = std::move(o.checks);
                // An anchored run lands just like a group run; the checks are added to its report
                // afterwards, when the blocks they refer to exist.
                auto r = install_group(ctx, msg->first, std::move(o.group));
                apply_anchor_checks(r, checks);
                return r;
            }
        },
        *msg->second);
    // Closing gaps or filling holes changes a structure after it was carried, so the report is
    // told to show the landed figures. The options are those the run started with, not the
    // dialog's present ones.
    report.show_landed = ctx.prop.run_options.close_mm > 0.0 || ctx.prop.run_options.fill;
    // Without a dialog the report is dropped, while what has landed stays in the study.
    if (ctx.prop.propagate) ctx.prop.propagate->report = std::move(report);
    ++ctx.model.edit_generation;
}

}  // namespace qrv::app::reg

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
// Ties the poll to the same kind that kPropJob is built from. The two must stay the same, or
// finished propagations would not be collected under their own slot.
const jobs::Poll poll_propagation_row{reg::kPropKind, jobs::Stage::Start, &reg::poll_propagation};
}  // namespace
}  // namespace qrv::app
