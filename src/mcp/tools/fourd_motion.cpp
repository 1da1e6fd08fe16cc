// The motion analysis over a 4D group, its report as JSON, and the report tool that reads a
// filed run back.
#include "mcp/tools/fourd_motion.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "analysis/motion_run.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/fourd.hpp"
#include "mcp/tools/registration.hpp"
#include "mcp/tools/session_tools.hpp"

namespace qrv::mcp::tools::fourd {

namespace {

using json = nlohmann::json;
using Session = mcp::session::Session;
using motion::MotionModel;
namespace wm = workflow::motion;

// Only the size of r counts, so an inverse coupling grades like a direct one: -0.92 gives "very
// high". Each bound belongs to the higher grade (0.7 is "high"), and a NaN fails every comparison
// and ends as "negligible".
const char* synchrony(double r) {
    const double a = std::abs(r);
    return a >= 0.9 ? "very high" : a >= 0.7 ? "high" : a >= 0.5 ? "moderate" : a >= 0.3 ? "low" : "negligible";
}

json track_json(const motion::Track& t) {
    json displacements = json::array();
    for (const auto& d : t.displacements()) displacements.push_back(session::vec3(d));
    json samples = json::array();
    for (const auto& s : t.samples)
        samples.push_back(json{{"centroid_mm", session::vec3(s.centroid)},
                               {"phase", phi::clean_text(s.phase)},
                               {"volume_cm3", session::round2(s.volume)}});
    // The reference is an index into the samples and is checked before use: a track without
    // samples, or an index past their end, reports a null reference phase instead of reading out
    // of bounds.
    return json{{"displacements_mm", std::move(displacements)},
                {"model", motion::label(t.model)},
                {"peak_to_peak_mm", session::round2(t.peak_to_peak())},
                {"phases", std::move(samples)},
                {"reference_phase",
                 t.reference < t.samples.size() ? json(phi::clean_text(t.samples[t.reference].phase)) : json(nullptr)},
                {"target", phi::clean_text(t.name)}};
}

// The image Dice is an optional pair, the value before registration first and the one after it
// second. Without the pair both keys are still written, as null, so a client finds the same keys
// for each phase.
json quality_json(const motion::RegQa& q) {
    json dice = json::array();
    for (const auto& [name, d] : q.structure_dice)
        dice.push_back(json{{"dice", analysis::rounded(d, 3)}, {"structure", phi::clean_text(name)}});
    return json{{"displacement_p95_mm", session::round2(q.displacement_p95_mm)},
                {"folding_pct", session::round2(q.folding_pct)},
                {"image_dice", q.image_dice ? analysis::rounded(q.image_dice->second, 3) : json(nullptr)},
                {"image_dice_before", q.image_dice ? analysis::rounded(q.image_dice->first, 3) : json(nullptr)},
                {"model", motion::label(q.model)},
                {"phase", phi::clean_text(q.phase)},
                {"registration", q.text},
                {"structure_dice", std::move(dice)},
                {"warnings", q.warnings}};
}

// The structure as the library's run is asked for it.
wm::StructurePick pick_of(const StructureArg& a) { return wm::StructurePick{a.structure, a.set}; }

}  // namespace

// Both analyse_motion and motion_report build their answer here, so a run read back later has the
// same shape as when it was made. The report is only read, which lets the caller move it into the
// session afterwards.
json report_json(const motion::MotionReport& report) {
    json correlations = json::array();
    for (const auto& c : report.correlations) {
        json axes = json::array();
        // The grade is taken from the unrounded r, so the two can seem to disagree at a bound:
        // 0.8996 is shown as 0.9 but graded "high".
        for (const auto& a : c.axes)
            axes.push_back(json{{"axis", a.axis},
                                {"p", analysis::rounded(a.p, 3)},
                                {"r", analysis::rounded(a.r, 3)},
                                {"synchrony", synchrony(a.r)}});
        correlations.push_back(
            json{{"axes", std::move(axes)}, {"model", motion::label(c.model)}, {"target", phi::clean_text(c.name)}});
    }
    json itvs = json::array();
    // JSON has no NaN or infinity, so a margin that is not finite is written as null. An empty
    // warning also becomes null, which lets a client test for null rather than for an empty text.
    for (const auto& i : report.itvs)
        itvs.push_back(json{{"margin_mm", std::isfinite(i.margin_mm) ? json(i.margin_mm) : json(nullptr)},
                            {"model", motion::label(i.model)},
                            {"structure", phi::clean_text(i.name)},
                            {"target", phi::clean_text(i.target)},
                            {"volume_cm3", session::round2(i.volume_cm3)},
                            {"warning", i.warning.empty() ? json(nullptr) : json(phi::clean_text(i.warning))}});
    json phases = json::array();
    for (const auto& p : report.phases) phases.push_back(phi::clean_text(p));
    json notes = json::array();
    for (const auto& n : report.notes) notes.push_back(phi::clean_text(n));
    json quality = json::array();
    for (const auto& q : report.quality) quality.push_back(quality_json(q));
    json tracks = json::array(), reference_tracks = json::array();
    for (const auto& t : report.tracks) tracks.push_back(track_json(t));
    for (const auto& t : report.reference_tracks) reference_tracks.push_back(track_json(t));
    return json{{"correlations", std::move(correlations)},
                {"itvs", std::move(itvs)},
                {"notes", std::move(notes)},
                {"phases", std::move(phases)},
                {"qa", std::move(quality)},
                {"reference_phase", phi::clean_text(report.reference_phase)},
                {"reference_structure",
                 report.reference_structure ? json(phi::clean_text(*report.reference_structure)) : json(nullptr)},
                {"reference_tracks", std::move(reference_tracks)},
                {"run_name", phi::clean_text(report.title)},
                {"tracks", std::move(tracks)}};
}

// Arguments are resolved into a study run, that into a request, and the request is run; only then
// is the session's study changed. Any failure up to the end of the run returns early, with no
// series filed and no run handle minted.
Result<json> analyse_motion(Session& s, const MotionArgs& args, progress::Progress& progress) {
    if (args.targets.empty()) return fail(ErrorKind::InvalidArgument, "name at least one target structure");
    QRV_TRY(const auto* d, s.dataset(args.dataset));
    QRV_TRY(const std::size_t group_pos, group_index(*d, args.group));

    // The library's run on the study, as every front end fills it.
    wm::StudyRun study_run;
    study_run.group = group_pos;
    for (const auto& t : args.targets) study_run.targets.push_back(pick_of(t));
    if (args.reference_structure) study_run.reference_structure = pick_of(*args.reference_structure);
    study_run.reference_phase = args.reference_phase;
    // An empty phase list counts as no list: the run keeps the phases it was constructed with.
    if (args.phases && !args.phases->empty()) study_run.phases = *args.phases;
    // The list is emptied first so that it holds just the models whose flags are set, whatever a
    // new study run starts with. They are added in a fixed order: rigid, deformable, as contoured.
    study_run.models.clear();
    if (args.rigid) study_run.models.push_back(MotionModel::Rigid);
    if (args.deformable) study_run.models.push_back(MotionModel::Deformable);
    if (args.contoured) study_run.models.push_back(MotionModel::AsContoured);
    QRV_TRY(study_run.params,
            reg::build_params(registration::RegMethod::ElastixRigid,
                              reg::ParamInputs{args.levels, args.iterations, args.samples, args.grid_spacing_mm,
                                               args.fixed_threshold, std::nullopt, std::nullopt}));
    // Any preset margin is dropped first, and only a positive argument sets one. Zero, a negative
    // value and NaN all fail the comparison and leave the margin unset.
    study_run.local_rigid_margin_mm.reset();
    if (args.local_rigid_margin_mm > 0) study_run.local_rigid_margin_mm = args.local_rigid_margin_mm;
    // The number is one more than the count of runs the session holds, over all datasets: with two
    // runs filed, the next is "#3" followed by the dataset's name. It is a title for display;
    // motion_report looks a run up by its handle.
    study_run.run_name = fmt::format("#{} {}", s.runs().size() + 1, args.dataset);
    study_run.workspace = args.dataset;
    // NaN needs its own test because std::max(NaN, 0.0) returns its first argument, the NaN.
    // Negative margins become 0, so -2 gives 0 while 5 stays 5.
    study_run.itv_margin_mm = std::isnan(args.itv_margin_mm) ? 0.0 : std::max(args.itv_margin_mm, 0.0);
    study_run.build_itv = args.build_itv;
    study_run.keep_phase_segs = args.keep_phase_segs;
    study_run.open = s.opener(*d);
    QRV_TRY(auto request, wm::request_on_study(d->study, std::move(study_run)));
    // Copied now because the request is moved into the run below, and the reply still needs the
    // name.
    const std::string group_name = request.group_name;

    QRV_TRY(auto outcome, wm::run(std::move(request), progress));

    // The dataset is looked up again, this time for writing, since the pointer used so far is
    // const.
    QRV_TRY(auto* target, s.dataset_mut(args.dataset));
    json filed = json::array();
    // The label is noted before the series is moved from. Each call consumes its series but only
    // reads the study UID from the outcome, which must therefore stay intact until the last series
    // is filed.
    auto file = [&](wm::OutSeries&& series) {
        filed.push_back(phi::clean_text(series.label));
        // A run again replaces the earlier run's series of the same label: one ITV per model.
        wm::file_series(target->study.seg_series, std::move(series).into_seg_series(outcome.study_uid));
    };
    if (outcome.itv_series) file(std::move(*outcome.itv_series));
    for (auto& series : outcome.phase_series) file(std::move(series));

    // The JSON has to be built before the report is moved into the run below; built after, it
    // would read a moved-from report.
    json report = report_json(outcome.report);
    mcp::session::Run run;
    run.handle = s.mint("run");
    run.dataset = args.dataset;
    run.report = std::make_shared<const motion::MotionReport>(std::move(outcome.report));
    // The handle is copied out because the run is moved into the session's list before the reply
    // is put together.
    const std::string handle = run.handle;
    s.runs().push_back(std::move(run));
    return json{{"dataset", args.dataset},
                {"filed_series", std::move(filed)},
                {"group", phi::clean_text(group_name)},
                {"report", std::move(report)},
                {"run", handle}};
}

}  // namespace qrv::mcp::tools::fourd

namespace qrv::mcp::tools::analysis {

Result<nlohmann::json> motion_report(const mcp::session::Session& s, const RunArgs& args) {
    const auto& runs = s.runs();
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.handle == args.run; });
    // A run that holds no report gets the same not-found answer as an unknown handle, so the
    // report pointer can be dereferenced below.
    if (run == runs.end() || !run->report) return fail(ErrorKind::NotFound, "no motion run '{}'", args.run);
    nlohmann::json out{{"dataset", run->dataset}, {"report", fourd::report_json(*run->report)}, {"run", run->handle}};
    // When the CSV is not wanted the key is left out altogether, not set to null. The text is
    // produced from the stored report at each call.
    if (args.include_csv) out["csv"] = run->report->csv();
    return out;
}

}  // namespace qrv::mcp::tools::analysis
