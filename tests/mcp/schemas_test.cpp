// The published schemas, checked by an independent validator: every schema compiles in Ajv
// (JSON Schema draft 2020-12, strict mode), and Ajv and the server's reader agree on a table of
// good and bad arguments per tool. Needs node and npm (the lock file pins Ajv).
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/tools/table.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One call to judge, held as a tool name and the raw text of its arguments. The text is parsed
// once for the file that Ajv reads and again for the call into the server, so both sides judge the
// same JSON value. A literal that is not valid JSON makes json::parse throw, which fails the test.
struct Case {
    const char* tool;
    const char* args;
};

// Good and bad arguments for every tool. Calls run with no roots and nothing open, so a call
// whose arguments were read fails later with a message of its own, never "arguments of".
const std::vector<Case> CASES = {
    {"open_dataset", R"({"path":"root1/x"})"},
    {"open_dataset", R"({"path":"root1/x","files":["root1/x/a.dcm"]})"},
    {"open_dataset", R"({"path":"root1/x","files":null})"},
    {"open_dataset", R"({"files":[]})"},
    {"open_dataset", R"({"path":7})"},
    {"describe_dataset", R"({"dataset":"ds1"})"},
    {"describe_dataset", R"({"dataset":"ds1","extra":true})"},
    {"list_structures", R"({})"},
    {"close_dataset", R"({"dataset":null})"},
    {"list_4d_groups", R"({"dataset":"ds1"})"},
    {"describe_session", R"({})"},
    {"describe_session", R"({"x":1})"},
    {"segment_organs", R"({"dataset":"ds1","series":null,"variant":"high","parts":["organs"],"keep":["heart"]})"},
    {"segment_organs", R"({"dataset":"ds1","series":-1})"},
    {"segment_organs", R"({"dataset":"ds1","parts":"organs"})"},
    {"segment_body", R"({"dataset":"ds1","series":2,"method":"classical","name":"BODY"})"},
    {"segment_body", R"({"dataset":"ds1","name":null})"},
    {"combine_structures",
     R"({"dataset":"ds1","op":"union","name":"U","operands":[{"structure":"A","margin":3},{"structure":"B","set":null,"margin":{"right":1,"inferior":-2}}],"margin":{"uniform_mm":1},"close_mm":1})"},
    {"combine_structures",
     R"({"dataset":"ds1","op":"union","name":"U","operands":[{"structure":"A","margin":{"up":1}}]})"},
    {"combine_structures", R"({"dataset":"ds1","op":"union","name":"U","operands":[{"structure":"A","margin":"3"}]})"},
    {"combine_structures", R"({"dataset":"ds1","op":"union","operands":[]})"},
    {"register",
     R"({"fixed":{"dataset":"ds1"},"moving":{"dataset":"ds2","series":1},"method":"elastix_bspline","levels":3,"fixed_threshold":-500.5,"region":{"structure":"HEART","margin_mm":5},"init":"auto"})"},
    {"register", R"({"fixed":{"dataset":"ds1"},"moving":{"dataset":"ds2"},"region":null,"metric":null})"},
    {"register", R"({"fixed":{"dataset":"ds1"},"moving":{"dataset":"ds2"},"region":{"margin_mm":5}})"},
    {"register", R"({"fixed":{"dataset":"ds1"}})"},
    {"register", R"({"fixed":{"dataset":"ds1"},"moving":{"dataset":"ds2"},"method":null})"},
    {"describe_registration", R"({"reg":"reg1"})"},
    {"describe_registration", R"({"reg":["reg1"]})"},
    {"propagate", R"({"reg":"reg1","structures":[{"structure":"A"}],"to":"fixed","fill":true})"},
    {"propagate", R"({"reg":"reg1","structures":[{"set":"S"}],"to":"fixed"})"},
    {"propagate", R"({"reg":"reg1","to":"fixed"})"},
    {"propagate_to_group",
     R"({"dataset":"ds1","group":"1","structures":[{"structure":"GTV"}],"anchor":{"structure":"HEART","set":"S"},"anchor_margin_mm":12,"land":"segmentation"})"},
    {"propagate_to_group", R"({"dataset":"ds1","group":1})"},
    {"propagate_to_group", R"({"dataset":"ds1","group":"1","anchor":null,"samples":0})"},
    {"analyse_motion",
     R"({"dataset":"ds1","group":"1","targets":[{"structure":"GTV"}],"phases":["0%","50%"],"reference_structure":null})"},
    {"analyse_motion", R"({"dataset":"ds1","group":"1","targets":[],"phases":[1]})"},
    {"analyse_motion", R"({"dataset":"ds1","group":"1"})"},
    {"compare_structures",
     R"({"a":{"dataset":"ds1","structure":"A"},"b":{"dataset":"ds2","structure":"B","series":2}})"},
    {"compare_structures", R"({"a":{"dataset":"ds1","structure":"A"},"b":{"dataset":"ds2"}})"},
    {"compute_dvh",
     R"({"dataset":"ds1","dose":1,"structures":[{"structure":"PTV"}],"metrics":["D95%"],"protocol":"PTV D95% >= 25","bin_width":0.1,"include_curves":true})"},
    {"compute_dvh", R"({"dataset":"ds1","structures":null})"},
    {"compute_dvh", R"({"dataset":"ds1","bin_width":"1"})"},
    {"motion_report", R"({"run":"run1","include_csv":false})"},
    {"motion_report", R"({"run":"run1","include_csv":null})"},
    {"export", R"({"dataset":"ds1","format":"rtstruct","uid_mode":"new","sets_matching":null,"folder":"x"})"},
    {"export", R"({"dataset":"ds1","include_images":"yes"})"},
    {"export_registration", R"({"reg":"reg1","step_mm":2})"},
    {"export_registration", R"({"step_mm":2})"},
    {"import_to_archive", R"({"path":"output/session/x"})"},
    {"import_to_archive", R"({"path":"x","folder":"y"})"},
    {"open_in_viewer", R"({"path":"root1/a","path_b":null})"},
    {"open_in_viewer", R"({"path_b":"root1/a"})"},
    {"anonymize",
     R"({"path":"root1/a","clear_descriptions":true,"remove_private":false,"remap_uids":true,"folder":null})"},
    {"anonymize", R"({"path":"root1/a","remap_uids":1})"},
};

