// The line layer, the handshake, the lists, the prompt and the documentation pages.
#include <map>

#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "mcp/prompts.hpp"
#include "mcp/server.hpp"
#include "mcp/server_entry.hpp"
#include "mcp_testing.hpp"

namespace qrv::mcp {
namespace {

using testing::json;
using testing::ServerPipe;

// parse hands back one of four types, a Fault, Request, Notification or Response, and the test
// asks which one is held. A refused line is a value like the others, so a caller must look for the
// Fault before it uses the message.
TEST(McpJsonrpc, LinesThatAreNotMessagesGetErrorsAndIdsComeBackExactly) {
    // id is what the error answer must carry: the request's own id where one of an allowed type
    // could be read, null otherwise.
    struct Case {
        std::string line;
        int code;
        json id;
    };
    // The brackets are balanced, so the text is well-formed JSON and only its nesting of 200
    // levels can be the reason it is refused.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // Two kinds of fault are kept apart. Text that yields no JSON value (a stray byte, a number
    // too large for a double, too deep a nesting) is a parse error. JSON that breaks the message
    // rules is an invalid request: the object without "jsonrpc" still gives back its id 4, while
    // an array as id is not echoed and becomes null.
    const std::vector<Case> faults = {
        {"not json", jsonrpc::parse_error, nullptr},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", jsonrpc::parse_error, nullptr},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"x\":1e400}}", jsonrpc::parse_error, nullptr},
        {deep, jsonrpc::parse_error, nullptr},
        {"[]", jsonrpc::invalid_request, nullptr},
        {"{\"id\":4,\"method\":\"ping\"}", jsonrpc::invalid_request, 4},
        {"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"ping\"}", jsonrpc::invalid_request, nullptr},
    };
    for (const auto& c : faults) {
        const auto m = jsonrpc::parse(c.line);
        const auto* f = std::get_if<jsonrpc::Fault>(&m);
        // The fatal check comes first because the two lines after it dereference f, which is null
        // when the line was taken as a message.
        ASSERT_NE(f, nullptr) << c.line;
        EXPECT_EQ(f->code, c.code) << c.line;
        EXPECT_EQ(f->id, c.id) << c.line;
    }
    // Ids come back as written, also beyond the doubles' exact integers.
    for (const std::string id : {"\"abc\"", "9007199254740993", "-7"}) {
        // The id is spliced in as raw JSON text, so the string brings its own quotes and the large
        // number passes through no C++ number on its way in. 9007199254740993 is 2^53 + 1; stored
        // as a double it would come back ending in 992.
        const auto m = jsonrpc::parse("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\"}");
        const auto* r = std::get_if<jsonrpc::Request>(&m);
        ASSERT_NE(r, nullptr);
        // Comparing the dumped text and not two json values shows the exact characters sent. The
        // keys leave in alphabetical order, which is why "id" stands before "jsonrpc".
        EXPECT_EQ(jsonrpc::dump(jsonrpc::result(r->id, json::object())),
                  "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
    }
    // The id tells a notification from a request: with a method and no id it is a Notification. A
    // result in place of a method makes the message a Response.
    EXPECT_TRUE(
        std::holds_alternative<jsonrpc::Notification>(jsonrpc::parse("{\"jsonrpc\":\"2.0\",\"method\":\"n\"}")));
    EXPECT_TRUE(
        std::holds_alternative<jsonrpc::Response>(jsonrpc::parse("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}")));
    // Output never fails on bytes that are not UTF-8.
    EXPECT_EQ(jsonrpc::dump(json("a\xff"
                                 "b")),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

// Each version gets a server of its own, since the handshake happens once in a session. The id is
// a string here, so the answer must give back a string too.
TEST(McpHandshake, VersionsAreEchoedOrTheNewestAndTheServerSaysWhoItIs) {
    for (const std::string v : {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2099-01-01"}) {
        ServerPipe s;
        s.request("x", "initialize", {{"protocolVersion", v}});
        const json r = s.next();
        ASSERT_TRUE(r.contains("result")) << r;
        EXPECT_EQ(r["id"], "x");
        // A version the server knows is agreed to as asked. The last one in the loop is unknown to
        // it, so it offers its newest and leaves the choice to the client.
        EXPECT_EQ(r["result"]["protocolVersion"], v == "2099-01-01" ? "2025-11-25" : v);
        // The whole object is compared, so a capability added to the server, or an option inside
        // one of these three, fails here until the expectation follows.
        EXPECT_EQ(r["result"]["capabilities"], json::parse(R"({"prompts":{},"resources":{},"tools":{}})"));
        const json& info = r["result"]["serverInfo"];
        EXPECT_EQ(info["name"], "qrv-mcp");
        EXPECT_EQ(info["title"], "Quorvia");
        EXPECT_EQ(info["version"], std::string(server::version));
        EXPECT_EQ(info["description"], "Load, segment, register, propagate and analyse DICOM RT data headlessly.");
        EXPECT_TRUE(r["result"]["instructions"].get<std::string>().starts_with("Quorvia as tools."));
        EXPECT_TRUE(s.wait_end().has_value());
    }
}

// The end of the input counts as an error only while the handshake is still due; after initialize
// the same wait_end returns a value, as the other tests check. The message runs from the outer
// context to the inner cause.
TEST(McpHandshake, InputThatEndsBeforeInitializeFails) {
    ServerPipe s;
    const auto st = s.wait_end();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().chain(), "MCP handshake failed: connection closed: initialize request");
}

// Whatever comes before the initialize request is answered (or, a notification, dropped) and the
// handshake still follows; the session then serves as usual.
TEST(McpHandshake, RequestsBeforeInitializeAreRefusedAndTheSessionGoesOn) {
    struct Case {
        std::string line;
        bool answered;  // a notification gets none
        json id;
        int code;  // 0: a result
    };
    const int refused = jsonrpc::invalid_request;
    // Only ping gets a result this early. The unknown method is refused with the same code and
    // text as the known ones, not with "method not found", so the handshake check comes before the
    // look-up of the method. The cancellation names the call "c", which has been refused by then,
    // and still draws no answer.
    const std::vector<Case> before = {
        {"garbage", true, nullptr, jsonrpc::parse_error},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, 1, 0},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", true, 2, refused},
        {R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"echo","arguments":{}}})", true, "c",
         refused},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", false, nullptr, 0},
        {R"({"jsonrpc":"2.0","id":4,"method":"resources/read","params":{"uri":"x"}})", true, 4, refused},
        {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c"}})", false, nullptr, 0},
        {R"({"jsonrpc":"2.0","id":5,"method":"no/such"})", true, 5, refused},
    };
    ServerPipe s;
    for (const auto& c : before) {
        s.send_raw(c.line);
        // Nothing is read for a notification. If the server did answer one, that line would be
        // taken as the answer to the next case and fail its id check: after
        // notifications/initialized the next answer must carry id 4.
        if (!c.answered) continue;
        const json r = s.next();
        ASSERT_FALSE(r.is_null()) << c.line;
        EXPECT_EQ(r["id"], c.id) << c.line;
        if (c.code == 0) {
            EXPECT_EQ(r["result"], json::object()) << c.line;
        } else {
            EXPECT_EQ(r["error"]["code"], c.code) << c.line;
            if (c.code == refused) {
                EXPECT_EQ(r["error"]["message"], server::not_initialized_text) << c.line;
            }
        }
    }
    // Nothing more came for the notifications, and the handshake and the session follow as usual.
    s.initialize();
    s.call(6, "echo", {{"a", 1}});
    // The echo tool wraps what it was given in "args", so this shows that the arguments reach the
    // tool unchanged.
    EXPECT_EQ(s.response(6)["result"]["structuredContent"], json::parse(R"({"args":{"a":1}})"));
    EXPECT_TRUE(s.wait_end().has_value());
}

