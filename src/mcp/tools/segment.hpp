// The segmentation tools: the organs and the patient outline of one image series.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "bodymask/bodymask.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::segment {

// Nothing when no bytes are missing or downloads are allowed; otherwise the refusal naming the
// `label` weights and the missing size.
Status refuse_download(bool allowed, std::uint64_t missing_bytes, std::string_view label);

// Runs the organ models on one series and files each organ found (or each one in `keep`) as a
// segment of a segmentation series bound to that series, largest first. The weights are checked
// before anything is loaded.
Result<nlohmann::json> segment_organs(mcp::session::Session& s, const OrgansArgs& args, progress::Progress& progress);

// The outline options the tool uses for a series of `modality`: the MR settings for "MR" in any
// letter case, the CT ones for everything else; the network on for `model_assisted`.
bodymask::BodyOptions body_options(std::string_view modality, bool model_assisted);

// Contours the patient outline of one series and files it as one segment ("BODY" by default,
// green) of a segmentation series bound to that series.
Result<nlohmann::json> segment_body(mcp::session::Session& s, const BodyArgs& args, progress::Progress& progress);

}  // namespace qrv::mcp::tools::segment
