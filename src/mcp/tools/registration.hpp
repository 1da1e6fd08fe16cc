// The registration tools: registering one series onto another, describing a filed registration
// again, and carrying structures across one.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "analysis/reg_service.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"
#include "registration/reg_params.hpp"

namespace qrv::mcp::tools::reg {

using Session = mcp::session::Session;

// "elastix_rigid", "elastix_bspline" or "plastimatch_bspline", exactly.
Result<registration::RegMethod> parse_method(std::string_view text);
constexpr std::string_view default_method() { return "elastix_rigid"; }

// The optional numbers a tool passes on to a registration run.
struct ParamInputs {
    std::optional<std::uint32_t> levels, iterations, samples;
    std::optional<double> grid_spacing_mm;
    std::optional<float> fixed_threshold;
    std::optional<double> regularization;
    std::optional<std::string> metric;
};

// The server's defaults with each present value clamped into its range; only an unknown metric
// text is refused.
Result<registration::RegParams> build_params(registration::RegMethod method, const ParamInputs& in);

// The quality analysis of a run as the tools report it.
nlohmann::json analysis_json(const registration::RegistrationResult& result);
// The same for a registration's answer: its warnings and notes are the answer's, each once, and
// its verdict ("sound", "held", "failed") and held mark are added.
nlohmann::json analysis_json(const reg_service::Answer& answer);

Result<nlohmann::json> register_series(Session& s, const RegisterArgs& args, progress::Progress& progress);
Result<nlohmann::json> describe_registration(const Session& s, const RegArgs& args);
Result<nlohmann::json> propagate(Session& s, const PropagateArgs& args, progress::Progress& progress);
// The transform sampled over the fixed volume and written as a Deformable Spatial Registration
// object into a new subfolder of the output folder.
Result<nlohmann::json> export_registration(Session& s, const ExportRegArgs& args, progress::Progress& progress);

}  // namespace qrv::mcp::tools::reg
