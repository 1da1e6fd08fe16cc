// The "Dose estimation" section of the module panel: the workspace and dose choice, the metric
// columns, the table kept current from a key over its inputs (recomputed in a job when the key
// changes, the old rows shown meanwhile), exclusions and the CSV export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qrv::app {
class ViewerApp;
}

namespace qrv::app::dose_est {

// The workspace's dose grids of the chosen kind (both kinds present) with their labels.
std::vector<std::pair<std::size_t, std::string>> dose_est_candidates(const ViewerApp& app, int ws);
// The dose the table uses: the chosen one, else the active one, else the first candidate.
std::optional<std::size_t> dose_est_dose(const ViewerApp& app, int ws);
std::uint64_t dose_est_key(const ViewerApp& app, int ws, std::optional<std::size_t> dose);
// The same key, hashed again only when the section's inputs, the change counter or the shown
// set's structures changed since the last call.
std::uint64_t current_key(ViewerApp& app, int ws, std::optional<std::size_t> dose);
// Table upkeep: starts a computation when the key differs and none runs.
void start_dose_est(ViewerApp& app);
// Installs a finished computation.
void poll_dose_est(ViewerApp& app);
// The section (collapsing header and, expanded, its body).
void dose_est_section(ViewerApp& app);
void dose_est_body(ViewerApp& app);

}  // namespace qrv::app::dose_est
