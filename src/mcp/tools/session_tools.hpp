// The dataset tools: opening and describing a dataset, listing its structures, closing it, and
// the summary of the whole session.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "geometry/geometry.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::session {

using mcp::session::Dataset;
using Session = mcp::session::Session;

// Resolves, loads (folder walks keep only files whose real path lies inside a readable folder),
// checks the headers for identifying data, applies the policy and files the dataset.
Result<nlohmann::json> open_dataset(Session& s, const OpenArgs& args, progress::Progress& progress);
// The description of a dataset (series, 4D groups, structure sets, segmentations, doses, plans).
nlohmann::json describe(const Dataset& d);
Result<nlohmann::json> describe_dataset(const Session& s, const DatasetArgs& args);
Result<nlohmann::json> list_structures(const Session& s, const DatasetArgs& args);
Result<nlohmann::json> close_dataset(Session& s, const DatasetArgs& args);
Result<nlohmann::json> describe_session(const Session& s);

// "{} file(s) were skipped: they lead outside the readable folders": what every walking tool
// says about links out of the roots (a count, never the names).
std::string skipped_links_warning(std::size_t count);

// A vector as [x, y, z] rounded to 2 decimals (halves away from zero); non-finite as null.
nlohmann::json vec3(const geometry::Vec3& v);
// A number rounded to 2 decimals, null when not finite.
nlohmann::json round2(double v);

}  // namespace qrv::mcp::tools::session
