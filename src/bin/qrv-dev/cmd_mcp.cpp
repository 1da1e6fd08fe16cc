// `qrv-dev mcp-call --config FILE TOOL JSON [TOOL JSON …]`: runs the calls, in order, in one
// in-process server session and prints one compact JSON line per call: {"tool", "result"} or
// {"tool", "error"} (the redacted failure text the client would see).
// `qrv-dev mcp-schemas`: prints the tool table (name, computing, description, schema).
#include <iostream>

#include <fmt/format.h>

#include "bin/qrv-dev/command.hpp"
#include "mcp/config.hpp"
#include "mcp/core.hpp"
#include "mcp/tools/table.hpp"

namespace qrv::dev {
namespace {

int run_mcp_call(const Args& args) {
    if (args.size() < 2 || args[0] != "--config" || (args.size() - 2) % 2 != 0) return usage_error("mcp-call");
    auto config = mcp::config::Config::load(args[1]);
    if (!config) return fail_with(fmt::format("{:#}", config.error()));
    mcp::Core core{mcp::session::Session(std::move(*config))};
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
        nlohmann::json arguments = nlohmann::json::parse(args[i + 1], nullptr, false);
        if (arguments.is_discarded()) return fail_with(fmt::format("the arguments of call {} are not JSON", i / 2));
        progress::Progress progress;
        auto out = core.call_public(args[i], std::move(arguments), progress);
        nlohmann::json line{{"tool", args[i]}};
        if (out)
            line["result"] = std::move(*out);
        else
            line["error"] = out.error().text;
        std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
    return 0;
}

int run_mcp_schemas(const Args& args) {
    if (!args.empty()) return usage_error("mcp-schemas");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    const mcp::ToolTable table = mcp::tools::specs();
    for (const auto& spec : *table) {
        nlohmann::ordered_json row;
        row["name"] = spec.name;
        row["computing"] = spec.computing;
        row["description"] = spec.description;
        row["schema"] = nlohmann::ordered_json::parse(spec.schema.dump());
        out.push_back(std::move(row));
    }
    print_json(out);
    return 0;
}

Register call_reg("mcp-call", {"mcp-call --config FILE TOOL JSON [TOOL JSON ...]",
                               "run MCP tool calls in one in-process session, one JSON line each", run_mcp_call});
Register schemas_reg("mcp-schemas",
                     {"mcp-schemas", "print the MCP tool table with its argument schemas", run_mcp_schemas});

}  // namespace
}  // namespace qrv::dev
