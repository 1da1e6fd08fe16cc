// The 4D groups of a dataset: their listing, and finding one by its number or name.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::fourd {

// The groups that are not dissolved, numbered by their position in the full list, with their
// members and default reference.
Result<nlohmann::json> list_4d_groups(const mcp::session::Session& s, const DatasetArgs& args);

// The 0-based position of the group a client names: a group number ("1", "+1") when it names a
// group that is not dissolved, else the first such group whose name matches ignoring ASCII case;
// "no 4D group '{}' in {}; there are {} (see list_4d_groups)" otherwise.
Result<std::size_t> group_index(const mcp::session::Dataset& d, std::string_view text);

}  // namespace qrv::mcp::tools::fourd
