// The tool table, argument reading, and the dataset tools as a client sees them through
// Core::call_public: results and failures redacted.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/tools/fourd.hpp"
#include "mcp/tools/records.hpp"
#include "mcp/tools/session_tools.hpp"
#include "mcp/tools/table.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

// Every tool is found by its name, so a correct new tool anywhere in the table breaks nothing here:
// the known tools keep their relative order, their computing flag and their schemas.
TEST(McpTable, TheToolsByNameWithTheirSchemas) {
    // Holds the table for the whole test. The find lambda hands out pointers into it, and the
    // order check subtracts its data pointer, so both depend on this one table staying alive.
    const auto table = specs();
    struct Known {
        const char* name;
        bool computing;
    };
    // The order here is part of the test: each name must stand later in the table than the name
    // before it. A tool missing from this list is not an error; it still goes through the general
    // checks on every row.
    const std::vector<Known> known = {{"open_dataset", true},
                                      {"describe_dataset", false},
                                      {"list_structures", false},
                                      {"close_dataset", false},
                                      {"describe_session", false},
                                      {"segment_organs", true},
                                      {"segment_body", true},
                                      {"combine_structures", true},
                                      {"register", true},
                                      {"describe_registration", false},
                                      {"propagate", true},
                                      {"list_4d_groups", false},
                                      {"propagate_to_group", true},
                                      {"analyse_motion", true},
                                      {"compare_structures", true},
                                      {"compute_dvh", true},
                                      {"motion_report", false},
                                      {"export", true},
                                      {"export_registration", true},
                                      {"import_to_archive", true},
                                      {"open_in_viewer", false},
                                      {"anonymize", true}};
    // Gives nullptr for an unknown name. The lookups further down dereference the result without a
    // check, which works because each name they use is also in the known list, and the loop over
    // that list ends the test at the first name not found.
    const auto find = [&](std::string_view name) -> const ToolSpec* {
        for (const ToolSpec& row : *table)
            if (row.name == name) return &row;
        return nullptr;
    };
    // insert reports false in its second member when the name is already there, so a duplicate is
    // caught at its second row, with the name in the message.
    std::set<std::string> seen;
    for (const auto& row : *table) {
        EXPECT_TRUE(seen.insert(row.name).second) << "two tools named " << row.name;
        EXPECT_EQ(row.schema["type"], "object") << row.name;
        EXPECT_EQ(row.schema["additionalProperties"], false) << row.name;
        EXPECT_EQ(row.schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
        EXPECT_FALSE(row.description.empty()) << row.name;
    }
    // Starts below index 0 so that the first known tool may stand in the very first row.
    std::ptrdiff_t last = -1;
    for (const Known& k : known) {
        const auto* row = find(k.name);
        ASSERT_NE(row, nullptr) << k.name;
        EXPECT_EQ(row->computing, k.computing) << k.name;
        // The distance between the row and the start of the table is the row's index. If a new
        // tool is put in at index 2, the tools behind it move from 2 and 3 to 3 and 4, and the
        // comparison still holds; only swapping two known tools breaks it.
        const std::ptrdiff_t at = row - table->data();
        EXPECT_GT(at, last) << k.name << " out of order";
        last = at;
    }
    const json& dataset_args = find("describe_dataset")->schema;
    // These four take the same arguments, so their whole schemas must be equal, not just the field
    // names. A field added for one of them needs a record of its own and a change here.
    for (const char* name : {"describe_dataset", "list_structures", "close_dataset", "list_4d_groups"}) {
        EXPECT_EQ(find(name)->schema, dataset_args) << name;
        EXPECT_EQ(find(name)->schema["title"], "DatasetArgs") << name;
    }
    // Compares the whole object, so an extra key fails too. In particular a tool without arguments
    // has no "required" key, not even an empty one.
    EXPECT_EQ(find("describe_session")->schema, (json{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
                                                      {"title", "NoArgs"},
                                                      {"type", "object"},
                                                      {"description", "Arguments of a tool that takes none."},
                                                      {"properties", json::object()},
                                                      {"additionalProperties", false}}));
    // Nested records are defined once and referred to.
    const json& combine = find("combine_structures")->schema;
    EXPECT_EQ(combine["properties"]["operands"]["items"]["$ref"], "#/$defs/OperandArg");
    // MarginArg is used inside OperandArg, yet its definition sits in the same top-level $defs,
    // where a "#/$defs/..." reference can find it.
    EXPECT_TRUE(combine["$defs"].contains("MarginArg"));
    // A JSON array compares in order, so the required fields must also come in this sequence.
    EXPECT_EQ(combine["required"], (json{"dataset", "op", "operands", "name"}));
    // Two kinds of optional field are told apart here: margin may be left out and states no
    // default at all, while series states an explicit null.
    EXPECT_FALSE(combine["properties"]["margin"].contains("default"));
    EXPECT_EQ(combine["properties"]["series"]["default"], nullptr);
    const json& open = find("open_dataset")->schema;
    EXPECT_EQ(open["properties"]["files"]["default"], json::array());
    // The line break inside the description is kept in the schema, so rewrapping that text changes
    // what is compared here.
    EXPECT_EQ(
        open["properties"]["path"]["description"],
        "A folder under one of the configured roots. Everything DICOM inside\nit (recursively) becomes one dataset.");
    // compute_dvh can be read without structures, as the DvhArgs example in the next test shows,
    // but the schema must not claim a default value for it.
    EXPECT_EQ(find("compute_dvh")->schema["properties"]["structures"].contains("default"), false);
}

// The reading rules: a table of arguments and what the reader says of them.
TEST(McpArguments, ReadingRefusesAndAccepts) {
    struct Case {
        const char* tool;
        const char* args;
        const char* error;  // nullptr: read (the tool may still fail later, but not on its arguments)
    };
    // A message is built from the outside in: the tool, then each field or zero-based list
    // position on the way down, then the complaint, as in "operands: [0]: margin: ...". The rows
    // also fix finer rules: null arguments count as an empty object, 2.0 is no whole number, and
    // 4294967296 is one above the largest 32-bit value. In the segment_body row with two nulls,
    // the complaint is about name, which shows that the null for series was accepted. Tool names
    // match exactly, with no trimming and no change of case.
    const std::vector<Case> cases = {
        {"describe_session", "null", nullptr},
        {"describe_session", "{}", nullptr},
        {"describe_session", "{\"x\": 1}", "arguments of describe_session: unknown field `x`, there are no fields"},
        {"describe_dataset", "{}", "arguments of describe_dataset: missing field `dataset`"},
        {"describe_dataset", "null", "arguments of describe_dataset: missing field `dataset`"},
        {"describe_dataset", "{\"dataset\": 1}",
         "arguments of describe_dataset: dataset: invalid type: integer `1`, expected a string"},
        {"describe_dataset", "{\"dataset\": \"ds1\", \"extra\": true}",
         "arguments of describe_dataset: unknown field `extra`, expected `dataset`"},
        {"describe_dataset", "[]",
         "arguments of describe_dataset: invalid type: sequence, expected an object with the field `dataset`"},
        {"open_dataset", "{\"path\": \"x\", \"files\": null}",
         "arguments of open_dataset: files: invalid type: null, expected a list"},
        {"open_dataset", "{\"path\": \"x\", \"files\": [1]}",
         "arguments of open_dataset: files: [0]: invalid type: integer `1`, expected a string"},
        {"open_dataset", "{\"path\": \"x\", \"fils\": []}",
         "arguments of open_dataset: unknown field `fils`, expected `path` or `files`"},
        {"segment_body", "{\"dataset\": \"ds1\", \"series\": 2.0}",
         "arguments of segment_body: series: invalid type: floating point `2.0`, expected a whole number \u2265 0 and "
         "\u2264 4294967295"},
        {"segment_body", "{\"dataset\": \"ds1\", \"series\": -1}",
         "arguments of segment_body: series: invalid value: integer `-1`, expected a whole number \u2265 0 and \u2264 "
         "4294967295"},
        {"segment_body", "{\"dataset\": \"ds1\", \"series\": 4294967296}",
         "arguments of segment_body: series: invalid value: integer `4294967296`, expected a whole number \u2265 0 and "
         "\u2264 4294967295"},
        {"segment_body", "{\"dataset\": \"ds1\", \"series\": null, \"name\": null}",
         "arguments of segment_body: name: invalid type: null, expected a string"},
        {"register", "{\"moving\": {\"dataset\": \"ds1\"}}", "arguments of register: missing field `fixed`"},
        {"register", "{\"fixed\": {\"dataset\": \"ds1\", \"x\": 1}, \"moving\": {\"dataset\": \"ds2\"}}",
         "arguments of register: fixed: unknown field `x`, expected `dataset` or `series`"},
        {"propagate", "{\"reg\": \"reg1\", \"to\": \"fixed\", \"structures\": [{\"set\": \"S\"}]}",
         "arguments of propagate: structures: [0]: missing field `structure`"},
        {"combine_structures",
         "{\"dataset\": \"ds1\", \"op\": \"union\", \"name\": \"U\", \"operands\": [{\"structure\": \"A\", \"margin\": "
         "\"5\"}]}",
         "arguments of combine_structures: operands: [0]: margin: invalid type: string \"5\", expected an object with "
         "the fields `uniform_mm`, `right`, `left`, `anterior`, `posterior`, `superior`, `inferior`"},
        {"unknown_tool", "{}", "unknown tool 'unknown_tool'"},
        {"Describe_session", "{}", "unknown tool 'Describe_session'"},
        {" describe_session", "{}", "unknown tool ' describe_session'"},
    };
    // No dataset is opened in this core, although many rows name ds1. They still get the argument
    // message and not "no open dataset 'ds1'", so the arguments are read before the dataset is
    // looked up.
    Core core = qrv::testing::core_with({});
    for (const auto& c : cases) {
        // json::parse throws on malformed text, so each row must hold valid JSON. What is tested
        // is the content of the arguments, not their syntax.
        const auto out = call(core, c.tool, json::parse(c.args));
        // A row with nullptr must succeed as a whole call, not merely be read. That works for
        // describe_session, which needs no dataset; a tool that fails later for another reason
        // cannot be listed this way.
        if (c.error) {
            EXPECT_FALSE(out.ok) << c.tool << " " << c.args;
            EXPECT_EQ(out.error, c.error) << c.tool << " " << c.args;
        } else {
            EXPECT_TRUE(out.ok) << c.tool << " " << c.args << ": " << out.error;
        }
    }
    // Null for an optional key reads as absent; defaults fill what is left out.
    auto ref = args::read_record<StructureArg>(json{{"structure", "A"}, {"set", nullptr}});
    ASSERT_TRUE(ref);
    EXPECT_FALSE(ref->set);
    // Covers several rules in one record: the empty targets list is accepted, null for phases
    // leaves it unset, levels takes the given 3, and the two fields left out, rigid and
    // local_rigid_margin_mm, get their defaults of true and 15.0.
    auto motion = args::read_record<MotionArgs>(
        json::parse(R"({"dataset":"ds1","group":"1","targets":[],"phases":null,"levels":3})"));
    ASSERT_TRUE(motion) << fmt::format("{:#}", motion.error());
    EXPECT_TRUE(motion->rigid);
    EXPECT_EQ(motion->local_rigid_margin_mm, 15.0);
    EXPECT_FALSE(motion->phases);
    EXPECT_EQ(motion->levels, 3u);
    // The integer 2 is accepted where a floating point number is wanted and becomes 2.0. The
    // reverse is refused, as the 2.0 given for series in the table above shows.
    auto margin = args::read_record<OperandArg>(json::parse(R"({"structure":"A","margin":{"uniform_mm":2}})"));
    ASSERT_TRUE(margin);
    EXPECT_EQ(margin->margin->uniform_mm, 2.0);
    // A nested record has to be an object; a bare number is not taken as a short form of
    // uniform_mm.
    EXPECT_FALSE(args::read_record<OperandArg>(json::parse(R"({"structure":"A","margin":2})")));
    auto dvh = args::read_record<DvhArgs>(json::parse(R"({"dataset":"ds1","bin_width":1})"));
    ASSERT_TRUE(dvh);
    EXPECT_EQ(*dvh->bin_width, 1.0);
}

// The folder layout shared by the dataset tests. The order of the roots in the config gives them
// their labels: r1 is root1 and r2 is root2 in the paths a client uses and sees.
struct Roots {
    TempDir dir;
    // Must stay declared after dir, since members are initialised in the order of their
    // declaration and this one reads dir's path. The path is made canonical because a temporary
    // folder can itself lie behind a link, and the tests compare messages with this exact text.
    fs::path base = fs::canonical(dir.path());
    config::Config config(config::PhiPolicy policy) const {
        config::Config c;
        // Only names the folders and creates none of them. A test that needs r2 to exist has to
        // make it itself.
        c.roots = {base / "r1", base / "r2"};
        c.output_dir = base / "out";
        c.phi_policy = policy;
        return c;
    }
};

TEST(McpDatasetTools, PhantomIsRefusedUnderTheDefaultPolicy) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    const auto refused = call(core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_FALSE(refused.ok);
    // Three tags are named and the rest counted: 3 + 7 = 10. The tags themselves are listed one by
    // one in the test for the policy redact.
    EXPECT_EQ(refused.error,
              "the dataset carries identifying data in 10 tags (PatientName, PatientID, PatientBirthDate and 7 more). "
              "The policy is 'refuse': anonymize it first (Tools > Anonymize DICOM folder in the viewer, or the "
              "anonymize tool) and open the copy");
    const auto session = call(core, "describe_session", nullptr);
    ASSERT_TRUE(session.ok);
    // The open was refused, yet the values it found stay known to the session while the list of
    // datasets is empty. This counts values and not tags, so one tag can add more than one.
    EXPECT_EQ(session.result["identifying_values_known"], 10);  // the name also glued and reversed
    EXPECT_EQ(session.result["datasets"], json::array());
    EXPECT_EQ(session.result["phi_policy"], "refuse");
    EXPECT_EQ(session.result["roots"], 2);
    EXPECT_EQ(session.result["output_configured"], true);

    // A failure naming a root's real path reaches the client with the label.
    const auto missing = call(core, "open_dataset", {{"path", (roots.base / "r2" / "nothing").string()}});
    ASSERT_FALSE(missing.ok);
    EXPECT_TRUE(missing.error.starts_with("'root2/nothing' does not exist: ")) << missing.error;
    // The base folder is the parent of both roots and so lies in neither. No root's path occurs in
    // it, which is why the message repeats it as the client sent it, without a label.
    const auto outside = call(core, "open_dataset", {{"path", roots.base.string()}});
    EXPECT_EQ(outside.error, fmt::format("'{}' is outside the configured roots (2 configured)", roots.base.string()));
}

TEST(McpDatasetTools, RedactedPhantomOpensDescribedAndListed) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    const auto opened = call(core, "open_dataset", {{"path", "root1/study"}});
    ASSERT_TRUE(opened.ok) << opened.error;
    // A reference into opened.result, so opened has to outlive the uses of d and of s below, which
    // points further into it.
    const json& d = opened.result;
    EXPECT_EQ(d["dataset"], "ds1");
    EXPECT_EQ(d["origin"], "root1/study");
    EXPECT_EQ(d["root"], "root1");
    ASSERT_EQ(d["series"].size(), 1u);
    const json& s = d["series"][0];
    EXPECT_EQ(s["active"], true);
    EXPECT_EQ(s["dims"], (json{96, 96, 40}));
    EXPECT_EQ(s["spacing_mm"], (json{2.0, 2.0, 2.0}));
    // One file for each slice: 40 files match the third dimension of 40.
    EXPECT_EQ(s["files"], 40);
    EXPECT_EQ(s["number"], 1);
    // A series outside any 4D group has no such key at all; it is not written as null.
    EXPECT_FALSE(s.contains("fourd_group"));
    ASSERT_EQ(d["structure_sets"].size(), 1u);
    EXPECT_EQ(d["structure_sets"][0], (json{{"label", "SynthStructs"}, {"rois", {"BODY", "TARGET", "CORD"}}}));
    ASSERT_EQ(d["doses"].size(), 1u);
    // The dose keeps its own grid, which differs from the 96 x 96 x 40 of the images.
    EXPECT_EQ(d["doses"][0]["dims"], (json{47, 47, 41}));
    EXPECT_EQ(d["doses"][0]["max"], 60.0);
    EXPECT_EQ(d["doses"][0]["unit"], "GY");
    EXPECT_EQ(d["phi"]["status"], "identifying (redacted in memory)");
    // These are the ten tags counted by the refusal in the test above, and the first three are the
    // ones it names. The order counts, since arrays compare element by element.
    EXPECT_EQ(d["phi"]["tags"],
              (json{"PatientName", "PatientID", "PatientBirthDate", "AccessionNumber", "StudyDate", "ContentDate",
                    "RTPlanDate", "StructureSetDate", "TreatmentControlPointDate", "TreatmentDate"}));
    // Opening and describing must give the same object, so a field added to one has to appear in
    // the other.
    EXPECT_EQ(call(core, "describe_dataset", {{"dataset", "ds1"}}).result, d);

    const auto listed = call(core, "list_structures", {{"dataset", "ds1"}});
    ASSERT_TRUE(listed.ok);
    const json& st = listed.result["structures"];
    ASSERT_EQ(st.size(), 3u);
    const std::vector<std::pair<std::string, int>> expected = {{"EXTERNAL", 40}, {"PTV", 24}, {"ORGAN", 40}};
    // Rows are matched by position, so the order in which the structures are listed is checked
    // along with their types and contour counts.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(st[i]["roi_type"], expected[i].first);
        EXPECT_EQ(st[i]["contours"], expected[i].second);
        EXPECT_EQ(st[i]["kind"], "roi");
        EXPECT_EQ(st[i]["set"], "SynthStructs");
    }
    // Nothing identifying and no real folder in anything the client received.
    const auto session = call(core, "describe_session", {});
    // The search runs over the dumped text of each result, so it covers keys, nested values and
    // fields that no check above looks at.
    for (const json* j : {&opened.result, &listed.result, &session.result}) {
        const std::string text = j->dump();
        for (const std::string& banned : {std::string("PHANTOM"), std::string("RTTEST001"), roots.base.string()})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned << " in " << text;
    }
    // Looks past the client's view into the session itself: the values were replaced in the loaded
    // study, not merely hidden in the output. Name and id carry the same replacement, and the
    // study's own patient id agrees with that of its series.
    const auto& ds = (*core.session().dataset("ds1"))->study;
    EXPECT_TRUE(ds.series[0].patient_name.starts_with("anon_"));
    EXPECT_EQ(ds.series[0].patient_name, ds.series[0].patient_id);
    EXPECT_EQ(ds.meta.patient_id, ds.series[0].patient_id);
}

