// The tools: names, descriptions, argument records and the functions that run them.
#include "mcp/tools/table.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "mcp/tools/args.hpp"
#include "mcp/tools/dvh.hpp"
#include "mcp/tools/fourd.hpp"
#include "mcp/tools/fourd_group.hpp"
#include "mcp/tools/fourd_motion.hpp"
#include "mcp/tools/output.hpp"
#include "mcp/tools/records.hpp"
#include "mcp/tools/registration.hpp"
#include "mcp/tools/segment.hpp"
#include "mcp/tools/session_tools.hpp"
#include "mcp/tools/structures.hpp"

namespace qrv::mcp::tools {

namespace {

using json = nlohmann::json;
using Session = mcp::session::Session;
using Call = Result<json> (*)(Session&, const json&, progress::Progress&);

// One tool: what the client is told about it and the function that runs it. schema and call are
// plain function pointers, so the outer lambdas in the table capture nothing and get the session,
// arguments and progress as parameters. The rows fill the fields by position, so a change of order
// here has to be made in the rows too.
struct Row {
    std::string_view name;
    // True for exactly those rows whose call hands its progress on; the others leave that
    // parameter unnamed. It does not tell whether the session changes: close_dataset has false
    // here and still alters the session.
    bool computing;
    std::string_view description;
    json (*schema)();
    Call call;
};

// Reads the client's JSON into the record R and runs f on it; f is not reached when reading fails.
// The return type is taken from f, so f has to return a Result that the unexpected below converts
// to. The record lives in this frame: string views into it hold until f returns, and a result must
// not carry them out.
template <class R, class F>
auto with(std::string_view tool, const json& arguments, F&& f) -> decltype(f(std::declval<const R&>())) {
    auto record = args::read_record<R>(arguments);
    // The context names the tool because read_record is given only the JSON and the record type,
    // and its error alone would not say which call it belongs to.
    if (!record) return std::unexpected(std::move(record.error()).context("arguments of {}", tool));
    return f(*record);
}

// Built on the first call and kept for the life of the program; the language makes that first
// initialization thread-safe. The size is part of the type: one row too many fails to compile, but
// raising 22 without adding a row would leave an empty one whose null schema pointer specs would
// call.
const std::array<Row, 22>& rows() {
    static const std::array<Row, 22> table{{
        {"open_dataset", true,
         "Open a DICOM folder (or explicit files) under one of the configured roots as a dataset. Returns the dataset "
         "handle and its contents: image series, 4D groups, structure sets, segmentations, doses, plans. A dataset "
         "that "
         "still carries identifying tags is refused under the default policy; anonymize it first (see the anonymize "
         "tool). No patient identifiers are ever returned.",
         &schema_of<OpenArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             // The name given to with repeats the row's own and serves the error context. The
             // compiler cannot compare the two, so a renamed or copied row needs both changed, or
             // its errors name another tool. The record type is also written twice, in schema_of
             // and in with: if the two differed, clients would be told one set of arguments and
             // held to another.
             return with<OpenArgs>("open_dataset", a,
                                   [&](const OpenArgs& r) { return session::open_dataset(s, r, p); });
         }},
        {"describe_dataset", false, "Describe an open dataset again: series, groups, structures, doses, plans.",
         &schema_of<DatasetArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             return with<DatasetArgs>("describe_dataset", a,
                                      [&](const DatasetArgs& r) { return session::describe_dataset(s, r); });
         }},
        {"list_structures", false,
         "List every structure of a dataset (RTSTRUCT ROIs and segmentation segments) with its set, kind and colour. "
         "Structures are referred to by name in every other tool.",
         &schema_of<DatasetArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             return with<DatasetArgs>("list_structures", a,
                                      [&](const DatasetArgs& r) { return session::list_structures(s, r); });
         }},
        {"close_dataset", false, "Close a dataset and drop the registrations that involve it.", &schema_of<DatasetArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             // Takes the same record as the describing tools above, but passes the session on to
             // be changed, so handles of this dataset and of registrations that involve it stop
             // being usable afterwards.
             return with<DatasetArgs>("close_dataset", a,
                                      [&](const DatasetArgs& r) { return session::close_dataset(s, r); });
         }},
        {"describe_session", false,
         "What is open: datasets, registrations, group registrations, motion runs; the PHI policy; the output folder; "
         "memory in use.",
         &NoArgs::json_schema,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             // No field is used, yet the arguments are still read as a record, so a failure there
             // is reported in the same way as for the other tools.
             return with<NoArgs>("describe_session", a, [&](const NoArgs&) { return session::describe_session(s); });
         }},
        {"segment_organs", true,
         "Run the TotalSegmentator re-implementation on one image series and file the organs as segments. variant: "
         "fast "
         "(3 mm), high (1.5 mm), preview (6 mm). For the high variant, parts chooses the sub-models: organs, "
         "vertebrae, "
         "cardiac, muscles, ribs. Weights must already be present unless downloads are allowed in the configuration.",
         &schema_of<OrgansArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<OrgansArgs>("segment_organs", a,
                                     [&](const OrgansArgs& r) { return segment::segment_organs(s, r, p); });
         }},
        {"segment_body", true,
         "Contour the patient outline (EXTERNAL) of one image series. method: classical or model_assisted.",
         &schema_of<BodyArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<BodyArgs>("segment_body", a,
                                   [&](const BodyArgs& r) { return segment::segment_body(s, r, p); });
         }},
        {"combine_structures", true,
         "Boolean algebra on structures of one dataset: union, intersect or subtract (first minus the rest), each "
         "operand "
         "optionally expanded or shrunk by a margin in mm (uniform or per patient direction), an optional margin and "
         "cleanup on the result. Files the result as a new segment.",
         &schema_of<CombineArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             // The margin limits and the spelling of op are checked inside combine_structures and
             // not while the record is read, so those errors come back without the "arguments of"
             // context that with adds.
             return with<CombineArgs>("combine_structures", a,
                                      [&](const CombineArgs& r) { return segment::combine_structures(s, r, p); });
         }},
        {"register", true,
         "Register a moving series onto a fixed series. method: elastix_rigid, elastix_bspline, plastimatch_bspline. "
         "region restricts the run to a structure (plus margin) of the fixed dataset, which makes it local; start "
         "refines "
         "an earlier registration instead of replacing it; init says where the search starts (auto: the identity when "
         "the images overlap, else their centres of gravity; or a structure contoured on both). Returns a reg handle "
         "and "
         "the quality analysis. The transform maps fixed patient coordinates to moving ones.",
         &schema_of<RegisterArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             // register is a C++ keyword, so the function has a longer name than the tool.
             // dispatch finds rows by their string, and the two names need not agree.
             return with<RegisterArgs>("register", a,
                                       [&](const RegisterArgs& r) { return reg::register_series(s, r, p); });
         }},
        {"describe_registration", false, "The numbers of an earlier registration again.", &schema_of<RegArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             return with<RegArgs>("describe_registration", a,
                                  [&](const RegArgs& r) { return reg::describe_registration(s, r); });
         }},
        {"propagate", true,
         "Carry structures across a registration. to: fixed or moving, the side they land on (the side they come from "
         "is "
         "the other). Each arrives as a new segment with its volume before and after.",
         &schema_of<PropagateArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<PropagateArgs>("propagate", a,
                                        [&](const PropagateArgs& r) { return reg::propagate(s, r, p); });
         }},
        {"list_4d_groups", false,
         "The 4D groups of a dataset (phases in temporal order, reconstructions such as AVG/MIP).",
         &schema_of<DatasetArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             return with<DatasetArgs>("list_4d_groups", a,
                                      [&](const DatasetArgs& r) { return fourd::list_4d_groups(s, r); });
         }},
        {"propagate_to_group", true,
         "Register one series onto every phase of a 4D group (deformable, one registration per phase) and carry "
         "structures across onto each phase. The per-phase transforms are kept as a greg handle and reused by a later "
         "call with the same series and group. Empty structures means register only. anchor: a structure contoured on "
         "the source and on every phase (the heart, say) makes the run anchored on it - centroids matched, a rigid fit "
         "on the structure plus a margin, then a local deformable refinement - and reports the anchor's Dice against "
         "each phase's own contour. Use it for a cardiac CT onto a 4DCT, where the two images share no frame of "
         "reference.",
         &schema_of<GroupArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<GroupArgs>("propagate_to_group", a,
                                    [&](const GroupArgs& r) { return fourd::propagate_to_group(s, r, p); });
         }},
        {"analyse_motion", true,
         "The 4D motion pipeline: register the reference phase to every other phase (rigid, then deformable on top), "
         "propagate the targets, and measure centroid tracks, peak-to-peak amplitudes, correlation with a reference "
         "structure (typically the heart), per-phase registration QA, and motion-encompassing ITVs (with optional "
         "margin) filed on the reference phase. Returns a run handle and the report.",
         &schema_of<MotionArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<MotionArgs>("analyse_motion", a,
                                     [&](const MotionArgs& r) { return fourd::analyse_motion(s, r, p); });
         }},
        {"compare_structures", true,
         "Compare two structures (possibly of different datasets on the same frame of reference): volumes, centroid "
         "offset, Dice, HD95, mean surface distance.",
         &schema_of<CompareArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             // Progress is passed on because comparing asks the session for two volumes, one for
             // each side, before it measures anything.
             return with<CompareArgs>("compare_structures", a,
                                      [&](const CompareArgs& r) { return analysis::compare_structures(s, r, p); });
         }},
        {"compute_dvh", true,
         "Dose-volume histograms of structures against a dose grid of the dataset, with metrics (D95, V20Gy, Dmean and "
         "the like), an optional protocol of constraints, and CSV text.",
         &schema_of<DvhArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<DvhArgs>("compute_dvh", a, [&](const DvhArgs& r) { return analysis::compute_dvh(s, r, p); });
         }},
        {"motion_report", false, "The report of an earlier analyse_motion run, as JSON and as CSV.",
         &schema_of<RunArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             // include_csv changes what this returns for the same run, which is why read_only_key
             // makes two keys of it and read_only_calls lists both forms.
             return with<RunArgs>("motion_report", a, [&](const RunArgs& r) { return analysis::motion_report(s, r); });
         }},
        {"export", true,
         "Write a dataset's structures (as SEG or RTSTRUCT), doses, plans and optionally its images as DICOM into the "
         "session's output folder. uid_mode keep writes the study's own identifiers; new mints fresh ones.",
         &schema_of<ExportArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             // export is reserved in C++, hence the trailing underscore on the function; the name
             // the client sees has none.
             return with<ExportArgs>("export", a, [&](const ExportArgs& r) { return output::export_(s, r, p); });
         }},
        {"export_registration", true,
         "Write a registration as a DICOM Deformable Spatial Registration object into the output folder.",
         &schema_of<ExportRegArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<ExportRegArgs>("export_registration", a,
                                        [&](const ExportRegArgs& r) { return reg::export_registration(s, r, p); });
         }},
        {"import_to_archive", true,
         "File an exported folder into the station's local archive, where the viewer's start screen offers it.",
         &schema_of<ImportArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<ImportArgs>("import_to_archive", a,
                                     [&](const ImportArgs& r) { return output::import_to_archive(s, r, p); });
         }},
        {"open_in_viewer", false,
         "Launch the Quorvia viewer on one or two folders (an exported one, or a root subfolder), so a person can look "
         "at the result.",
         &schema_of<OpenViewerArgs>,
         [](Session& s, const json& a, progress::Progress&) -> Result<json> {
             return with<OpenViewerArgs>("open_in_viewer", a,
                                         [&](const OpenViewerArgs& r) { return output::open_in_viewer(s, r); });
         }},
        {"anonymize", true,
         "Write an anonymized copy of a folder under a root into the output folder: patient identifiers replaced by a "
         "deterministic alias, dates fixed, physicians and institution cleared, private tags removed, UIDs remapped "
         "consistently. Never in place. The copy can then be opened under the default policy.",
         &schema_of<AnonymizeArgs>,
         [](Session& s, const json& a, progress::Progress& p) -> Result<json> {
             return with<AnonymizeArgs>("anonymize", a,
                                        [&](const AnonymizeArgs& r) { return output::anonymize(s, r, p); });
         }},
    }};
    return table;
}

}  // namespace