TEST(McpHandshake, AfterTheHandshakeBadLinesAreAnsweredAndTheSessionGoesOn) {
    ServerPipe s;
    s.initialize();
    // The text is sent raw because 1e400 fits no double and so could not be built as a json value
    // here.
    s.send_raw("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"x\",\"params\":{\"n\":1e400}}");
    // The id in the line is 1 but the answer carries null: parsing stopped at the number, so there
    // was no message to take an id from. The text after "parse error:" is the JSON library's own,
    // and a change in its wording would show here.
    EXPECT_EQ(
        s.next(),
        json::parse(
            R"({"error":{"code":-32700,"message":"parse error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},"id":null,"jsonrpc":"2.0"})"));
    s.request(2, "logging/setLevel", {{"level", "info"}});
    // For an unknown method the error message is the bare method name.
    EXPECT_EQ(s.response(2)["error"], json::parse(R"({"code":-32601,"message":"logging/setLevel"})"));
    s.request(3, "resources/templates/list");
    // There are no templates, yet the method is answered with an empty list and not as unknown, so
    // a client that asks for it regardless meets no error.
    EXPECT_EQ(s.response(3)["result"], json::parse(R"({"resourceTemplates":[]})"));
    s.request(4, "ping");
    EXPECT_EQ(s.response(4)["result"], json::object());
    EXPECT_TRUE(s.wait_end().has_value());
}