// Under the policy allow a dataset opens as it is: its values are neither replaced in memory nor
// learnt, so its descriptions and the patient's name reach the client as the files hold them.
TEST(McpDatasetTools, AllowShowsTheDataAsItIs) {
    Roots roots;
    const fs::path study = roots.base / "r1" / "x";
    qrv::testing::copy_phantom(study);
    // Each path is added with a space in front, so the list can be appended directly to the
    // command. Only the CT files are changed, because the description read back below is that of
    // the image series.
    std::string cts;
    for (const auto& e : fs::directory_iterator(study))
        if (e.path().filename().string().starts_with("CT")) cts += " " + qrv::testing::quoted(e.path());
    // With -nb dcmodify leaves no backup files, which would otherwise lie in the folder that is
    // opened next. The error stream is joined to the output so that a failure shows its reason in
    // the assertion.
    const auto mod = qrv::testing::run_command("dcmodify -nb -m \"(0008,103e)=PHANTOM follow-up\"" + cts + " 2>&1");
    ASSERT_EQ(mod.status, 0) << mod.output;
    // The same files are opened under both policies, each time in a new core, so nothing learnt in
    // one round can affect the other. The redact round is the counterpart: it shows that the word
    // in the description is one that redaction takes out.
    for (const auto policy : {config::PhiPolicy::Allow, config::PhiPolicy::Redact}) {
        Core core = qrv::testing::core_with(roots.config(policy));
        const auto o = call(core, "open_dataset", {{"path", "root1/x"}});
        ASSERT_TRUE(o.ok) << o.error;
        const std::string shown = o.result["series"][0]["description"];
        const auto session = call(core, "describe_session", json::object());
        ASSERT_TRUE(session.ok) << session.error;
        if (policy == config::PhiPolicy::Allow) {
            EXPECT_EQ(shown, "PHANTOM follow-up");
            EXPECT_EQ(session.result["identifying_values_known"], 0);
        } else {
            EXPECT_EQ(shown.find("PHANTOM"), std::string::npos) << shown;
            EXPECT_GT(session.result["identifying_values_known"].get<int>(), 0);
        }
    }
}

