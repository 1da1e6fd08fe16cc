// The DVH tool: dose-volume histograms of a dataset's structures against one of its dose grids,
// with metrics, an optional constraint protocol and CSV texts.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::analysis {

// A value rounded to `decimals` places, halves away from zero; null when not finite.
nlohmann::json rounded(double v, int decimals);

Result<nlohmann::json> compute_dvh(mcp::session::Session& s, const DvhArgs& args, progress::Progress& progress);

}  // namespace qrv::mcp::tools::analysis