// The tools come from the test fixture's table. A tool that can run in the background is followed
// at once by its _async twin; fail and echo have none, and the three job tools close the list.
TEST(McpLists, ToolsInTableOrderWithTwinsThenTheJobTools) {
    ServerPipe s;
    s.initialize();
    // A null cursor counts as no cursor; a string one is refused, as the cursor test below shows.
    s.request(1, "tools/list", {{"cursor", nullptr}});
    const json r = s.response(1)["result"];
    EXPECT_FALSE(r.contains("nextCursor"));
    std::vector<std::string> names;
    for (const auto& t : r["tools"]) {
        names.push_back(t["name"]);
        // Three keys and no more: name, description and inputSchema. Any further field of the
        // table that leaked into the listing would raise the count.
        EXPECT_EQ(t.size(), 3u) << t;
        EXPECT_TRUE(t["inputSchema"].is_object()) << t;
    }
    // The checks below pick tools by position, so they rest on this order: 0 gate, 1 its twin, 7
    // echo, 8 list_jobs, 9 job_result.
    EXPECT_EQ(names, (std::vector<std::string>{"gate", "gate_async", "steps", "steps_async", "boom", "boom_async",
                                               "fail", "echo", "list_jobs", "job_result", "cancel_job"}));
    // A schema that is not an object is listed as an object schema, never as {}.
    EXPECT_EQ(r["tools"][7]["inputSchema"], json::parse(R"({"type":"object"})"));
    // The twin must take the same arguments as its tool, since its description promises just that.
    EXPECT_EQ(r["tools"][1]["inputSchema"], r["tools"][0]["inputSchema"]);
    EXPECT_EQ(r["tools"][1]["description"],
              "Start gate in the background and return a job handle at once; poll with list_jobs / job_result, stop "
              "with cancel_job. Same arguments.");
    EXPECT_EQ(
        r["tools"][9]["inputSchema"],
        json::parse(
            R"({"additionalProperties":false,"properties":{"job":{"description":"A job handle such as job1","type":"string"}},"required":["job"],"type":"object"})"));
    EXPECT_EQ(r["tools"][8]["inputSchema"],
              json::parse(R"({"additionalProperties":false,"properties":{},"type":"object"})"));
}

