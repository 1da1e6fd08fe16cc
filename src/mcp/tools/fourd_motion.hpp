// The 4D motion tools: the motion run over a group's phases, filed under a run handle, and its
// report read back later as JSON and CSV.
#pragma once

#include <nlohmann/json.hpp>

#include "analysis/motion_report.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::fourd {

// The report as the client reads it: tracks, correlations, registration quality and ITVs, names
// cleaned, numbers rounded (mm and cm³ to 2 decimals, Dice, r and p to 3; ITV margins as they are).
nlohmann::json report_json(const motion::MotionReport& report);

// "analyse_motion": registers the reference phase to every other taking-part phase, measures the
// targets, files the ITV (and per-phase) series and the run.
Result<nlohmann::json> analyse_motion(mcp::session::Session& s, const MotionArgs& args, progress::Progress& progress);

}  // namespace qrv::mcp::tools::fourd

namespace qrv::mcp::tools::analysis {

// "motion_report": a filed run's report again, with its CSV unless asked not to.
Result<nlohmann::json> motion_report(const mcp::session::Session& s, const RunArgs& args);

}  // namespace qrv::mcp::tools::analysis