TEST(McpDatasetTools, LimitClosingAndPathForms) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "x");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Allow));
    // Four spellings of one folder, all reported as root1/x. Opening a folder again does not
    // return the dataset already open but makes a new one, so the loop ends with ds1 to ds4 and
    // fills the configured maximum of four.
    for (const char* p : {"root1/x", "root1\\x", "./root1/x", "root1/x/"}) {
        const auto o = call(core, "open_dataset", {{"path", p}});
        ASSERT_TRUE(o.ok) << p << ": " << o.error;
        EXPECT_EQ(o.result["origin"], "root1/x");
        EXPECT_EQ(o.result["phi"]["status"], "identifying (shown as it is, policy allow)");  // allow still reports
    }
    const auto fifth = call(core, "open_dataset", {{"path", "root1/x"}});
    EXPECT_EQ(fifth.error, "4 datasets are open, the configured maximum; close one first");
    const auto closed = call(core, "close_dataset", {{"dataset", "ds2"}});
    ASSERT_TRUE(closed.ok);
    // The datasets that remain keep their ids; closing ds2 does not renumber ds3 and ds4.
    EXPECT_EQ(closed.result, (json{{"closed", "ds2"}, {"open", {"ds1", "ds3", "ds4"}}}));
    EXPECT_EQ(call(core, "close_dataset", {{"dataset", "ds2"}}).error, "no open dataset 'ds2'");
    EXPECT_EQ(call(core, "describe_dataset", {{"dataset", "DS1"}}).error, "no open dataset 'DS1'");
    // An id is not given out twice: the freed ds2 stays unused. The refused fifth attempt took no
    // id either, or this one would be ds6.
    EXPECT_EQ(call(core, "open_dataset", {{"path", "root1/x"}}).result["dataset"], "ds5");
    const auto session = call(core, "describe_session", {});
    EXPECT_EQ(session.result["datasets"].size(), 4u);
    // Four volumes of 96 x 96 x 40 voxels at 2 bytes each are 2949120 bytes, about 2.81 MiB. The
    // shift by 20 drops the fraction, so the expected figure is 2.
    EXPECT_EQ(session.result["resident_mb"], (4 * 96 * 96 * 40 * 2) >> 20);

    // A file where a folder is expected, the same file given in files, files under two roots.
    EXPECT_EQ(call(core, "close_dataset", {{"dataset", "ds1"}}).ok, true);
    // Closing ds1 has freed a place, so the answer is about the path and not about the limit. This
    // failed open does not use up the place, and the next call can take it.
    const auto file = call(core, "open_dataset", {{"path", "root1/x/RS_synth.dcm"}});
    EXPECT_EQ(file.error, "'root1/x/RS_synth.dcm' is not a folder; pass files for single files");
    // The file named here also lies in the folder given as path. One structure set in the result
    // means it was not loaded twice.
    const auto files = call(core, "open_dataset", {{"path", "root1/x"}, {"files", {"root1/x/RS_synth.dcm"}}});
    ASSERT_TRUE(files.ok) << files.error;
    EXPECT_EQ(files.result["structure_sets"].size(), 1u);
    fs::create_directories(roots.base / "r2");
    fs::copy_file(roots.base / "r1" / "x" / "RD_synth.dcm", roots.base / "r2" / "RD.dcm");
    // The open with files brought the number back to four, so one has to go first. Otherwise the
    // next call would report the limit instead of the roots.
    EXPECT_EQ(call(core, "close_dataset", {{"dataset", "ds3"}}).ok, true);
    const auto two_roots =
        call(core, "open_dataset", {{"path", "root1/x"}, {"files", {"root1/x/RS_synth.dcm", "root2/RD.dcm"}}});
    EXPECT_EQ(two_roots.error, "all files of one dataset must be under the same root");
    fs::create_directories(roots.base / "r1" / "plan_only");
    fs::copy_file(roots.base / "r1" / "x" / "RP_synth.dcm", roots.base / "r1" / "plan_only" / "RP.dcm");
    // A folder holding only a plan opens with it, as the load lists it.
    const auto plan_only = call(core, "open_dataset", {{"path", "root1/plan_only"}});
    ASSERT_TRUE(plan_only.ok) << plan_only.error;
    EXPECT_EQ(plan_only.result["plans"].size(), 1u);
    // A dataset does not need an image series to open.
    EXPECT_TRUE(plan_only.result["series"].empty());
}