// Two sessions are needed because the agreed protocol version decides how an array is treated: the
// first refuses it, the second, on an older version, accepts it as a batch.
TEST(McpProtocol, CursorsUrisUndeclaredCapabilitiesAndBatches) {
    {
        ServerPipe s;
        s.initialize();
        // No list has pages, so no cursor names one of them.
        int id = 1;
        for (const std::string m : {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}) {
            s.request(id, m, {{"cursor", "abc"}});
            EXPECT_EQ(s.response(id)["error"]["code"], -32602) << m;
            ++id;
        }
        // No params, params without a uri and a uri of the wrong type all end in the same message,
        // so a client sees one rule.
        for (const json& params : {json(nullptr), json::object(), json{{"uri", 3}}}) {
            s.request(id, "resources/read", params);
            EXPECT_EQ(s.response(id)["error"],
                      json::parse(R"({"code":-32602,"message":"a resource uri (a string) is required"})"))
                << params;
            ++id;
        }
        s.request(id, "completion/complete", {{"ref", {{"type", "ref/prompt"}, {"name", "x"}}}});
        // Completion is not among the capabilities named in the handshake, so the method is
        // unknown (-32601) and its params play no part.
        EXPECT_EQ(s.response(id)["error"]["code"], -32601);
        // A batch is no message of the newest version.
        s.send_raw(R"([{"jsonrpc":"2.0","id":50,"method":"ping"}])");
        // The array is refused as a whole. The ping inside it is not run, and its id 50 does not
        // appear in the error.
        EXPECT_EQ(
            s.next(),
            json::parse(
                R"({"error":{"code":-32600,"message":"a message must be a JSON object"},"id":null,"jsonrpc":"2.0"})"));
    }
    {
        ServerPipe s;
        s.initialize("2025-03-26");
        // One array of answers for the requests and the bad member, none for the notification.
        s.send_raw(
            R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"x":1}}},7])");
        const json batch = s.next();
        ASSERT_TRUE(batch.is_array()) << batch;
        // Four members went in and three answers come out, the notification being the one without.
        ASSERT_EQ(batch.size(), 3u) << batch;
        // The answers are looked up by id so that the test does not depend on their order in the
        // array. The keys are the dumped ids, so the error for the member 7, which has no id, is
        // found under "null".
        std::map<std::string, json> by_id;
        for (const json& m : batch) by_id[m["id"].dump()] = m;
        EXPECT_EQ(by_id["1"]["result"], json::object());
        EXPECT_EQ(by_id["2"]["result"]["structuredContent"], json::parse(R"({"args":{"x":1}})"));
        EXPECT_EQ(by_id["null"]["error"]["code"], -32600);
        // Notifications alone get nothing; an empty batch is an invalid request; one message
        // alone still gets a plain answer.
        s.send_raw(R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])");
        // Both lines are sent before anything is read. An answer to the batch of notifications
        // would come first and be read in place of the error for the empty array.
        s.send_raw("[]");
        EXPECT_EQ(s.next()["error"]["code"], -32600);
        s.request(3, "ping");
        // The whole answer is compared: a plain object, not an array of one, even though this
        // session accepts batches.
        EXPECT_EQ(s.next(), json::parse(R"({"id":3,"jsonrpc":"2.0","result":{}})"));
    }
}

TEST(McpPrompt, BareRequestAsksForAllFourValuesAndOtherNamesAreRefused) {
    ServerPipe s([](server::Options& o) {
        o.redact = [](std::string_view t) {
            std::string out(t);
            for (std::size_t at; (at = out.find("/secret/data")) != std::string::npos;) out.replace(at, 12, "root1");
            return out;
        };
    });
    s.initialize();
    s.request(1, "prompts/list");
    const json list = s.response(1)["result"]["prompts"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "heart_target_propagation");
    EXPECT_EQ(list[0]["arguments"].size(), 4u);
    EXPECT_EQ(
        list[0]["arguments"][3],
        json::parse(
            R"({"description":"Name of the target structure on the cardiac CT","name":"target","required":false})"));

    // With no arguments at all each of the four places in the text holds a request to ask the
    // user, and none is left empty.
    s.request(2, "prompts/get", {{"name", "heart_target_propagation"}});
    const json got = s.response(2)["result"];
    EXPECT_EQ(got["description"], "Heart target propagation and analysis");
    ASSERT_EQ(got["messages"].size(), 1u);
    EXPECT_EQ(got["messages"][0]["role"], "user");
    const std::string text = got["messages"][0]["content"]["text"];
    for (const char* ask :
         {"1. Cardiac CT with the target contoured: (ask the user for the cardiac CT folder)\n",
          "2. Planning CT with its structure set, dose and plan: (ask the user for the planning CT folder)\n",
          "3. 4DCT of the same patient: (ask the user for the 4DCT folder)\n",
          "4. The target structure's name on the cardiac CT: (ask the user for the target structure's name)\n"})
        EXPECT_NE(text.find(ask), std::string::npos) << ask;
    // The count of line breaks guards the layout of the text as a whole, which the searches above
    // do not see. Adding or removing a line of the prompt means changing this number.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);

    // A number counts as missing, blanks count as missing, values are redacted.
    s.request(3, "prompts/get",
              {{"name", "heart_target_propagation"},
               {"arguments", {{"cct", 5}, {"planning", "   "}, {"fourd", "/secret/data/4d"}, {"target", " GTV "}}}});
    // The call succeeds although two arguments are unusable: they fall back to the request to ask
    // the user and raise no error.
    const std::string filled = s.response(3)["result"]["messages"][0]["content"]["text"];
    EXPECT_NE(filled.find("(ask the user for the cardiac CT folder)"), std::string::npos);
    EXPECT_NE(filled.find("(ask the user for the planning CT folder)"), std::string::npos);
    EXPECT_NE(filled.find("3. 4DCT of the same patient: root1/4d\n"), std::string::npos);
    // Blanks around a value that has other content are kept. The first space after the colon
    // belongs to the prompt's text, the second and the one before the line break to " GTV ".
    EXPECT_NE(filled.find("cardiac CT:  GTV \n"), std::string::npos);

    // Prompt names are compared with their case, so a capital H names no prompt, and the error
    // repeats the name as it was asked for.
    s.request(4, "prompts/get", {{"name", "Heart_target_propagation"}});
    EXPECT_EQ(s.response(4)["error"],
              json::parse(R"({"code":-32602,"message":"no prompt 'Heart_target_propagation'"})"));
}

