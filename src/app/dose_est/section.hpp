// The "Dose estimation" section of the module panel: the workspace and dose choice, the metric
// columns, the table kept current from a key over its inputs (recomputed in a job when the key
// changes, the old rows shown meanwhile), exclusions and the CSV export.
#pragma once

#include "app/dose_est/inputs.hpp"
#include "app/state/windows/context.hpp"

namespace qrv::app::dose_est {

// Table upkeep: starts a computation when the key differs and none runs.
void start_dose_est(const windows::Context& app);
// Installs a finished computation.
void poll_dose_est(const windows::Context& app);
// The section (collapsing header and, expanded, its body).
void dose_est_section(const windows::Context& app);
void dose_est_body(const windows::Context& app);

}  // namespace qrv::app::dose_est