TEST(McpDatasetTools, LinksOutOfTheRootsAreNotFollowed) {
    Roots roots;
    // The study lies outside every root; a folder inside a root links to it, and an anonymised
    // copy sits beside the link.
    qrv::testing::copy_phantom(roots.base / "elsewhere" / "study");
    fs::create_directories(roots.base / "r1" / "case");
    // The link's own path is inside root1 but its target is not, so a check of the path as written
    // would let it through.
    fs::create_directory_symlink(roots.base / "elsewhere" / "study", roots.base / "r1" / "case" / "linked");
    fs::create_directories(roots.base / "r2" / "real");
    // The opposite case: this target lies in root2, a different root from the one being opened,
    // but still within what may be read.
    fs::create_directory_symlink(roots.base / "r2" / "real", roots.base / "r1" / "case" / "inside");
    fs::copy_file(qrv::testing::phantom_master() / "RD_synth.dcm", roots.base / "r2" / "real" / "RD.dcm");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Allow));
    const auto o = call(core, "open_dataset", {{"path", "root1/case"}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["series"].size(), 0u);  // the CT behind the link was not loaded
    EXPECT_EQ(o.result["doses"].size(), 1u);   // the link into another root was followed
    const auto& warnings = (*core.session().dataset("ds1"))->study.warnings;
    ASSERT_FALSE(warnings.empty());
    // One warning counts the files behind the link; their names stay unsaid.
    std::size_t outside_files = 0;
    // Counted from the disk instead of written as a number, so the expected warning follows the
    // contents of the phantom folder.
    for (const auto& e : fs::recursive_directory_iterator(roots.base / "elsewhere" / "study"))
        if (e.is_regular_file()) ++outside_files;
    EXPECT_EQ(warnings[0],
              fmt::format("{} file(s) were skipped: they lead outside the readable folders", outside_files));
    // Keeps the count from passing with an empty folder: the 40 CT files and the RS, RD and RP
    // files make at least 43.
    EXPECT_GE(outside_files, 43u);
    // The result shows the warnings themselves.
    EXPECT_EQ(o.result["warnings"], json(warnings));
    EXPECT_FALSE(o.result.contains("warnings_not_shown"));

    // What a link inside the roots led to is checked for identifying data like the rest.
    Core refusing = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    const auto refused = call(refusing, "open_dataset", {{"path", "root1/case"}});
    ASSERT_FALSE(refused.ok);
    // Five tags instead of the ten of the full phantom, because only the dose file reached through
    // the inner link was loaded.
    EXPECT_TRUE(refused.error.starts_with("the dataset carries identifying data in 5 tags")) << refused.error;
}

