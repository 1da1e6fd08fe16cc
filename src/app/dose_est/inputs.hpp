// What the "Dose estimation" table is computed from: the workspace's dose candidates, the dose in
// use and the key over the table's inputs (kept between frames while they stay).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/windows/context.hpp"

namespace qrv::app::dose_est {

// The workspace's dose grids of the chosen kind (both kinds present) with their labels.
std::vector<std::pair<std::size_t, std::string>> dose_est_candidates(const windows::Context& app, int ws);
// The dose the table uses: the chosen one, else the active one, else the first candidate.
std::optional<std::size_t> dose_est_dose(const windows::Context& app, int ws);
std::uint64_t dose_est_key(const windows::Context& app, int ws, std::optional<std::size_t> dose);
// The same key, hashed again only when the section's inputs, the change counter or the shown
// set's structures changed since the last call.
std::uint64_t current_key(const windows::Context& app, int ws, std::optional<std::size_t> dose);
}  // namespace qrv::app::dose_est
