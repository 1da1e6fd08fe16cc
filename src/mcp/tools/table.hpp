// The tool table the handler lists, and the dispatch of one call to its tool.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tool_spec.hpp"
#include "mcp/tools/args.hpp"

namespace qrv::mcp::tools {

// The tools that only read the session: while a computation runs they are answered from the
// state the last finished call left.
inline constexpr std::array<std::string_view, 6> read_only_tools{"describe_session",      "describe_dataset",
                                                                 "list_structures",       "list_4d_groups",
                                                                 "describe_registration", "motion_report"};

// What a read-only call asks for, as the answers kept for it are filed: the tool and what its
// arguments name ("describe_dataset\nds1"), and the failure of a call whose handle names nothing
// open ("no open dataset 'ds9'").
struct ReadOnlyKey {
    std::string key;
    std::string missing;
};
// The key of a read-only call, or its reading failure with the context "arguments of {name}" as
// dispatch gives it.
Result<ReadOnlyKey> read_only_key(std::string_view name, nlohmann::json arguments);
// Every read-only call the session can answer now (each tool on each handle it takes, with each
// value of its switches): what is kept while a computation runs.
std::vector<std::pair<std::string, nlohmann::json>> read_only_calls(const session::Session& session);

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