// Makes a new table on each call: names and descriptions are copied into strings and the schemas
// are built again, so a caller that needs them often should keep the pointer. The tools come out
// in the order of rows().
ToolTable specs() {
    auto out = std::make_shared<std::vector<ToolSpec>>();
    out->reserve(rows().size());
    // The last field comes from looking the name up in read_only_tools, not from the row. A tool
    // missing from that list is described as not read-only, and a name there that matches no row
    // has no effect here, so a rename has to reach both places.
    for (const auto& r : rows())
        out->push_back(
            ToolSpec{r.schema(), std::string(r.name), std::string(r.description), r.computing,
                     std::find(read_only_tools.begin(), read_only_tools.end(), r.name) != read_only_tools.end()});
    return out;
}

// Gives a read-only call a text key, together with the message for a handle that leads to nothing.
// The arguments go through the same records as in dispatch, so two JSON objects that differ only
// in the order of their keys get one key, and arguments that cannot be read fail with the same
// context as in the tool itself.
Result<ReadOnlyKey> read_only_key(std::string_view name, json arguments) {
    if (arguments.is_null()) arguments = json::object();
    // The tool name leads because three tools share the dataset handle, and without it their
    // answers would fall under one key. For a handle X, describe_dataset gives its name, a newline
    // and X, while list_structures gives a different first line.
    const auto key = [&](std::string_view handle, std::string_view extra = {}) {
        return fmt::format("{}\n{}{}", name, handle, extra);
    };
    if (name == "describe_session")
        return with<NoArgs>(name, arguments, [&](const NoArgs&) -> Result<ReadOnlyKey> {
            // There is one session and so no handle: the key is the tool name and the newline
            // alone.
            return ReadOnlyKey{key(""), "the session is not described yet"};
        });
    if (name == "describe_registration")
        return with<RegArgs>(name, arguments, [&](const RegArgs& r) -> Result<ReadOnlyKey> {
            return ReadOnlyKey{key(r.reg), fmt::format("no registration '{}'", args::echo(r.reg))};
        });
    if (name == "motion_report")
        return with<RunArgs>(name, arguments, [&](const RunArgs& r) -> Result<ReadOnlyKey> {
            // The form with CSV has the bare key and the one without gets a third line, so a
            // report asked for without CSV is not mistaken for the full one. The suffix starts
            // with a newline to keep it apart from the handle.
            return ReadOnlyKey{key(r.run, r.include_csv ? "" : "\nno csv"),
                               fmt::format("no motion run '{}'", args::echo(r.run))};
        });
    // Whatever name is left is taken for a dataset tool, and no name is refused here, so the
    // caller has to pass read-only names. A new read-only tool with another record needs its own
    // branch above, or its arguments would be read as DatasetArgs.
    return with<DatasetArgs>(name, arguments, [&](const DatasetArgs& r) -> Result<ReadOnlyKey> {
        return ReadOnlyKey{key(r.dataset), fmt::format("no open dataset '{}'", args::echo(r.dataset))};
    });
}

