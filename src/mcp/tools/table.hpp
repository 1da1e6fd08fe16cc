// The tool table the handler lists, and the dispatch of one call to its tool.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tool_spec.hpp"
#include "mcp/tools/args.hpp"

namespace qrv::mcp::tools {

// The tools that only read the session: while a computation runs they are answered from the
// state the last finished call left.
inline constexpr std::array<std::string_view, 3> read_only_tools{"describe_session", "describe_dataset",
                                                                 "list_structures"};

// The dataset a read-only call names ("" for describe_session), or its reading failure with the
// context "arguments of {name}" as dispatch gives it.
Result<std::string> read_only_dataset(std::string_view name, nlohmann::json arguments);

// The tools in table order, each with its argument record's root schema; built once.
ToolTable specs();

// The root JSON Schema (draft 2020-12) of an argument record.
template <args::Record R>
nlohmann::json schema_of() {
    return args::root_schema<R>();
}

// Runs one call: null arguments read as {}; an unknown name fails with "unknown tool '{}'";
// a reading failure carries the context "arguments of {name}"; the tool's own result or failure
// is returned unchanged (not yet redacted).
Result<nlohmann::json> dispatch(session::Session& session, std::string_view name, nlohmann::json arguments,
                                progress::Progress& progress);

}  // namespace qrv::mcp::tools
