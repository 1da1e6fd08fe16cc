// The group tool: structures of one series carried onto every phase of a 4D group, plainly (one
// deformable registration per phase, or the transforms of an earlier run) or anchored on one
// structure contoured on the source and on every phase.
#include "mcp/tools/fourd_group.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "analysis/anchored.hpp"
#include "analysis/select.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/fourd.hpp"
#include "mcp/tools/registration.hpp"
#include "mcp/tools/session_tools.hpp"

namespace qrv::mcp::tools::fourd {

namespace {

using json = nlohmann::json;
using workflow::group::Landing;
using workflow::group::PhaseOutcome;
using Session = mcp::session::Session;

// Tested before the anchored and plain runs part, so it applies to both; an anchored run without a
// deformable stage is asked for with rigid_only instead.
constexpr std::string_view kRigidRefused =
    "a run onto a 4D group needs a deformable method: the phases differ by breathing";
constexpr std::string_view kAnchoredNote =
    "each phase's transform maps the phase onto the source; the anchor's Dice against the phase's own contour is "
    "the check on everything that travelled with it";

// The view borrows the argument's text, so the argument must outlive it.
std::optional<std::string_view> set_of(const StructureArg& a) {
    return a.set ? std::optional<std::string_view>(*a.set) : std::nullopt;
}

// NaN is handled apart because clamp would pass it through. Otherwise -3 becomes 0, 80 becomes 50
// and 12.5 stays.
double close_radius(double mm) { return std::isnan(mm) ? 0.0 : std::clamp(mm, 0.0, 50.0); }

std::string_view landed_as(Landing landing) {
    return landing == Landing::StructureSet ? "structure set" : "segmentation series";
}

// One carried structure as the group runs report it; the anchor never reports a rigid residual.
json carried_json(const propagate::Propagated& p, bool anchor) {
    // The residual is null both for the anchor and for a structure that has none, so null must not
    // be read as zero.
    return json{
        {"mapped_cm3", session::round2(p.occupancy_cm3)},
        {"result_cm3", session::round2(p.volume_after_cm3)},
        {"rigid_residual_mm",
         !anchor && p.deformation_left_out_mm ? session::round2(*p.deformation_left_out_mm) : json(nullptr)},
        {"source_cm3", session::round2(p.volume_before_cm3)},
        {"structure", phi::clean_text(p.name)},
        {"voxels", p.landed_voxels},
        {"warning", p.warning() ? json(phi::clean_text(*p.warning())) : json(nullptr)},
    };
}

// Decides both which record a new run replaces and which earlier transforms a plain run may take
// up. Runs from another source series have another key, so they stand side by side with this one.
bool same_key(const mcp::session::GroupRegistration& g, std::string_view dataset, std::size_t group_index,
              std::string_view source, std::size_t source_series) {
    return g.dataset == dataset && g.group_index == group_index && g.source == source &&
           g.source_series == source_series;
}

// Drops every group registration of the key and files the new one under a fresh handle.
std::string replace_group_registration(Session& s, mcp::session::GroupRegistration record) {
    auto& list = s.group_registrations();
    // The predicate reads the new record's fields by reference, so the erase has to come before
    // the record is moved into the list.
    std::erase_if(list, [&](const mcp::session::GroupRegistration& g) {
        return same_key(g, record.dataset, record.group_index, record.source, record.source_series);
    });
    record.handle = s.mint("greg");
    // Copied out first, because the record is moved away on the next line and the caller still
    // needs the handle.
    std::string handle = record.handle;
    list.push_back(std::move(record));
    return handle;
}

// A structure of the source: named without a set, the one drawn on the source series itself comes
// first (in a 4D dataset every phase holds a contour of that name); otherwise the dataset-wide
// lookup.
Result<workflow::select::Structure> source_structure(const Session& s, std::string_view handle,
                                                     std::string_view source_uid, const StructureArg& arg) {
    if (!arg.set) {
        QRV_TRY(const auto* d, s.dataset(handle));
        // Without this step, a name shared by the phases could resolve to a contour drawn on
        // another series. If nothing is drawn on the source series, the lookup below still gets
        // its turn.
        if (auto own = workflow::select::find_drawn_on(d->study, arg.structure, source_uid)) return std::move(*own);
    }
    return s.structure(handle, arg.structure, set_of(arg));
}

// The series UID travels with the transform because a later plain run is offered its transforms by
// UID, not by phase label.
mcp::session::PhaseReg phase_reg(const PhaseOutcome& po) {
    return mcp::session::PhaseReg{po.phase, po.series_uid, po.transform, po.note};
}

// The record a run files, before its phases are added.
mcp::session::GroupRegistration group_record(const std::string& dataset, const std::string& group,
                                             const std::string& source, std::size_t source_series,
                                             std::size_t group_index) {
    mcp::session::GroupRegistration record;
    record.dataset = dataset;
    record.group = group;
    record.source = source;
    record.source_series = source_series;
    record.group_index = group_index;
    return record;
}

// The phase object of both runs (the anchored run adds its anchor check).
json phase_json(const PhaseOutcome& po, const std::string& set, Landing landing, json carried) {
    // The registration's warnings, then each landing's that does not look like its source.
    std::vector<std::string> warnings = po.figures ? po.figures->warnings : std::vector<std::string>{};
    // Added to a copy of the registration's warnings, so the outcome itself is unchanged. An
    // outcome without figures starts from an empty list.
    for (const auto& p : po.propagated)
        if (const auto w = p.warning()) warnings.push_back(phi::clean_text(*w));
    // The set label is the empty string when file_phase had nothing to file for this phase.
    return json{{"landed_as", landed_as(landing)},  {"phase", phi::clean_text(po.phase)},
                {"registration", po.note},          {"set", phi::clean_text(set)},
                {"structures", std::move(carried)}, {"warnings", std::move(warnings)}};
}

// The source as both runs report it: the dataset, the series number, the group phase it is (null
// when it is none) and how it was chosen ("given", "drawn on" or "displayed").
json source_json(const std::string& dataset, std::size_t series, const std::string& phase, std::string_view chosen) {
    return json{{"chosen", chosen},
                {"dataset", dataset},
                {"phase", phase.empty() ? json(nullptr) : json(phi::clean_text(phase))},
                {"series", series + 1}};
}

// The phase label of a series of the group's dataset; empty when it is no phase of the group.
std::string phase_label_of(const Phases& phases, std::string_view series_uid) {
    // Compares series UIDs and returns the first match. The empty result ends up as a null phase
    // in source_json.
    for (const auto& [label, info] : phases)
        if (info.series_instance_uid == series_uid) return label;
    return {};
}

// The source series when the client names none: the series the structures' set references (the
// group's phases first, its default reference ahead of the others, then the dataset's other
// series), else the displayed one. The second value says which.
Result<std::pair<std::size_t, std::string_view>> default_source(const mcp::session::Dataset& source, bool same_dataset,
                                                                const qrv::fourd::FourDGroup& group,
                                                                const Phases& phases, const GroupArgs& args) {
    // Only the names go into the search; a set given with a structure plays no part in choosing
    // the source series.
    std::vector<std::string> names;
    names.reserve(args.structures.size());
    for (const auto& sa : args.structures) names.push_back(sa.structure);
    // The group belongs to the target dataset, so for a source in another dataset no group is
    // passed.
    if (const auto drawn = workflow::group::drawn_source(source.study, same_dataset ? &group : nullptr, phases, names))
        return std::pair{*drawn, std::string_view("drawn on")};
    QRV_TRY(const std::size_t shown, Session::series_index(source, std::nullopt));
    return std::pair{shown, std::string_view("displayed")};
}

}  // namespace

// Words are compared after trimming and with case kept. An absent value means segmentation, but a
// blank one is refused.
Result<Landing> parse_landing(const std::optional<std::string>& land) {
    if (!land) return Landing::Segmentation;
    const std::string_view word = text::trim(*land);
    if (word == "segmentation") return Landing::Segmentation;
    if (word == "structure_set" || word == "rtstruct") return Landing::StructureSet;
    return fail(ErrorKind::InvalidArgument, "land must be segmentation or structure_set (got '{}')", word);
}

// Adds one phase's result to the open dataset and returns the label it was filed under, or an
// empty string when nothing was filed. An empty result is therefore a success, and only an unknown
// handle is an error here.
Result<std::string> file_phase(std::vector<mcp::session::Dataset>& datasets, std::string_view dataset,
                               std::string_view group_label, const PhaseOutcome& outcome, Landing landing,
                               std::string_view from) {
    // The dataset is looked up again in the mutable list because the study is changed here.
    const auto d = std::find_if(datasets.begin(), datasets.end(),
                                [&](const mcp::session::Dataset& x) { return x.handle == dataset; });
    if (d == datasets.end()) return fail(ErrorKind::NotFound, "no open dataset '{}'", dataset);
    if (landing == Landing::Segmentation) {
        auto series = outcome.seg_series(group_label, from);
        if (!series || series->segments.empty()) return std::string();
        // The description is copied before the series is moved into the study, where the
        // moved-from object could no longer supply it.
        std::string label = series->description;
        d->study.seg_series.push_back(std::move(*series));
        return label;
    }
    // The set is named from group and phase: group \"Breathing\" and phase \"50%\" give
    // \"Breathing 50%\". The label returned is the one reported back by the landing.
    const auto landed = workflow::group::land_items_as(d->study, outcome.series_uid, outcome.study_uid, outcome.grid,
                                                       outcome.propagated,
                                                       fmt::format("{} {}", group_label, outcome.phase), "GTV", from);
    if (!landed) return std::string();
    return landed->set_label;
}

// Collects the anchor's contour on the source and on each phase, runs the anchored registration,
// then files every phase with its anchor check. It takes the inputs by value because the subjects
// are moved out of them.
Result<json> propagate_anchored(Session& s, const GroupArgs& args, const StructureArg& anchor, AnchoredInputs in,
                                progress::Progress& progress) {
    QRV_TRY(const auto source_anchor, source_structure(s, in.source_dataset, in.source_uid, anchor));
    QRV_TRY(const auto* d, s.dataset(args.dataset));

    // Every phase's own contour, before any registration: a phase is never checked against a
    // contour drawn on another phase's series.
    std::vector<workflow::anchored::AnchoredPhase> phases;
    phases.reserve(in.phases.size());
    for (const auto& [label, info] : in.phases) {
        // The lookup is tied to this phase's own series UID, and a single phase without the
        // contour stops the run before anything is registered or filed.
        auto own = workflow::select::find_drawn_on(d->study, anchor.structure, info.series_instance_uid);
        if (!own)
            return fail(ErrorKind::NotFound,
                        "no structure '{}' for phase '{}' of {}; an anchored run needs it contoured on every phase",
                        anchor.structure, label, args.dataset);
        phases.push_back(workflow::anchored::AnchoredPhase{info, label, std::move(*own)});
    }

    // The option words are read before the registration runs, so a misspelt one costs no computing
    // time.
    QRV_TRY(const Landing landing, parse_landing(args.land));
    bool by_intensity = false;
    // Absent, blank and \"contours\" all mean contours; unlike the landing word, a blank text is
    // accepted here.
    if (args.anchor_by) {
        const std::string_view word = text::trim(*args.anchor_by);
        if (word == "intensity")
            by_intensity = true;
        else if (!word.empty() && word != "contours")
            return fail(ErrorKind::InvalidArgument, "anchor_by must be contours or intensity (got '{}')", word);
    }

    workflow::anchored::AnchoredRequest request;
    request.rigid = workflow::anchored::default_rigid(in.params);
    // With rigid_only the refine stage stays unset, and the reply's stages text is chosen by the
    // same flag.
    if (!args.rigid_only) request.refine = workflow::anchored::default_deformable(in.params);
    request.anchor = source_anchor;
    // in.subjects is spent after this move; the labels, positions and UID in the same struct are
    // copied because the reply and the record read some of them later.
    request.subjects = std::move(in.subjects);
    request.phases = std::move(phases);
    request.group_name = in.group_label;
    request.source_uid = in.source_uid;
    request.anchor_name = args.anchor_landed_as;
    request.finish.close_mm = close_radius(args.close_mm);
    request.finish.fill = args.fill;
    request.keep_shape = args.keep_shape;
    request.source_volume = in.source_volume;
    // NaN becomes 0 as it does for the closing radius, but no upper or lower limit is applied
    // here.
    request.margin_mm = std::isnan(args.anchor_margin_mm) ? 0.0 : args.anchor_margin_mm;
    request.group_index = in.group_index;
    request.source_slot = 0;
    request.by_intensity = by_intensity;
    request.open = s.opener(*d);

    QRV_TRY(auto ran, workflow::anchored::run(std::move(request), progress));

    auto record = group_record(args.dataset, in.group_label, in.source_dataset, in.source_series, in.group_index);

    json phase_list = json::array();
    // Starts at infinity so that the first usable Dice replaces it: 0.91 then 0.78 leaves 0.78. If
    // no phase supplies one, it stays infinite and is reported as null.
    double worst = std::numeric_limits<double>::infinity();
    const auto& outcomes = ran.outcome.phases;
    // Outcomes and checks are paired by position, so the loop stops at the shorter of the two
    // lists.
    for (std::size_t k = 0; k < outcomes.size() && k < ran.checks.size(); ++k) {
        const PhaseOutcome& po = outcomes[k];
        const workflow::anchored::AnchorQa& qa = ran.checks[k];
        json carried = json::array();
        // The anchor is taken to be the last carried structure, after the subjects. With two
        // subjects and the anchor, i = 2 is the one flagged, which suppresses its rigid residual.
        for (std::size_t i = 0; i < po.propagated.size(); ++i)
            carried.push_back(carried_json(po.propagated[i], i + 1 == po.propagated.size()));
        QRV_TRY(const std::string set,
                file_phase(s.datasets(), args.dataset, in.group_label, po, landing, ran.outcome.copied_from()));

        // Begins as a failed check with null figures, and stays so when the phase has no overlap
        // to measure. The fields filled here do not depend on the overlap.
        json check{
            {"anchor", phi::clean_text(qa.anchor)},
            {"centroid_shift_mm", nullptr},
            {"deformable", qa.deformable ? json(*qa.deformable) : json(nullptr)},
            {"dice", nullptr},
            {"displacement_p95_mm", qa.displacement_p95_mm ? session::round2(*qa.displacement_p95_mm) : json(nullptr)},
            {"folded_fraction", qa.folded_fraction ? analysis::rounded(*qa.folded_fraction, 3) : json(nullptr)},
            {"hd95_mm", nullptr},
            {"initial_shift_mm", analysis::rounded(qa.initial_shift_mm, 1)},
            {"mean_surface_distance_mm", nullptr},
            {"rigid", qa.rigid},
            {"verdict", "failed"}};
        if (qa.overlap) {
            const auto& o = *qa.overlap;
            check["dice"] = analysis::rounded(o.dice, 3);
            check["hd95_mm"] = session::round2(o.p95);
            check["mean_surface_distance_mm"] = session::round2(o.mean);
            if (o.centroid_a && o.centroid_b) check["centroid_shift_mm"] = session::vec3(*o.centroid_b - *o.centroid_a);
            // The limits apply to the unrounded Dice: 0.8496 is reported as 0.85 yet reads
            // \"check\", because it is below 0.85. A NaN Dice fails both comparisons and reads
            // \"poor\", with its figure null, and it is kept out of the worst value.
            check["verdict"] = o.dice >= 0.85 ? "good" : o.dice >= 0.70 ? "check" : "poor";
            if (!std::isnan(o.dice)) worst = std::min(worst, o.dice);
        }
        json phase = phase_json(po, set, landing, std::move(carried));
        phase["anchor_check"] = std::move(check);
        phase_list.push_back(std::move(phase));
        record.phases.push_back(phase_reg(po));
    }

    // Reached only after all phases in the loop have been filed, so a run that fails earlier
    // leaves the previous registration and its handle in place.
    const std::string handle = replace_group_registration(s, std::move(record));
    return json{{"anchor", phi::clean_text(anchor.structure)},
                {"anchor_by", by_intensity ? "intensity" : "contours"},
                {"dataset", args.dataset},
                {"greg", handle},
                {"group", phi::clean_text(in.group_label)},
                {"note", kAnchoredNote},
                {"phases", std::move(phase_list)},
                {"source", source_json(in.source_dataset, in.source_series, in.source_phase, in.chosen)},
                {"stages", args.rigid_only ? "centroids, rigid" : "centroids, rigid, deformable"},
                {"worst_anchor_dice", std::isfinite(worst) ? analysis::rounded(worst, 3) : json(nullptr)}};
}

// Settles the group, the source series and the structures once for both kinds of run. With an
// anchor it hands over to propagate_anchored; otherwise it runs the plain propagation and files
// the phases itself. Both paths end by replacing the registration stored under the same key.
Result<json> propagate_to_group(Session& s, const GroupArgs& args, progress::Progress& progress) {
    const std::string source_handle = args.source_dataset ? *args.source_dataset : args.dataset;
    QRV_TRY(const auto* d, s.dataset(args.dataset));
    QRV_TRY(const std::size_t group_pos, group_index(*d, args.group));
    const auto& group = d->study.fourd_groups[group_pos];
    // Works on the target dataset's series, whatever dataset the source comes from.
    QRV_TRY(Phases phases, workflow::phases_of(group, d->study.series));
    const std::string group_label = group.name;

    QRV_TRY(const auto* source_ds, s.dataset(source_handle));
    std::size_t source_series = 0;
    std::string_view chosen = "given";
    if (args.source_series) {
        QRV_TRY(source_series, Session::series_index(*source_ds, args.source_series));
    } else {
        // The fallback also says how it chose, and that word goes back to the client in the reply.
        QRV_TRY(const auto found, default_source(*source_ds, source_handle == args.dataset, group, phases, args));
        std::tie(source_series, chosen) = found;
    }
    const std::string source_uid = source_ds->study.series[source_series].series_instance_uid;
    // Left empty for a source in another dataset, since the phases are series of the group's
    // dataset.
    const std::string source_phase = source_handle == args.dataset ? phase_label_of(phases, source_uid) : "";
    QRV_TRY(const auto source_volume, s.volume(source_handle, source_series, progress));

    // The source as the client resolved it (a series of this dataset or another, structures named
    // with their sets): the library's group request takes it as given.
    workflow::group::GivenSource given;
    given.series = source_ds->study.series[source_series];
    // A source that is no phase of the group is labelled by its series description instead.
    given.label = source_phase.empty() ? given.series.description : source_phase;
    given.how = chosen;
    given.image = source_volume;
    given.structures.reserve(args.structures.size());
    for (const auto& sa : args.structures) {
        // A structure that cannot be found ends the call here, before any registration has
        // started.
        QRV_TRY(auto st, source_structure(s, source_handle, source_uid, sa));
        given.structures.push_back(std::move(st));
    }

    // Parsed here so that a bad word is refused before either run; propagate_anchored reads the
    // argument again, as its inputs do not carry the landing.
    QRV_TRY(const Landing landing, parse_landing(args.land));
    // Stands when the client names no method. A named rigid method is refused below, before its
    // parameters are built.
    registration::RegMethod method = registration::RegMethod::ElastixBSpline;
    if (args.method) {
        QRV_TRY(method, reg::parse_method(*args.method));
    }
    if (method == registration::RegMethod::ElastixRigid) return fail(ErrorKind::InvalidArgument, kRigidRefused);
    QRV_TRY(auto params,
            reg::build_params(method, reg::ParamInputs{args.levels, args.iterations, args.samples, args.grid_spacing_mm,
                                                       std::nullopt, std::nullopt, std::nullopt}));

    if (args.anchor) {
        // The subjects are put on the source volume's grid here, since the anchored request takes
        // them ready-made; the plain run gets the structures through given instead.
        QRV_TRY(auto subjects, workflow::select::subjects_on(given.structures, source_volume->grid()));
        // The source is the moving image of every phase's registration; it may lie in another
        // dataset than the group.
        params.moving_modality = given.series.modality;
        return propagate_anchored(
            s, args, *args.anchor,
            AnchoredInputs{source_handle, group_pos, std::move(phases), group_label, source_series, source_uid,
                           source_volume, std::move(subjects), params, source_phase, chosen},
            progress);
    }

    workflow::group::StudyRun run;
    run.group = group_pos;
    // given is moved away here, so the reply below relies on the separate copies of the source
    // handle, series and phase.
    run.given = std::move(given);
    run.params = std::move(params);
    // Transforms of an earlier run of the same source onto the same group, matched by series.
    const auto& earlier = s.group_registrations();
    // Anchored runs file their records under the same key, so a plain run may pick up the
    // transforms of an earlier anchored one.
    const auto found = std::find_if(earlier.begin(), earlier.end(), [&](const mcp::session::GroupRegistration& g) {
        return same_key(g, args.dataset, group_pos, source_handle, source_series);
    });
    // The transforms are copied into the request, because this list is the one
    // replace_group_registration erases from at the end.
    if (found != earlier.end())
        for (const auto& p : found->phases) run.earlier.push_back({p.series_uid, p.transform});
    run.finish.close_mm = close_radius(args.close_mm);
    run.finish.fill = args.fill;
    run.keep_shape = args.keep_shape;
    run.source_slot = 0;
    run.open = s.opener(*d);
    // Takes the study as it stands before this run files anything; results are added phase by
    // phase in the loop below.
    QRV_TRY(auto study_run, workflow::group::run_on_study(d->study, std::move(run), progress));
    // The count comes from the run itself, not from the number of transforms offered to it.
    const std::size_t reused = study_run.reused;
    auto& ran = study_run.outcome;

    auto record = group_record(args.dataset, group_label, source_handle, source_series, group_pos);
    json phase_list = json::array();
    for (const PhaseOutcome& po : ran.phases) {
        json carried = json::array();
        // A plain run has no anchor, so no structure has its rigid residual held back.
        for (const auto& p : po.propagated) carried.push_back(carried_json(p, false));
        QRV_TRY(const std::string set,
                file_phase(s.datasets(), args.dataset, group_label, po, landing, ran.copied_from()));
        phase_list.push_back(phase_json(po, set, landing, std::move(carried)));
        record.phases.push_back(phase_reg(po));
    }
    // The earlier record of this key is dropped and a new handle is minted even when transforms
    // were reused, so the client must go on with the handle in this reply.
    const std::string handle = replace_group_registration(s, std::move(record));
    json notes = json::array();
    for (const auto& n : ran.notes) notes.push_back(phi::clean_text(n));
    return json{{"dataset", args.dataset},
                {"greg", handle},
                {"group", phi::clean_text(group_label)},
                {"notes", std::move(notes)},
                {"phases", std::move(phase_list)},
                {"source", source_json(source_handle, source_series, source_phase, chosen)},
                {"transforms_reused", reused}};
}

}  // namespace qrv::mcp::tools::fourd