TEST(McpResources, SixPagesListedAndReadByExactUri) {
    ServerPipe s;
    s.initialize();
    s.request(1, "resources/list");
    const json list = s.response(1)["result"]["resources"];
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(
        list[4],
        json::parse(
            R"({"description":"Dose-volume histograms: sampling, metrics, protocols","mimeType":"text/markdown","name":"dvh.md","uri":"qrv://docs/dvh"})"));
    s.request(2, "resources/read", {{"uri", "qrv://docs/dvh"}});
    const json c = s.response(2)["result"]["contents"];
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0]["uri"], "qrv://docs/dvh");
    EXPECT_EQ(c[0]["mimeType"], "text/markdown");
    EXPECT_TRUE(c[0]["text"].get<std::string>().starts_with("# Dose-volume histograms\n"));
    int id = 3;
    // Each variant differs from a listed uri in one way: a closing slash, the case, the file
    // extension, a query. None is normalised to the page, and the message quotes the uri as it
    // came.
    for (const std::string bad : {"qrv://docs/dvh/", "qrv://docs/DVH", "qrv://docs/dvh.md", "qrv://docs/dvh?x=1"}) {
        s.request(id, "resources/read", {{"uri", bad}});
        EXPECT_EQ(s.response(id)["error"], json({{"code", -32002}, {"message", "no resource '" + bad + "'"}}));
        ++id;
    }
}