// Gives every file of a copied study the patient's name and the series description.
void stamp_identity(const fs::path& study, const std::string& name, const std::string& description) {
    std::string command = fmt::format("dcmodify -nb -i \"(0010,0010)={}\" -i \"(0008,103E)={}\"", name, description);
    for (const auto& e : fs::recursive_directory_iterator(study))
        if (e.is_regular_file()) command += " " + qrv::testing::quoted(e.path());
    const auto r = qrv::testing::run_command(command);
    ASSERT_EQ(r.status, 0) << r.output;
}

TEST(McpDatasetTools, NoTextOfTheFilesReachesTheProgressBeforeTheirCheck) {
    Roots roots;
    const fs::path study = roots.base / "r1" / "study";
    qrv::testing::copy_phantom(study);
    stamp_identity(study, "SMITH^ANNA", "SMITH^ANNA thorax");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    // Every text the call's progress held, sampled as fast as the thread can, unredacted.
    progress::Progress progress;
    // Atomic because the test's thread writes it while the sampler reads it.
    std::atomic<bool> done{false};
    // This set and the counter below belong to the sampler alone while it runs. They are read
    // without a lock only after the join, which puts all its writes before those reads.
    std::set<std::string> seen;
    std::size_t samples = 0;
    std::thread sampler([&] {
        while (!done.load()) {
            seen.insert(progress.get());
            ++samples;
        }
    });
    // Goes to call_public directly, since the sampler needs the very progress object that the call
    // writes to.
    auto opened = core.call_public("open_dataset", {{"path", "root1/study"}}, progress);
    // Has to come before the join, or the sampler would never leave its loop. Both come before the
    // first ASSERT, because an early return with the thread still joinable would end the whole
    // program.
    done = true;
    sampler.join();
    ASSERT_TRUE(opened) << opened.error().text;
    // Shows that the sampler really ran beside the call. Without this and the next check, the loop
    // below could pass simply because nothing had been seen.
    EXPECT_GT(samples, 100u);
    EXPECT_TRUE(seen.contains("Reading the dataset's files"));
    for (const auto& m : seen) {
        EXPECT_EQ(m.find("SMITH"), std::string::npos) << m;
        EXPECT_EQ(m.find("thorax"), std::string::npos) << m;  // the loader's texts do not reach it at all
    }
    // The name was also put into the series description, so the result is searched for it in free
    // text as well as in the patient's fields.
    EXPECT_EQ(opened->dump().find("SMITH"), std::string::npos) << opened->dump();
}

