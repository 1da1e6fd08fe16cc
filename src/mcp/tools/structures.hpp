// The structure tools: combining structures of a dataset into a new segment, and comparing two
// structures on one lattice.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "masks/structops.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::segment {

// The six directions of a client's margin: each its own key, else `uniform_mm`, else 0.
structops::Margin resolve(const std::optional<MarginArg>& margin);

Result<nlohmann::json> combine_structures(mcp::session::Session& s, const CombineArgs& args,
                                          progress::Progress& progress);

}  // namespace qrv::mcp::tools::segment

namespace qrv::mcp::tools::analysis {

Result<nlohmann::json> compare_structures(mcp::session::Session& s, const CompareArgs& args,
                                          progress::Progress& progress);

}  // namespace qrv::mcp::tools::analysis