// Each built-in page has its title and its level-2 sections (with level-3 ones after a slash) in order.
TEST(McpResources, BuiltInPagesHaveTheirTitlesAndSections) {
    // The headings must match in text, number and order, so a section added to or renamed in a
    // built-in page has to be entered here as well.
    const std::vector<std::pair<std::string, std::vector<std::string>>> outlines = {
        {"mcp.md",
         {"# The MCP server: `qrv-mcp`", "## Setting it up", "## What the assistant can do",
          "## Patient identity never leaves", "## What it is not", "## For developers"}},
        {"registration.md",
         {"# Image registration", "## The three engines", "### elastix - stochastic sampling and ASGD",
          "### plastimatch - a dense exact gradient and L-BFGS", "### plastimatch - landmark warp",
          "## Running a registration", "## The matrix, typed in by hand", "## Against a 4D group",
          "## Local registration", "### Refining", "## What the result says",
          "## The fusion overlay and the vector field", "## DICOM interchange", "## Propagating structures",
          "## Transform simulator (registration QA)", "## Accuracy verification", "## Notes"}},
        {"propagation.md",
         {"# Contour and segmentation propagation", "## What it does", "## The volume is kept",
          "## Deformed, or keeping its shape", "## After landing: close, fill", "## Global and local",
          "## Onto a 4D group", "### Anchored on a structure", "## Using it", "## What the run reports",
          "## Verification"}},
        {"motion-4d.md",
         {"# 4D motion analysis and ITV generation", "## 4D groups (`src/fourd`)", "### Watching a group move",
          "## The pipeline (`src/app/motion_win`)", "### Recipes - several studies, one workflow",
          "## Results (`src/app/motion_results`)", "## Transfer by relationship (`src/app/transfer_win`)",
          "## Structure comparison (`src/app/compare_win`)", "## Structure details (`src/app/stats_win`)",
          "## Numerics worth knowing", "## What a run says of its own readings"}},
        {"dvh.md",
         {"# Dose-volume histograms", "## Opening it", "## What it computes", "## Four things it is careful about",
          "## The axes", "## The metrics table", "## One request, one answer",
          "## The volume a histogram counts, against its contours'", "## The structure volume beside the DVH's",
          "## A structure that fills no voxel", "## A structure past the image's field", "## Impossible dose values",
          "## How contours are grouped into planes", "## The DVH window's notes", "## The Dose estimation module",
          "## Constraint checking", "## Export", "## Verification"}},
        {"structure-algebra.md",
         {"# Combining structures and segmentations", "## What it is for",
          "## Contours and masks are the same thing here", "## Using it", "## Margins are in patient directions",
          "### The shape of a margin", "## Derived structures: the recipe stays", "### Where it is kept",
          "## What it will not do", "## Verification"}},
    };
    for (const auto& [name, headings] : outlines) {
        const std::string body(prompts::builtin_doc(name));
        std::vector<std::string> found;
        // Inside a fenced code block a line that starts with # is a comment or a directive, not a
        // heading, so the fences are tracked and such lines passed over.
        bool in_code = false;
        // The loop cuts the page into lines by hand. A last line without a line break is taken up
        // to the end, and setting the position to the size then ends the loop; adding 1 to npos
        // would wrap to 0 and start over.
        for (std::size_t at = 0; at < body.size();) {
            const auto nl = body.find('\n', at);
            const std::string line = body.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            if (line.starts_with("```")) in_code = !in_code;
            // Headings of any level are collected, so a level that the list does not use yet would
            // show up as a difference too.
            if (!in_code && line.starts_with("#")) found.push_back(line);
            at = nl == std::string::npos ? body.size() : nl + 1;
        }
        EXPECT_EQ(found, headings) << name;
    }
}