TEST(McpFourD, GroupsListedAndLookedUp) {
    Roots roots;
    const auto gen = qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " gen-test-data --4d 10 " +
                                               qrv::testing::quoted(roots.base / "r1" / "4d"));
    ASSERT_EQ(gen.status, 0) << gen.output;
    const json made = json::parse(gen.output);
    // The 12 series are the 10 phases asked for and 2 more, which are counted below as members
    // with a role other than phase.
    EXPECT_EQ(made["series"].size(), 12u);
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Allow));
    const auto o = call(core, "open_dataset", {{"path", "root1/4d"}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["series"].size(), 12u);
    EXPECT_EQ(o.result["structure_sets"].size(), 10u);
    const auto listed = call(core, "list_4d_groups", {{"dataset", "ds1"}});
    ASSERT_TRUE(listed.ok) << listed.error;
    ASSERT_EQ(listed.result["groups"].size(), 1u);
    const json& g = listed.result["groups"][0];
    EXPECT_EQ(g["index"], 1);
    EXPECT_EQ(g["default_reference"], "0%");
    // Every role but "phase" is counted as a reconstruction, so the two totals together cover all
    // the members.
    std::size_t phases = 0, recon = 0;
    for (const auto& m : g["members"]) {
        (m["role"] == "phase" ? phases : recon) += 1;
        EXPECT_TRUE(m["series"].is_number());
    }
    EXPECT_EQ(phases, 10u);
    EXPECT_EQ(recon, 2u);
    EXPECT_EQ(g["members"][0]["percent"], 0.0);
    // The series refers to its group by name, while the list also gives a number that starts at 1.
    EXPECT_EQ(o.result["series"][0]["fourd_group"], g["name"]);

    // A reference to the dataset inside the session, not a copy. The changes made to its groups
    // below are therefore seen by the tool called afterwards.
    auto& dataset = **core.session().dataset_mut("ds1");
    const std::string name = g["name"];
    // Flips the case of every letter in the group's name, to show that names are found whatever
    // their case.
    std::string other_case = name;
    for (char& c : other_case)
        c = std::islower(static_cast<unsigned char>(c)) ? char(std::toupper(c)) : char(std::tolower(c));
    // The client counts from 1 and the function returns an index from 0, so "1" gives 0. The
    // fallback 99 is no valid index here, which turns a failed lookup into an ordinary mismatch.
    for (const std::string& t : {std::string("1"), std::string("+1"), other_case})
        EXPECT_EQ(fourd::group_index(dataset, t).value_or(99), 0u) << t;
    // None of these is a usable number or a name: 0 and 2 are out of range with one group, and a
    // leading space, a fraction or a minus sign is not accepted.
    for (const std::string& t :
         {std::string("0"), std::string(" 1"), std::string("1.0"), std::string("2"), std::string("-1")}) {
        auto r = fourd::group_index(dataset, t);
        ASSERT_FALSE(r) << t;
        EXPECT_EQ(r.error().chain(), fmt::format("no 4D group '{}' in ds1; there are 1 (see list_4d_groups)", t));
    }
    // A dissolved group keeps its number: the next one is 2, and the count leaves it out.
    dataset.study.fourd_groups.push_back(dataset.study.fourd_groups[0]);
    // The name "0" is chosen because it is no valid number, so finding it below proves that the
    // text is also tried as a name.
    dataset.study.fourd_groups[1].name = "0";
    dataset.study.fourd_groups[0].dissolved = true;
    EXPECT_EQ(fourd::group_index(dataset, "2").value_or(99), 1u);
    EXPECT_EQ(fourd::group_index(dataset, "0").value_or(99), 1u);  // tried as a name
    // Number 1 belongs to the dissolved group and is not passed on to the next one. The message
    // counts only the groups still in use, one of two.
    EXPECT_EQ(fourd::group_index(dataset, "1").error().chain(),
              "no 4D group '1' in ds1; there are 1 (see list_4d_groups)");
    EXPECT_EQ(call(core, "list_4d_groups", {{"dataset", "ds1"}}).result["groups"][0]["index"], 2);

    // The volume cache: the active series is the study's own; two more are kept, oldest evicted.
    auto& s = core.session();
    progress::Progress progress;
    // For the active series the cache hands out the study's own volume, shown by the equal
    // pointers, and so it takes none of the two cached places.
    auto active = s.volume("ds1", dataset.study.active_series, progress);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->get(), dataset.study.volume.get());
    std::vector<std::size_t> others;
    // Picks three series besides the active one, just enough to overfill a cache that keeps two.
    for (std::size_t i = 0; i < dataset.study.series.size() && others.size() < 3; ++i)
        if (i != dataset.study.active_series) others.push_back(i);
    auto first = s.volume("ds1", others[0], progress);
    ASSERT_TRUE(first) << fmt::format("{:#}", first.error());
    EXPECT_EQ((*first)->dims, (std::array<std::size_t, 3>{96, 96, 40}));
    ASSERT_TRUE(s.volume("ds1", others[1], progress));
    // The same pointer as before means the volume came from the cache and was not read again.
    EXPECT_EQ(s.volume("ds1", others[0], progress)->get(), first->get());
    ASSERT_TRUE(s.volume("ds1", others[2], progress));
    // The first volume is gone although it was asked for again just before the third was loaded.
    // Age counts from loading, and a hit does not make an entry younger.
    EXPECT_EQ(dataset.cache_order, (std::vector<std::size_t>{others[1], others[2]}));
    // The index 99 counts from 0, while the message counts from 1 as the client does, hence series
    // 100.
    EXPECT_EQ(s.volume("ds1", 99, progress).error().chain(), "no series 100 in ds1");
}