// Each case is judged twice. A node script checks the written-out cases against the written-out
// schemas and reports one verdict per case; the same cases then go through the server, and the
// verdicts are compared by index. Nothing may reorder or drop entries between the two loops over
// CASES.
TEST(SchemasExt, AjvCompilesEveryToolSchemaAndAgreesWithTheReader) {
    // A private copy of the checker and its lock file, with its packages installed from the lock.
    const fs::path src = fs::path(qrv::testing::source_dir()) / "tests" / "mcp" / "schemas";
    // The folder sits under the current directory and is not removed at the end, so a later run
    // from the same place can reuse its packages. The script is copied next to node_modules
    // because node looks for a required package from the script's own folder upwards.
    const fs::path work = fs::current_path() / "mcp_schema_check";
    fs::create_directories(work);
    // By default copy_file fails on an existing target, so a second run would throw here without
    // overwrite_existing.
    for (const char* f : {"package.json", "package-lock.json", "check.cjs"})
        fs::copy_file(src / f, work / f, fs::copy_options::overwrite_existing);
    // One file of the installed package stands for the whole install. While it exists npm is
    // skipped, and packages from an earlier run stay in use until node_modules is deleted.
    if (!fs::exists(work / "node_modules" / "ajv" / "package.json")) {
        const auto ci =
            qrv::testing::run_command("cd " + qrv::testing::quoted(work) + " && npm ci --no-audit --no-fund");
        ASSERT_EQ(ci.status, 0) << "npm ci failed (node and npm are needed): " << ci.output;
    }

    json table = json::array();
    // Held for the whole test, so that the schemas written out and the count checked against the
    // compiled ones come from the same table.
    const ToolTable rows = specs();
    for (const auto& spec : *rows) table.push_back(json{{"name", spec.name}, {"schema", spec.schema}});
    json cases = json::array();
    for (const auto& c : CASES) cases.push_back(json{{"tool", c.tool}, {"args", json::parse(c.args)}});
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file. A named stream still open when node starts could leave it reading a cut-off table.
    std::ofstream(work / "table.json") << table.dump();
    std::ofstream(work / "cases.json") << cases.dump();
    const auto run = qrv::testing::run_command("node " + qrv::testing::quoted(work / "check.cjs") + " " +
                                               qrv::testing::quoted(work / "table.json") + " " +
                                               qrv::testing::quoted(work / "cases.json"));
    // These two checks must stop the test: json::parse throws on empty output, and would hide the
    // script's own message after a failed run.
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_FALSE(run.output.empty());
    // The output has to be a single JSON document; any other text mixed into it makes the parse
    // throw.
    const json out = json::parse(run.output);
    EXPECT_EQ(out["errors"], json::array());
    EXPECT_EQ(out["compiled"].size(), rows->size());
    // Fatal because the loop below indexes this array with positions from CASES, and a shorter one
    // would be read past its end.
    ASSERT_EQ(out["valid"].size(), CASES.size());

    Core core = qrv::testing::core_with({});
    std::size_t accepted = 0, refused = 0;
    for (std::size_t i = 0; i < CASES.size(); ++i) {
        const auto c = qrv::testing::call(core, CASES[i].tool, json::parse(CASES[i].args));
        // Only the prefix of the message separates a refusal by the reader from a later failure.
        // For open_dataset, a path of "root1/x" is readable and fails afterwards for want of a
        // root, so read is true; a path of 7 should give "arguments of ..." and read is false.
        const bool read = c.ok || !c.error.starts_with("arguments of ");
        (read ? accepted : refused) += 1;
        // Not fatal, so one run lists every disagreement together with its arguments.
        EXPECT_EQ(out["valid"][i].get<bool>(), read) << CASES[i].tool << " " << CASES[i].args << ": " << c.error;
    }
    // The table holds both kinds for every tool.
    EXPECT_GT(accepted, 20u);
    // Agreement alone would also hold if both sides accepted everything or refused everything; at
    // least 21 cases of each kind rule that out.
    EXPECT_GT(refused, 20u);
}

}  // namespace
}  // namespace qrv::mcp::tools
