// The real server's tools over pipes in the test process, given hostile input: strings of 1 MiB in
// every string argument of every tool it lists, and files nested thousands of levels deep to open.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "mcp_testing.hpp"
#include "support/hostile_files.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp {
namespace {

namespace fs = std::filesystem;
using testing::json;
using testing::ServerPipe;

// A session over two roots under the redacting policy, with the phantom study under the first.
struct Roots {
    qrv::testing::TempDir dir;
    fs::path base = fs::canonical(dir.path());
    config::Config config() const {
        config::Config c;
        c.roots = {base / "r1", base / "r2"};
        c.output_dir = base / "out";
        c.phi_policy = config::PhiPolicy::Redact;
        return c;
    }
};

// The schema `s` with a reference into the root's $defs followed.
const json& resolved(const json& root, const json& s) {
    if (s.contains("$ref")) {
        const std::string ref = s["$ref"];
        return root["$defs"][ref.substr(ref.rfind('/') + 1)];
    }
    if (s.contains("anyOf")) return resolved(root, s["anyOf"][0]);
    return s;
}

bool has_type(const json& s, std::string_view type) {
    if (!s.contains("type")) return false;
    if (s["type"].is_string()) return s["type"] == type;
    for (const auto& t : s["type"])
        if (t == type) return true;
    return false;
}

// The least value the schema takes: its required properties filled, a string "ds1" (the handle of
// the open dataset), numbers 1, lists empty.
json least(const json& root, const json& schema) {
    const json& s = resolved(root, schema);
    if (s.contains("enum")) return s["enum"][0];
    if (has_type(s, "object")) {
        json out = json::object();
        for (const auto& name : s.value("required", json::array()))
            out[name.get<std::string>()] = least(root, s["properties"][name.get<std::string>()]);
        return out;
    }
    if (has_type(s, "string")) return "ds1";
    if (has_type(s, "integer") || has_type(s, "number")) return 1;
    if (has_type(s, "boolean")) return false;
    if (has_type(s, "array")) return json::array();
    return nullptr;
}

// Every place a string goes in the schema's arguments, as the arguments with a string of `text`
// there (the rest least), named by its pointer.
void string_slots(const json& root, const json& schema, json args, const json::json_pointer& at,
                  const std::string& text, std::vector<std::pair<std::string, json>>& out) {
    const json& s = resolved(root, schema);
    if (has_type(s, "string")) {
        args[at] = text;
        out.emplace_back(at.to_string(), std::move(args));
        return;
    }
    if (has_type(s, "object") && s.contains("properties")) {
        if (!at.empty()) args[at] = least(root, s);
        for (const auto& [name, sub] : s["properties"].items()) string_slots(root, sub, args, at / name, text, out);
        return;
    }
    if (has_type(s, "array") && s.contains("items")) {
        args[at] = json::array({least(root, s["items"])});
        string_slots(root, s["items"], args, at / 0, text, out);
    }
}

// The answer with every run of more than 64 'x' written as its length, to be read in a failure.
std::string shown(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < 800;) {
        const std::size_t run = std::min(text.find_first_not_of('x', i), text.size()) - i;
        if (run > 64) {
            out += fmt::format("<{} x>", run);
            i += run;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// A string of 1 MiB in each string argument (nested ones and list entries included) of each tool
// the server lists (but the background twins, which take the same arguments and answer with a job):
// the answer, whatever it is, never holds the string whole, only its first 64 bytes and
// "… (1048576 bytes)". A few quoted prefixes show that the echoes were met.
TEST(McpHostileCalls, LongStringsInEveryArgumentOfEveryToolAreEchoedCut) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    ServerPipe s([&](server::Options& o) { o = server::session_options(session::Session(roots.config())); });
    s.initialize();
    const json opened = s.call_result(1, "open_dataset", {{"path", "root1/study"}});
    ASSERT_FALSE(opened.value("isError", true)) << opened.dump().substr(0, 2000);
    s.request(2, "tools/list");
    const json tools = s.response(2)["result"]["tools"];
    ASSERT_GT(tools.size(), 30u);
    const std::string long_text(std::size_t{1} << 20, 'x');
    const std::string whole_run(65, 'x'), cut = std::string(64, 'x') + "… (1048576 bytes)";
    int id = 10, calls = 0, echoed = 0;
    std::vector<std::string> kept;
    for (const auto& tool : tools) {
        const std::string name = tool["name"];
        if (name.ends_with("_async")) continue;
        const json& schema = tool["inputSchema"];
        std::vector<std::pair<std::string, json>> slots;
        string_slots(schema, schema, least(schema, schema), json::json_pointer(), long_text, slots);
        for (auto& [slot, args] : slots) {
            SCOPED_TRACE(fmt::format("{} {}", name, slot));
            const json answer = s.call_result(++id, name, args);
            ASSERT_FALSE(answer.is_null()) << "no answer";
            const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
            ++calls;
            // A call that succeeds may keep the string as data (a new structure's name) and show it
            // in its result: listed, not judged as an echo.
            if (!answer.value("isError", false)) {
                if (text.find(whole_run) != std::string::npos) kept.push_back(fmt::format("{} {}", name, slot));
                continue;
            }
            EXPECT_EQ(text.find(whole_run), std::string::npos) << shown(text);
            echoed += text.find(cut) != std::string::npos;
        }
    }
    std::printf("%d calls with a string of 1 MiB, %d echoing its first 64 bytes; kept as data by %s\n", calls, echoed,
                fmt::format("{}", fmt::join(kept, ", ")).c_str());
    EXPECT_GT(calls, 40);
    EXPECT_GT(echoed, 10);
    // The server still answers.
    s.request(3, "ping");
    EXPECT_TRUE(s.response(3).contains("result"));
}

// A slice nested thousands of levels deep, wherever the toolkit would meet the nest, beside the
// phantom's good files or alone: open_dataset answers (the good files open; alone, the refusal
// names the file and its nesting), and the server answers ping after each.
TEST(McpHostileCalls, DeepNestsAreRefusedAndTheServerAnswersOn) {
    Roots roots;
    namespace hostile = qrv::testing::hostile;
    ServerPipe s([&](server::Options& o) { o = server::session_options(session::Session(roots.config())); });
    s.initialize();
    int id = 10;
    for (hostile::NestAt at :
         {hostile::NestAt::AfterMeta, hostile::NestAt::LyingMeta, hostile::NestAt::ExplicitBehindImplicit,
          hostile::NestAt::ImplicitBehindExplicit, hostile::NestAt::Deflated, hostile::NestAt::InsideUnknown})
        for (int levels : {65, 4'000, 8'000, 20'000}) {
            SCOPED_TRACE(fmt::format("{} / {}", hostile::nest_at_name(at), levels));
            const std::string folder = fmt::format("case_{}_{}", static_cast<int>(at), levels);
            fs::create_directories(roots.base / "r1" / folder);
            hostile::deep_slice(qrv::testing::phantom_master() / "CT_000.dcm", roots.base / "r1" / folder / "deep.dcm",
                                levels, at);
            const json answer = s.call_result(++id, "open_dataset", {{"path", "root1/" + folder}});
            const std::string text = answer.dump();
            EXPECT_TRUE(answer.value("isError", false)) << text.substr(0, 600);
            EXPECT_NE(text.find("deep.dcm"), std::string::npos) << text.substr(0, 600);
            EXPECT_NE(text.find("its sequences nest more than 64 levels deep"), std::string::npos)
                << text.substr(0, 600);
            s.request(++id, "ping");
            EXPECT_TRUE(s.response(id).contains("result"));
        }
}

}  // namespace
}  // namespace qrv::mcp
