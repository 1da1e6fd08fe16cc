// The structure editor's state (one field of the viewer). It holds the editor's settings and the drawing session of the
// slice views: the structure under edit cut into a stack, the interpolation preview, the live wire, the region-grow
// session and the pointer drag of the tools. Nothing of it is saved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/structure/tools/section_state.hpp"
#include "app/widgets/item_ref.hpp"
#include "contours/contours.hpp"
#include "contours/livewire.hpp"
#include "masks/segmentation.hpp"

namespace qrv::workflow::group {
struct PhaseCopy;
}  // namespace qrv::workflow::group

namespace qrv::app::editor {

using Rgb = std::array<std::uint8_t, 3>;

// The display colours of new structures and segments, in the order they are handed out.
inline constexpr std::array<Rgb, 8> kPalette{{{255, 89, 94},
                                              {138, 201, 38},
                                              {25, 130, 196},
                                              {255, 202, 58},
                                              {106, 76, 147},
                                              {255, 121, 198},
                                              {82, 255, 213},
                                              {251, 133, 0}}};

// The drawing tools (`seg_tool`).
enum SegTool : int {
    kNone = 0,
    kPaint = 1,
    kErase = 2,
    kGrow = 3,
    kPolygon = 4,
    kSpline = 5,
    kFree = 6,
    kNudge = 7,
    kBrush = 8,
    kLiveWire = 9,
};
inline bool is_contour_tool(int tool) { return tool >= kPolygon && tool <= kLiveWire; }

// The structure under edit on the drawing plane's axis, stamped with the change counter it was
// built at (or last written back at).
struct EditStack {
    contours::Stack stack;
    int ws = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
    std::uint64_t version = 0;
};

// A sagittal or coronal brush drag on a structure held on axial slices: the view slice as a voxel
// mask (w columns along the plane's first in-plane axis, h rows along z), stamped per step and
// written into the axial contours at the release.
struct BrushRaster {
    int ws = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
    unsigned axis = 0;
    std::size_t level = 0;
    std::size_t w = 0;
    std::size_t h = 0;
    std::vector<std::uint8_t> mask;
    // The first and last row a stamp touched.
    std::optional<std::pair<std::size_t, std::size_t>> rows;
};

// The interpolated slices of the structure under edit (only the new ones).
struct InterpPreview {
    contours::Stack stack;
    int ws = 0;
    std::size_t set = 0;
    std::size_t roi = 0;
    unsigned axis = 2;
    std::uint64_t version = 0;
};

// Which view a contour stroke belongs to; its points are `draw_stroke`.
struct StrokeKey {
    int ws = 0;
    std::size_t level = 0;
    std::uint8_t plane = 0;
    bool operator==(const StrokeKey&) const = default;
};

// The live wire of one slice.
struct WireState {
    std::optional<livewire::Pixel> anchor;
    livewire::Costs costs;
    std::optional<livewire::Tree> tree;
    int ws = 0;
    std::size_t level = 0;
    std::array<float, 2> window{0.0f, 0.0f};
    bool learn = true;
    std::uint8_t plane = 0;
};

// The region-grow session of the Grow tool.
struct GrowSession {
    int ws = 0;
    float level = 1.0f;
    float press_height = 0.0f;
    bool capped = false;
};

// The pointer drag of a tool in a view: its workspace, plane and slice, the previous pointer
// point (voxel coordinates) and whether the next step is the drag's first.
struct ToolDrag {
    int ws = 0;
    std::uint8_t plane = 0;
    std::size_t level = 0;
    std::array<double, 3> prev{0.0, 0.0, 0.0};
    bool first = true;
};

// Why a brush drag cuts: it adds; Auto started it outside the structure; Subtract, the erase
// switch or Alt asked for it.
enum BrushCut : std::uint8_t { kBrushAdds = 0, kAutoCuts = 1, kAskedCut = 2 };

// Why a stroke left the structure as it was, with the tool and drawing mode it was made with: the
// tool's row shows it while both stay.
struct ToolNote {
    int tool = 0;
    std::uint8_t mode = 0;
    std::string text;
};

// What the mask readout showed last, and for which state of which segment.
struct ReadoutCache {
    const void* segment = nullptr;
    std::uint64_t revision = 0;
    std::uint64_t model = 0;
    bool valid = false;
    std::size_t slices = 0;
    std::size_t voxels = 0;
};

struct StructTools {
    // ---- the drawing tools ----
    // Drawing tools: 0 none; 1 Paint, 2 Erase, 3 Grow; 4 Polygon, 5 Spline, 6 Free, 7 Nudge, 8 Brush,
    // 9 Live wire.
    int seg_tool = 0;
    float brush_radius = 5.0f;  // mm, 0.5 to 80
    // The drawing tools are unfolded on the tool bar.
    bool tools_open = false;
    segmentation::GrowState grow;
    bool grow_drag = false;  // a region-grow drag runs in a view
    // The points of the contour stroke under way (its view is `stroke`).
    std::optional<std::vector<std::array<double, 3>>> draw_stroke;
    // The contour undo steps, oldest first.
    std::vector<RoiSnapshot> roi_undo;
    // The region-grow preview, one byte per voxel, the voxels it has set, and a counter that rises
    // with every change of it.
    std::vector<std::uint8_t> stroke_mask;
    std::vector<std::uint32_t> stroke_voxels;
    std::uint64_t stroke_revision = 0;

