// Contour drawing in the slice views: new structures, the structure under edit as a stack on the
// drawing plane and its write-back, the contour undo list, strokes of the Polygon, Spline, Free and
// Live wire tools and how they land, the contour Brush and Nudge, Ctrl-click picking, the
// interpolation preview and small helpers of the editor. GUI thread only; nothing starts a job.
//
// Drawing works in voxel coordinates of the workspace's displayed volume. A view plane 0 (axial),
// 1 (sagittal) or 2 (coronal) cuts the stack along axis 2, 0 or 1.
//
// The logic reads and writes only the model (workspaces, change counter, status and notice), the
// editor's own state and the display window: it runs without a window or the GUI toolkit. The
// views and bars call it through the few overloads at the end that take the viewer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/structure/tools/context_fwd.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "contours/contours.hpp"

namespace qrv::app {
struct Model;
}  // namespace qrv::app

namespace qrv::app::editor {

// What an edit changes: the model, the editor's state, and the display window (centre, width)
// that the live wire and the Brush's grey-level bands read.
struct Drawing {
    Model& model;
    StructTools& tools;
    std::pair<float, float> window;
};
// The same, read-only.
struct DrawingView {
    const Model& model;
    const StructTools& tools;
    std::pair<float, float> window;
    DrawingView(const Model& m, const StructTools& t, std::pair<float, float> w) : model(m), tools(t), window(w) {}
    // Implicit: a call that only reads takes a `Drawing` as it is.
    DrawingView(const Drawing& d) : model(d.model), tools(d.tools), window(d.window) {}
};
// The editor's part of its context (`editor::editing(app)` where the viewer is held).
Drawing drawing(const Editing& ctx);
DrawingView drawing(const EditingView& ctx);

// The stack axis of a view plane, and the view plane of a stack axis.
// Whether a region holds a ring of at least three points.
bool has_ring(const contours::Region& r);
// The region of a stack's slice at `level`, if it has one.
const contours::Region* region_at(const contours::Stack& st, std::uint64_t level);
unsigned axis_of_plane(int plane);
int plane_of_axis(unsigned axis);
// "sagittal", "coronal" or "axial" for axes 0, 1 and 2.
const char* axis_name(unsigned axis);

// A new empty structure (name, or "ROI {n}"; palette colour; the next ROI number) in the
// workspace's selected structure set, or in a new set "Contours" when there is none; selected for
// editing. Nothing without a volume or when the set is locked (with the notice).
std::optional<std::size_t> new_roi(const Drawing& d, int ws, std::optional<std::string> name,
                                   std::string_view roi_type);
// "'{}' is locked. Unlock it in the RT structures list to change it." naming the selected set.
void locked_notice(const Drawing& d, int ws);
// Whether the workspace's selected structure set exists and is locked.
bool selected_set_locked(const DrawingView& d, int ws);
// The name and colour of the structure selected for editing.
std::optional<std::pair<std::string, Rgb>> edit_roi_name(const DrawingView& d, int ws);

// Makes the edit stack hold that structure on that axis at the current change counter.
bool working_stack(const Drawing& d, int ws, std::size_t set, std::size_t roi, unsigned axis);
// Writes the edit stack back into its structure (as axial contours).
void flush_edit(const Drawing& d);
// Marks a derived structure as edited by hand (once).
void mark_overridden(const Drawing& d, int ws, std::size_t set, std::size_t roi);

// Snapshots the structure's contours before an edit (at most 32 snapshots are kept).
void push_roi_undo(const Drawing& d, int ws, std::size_t set, std::size_t roi);
// Restores the newest snapshot of the workspace into the structure it was taken of (found by the
// set's SOP Instance UID and the ROI Number); a gone structure consumes it, a locked set keeps it.
void undo_roi_edit(const Drawing& d, int ws);

// Adds a point (voxel coordinates) to the stroke of that view, starting a new stroke for another.
void draw_point(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p);
// Lands the stroke on the structure under edit, as the draw mode and the tool in hand say.
void commit_draw(const Drawing& d);
// The closed centripetal Catmull-Rom ring through the points, 12 samples per segment.
std::vector<contours::Point> spline_ring(std::span<const contours::Point> points);
// The points of the stroke projected on its plane, shaped as `commit_draw` would for Spline
// (for the previews): voxel coordinates at the stroke's level.
std::vector<std::array<double, 3>> draw_preview(const DrawingView& d);

// One step of the contour brush at `p` (voxel coordinates); `first` is the drag's first step. It
// cuts with `alt`, the erase switch or Subtract, and in Auto when the drag starts outside.
void brush_step(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p, bool first, bool alt);
// The brush drag's release: sagittal and coronal drags are written back now. A drag that changed
// nothing leaves the reason for the tool's row (`tool_note`).
void brush_release(const Drawing& d, int plane);
// Why the last stroke changed nothing, while the tool and drawing mode it was made with are in
// hand: "Auto starts outside the structure: it cuts; choose Extend to add" and the like.
std::optional<std::string> tool_note(const StructTools& t);
// One step of Nudge from `prev` to `p`; true when the outline moved (one undo step).
bool nudge_step(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& prev,
                const std::array<double, 3>& p);
// Ctrl-click: selects the visible structure whose region on that slice contains the point and
// has the smallest area; true when one was picked.
bool pick_roi_at(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p);

// The brush stamp cut down to the voxels of the slice in the brush's grey-level band (the piece
// under the pointer, else the largest), traced into rings; empty when no voxel qualifies.
std::vector<contours::Poly> smart_stamp(const DrawingView& d, const volume::Volume& v, unsigned axis, std::size_t level,
                                        const contours::Poly& stamp, contours::Point pointer);
// The 4-connected piece of a w × h mask holding `at` when set, else the largest (the later on a
// tie); the mask is rewritten to hold only it.
void keep_one_piece(std::vector<std::uint8_t>& mask, std::size_t w, std::size_t h,
                    std::optional<std::pair<std::size_t, std::size_t>> at);

// The interpolation preview of the structure under edit (rebuilt once per change).
void refresh_interp(const Drawing& d, int ws);
// Copies of the preview's slices: all, or the one at `level`.
std::vector<std::pair<std::uint64_t, contours::Region>> accept_interp(const DrawingView& d, bool all,
                                                                      std::uint64_t level);
// The preview's rings on one view slice, in voxel coordinates; none while "Show" is off.
std::vector<std::vector<std::array<double, 3>>> interp_preview_at(const DrawingView& d, int ws, int plane,
                                                                  std::size_t level);

// The slice of the drawing plane shown in the workspace.
std::size_t edit_level(const DrawingView& d, int ws);
// "Slice 56 of 134" for level 55 of 134: counted from 1, as the view's header counts.
std::string slice_label(std::size_t level, std::size_t total);
// Moves the structure under edit so that its centre lies at the crosshair.
bool move_to_crosshair(const Drawing& d, int ws);
// Keeps the slices outside [first, last] and those `step` apart from first inside it.
void thin_slices(contours::Stack& stack, std::uint64_t first, std::uint64_t last, std::uint64_t step);

// ---- live wire ----

// A live-wire click at `p` on a view slice: anchors the path along the edge from the last anchor.
void wire_click(const Drawing& d, int ws, int plane, std::size_t level, const std::array<double, 3>& p);
// The image pixel of a voxel point on that view slice (nothing outside the image).
std::optional<livewire::Pixel> wire_pixel(const volume::Volume& v, int plane, const std::array<double, 3>& p);
// A pixel of a view slice as voxel coordinates.
std::array<double, 3> wire_voxels(const volume::Volume& v, int plane, std::size_t level, livewire::Pixel px);

}  // namespace qrv::app::editor
