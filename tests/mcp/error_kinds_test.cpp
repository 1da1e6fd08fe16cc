// The kind of a failed tool call as the client reads it: real failures of the real tools (a
// missing folder, a bad argument, a cancelled run) through the session's runner and the result
// shaping, and the server's own refusals over the pipe.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp_testing.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::ServerPipe;
using testing::tool_text;

// Member order matters: base is initialised from dir, so dir must stay declared first. The
// constructor body then copies the phantom, once both exist. The folder must outlive every call
// made on a session over it.
struct Roots {
    qrv::testing::TempDir dir;
    // The path is made canonical because a case below expects this exact spelling back in an error
    // text.
    fs::path base = fs::canonical(dir.path());
    Roots() { qrv::testing::copy_phantom(base / "r1" / "study"); }
    // Only r1 is a root, so base itself lies outside the roots; the case that opens roots.base
    // relies on that.
    config::Config config() const {
        config::Config c;
        c.roots = {base / "r1"};
        c.output_dir = base / "out";
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }
};

TEST(McpErrorKinds, AFailedCallNamesItsKindBesideTheText) {
    Roots roots;
    const server::Options o = server::session_options(session::Session(roots.config()));
    progress::Progress open_progress;
    // The cases below name this dataset as ds1, so the test stops here if the open fails.
    ASSERT_TRUE(o.call("open_dataset", {{"path", "root1/study"}}, open_progress));

    struct Case {
        const char* what;
        const char* tool;
        json args;
        bool cancel;  // the run's cancel flag is set before it starts
        const char* kind;
        // A prefix, not the whole text: the missing folder's message goes on after its colon. It
        // is a std::string because one case builds it with fmt::format, and a pointer into that
        // temporary would dangle.
        std::string text_starts;
    };
    // The inner braces matter: each {{"structure", ...}} is an object, and the pair of them
    // becomes an array of two operands.
    const json union_of_two = {{"dataset", "ds1"},
                               {"op", "union"},
                               {"name", "U"},
                               {"operands", {{{"structure", "TARGET"}}, {{"structure", "CORD"}}}}};
    const Case cases[] = {
        {"a folder that does not exist",
         "open_dataset",
         {{"path", "root1/nothing"}},
         false,
         "not_found",
         "'root1/nothing' does not exist: "},
        {"a path outside the roots",
         "open_dataset",
         {{"path", roots.base.string()}},
         false,
         "invalid_argument",
         fmt::format("'{}' is outside the configured roots", roots.base.string())},
        {"an argument the tool does not take",
         "describe_dataset",
         {{"dataset", "ds1"}, {"colour", 1}},
         false,
         "invalid_argument",
         "arguments of describe_dataset: unknown field `colour`"},
        {"an argument of the wrong type",
         "describe_dataset",
         {{"dataset", 1}},
         false,
         "invalid_argument",
         "arguments of describe_dataset: dataset: invalid type: integer `1`"},
        {"a dataset that is not open",
         "describe_dataset",
         {{"dataset", "ds9"}},
         false,
         "not_found",
         "no open dataset 'ds9'"},
        {"a structure that does not exist",
         "combine_structures",
         {{"dataset", "ds1"}, {"op", "union"}, {"name", "U"}, {"operands", {{{"structure", "NOPE"}}}}},
         false,
         "not_found",
         "no structure 'NOPE'"},
        {"a run cancelled by its caller", "combine_structures", union_of_two, true, "cancelled", "cancelled"},
    };
    for (const Case& c : cases) {
        // A new Progress for each case keeps one run's cancel flag from reaching the next.
        progress::Progress p;
        if (c.cancel) p.cancel();
        const json r = server::tool_result(o.call(c.tool, c.args, p));
        EXPECT_EQ(r["isError"], true) << c.what << ": " << r.dump();
        EXPECT_FALSE(r.contains("structuredContent")) << c.what;
        // ASSERT leaves the whole test, so the remaining cases do not run after a failure here.
        ASSERT_EQ(r["content"].size(), 1u) << c.what;
        EXPECT_TRUE(tool_text(r).starts_with(c.text_starts)) << c.what << ": " << tool_text(r);
        // The whole object is compared, so an extra field beside kind fails too. The parentheses
        // keep the macro from splitting its arguments at the comma inside the braces.
        EXPECT_EQ(r["_meta"], (json{{"kind", c.kind}})) << c.what << ": " << tool_text(r);
    }
    // The same union without the cancel succeeds: the kind above came from the cancel alone.
    progress::Progress p;
    const json ok = server::tool_result(o.call("combine_structures", union_of_two, p));
    EXPECT_EQ(ok["isError"], false) << ok.dump();
    EXPECT_FALSE(ok.contains("_meta"));
}

// The fail tool returns a bare text and names no kind, so "failed" is what a plain error string
// ends up as. The tool table has no job_result: the server answers that one itself, and no job has
// been started here.
TEST(McpErrorKinds, TheServersOwnRefusalsCarryAKindOverThePipe) {
    ServerPipe s;
    s.initialize();
    struct Case {
        const char* tool;
        json args;
        const char* kind;
        std::string text;
    };
    // (An unknown tool is a protocol error, not a tool's refusal: see the calls' tests.)
    const Case cases[] = {
        {"job_result", {{"job", "job9"}}, "not_found", "no job 'job9'"},
        {"fail", {{"text", "it broke"}}, "failed", "it broke"},
    };
    // Each request takes its own id: 1 for job_result, 2 for fail.
    int id = 1;
    for (const Case& c : cases) {
        const json r = s.call_result(id++, c.tool, c.args);
        EXPECT_EQ(r["isError"], true) << c.tool << ": " << r.dump();
        // The full text is compared here, unlike the prefixes above.
        EXPECT_EQ(tool_text(r), c.text) << c.tool;
        EXPECT_EQ(r["_meta"], (json{{"kind", c.kind}})) << c.tool << ": " << r.dump();
    }
}

}  // namespace
}  // namespace qrv::mcp
