// Derived structures in the viewer: operands found by name, the fingerprint of their geometry,
// the status of every structure of the selected set, recipes written, marked and reopened, and
// background updates landed on the same structure. GUI thread except the job body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/section_state.hpp"
#include "base/error.hpp"

namespace qrv::app::structedit {

// Where the operand of that name is now: the selected set first, then every set, then segments.
std::optional<ItemRef> resolve_dep(const editor::EditingView& ctx, int ws, std::string_view name);
// The fingerprint of the operands' geometry and margins (never 0).
Result<std::uint64_t> dep_fingerprint(const editor::EditingView& ctx, int ws, const derived::Derived& expr);
// Brings the workspace's statuses up to date (only when something changed).
void refresh_derived(const editor::Editing& ctx, int ws);
// The status of one ROI of the selected set (after `refresh_derived`).
std::optional<DerivedStatus> derived_status(const editor::EditingView& ctx, int ws, std::size_t roi);
// "up to date", "needs update", "overridden by hand".
const char* status_word(DerivedStatus s);
const char* status_glyph(DerivedStatus s);
std::array<std::uint8_t, 3> status_rgb(DerivedStatus s);
// Stores the recipe on the structure (none clears it); the change counter rises.
void write_derived(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi,
                   const std::optional<derived::Derived>& recipe);
// Starts the background update of one structure.
void start_derived_update(const editor::Editing& ctx, int ws, std::size_t set, std::size_t roi);
// Updates every structure of the selected set that needs it, one after the other.
void update_all_derived(const editor::Editing& ctx, int ws);
// Files a finished update.
void land_derived(const editor::Editing& ctx, int ws, Result<DerivedResult> result);
// Polls the update job, lands its result and starts the next queued entry.
void poll_derived(const editor::Editing& ctx);

}  // namespace qrv::app::structedit
