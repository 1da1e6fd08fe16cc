// One row of the MCP server's tool table: what the request handler lists to clients.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qrv::mcp {

struct ToolSpec {
    nlohmann::json schema;  // the root JSON Schema of the tool's argument record
    std::string name;
    std::string description;
    // Loads, computes or writes and may run for long: the handler also offers a background twin.
    bool computing = false;
    // Only reads the session: while a computation runs, it is answered from the state the last
    // finished call left instead of being refused as busy.
    bool read_only = false;
};

// Built once at start-up and shared read-only with the request handler.
using ToolTable = std::shared_ptr<const std::vector<ToolSpec>>;

}  // namespace qrv::mcp