// Lists read-only calls for everything the session holds at this moment; a handle opened later
// needs a new list. Two datasets, one registration and one motion run give 1 + 2 * 3 + 1 + 2 = 10
// calls, and an empty session gives describe_session alone. The argument names have to be those
// the records read, since read_only_key and dispatch parse them like a client's.
std::vector<std::pair<std::string, json>> read_only_calls(const Session& session) {
    std::vector<std::pair<std::string, json>> calls{{"describe_session", json::object()}};
    for (const auto& d : session.datasets())
        for (const char* tool : {"describe_dataset", "list_structures", "list_4d_groups"})
            calls.emplace_back(tool, json{{"dataset", d.handle}});
    for (const auto& r : session.registrations()) calls.emplace_back("describe_registration", json{{"reg", r.handle}});
    // Both values of include_csv are listed because they have different keys; with one entry the
    // other form would be left out.
    for (const auto& r : session.runs())
        for (const bool csv : {true, false})
            calls.emplace_back("motion_report", json{{"include_csv", csv}, {"run", r.handle}});
    return calls;
}

// Runs a tool by name: finds its row, whose call reads the record and enters the tool's function.
// The arguments come by value so that a null can be replaced by an empty object, which lets a
// client leave them out; whether an empty object will do is then up to the tool's record.
Result<json> dispatch(Session& session, std::string_view name, json arguments, progress::Progress& progress) {
    if (arguments.is_null()) arguments = json::object();
    for (const auto& r : rows())
        if (r.name == name) return r.call(session, arguments, progress);
    // Reached when no row has exactly this name, upper and lower case included. It is a different
    // error from that of a known tool with bad arguments, which returns from the loop.
    return fail(ErrorKind::NotFound, "unknown tool '{}'", args::echo(name));
}

}  // namespace qrv::mcp::tools
