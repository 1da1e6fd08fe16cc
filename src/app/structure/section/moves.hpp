// Rigid moves of the selected structure and what they share: the move origin that "Reset" puts
// back, the move log (read by dose estimation), the user axis in voxel and patient coordinates and
// its file. GUI thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/model/model.hpp"
#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/section_state.hpp"
#include "base/error.hpp"
#include "geometry/rigid.hpp"

namespace qrv::app {
namespace editor {
struct StructTools;
}  // namespace editor
}  // namespace qrv::app

namespace qrv::app::structedit {

// The workspace's selected structure (volume, valid set and ROI) as a key; nothing without one.
std::optional<StructKey> selected_key(const editor::EditingView& ctx, int ws);
// Where the keyed structure is now: its indices when the structure at them still has the key's
// identity. Nothing once it was removed or replaced.
bool key_holds(const Model& model, const StructKey& key);

// Appends a step for the selected structure (tied to undo step `undo`, 0 for none) and raises
// `moves`; nothing without a selected structure.
void log_move(const editor::Editing& ctx, int ws, MoveStep step, std::uint64_t undo = 0);
// Keeps the selected structure's contours before its first move (the first origin stays).
void remember_origin(const editor::Editing& ctx, int ws);
// Drops every log entry of the structure and raises `moves`.
void reset_moves(const editor::Editing& ctx, const StructKey& key);
// The structure moved last and the summary of all its entries.
std::optional<std::pair<std::string, MoveSummary>> move_summary(const editor::StructTools& tools);

// The serial of the newest contour undo step (0 when there is none).
std::uint64_t newest_undo(const editor::EditingView& ctx);
// Moves the selected structure by a rigid transform in grid mm (rasterised, resampled, traced
// again) as one undo step; true when applied. A locked set gets the notice.
bool rigid_edit(const editor::Editing& ctx, int ws, const geometry::Rigid& rigid);
// The selected structure's centroid in grid mm; (0, 0, 0) without one.
Vec3d edit_centroid_mm(const editor::EditingView& ctx, int ws, const Vec3d& spacing);

// The user axis of this workspace in patient mm.
std::optional<AxisPoints> axis_patient(const editor::EditingView& ctx, int ws);
// Places the axis in this workspace from patient points (and switches Keep on).
void set_axis_patient(const editor::Editing& ctx, int ws, const AxisPoints& points);
// Whether the axis can be used in this workspace (drawn or kept, this workspace, not degenerate).
bool axis_usable(const editor::EditingView& ctx, int ws);

// The axis file: a comment line and two lines of "{:.4} {:.4} {:.4}".
std::string axis_file_text(const AxisPoints& points);
Result<AxisPoints> parse_axis_file(std::string_view text);
// Reads at most 64 KiB of a regular file and parses it.
Result<AxisPoints> read_axis_file(const std::filesystem::path& path);
// Written under a temporary name and renamed into place.
Status write_axis_file(const std::filesystem::path& path, const AxisPoints& points);

// A hand drag of the selected structure in a view. The start remembers the origin; each frame
// moves the structure by its shift in grid mm, the part along the stack axis only in whole slices
// (the rest carried in `axis_drag_mm`). The first frame that moves it pushes the drag's one undo
// step and logs a Hand entry; later frames add to that entry. A locked set gets the notice and
// nothing moves or is logged. False when the drag cannot move anything.
bool hand_drag_start(const editor::Editing& ctx, int ws);
void hand_drag_step(const editor::Editing& ctx, int ws, const Vec3d& shift_mm);
void hand_drag_end(const editor::Editing& ctx);

}  // namespace qrv::app::structedit