TEST(McpDatasetTools, Vec3RoundsHalvesAwayAndWritesNullForNonFinite) {
    // 0.125 can be held exactly in binary, so it is a true half; rounding to the even digit would
    // give 0.12. JSON has no number for NaN, so null takes its place.
    EXPECT_EQ(session::vec3({0.125, -0.125, std::nan("")}), (json{0.13, -0.13, nullptr}));
}

}  // namespace
}  // namespace qrv::mcp::tools

namespace qrv::mcp::tools {
namespace {

TEST(McpDev, CallsRunInOneSessionOneLineEach) {
    qrv::testing::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    qrv::testing::copy_phantom(base / "r" / "study");
    // The stream is a temporary that is destroyed at the end of this statement. That flushes and
    // closes the file before the command below reads it.
    std::ofstream(base / "mcp.toml") << fmt::format("roots = [\"{}\"]\nphi_policy = \"redact\"\n",
                                                    (base / "r").string());
    // The arguments alternate between a tool's name and its JSON. All three calls run in one
    // process, so the ds1 opened by the first is there for the second to close, and the third
    // finds it gone.
    const auto run = qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " mcp-call --config " +
                                               qrv::testing::quoted(base / "mcp.toml") +
                                               " open_dataset '{\"path\":\"root1/study\"}' close_dataset "
                                               "'{\"dataset\":\"ds1\"}' close_dataset '{\"dataset\":\"ds1\"}'");
    // The status is 0 although the last call fails: a tool's failure is reported on its own output
    // line and not through the exit status.
    ASSERT_EQ(run.status, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<json> out;
    // Parsing line by line holds the output to one complete JSON value per line; any other text in
    // it would make parse throw.
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    ASSERT_EQ(out.size(), 3u) << run.output;
    EXPECT_EQ(out[0]["result"]["origin"], "root1/study");
    EXPECT_EQ(out[1]["result"]["closed"], "ds1");
    EXPECT_EQ(out[2]["error"], "no open dataset 'ds1'");
    EXPECT_EQ(run.output.find(base.string()), std::string::npos);

    const auto schemas = qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " mcp-schemas");
    ASSERT_EQ(schemas.status, 0) << schemas.output;
    const json table = json::parse(schemas.output);
    const ToolTable rows = specs();
    // An ASSERT, because the loop below uses one index for both tables. The printed rows must also
    // come in the same order as those of specs().
    ASSERT_EQ(table.size(), rows->size());
    for (std::size_t i = 0; i < rows->size(); ++i) {
        EXPECT_EQ(table[i]["name"], (*rows)[i].name);
        EXPECT_EQ(table[i]["schema"], (*rows)[i].schema) << (*rows)[i].name;
    }
    const auto anonymize =
        std::find_if(table.begin(), table.end(), [](const json& t) { return t["name"] == "anonymize"; });
    // Must stop the test if the tool is missing, since the next line dereferences the iterator.
    ASSERT_NE(anonymize, table.end());
    EXPECT_EQ((*anonymize)["schema"]["title"], "AnonymizeArgs");
}

}  // namespace
}  // namespace qrv::mcp::tools