TEST(McpShaping, ResultsSummariesTokensAndTimeouts) {
    using server::json;
    const json big = {{"k", std::string(250, 'x')}};
    // Dumped, the object has 258 characters: the 250 of the value and 8 for the braces, quotes,
    // key and colon. The summary is cut to 200 of them.
    EXPECT_EQ(server::summary_of(big).size(), 200u);
    EXPECT_EQ(server::summary_of(json{{"a", "\xC3\xA9"}}), "{\"a\":\"\xC3\xA9\"}");
    // Characters, not bytes: 300 two-byte letters cut to 200 characters.
    const std::string accents = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "\xC3\xA9";
        return s;
    }();
    // The dumped string opens with a quote, which takes one byte and counts as one of the 200
    // characters; 199 letters of two bytes follow, 399 bytes in all. A cut by bytes could split a
    // letter and leave text that is not UTF-8.
    EXPECT_EQ(server::summary_of(json(accents)).size(), 1 + 199 * 2u);

    // A result goes out twice, as an object and as its dumped text for clients that read only the
    // text. The keys are sorted in the dump, so a comes before b though b was given first.
    EXPECT_EQ(
        server::tool_result(server::ToolResult(json{{"b", 1}, {"a", 2}})),
        json::parse(
            R"({"content":[{"text":"{\"a\":2,\"b\":1}","type":"text"}],"isError":false,"structuredContent":{"a":2,"b":1}})"));
    // A failed tool is still a normal result with isError set, not a protocol error. It has no
    // structuredContent, and the kind of the failure travels in _meta, "failed" when none was
    // named.
    EXPECT_EQ(server::tool_result(server::c_public("no")),
              json::parse(R"({"_meta":{"kind":"failed"},"content":[{"text":"no","type":"text"}],"isError":true})"));
    EXPECT_EQ(jsonrpc::dump(server::tool_result(server::c_public("gone", ErrorKind::NotFound))),
              R"({"_meta":{"kind":"not_found"},"content":[{"text":"gone","type":"text"}],"isError":true})");

    // A token is a string or a whole number that fits a signed 64-bit integer. 9223372036854775807
    // is the largest of these; the unsigned maximum, fractions, booleans and null count as no
    // token, as do missing or null params.
    const std::vector<std::pair<json, std::optional<json>>> tokens = {
        {json::parse(R"({"progressToken":7})"), json(7)},
        {json::parse(R"({"progressToken":-3})"), json(-3)},
        {json::parse(R"({"progressToken":"t"})"), json("t")},
        {json::parse(R"({"progressToken":9223372036854775807})"), json(9223372036854775807LL)},
        {json::parse(R"({"progressToken":1.5})"), std::nullopt},
        {json::parse(R"({"progressToken":true})"), std::nullopt},
        {json::parse(R"({"progressToken":null})"), std::nullopt},
        {json::parse(R"({"progressToken":18446744073709551615})"), std::nullopt},
        {json::parse(R"({})"), std::nullopt},
        {json(nullptr), std::nullopt},
    };
    for (const auto& [meta, want] : tokens) EXPECT_EQ(server::progress_token(meta), want) << meta;

    using std::chrono::minutes;
    // The setting is in minutes and zero is raised to one, so a job has at least a minute.
    EXPECT_EQ(server::job_timeout(0), minutes(1));
    EXPECT_EQ(server::job_timeout(1), minutes(1));
    EXPECT_EQ(server::job_timeout(2), minutes(2));
    EXPECT_EQ(server::job_timeout(60), minutes(60));
    EXPECT_EQ(server::job_timeout(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
    // The quotient plus one is the smallest number of minutes whose seconds no longer fit 64 bits.
    // It must give no value, where an unchecked product would wrap round to a very short timeout.
    EXPECT_EQ(server::job_timeout(std::numeric_limits<std::uint64_t>::max() / 60 + 1), std::nullopt);
}

// Either a new message or a large enough step of the fraction is reason enough on its own, in
// either direction.
TEST(McpShaping, ProgressIsWorthANotificationOnANewMessageOrAMoveOverOneHundredth) {
    struct Case {
        std::string last;
        float last_f;
        std::string now;
        float f;
        bool moved;
    };
    // Ordinary comparisons with NaN are false, so it needs a rule of its own: from NaN to NaN
    // nothing has moved, from 0.5 to NaN something has.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"", -1.0f, "starting", 0.0f, true},         // the first check always sends
        {"a", 0.0f, "a", 0.005f, false},             // creeping
        {"a", 0.0f, "a", 0.01f, false},              // exactly one hundredth is not enough
        {"a", 0.0f, "a", 0.0101f, true},     {"a", 0.5f, "a", 0.2f, true},  // falling counts as a move too
        {"a", 0.5f, "b", 0.5f, true},        {"a", nan, "a", nan, false},  {"a", 0.5f, "a", nan, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::progress_moved(c.last, c.last_f, c.now, c.f), c.moved)
            << c.last << " " << c.last_f << " -> " << c.now << " " << c.f;
}

TEST(McpShaping, EachNotifiedProgressRisesAboveTheOneBeforeInStepsAClientShows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // last is the value sent before, empty for the first notification; an empty sent means that no
    // value can be sent at all.
    struct Case {
        std::optional<double> last;
        float f;
        std::optional<double> sent;
    };
    // The value may run ahead of the fraction by at most the lead, so that messages at one
    // fraction still rise. At 0.5 the limit is 0.55: from 0.549 one more thousandth fits, from
    // 0.55 only the next double does. With the fraction at 0.2 the limit is 0.25, which 0.5 has
    // long passed, so again the least rise is taken.
    const std::vector<Case> cases = {
        {std::nullopt, 0.0f, 0.0},  // the first one is the fraction itself
        {std::nullopt, 1.5f, 1.0},
        {std::nullopt, -0.5f, 0.0},
        {std::nullopt, nan, 0.0},  // clamped
        {std::nullopt, 0.3f, 0.3},
        {std::nullopt, 0.12345f, 0.123},  // cut to its thousandth
        {0.25, 0.5f, 0.5},                // a rise is the fraction
        {0.05, 0.0500001f, 0.051},        // a new message at the same fraction: one step up
        {0.5, 0.5f, 0.501},
        {0.5, 0.47f, 0.501},             // a stage that starts a little lower
        {0.5, 0.2f, std::nextafter(0.5, 2.0)},    // or far lower: the least rise, not a step ahead of it
        {0.55, 0.5f, std::nextafter(0.55, 2.0)},  // the lead used up
        {0.549, 0.5f, 0.55},                      // the last step of the lead
        {0.999, 0.999f, std::nextafter(0.999, 2.0)},  // the step to 1 is the fraction's
        {0.999, 1.0f, 1.0},
        {1.0, 1.0f, std::nullopt},  // nothing is above 1
    };
    for (const auto& c : cases) {
        const auto got = server::notified_progress(c.last, c.f);
        EXPECT_EQ(got, c.sent) << c.last.value_or(-1) << " then " << c.f;
        // A first value has nothing before it to rise above, and an empty result was already
        // compared with the table.
        if (got && c.last) {
            EXPECT_GT(*got, *c.last);
        }
    }
    // Messages at one fraction: each value a thousandth above the one before up to the lead (50
    // steps), then the least rise; the next move of the fraction is sent as it is.
    std::optional<double> last = 0.05;
    int steps = 0;
    // 80 rounds are more than the 50 steps of the lead, so the last 30 run with the lead used up
    // and must still rise each time.
    for (int i = 0; i < 80; ++i) {
        const auto v = server::notified_progress(last, 0.05f);
        ASSERT_TRUE(v);
        ASSERT_GT(*v, *last);
        // The bound of 0.0009 lies just under a thousandth, so a full step counts in spite of
        // rounding while the least rise, the next double, does not.
        if (*v - *last > 0.0009) ++steps;
        // The small margin covers rounding and the least rises that go on past the lead.
        EXPECT_LE(*v, 0.05 + server::progress_lead + 1e-9);
        last = v;
    }
    EXPECT_EQ(steps, 50);
    // The lead has brought the value to about 0.1; the fraction 0.2 is above that, so it is sent
    // itself. It equals the double 0.2 and not the slightly different widened float, because it is
    // cut to its thousandth.
    EXPECT_EQ(server::notified_progress(last, 0.2f), 0.2);
}

TEST(McpEntry, CommandLineAndSummary) {
    using A = std::vector<const char*>;
    // config is the path expected from the arguments and stays empty when none is given.
    struct Case {
        A args;
        std::optional<std::string> config;  // "!" = usage
        bool check;
    };
    // Options may be repeated and the last --config wins. The word after --config is taken as its
    // value whatever it looks like, even "--check". Anything else ends in the usage: a missing
    // value, a loose word, an empty argument, the form with "=", or a path that is not UTF-8.
    const std::vector<Case> cases = {
        {{}, std::nullopt, false},
        {{"--check", "--check"}, std::nullopt, true},
        {{"--config", "a.toml", "--config", "b.toml"}, "b.toml", false},
        {{"--config", "--check"}, "--check", false},
        {{"--config"}, "!", false},
        {{"--check", "x"}, "!", false},
        {{"--help"}, "!", false},
        {{""}, "!", false},
        {{"--config=a.toml"}, "!", false},
        {{"--config", "a\xff"}, "!", false},
    };
    for (const auto& c : cases) {
        const auto cl = entry::parse(c.args);
        // An empty config does not equal "!", so cases without a path go on to the checks below; a
        // refused command line has no fields to check.
        if (c.config == "!") {
            EXPECT_FALSE(cl.has_value());
            continue;
        }
        ASSERT_TRUE(cl.has_value());
        EXPECT_EQ(cl->check, c.check);
        // The path is turned into an optional string so that "no path" and the path itself are
        // settled in one comparison.
        EXPECT_EQ(cl->config ? std::optional<std::string>(cl->config->string()) : std::nullopt, c.config);
    }
    // The empty braces show the defaults: no roots, no output, the policy "refuse" and no
    // downloads. The line tells how many roots there are and whether an output is set, but not
    // their paths.
    EXPECT_EQ(entry::summary_line({}), fmt::format("qrv-mcp {}: 0 root(s), output not configured, PHI policy 'refuse', "
                                                   "device auto, downloads off",
                                                   server::version));
    EXPECT_EQ(
        entry::summary_line({2, true, "redact", "cpu", true}),
        fmt::format("qrv-mcp {}: 2 root(s), output configured, PHI policy 'redact', device cpu, downloads allowed",
                    server::version));
}

}  // namespace
}  // namespace qrv::mcp
