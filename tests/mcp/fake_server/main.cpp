// qrv-mcp-fake: the MCP server's protocol side over a small table of test tools, for the raw-pipe
// and client tests that need a slow, a throwing or a cancellable tool.
//   qrv-mcp-fake [--timeout-ms N] [--no-audit]
// The audit log goes where the real server's goes (the data folder's mcp).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "mcp/server.hpp"

namespace {

using qrv::mcp::server::json;
using qrv::mcp::server::ToolResult;

json object_schema(json properties) {
    return json{{"additionalProperties", false}, {"properties", std::move(properties)}, {"type", "object"}};
}

std::shared_ptr<const std::vector<qrv::mcp::ToolSpec>> table() {
    auto t = std::make_shared<std::vector<qrv::mcp::ToolSpec>>();
    t->push_back(
        {object_schema(
             {{"ms", {{"type", "integer"}}}, {"steps", {{"type", "integer"}}}, {"drop", {{"type", "boolean"}}}}),
         "slow", "Sleeps for ms milliseconds in steps, reporting progress and stopping when cancelled.", true});
    t->push_back({object_schema(json::object()), "boom", "Breaks an invariant (throws).", true});
    t->push_back({object_schema({{"text", {{"type", "string"}}}}), "fail", "Fails with the given text.", false});
    t->push_back({json(true), "echo", "Returns its arguments.", false});
    return t;
}

ToolResult call(const std::string& tool, json args, qrv::progress::Progress& p) {
    if (tool == "echo") return json{{"args", args}};
    if (tool == "fail")
        return std::unexpected(args.is_object() && args.value("text", json()).is_string()
                                   ? args["text"].get<std::string>()
                                   : std::string("failed"));
    if (tool == "boom") throw std::runtime_error("boom");
    if (tool == "slow") {
        const long ms =
            args.is_object() && args.value("ms", json()).is_number_integer() ? args["ms"].get<long>() : 1000;
        const long steps = args.is_object() && args.value("steps", json()).is_number_integer()
                               ? std::max(1L, args["steps"].get<long>())
                               : 10;
        const bool drop = args.is_object() && args.value("drop", false);
        for (long i = 0; i < steps; ++i) {
            if (p.cancelled()) return std::unexpected(std::string("cancelled"));
            // With drop, the fraction falls back at the half-way stage, as a new stage would.
            float f = static_cast<float>(i) / static_cast<float>(steps);
            if (drop && i >= steps / 2) f -= 0.4f;
            // With hold, the fraction stands still while the messages change, as a loop that
            // counts its items in the message alone would.
            if (args.is_object() && args.value("hold", json()).is_number()) f = args["hold"].get<float>();
            p.report(fmt::format("step {}", i), f);
            // The step's sleep in slices, so that a cancel is seen within milliseconds.
            const auto step_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms / steps);
            while (!p.cancelled() && std::chrono::steady_clock::now() < step_end)
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    std::chrono::milliseconds(5), step_end - std::chrono::steady_clock::now()));
        }
        if (p.cancelled()) return std::unexpected(std::string("cancelled"));
        return json{{"slept_ms", ms}};
    }
    return std::unexpected(fmt::format("unknown tool '{}'", tool));
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    qrv::mcp::server::Options o;
    o.tools = table();
    o.call = call;
    o.diagnostic = [](std::string_view line) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    bool audit = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--timeout-ms" && i + 1 < argc)
            o.job_timeout = std::chrono::milliseconds(std::atol(argv[++i]));
        else if (a == "--no-audit")
            audit = false;
    }
    o.audit = std::make_shared<const qrv::mcp::audit::Audit>(qrv::mcp::server::audit_folder(audit));
    auto r = qrv::mcp::server::serve_stdio(std::move(o));
    if (!r) {
        std::fprintf(stderr, "qrv-mcp: %s\n", r.error().chain().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    std::fflush(stderr);
    std::_Exit(0);
}