    // ---- the editor section ----
    int ws = 0;
    unsigned max_points = 200;
    unsigned smooth_passes = 1;
    unsigned thin_every = 2;
    float drop_under_cm2 = 0.05f;
    float seg_margin_mm = 3.0f;
    bool shown = false;
    bool interp_show = false;
    bool edit_segment = false;
    std::optional<std::uint8_t> open_part;

    // ---- drawing settings ----
    std::uint8_t draw_mode = 0;  // 0 auto, 1 extend, 2 subtract
    std::uint8_t brush_edge = 0;  // 0 any, 1 bone, 2 air, 3 bright, 4 dark
    float brush_tolerance = 0.15f;
    bool brush_erasing = false;
    // Paint and Brush erase while this is on, as while Alt is held (which window managers often
    // keep for moving windows).
    bool erase = false;
    bool brush_3d = true;
    bool wire_learn = true;
    bool snap_edges = false;
    std::optional<ItemRef> grow_limit;  // in the grow session's workspace

    // ---- counters of what was made since the program started ----
    std::uint64_t roi_serial = 0;
    std::uint64_t seg_serial = 0;

    // ---- the drawing session ----
    std::optional<StrokeKey> stroke;
    std::optional<EditStack> edit_stack;
    std::optional<BrushRaster> brush_raster;
    std::optional<InterpPreview> interp;
    std::optional<WireState> wire;
    std::optional<GrowSession> grow_session;
    std::optional<ToolDrag> drag;
    // The axial levels a sagittal or coronal edit changed since the last write-back: only those
    // are cut again when the stack is written back.
    std::optional<std::pair<std::int64_t, std::int64_t>> dirty_z;
    ReadoutCache readout;
    // The brush drag under way: why it cuts (BrushCut), and whether a stamp has changed the
    // structure yet.
    std::optional<std::uint8_t> brush_cut;
    bool brush_changed = false;
    // Why the last stroke changed nothing, for the tool's row.
    std::optional<ToolNote> tool_note;

    // ---- whole-structure editing: moves, axis, Insert form, Combine, derived structures ----
    std::optional<structedit::DrawnAxis> axis;
    std::optional<structedit::AxisPoints> saved_axis;
    std::vector<structedit::MoveEvent> move_log;
    structedit::NewRoi new_roi;
    std::optional<structedit::MoveOrigin> move_origin;
    double axis_drag_mm = 0.0;
    std::uint64_t moves = 0;
    std::array<float, 3> shift_mm{0.0f, 0.0f, 0.0f};
    std::array<float, 3> rotate_deg{0.0f, 0.0f, 0.0f};
    float scale_pct = 100.0f;
    float axis_shift_mm = 10.0f;
    float axis_turn_deg = 10.0f;
    bool draw_axis = false;
    bool keep_axis = false;
    bool hand_move = false;
    bool axis_hand = false;
    std::uint8_t axis_grip = 2;
    // The editor's gesture under way in a view (EditorGesture), and its last pointer point.
    std::uint8_t gesture = 0;
    std::optional<ToolDrag> gesture_drag;
    // The undo step of the hand drag under way (0 before its first applied frame).
    std::uint64_t hand_undo = 0;
    std::uint64_t poi_serial = 0;
    // Serial of the newest contour undo step (snapshots carry theirs).
    std::uint64_t undo_serial = 0;
    // One slice's rings copied by "Copy", with the stack axis they were taken on.
    std::optional<std::pair<unsigned, std::vector<contours::Poly>>> slice_clipboard;
    std::optional<structedit::CombineDialog> combine;
    int combine_job_ws = 0;
    std::array<structedit::DerivedCache, 4> derived_cache{};
    std::vector<std::array<std::size_t, 3>> derived_queue;  // (workspace, set, ROI)
    // The request of the running "Copy to phases" (its job is `kPhasesCopyJob`).
    std::optional<PhasesCopy> phases_copy;
};

// The structure section's slots in the job table: a combination and a derived structure, each with
// the workspace it was made for.
inline constexpr JobKind kCombineKind{.rank = 110, .name = "Combine structures"};
inline constexpr JobSlot<std::pair<int, Result<structedit::CombineResult>>> kCombineJob{kCombineKind};
inline constexpr JobKind kDerivedKind{.rank = 120, .name = "Derived structure"};
inline constexpr JobSlot<std::pair<int, Result<structedit::DerivedResult>>> kDerivedJob{kDerivedKind};
// The copy of structures onto the phases of a 4D group.
inline constexpr JobKind kPhasesCopyKind{.rank = 200, .name = "Copy to phases"};
inline constexpr JobSlot<Result<std::vector<workflow::group::PhaseCopy>>> kPhasesCopyJob{kPhasesCopyKind};

}  // namespace qrv::app::editor
