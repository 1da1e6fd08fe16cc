// The drawing tools in the slice views: the pointer input of a pane routed to the tool in hand
// (Paint, Erase and Grow on the selected segment; Polygon, Spline, Free, Live wire, Brush and Nudge
// on the structure under edit) and the previews the tools draw over the image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/views/context.hpp"
#include "app/views/plane_geometry.hpp"

namespace qrv::app::views {

// One pointer event of a tool in a view, at a voxel position of the view's slice. `pointer_y` is
// the pointer's height on the screen in points (the Grow tool's drag reads it).
struct ToolEvent {
    enum class Kind { Press, Drag, Release, DoubleClick, RightClick };
    Kind kind = Kind::Press;
    std::array<double, 3> voxel{0.0, 0.0, 0.0};
    float pointer_y = 0.0f;
    bool alt = false;
    bool ctrl = false;
};

// Carries out one event of the tool in hand on view `plane` (slice `slice`) of workspace ws.
void tool_event(const Site& app, int ws, int plane, std::size_t slice, const ToolEvent& e);

// Reads this frame's left-button, right-click and double-click input over the pane and hands it to
// the tool in hand. The crosshair does not move while a tool is in hand.
void tool_input(const Site& app, int ws, int view_index, const PlaneGeometry& g, bool hovered, bool active,
                bool blocked);

// The structure editor's use of the left button in a view of its workspace while no drawing tool
// is in hand, in this order: dragging the ends of the user axis (its end-dragging switch), moving
// the selected structure by hand (its move switch), drawing the axis (its axis switch).
enum class EditorGesture : std::uint8_t { None, MoveEnds, HandMove, DrawAxis };
EditorGesture editor_gesture(const Site& app, int ws);

// Carries out one press, drag or release of the editor's gesture on view `plane`. `grab` is the
// distance in image pixels within which a press grabs an end of the axis. False when no gesture
// applies (the event is left to the view).
bool editor_event(const Site& app, int ws, int plane, const ToolEvent& e, double grab);

// Reads this frame's left button over the pane for the editor's gesture; true when the gesture
// took it (the crosshair then stays).
bool editor_input(const Site& app, int ws, int view_index, const PlaneGeometry& g, bool hovered, bool active,
                  bool blocked);

// The Grow label: "grow {:.1} cm³ · reach ×{:.2}{}" (" · CAPPED" when capped).
std::string grow_label(double cm3, float level, bool capped);
// The dashes of a closed ring of screen points: `on` points drawn, `off` left out, measured along
// the whole ring so that a ring of many short segments is dashed like one of few long ones.
std::vector<std::pair<ImVec2, ImVec2>> ring_dashes(const std::vector<ImVec2>& ring, float on, float off);

// Draws the previews of the tool in hand over view `view_index` of workspace ws.
void tool_previews(const Site& app, ImDrawList* dl, int ws, int view_index, const PlaneGeometry& g, ImVec2 pane_min,
                   ImVec2 pane_max);

}  // namespace qrv::app::views
