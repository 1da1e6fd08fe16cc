// Slice view gestures and button bar.
#include "app/views/gestures.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>
#include <imgui_internal.h>

#include "app/model/shown.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/views/box_view.hpp"
#include "app/views/context.hpp"
#include "app/views/cursor.hpp"
#include "app/views/draw_tools.hpp"

namespace qrv::app::views {

namespace {

// Turns one frame of mouse and button input over a slice pane into changes of that view and of
// settings the panes share. view_input lays an invisible button over the pane, has the bar drawn
// on top of it and collects the slice, zoom, pan, window and cursor wishes in a ViewChanges;
// apply_changes then writes them in a fixed order. The left button is offered in turn to the bar,
// hand mode, the drawing tool, the prompt box, the structure editor and the crosshair. Playback
// requests are not carried out here but returned to the caller.
bool inside(ImVec2 p, ImVec2 lo, ImVec2 hi) { return p.x >= lo.x && p.x < hi.x && p.y >= lo.y && p.y < hi.y; }

constexpr const char* kPaneNames[] = {"axial", "sagittal", "coronal"};

// min and max stay zero for a button that is hidden this frame, so they mean something only where
// PaneBar::visible is set.
struct BarButton {
    const char* label;
    const char* hover;
    ImVec2 min;
    ImVec2 max;
};

}  // namespace

// fit must not be negative, since std::clamp needs its lower bound at or below the upper one. With
// fit 2 the scale stays within 0.4 and 80.
double clamp_zoom(double scale, double fit) { return std::clamp(scale, 0.2 * fit, 40.0 * fit); }

// A point at offset d from the pane centre shows the position d / scale - pan; the new pan is
// solved so that the same d gives the same position at the new scale. With d = 100, scale 2 and
// pan 0 the position is 50; at next 4 the pan becomes 25 - 50 = -25, and 25 + 25 is 50 again.
// Neither scale may be zero.
std::array<float, 2> pan_keeping(ImVec2 pointer, ImVec2 c, double scale, double next, std::array<float, 2> pan) {
    const double dx = static_cast<double>(pointer.x) - c.x;
    const double dy = static_cast<double>(pointer.y) - c.y;
    return {static_cast<float>(dx / next - (dx / scale - pan[0])),
            static_cast<float>(dy / next - (dy / scale - pan[1]))};
}

namespace {

// The buttons are addressed by bare index everywhere below: 0 maximise, 1 fold, 2 reset, 3 hand, 4
// zoom out, 5 zoom in, 6 play 3D, 7 play 4D. Moving an entry of specs means changing those indices
// too.
constexpr std::size_t kButtons = 8;

// The pane's button bar as drawn this frame: where each button sits, which show and which were pressed.
struct PaneBar {
    bool is_max = false;
    settings::PaneKind kind{};
    std::array<BarButton, kButtons> bar{};
    std::array<bool, kButtons> visible{};
    std::array<bool, kButtons> pressed{};
};

// What the pointer and the bar ask of the view this frame, applied after the pane's ID scope closes.
struct ViewChanges {
    // An empty optional means no change. A later writer in the frame replaces an earlier one, so a
    // zoom button wins over the wheel.
    std::optional<std::size_t> new_slice;
    std::optional<double> new_zoom;
    std::optional<std::array<float, 2>> new_pan;
    bool reset = false;
    std::optional<std::pair<float, float>> new_window;
    std::optional<std::array<double, 3>> new_cursor;
};

// The button bar, leftwards from the right edge: maximise and fold always, the rest while
// unfolded (`pane_buttons`).
PaneBar pane_bar(const Viewing& ctx, int ws, int vi, ImVec2 lo, ImVec2 hi, bool several_slices, bool shows_phases,
                 bool clicked_pane) {
    const ImGuiIO& io = ImGui::GetIO();
    PaneBar out;
    const auto kind = static_cast<settings::PaneKind>(vi);
    out.kind = kind;
    const bool is_max = ctx.maximised && ctx.maximised->first == ws && ctx.maximised->second == kind;
    const char* fold_hover =
        ctx.pane_buttons
            ? "Fold these buttons away, leaving the image. One switch for every pane, and it is remembered between "
              "runs."
            : "Show the buttons of this bar: play, zoom, the hand and reset. One switch for every pane, and it is "
              "remembered between runs.";
    // The play buttons: ▶3D runs this view's slices, ▶4D the workspace's phases; "⏸" while the
    // matching run is the running one.
    const auto& run = ctx.playback.play.run;
    // The slice run is compared by its whole target, so only the view that is running shows the
    // pause sign; the phase run is matched by workspace, so all panes of that workspace show it.
    const bool slices_playing = run && run->target == play::PlayTarget{play::RunKind::Slices, ws, vi};
    const bool phases_playing = run && run->target.kind == play::RunKind::Phases && run->target.ws == ws;
    const BarButton specs[] = {
        {is_max ? "⊞" : "⛶",
         is_max ? "Restore the multi-view layout" : "Maximize this view to the whole window",
         {},
         {}},
        {ctx.pane_buttons ? "▶" : "◀", fold_hover, {}, {}},
        {"⟲", "Reset this view: fit zoom, clear pan and put the crosshair back at the volume center", {}, {}},
        {"✋",
         "Move the image: while this is on, dragging with the left button slides the image instead of placing the "
         "crosshair. Off, a middle drag still moves it. The switch is shared by every view.",
         {},
         {}},
        {"➖", "Zoom out, about the middle of the view", {}, {}},
        {"➕", "Zoom in, about the middle of the view", {}, {}},
        {slices_playing ? "⏸3D" : "▶3D",
         slices_playing ? "Stop running through the slices"
                        : "Play 3D: run through the slices of this view. Speed and what happens at the end are in "
                          "the Playback module.",
         {},
         {}},
        {phases_playing ? "⏸4D" : "▶4D",
         phases_playing ? "Stop running through the phases"
                        : "Play 4D: run this workspace through the phases of its 4D group, with the structures, "
                          "segmentations and dose of each phase. The first press reads the phases into memory.",
         {},
         {}},
    };
    // The copy into bar below relies on this: a longer specs would be written past the end of the
    // array.
    static_assert(std::size(specs) == kButtons);
    std::array<bool, kButtons> visible{true, true};
    for (std::size_t b = 2; b < 6; ++b) visible[b] = ctx.pane_buttons;
    visible[6] = ctx.pane_buttons && several_slices;
    visible[7] = ctx.pane_buttons && shows_phases;
    std::array<BarButton, kButtons> bar{};
    std::copy(std::begin(specs), std::end(specs), bar.begin());
    std::array<bool, kButtons> pressed{};
    // The buttons are laid out from the right, and a hidden one takes no room. With hi.x = 500
    // button 0 spans 472 to 496 and button 1 spans 444 to 468.
    float right = hi.x - 4.0f;
    for (std::size_t b = 0; b < kButtons; ++b) {
        if (!visible[b]) continue;
        const float width = b >= 6 ? 38.0f : 24.0f;
        bar[b].min = ImVec2(right - width, lo.y + 22.0f);
        bar[b].max = ImVec2(right, lo.y + 42.0f);
        right -= width + 4.0f;
        ImGui::SetCursorScreenPos(bar[b].min);
        const bool selected = b == 3 && ctx.hand_mode;
        if (selected) ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        pressed[b] = ImGui::Button(bar[b].label, ImVec2(width, 20.0f));
        if (selected) ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", bar[b].hover);
        // A press the pane itself took (the button not hovered yet) still counts as this button's.
        if (clicked_pane && !ImGui::IsItemHovered() && inside(io.MouseClickedPos[0], bar[b].min, bar[b].max))
            pressed[b] = true;
        // The rectangles of the play buttons are recorded by name, for example under a key ending
        // in axial/play3d. A hidden button does not refresh its entry.
        if (b >= 6)
            ctx.item_rects[fmt::format("pane/{}/{}/{}", workspace_letter(ws), kPaneNames[std::clamp(vi, 0, 2)],
                                       b == 6 ? "play3d" : "play4d")] = {bar[b].min.x, bar[b].min.y, bar[b].max.x,
                                                                         bar[b].max.y};
    }
    out.is_max = is_max;
    out.bar = bar;
    out.visible = visible;
    out.pressed = pressed;
    return out;
}

// A left press that started on the bar or in the slider band never reaches the image.
bool press_blocked(const PaneBar& pb, ImVec2 lo, ImVec2 hi, bool several_slices) {
    // This is where the left button last went down, not where the pointer is now. A drag that
    // began on a button therefore stays blocked after leaving it, and one that began on the image
    // goes on when it crosses the bar.
    const ImVec2 origin = ImGui::GetIO().MouseClickedPos[0];
    bool blocked = false;
    for (std::size_t b = 0; b < kButtons; ++b)
        if (pb.visible[b] && inside(origin, pb.bar[b].min, pb.bar[b].max)) blocked = true;
    if (several_slices && inside(origin, ImVec2(lo.x + 10.0f, hi.y - 23.0f), ImVec2(hi.x - 10.0f, hi.y + 1.0f)))
        blocked = true;
    return blocked;
}

// Wheel: lines step through slices (upwards to lower indices); with Ctrl, a zoom about the pointer.
void wheel_input(const Viewing& ctx, const StudySlot& slot, ViewState& vs, int vi, double scale, double fit,
                 ImVec2 centre, ViewChanges& ch) {
    const ImGuiIO& io = ImGui::GetIO();
    // Shift is tested before Ctrl, so it wins while a tool is in hand. The exponential step makes
    // a notch up and a notch down cancel: a radius of 10 grows to about 11.27 and comes back to
    // 10.
    if (ctx.struct_tools.seg_tool != 0 && io.KeyShift) {
        // Shift+wheel sizes the brush of the tool in hand.
        ctx.struct_tools.brush_radius =
            std::clamp(ctx.struct_tools.brush_radius * static_cast<float>(std::exp(0.12 * io.MouseWheel)), 0.5f, 80.0f);
    } else if (io.KeyCtrl || io.KeySuper) {
        const double factor = std::pow(1.1, static_cast<double>(io.MouseWheel));
        if (std::abs(factor - 1.0) > 0.0001) {
            // The pan is worked out from the clamped scale. At a zoom limit next equals scale and
            // the pan stays as it was; with the unclamped value the image would slide while its
            // size stood still.
            const double next = clamp_zoom(scale * factor, fit);
            ch.new_zoom = next;
            ch.new_pan = pan_keeping(io.MousePos, centre, scale, next, vs.pan);
        }
    } else {
        // Fractions of a line are kept in wheel_rest until they make a whole one: three reports of
        // 0.4 give no step, no step, then one step with 0.2 left over.
        const float acc = io.MouseWheel + vs.wheel_rest;
        const float whole = std::trunc(acc);
        vs.wheel_rest = acc - whole;
        const std::size_t n = slot.has_volume() ? slices_along(*slot.study->volume, vi) : 0;
        if (n > 0 && whole != 0.0f) {
            // Computed in double because an unsigned slice would wrap below zero: slice 0 with one
            // line up gives -1, which is clamped to 0.
            const double s = std::clamp(static_cast<double>(vs.slice) - whole, 0.0, static_cast<double>(n - 1));
            const auto next = static_cast<std::size_t>(s);
            if (next != vs.slice) ch.new_slice = next;
        }
    }
}

// Applied in order: slice, zoom, pan, reset, window, cursor.
void apply_changes(const Viewing& ctx, const Cursors& cursors, StudySlot& slot, ViewState& vs, int ws, int vi,
                   const ViewChanges& ch) {
    if (ch.new_slice) {
        vs.slice = *ch.new_slice;
        carry_slice(cursors, ws, static_cast<std::size_t>(vi), vs.slice);
    }
    if (ch.new_zoom) {
        vs.zoom = static_cast<float>(*ch.new_zoom);
        carry_view(cursors, ws, static_cast<std::size_t>(vi), true, std::nullopt, vs.zoom);
    }
    if (ch.new_pan) {
        vs.pan = *ch.new_pan;
        carry_view(cursors, ws, static_cast<std::size_t>(vi), false, vs.pan, vs.zoom);
    }
    // Reset comes after zoom and pan so that it overrides whatever the same frame asked of them.
    // It stores a zoom of zero for the fit zoom.
    if (ch.reset) {
        vs.zoom = 0.0f;
        vs.pan = {0.0f, 0.0f};
        if (slot.study && slot.study->volume) {
            const auto& d = slot.study->volume->dims;
            // The centre lies between voxels when the count is even: 512 voxels give 255.5. The
            // lower bound covers a dimension of zero. The cursor has to be written before the
            // sync, which is given no position of its own.
            for (std::size_t a = 0; a < 3; ++a) slot.cursor[a] = std::max(0.0, (static_cast<double>(d[a]) - 1.0) / 2.0);
            sync_views_to_cursor(cursors, ws, false, 0);
        }
        carry_view(cursors, ws, static_cast<std::size_t>(vi), true, vs.pan, vs.zoom);
    }
    if (ch.new_window) ctx.window = *ch.new_window;
    if (ch.new_cursor) set_cursor(cursors, ws, *ch.new_cursor, static_cast<std::size_t>(vi));
}

}  // namespace

std::optional<play::PlayTarget> view_input(const Site& app, int ws, int vi, const PlaneGeometry& g, ImVec2 lo,
                                           ImVec2 hi, bool several_slices, bool shows_phases) {
    const auto ctx = app.view;
    const Cursors cursors(ctx.model, ctx.sync_workspaces);
    StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    ViewState& vs = slot.views[static_cast<std::size_t>(vi)];
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 centre(0.5f * (lo.x + hi.x), 0.5f * (lo.y + hi.y));

    // The ID is unique for each pane because vi runs from 0 to 2: workspace 1, view 2 gives 1005.
    // An early return before the matching PopID would leave ImGui's ID stack unbalanced.
    ImGui::PushID(1000 + ws * 3 + vi);
    ImGui::SetCursorScreenPos(lo);
    // ImGui asserts on an invisible button of zero size, so a collapsed pane still gets one point
    // each way.
    ImGui::InvisibleButton("##pane", ImVec2(std::max(1.0f, hi.x - lo.x), std::max(1.0f, hi.y - lo.y)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight |
                               ImGuiButtonFlags_MouseButtonMiddle | ImGuiButtonFlags_AllowItemOverlap);
    ImGui::SetItemAllowOverlap();
    const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenOverlapped);
    const bool active = ImGui::IsItemActive();
    // The pane button becomes the active item on the very press tested here, and without the flag
    // ImGui would then report the window as not hovered.
    const bool clicked_pane = ImGui::IsMouseClicked(ImGuiMouseButton_Left) && inside(io.MousePos, lo, hi) &&
                              ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);

    // The bar must be drawn before press_blocked, which tests the press against this frame's
    // button rectangles.
    const PaneBar pb = pane_bar(ctx, ws, vi, lo, hi, several_slices, shows_phases, clicked_pane);
    const auto& pressed = pb.pressed;
    const bool blocked = press_blocked(pb, lo, hi, several_slices);

    const double fit = g.fit;
    const double scale = g.scale;
    ViewChanges ch;

    if (pressed[1]) {
        ctx.pane_buttons = !ctx.pane_buttons;
        ctx.persist_settings();
    }
    if (pressed[3]) ctx.hand_mode = !ctx.hand_mode;
    if (pressed[0]) {
        if (pb.is_max) {
            ctx.maximised.reset();
        } else {
            ctx.maximised = std::pair{ws, pb.kind};
        }
    }
    std::optional<play::PlayTarget> play_request;
    if (pressed[6]) play_request = play::PlayTarget{play::RunKind::Slices, ws, vi};
    // The phase run belongs to the workspace, so its view is set to 0 whichever pane was pressed.
    if (pressed[7]) play_request = play::PlayTarget{play::RunKind::Phases, ws, 0};
    if (hovered) {
        ctx.pointer_workspace = ws;
        // The frame number lets a reader tell a fresh position from one left by a pointer that has
        // since gone.
        ctx.pane_pointer = PanePointer{ws, vi, g.screen_to_voxel(io.MousePos), ImGui::GetFrameCount()};
    }

    if (hovered && io.MouseWheel != 0.0f) wheel_input(ctx, slot, vs, vi, scale, fit, centre, ch);
    // No pan is needed here: the pane centre has offset 0 in pan_keeping, which leaves the pan
    // unchanged. The factors 0.8 and 1.25 undo each other, as 2 goes to 1.6 and back to 2.
    if (pressed[4]) ch.new_zoom = clamp_zoom(scale * 0.8, fit);
    if (pressed[5]) ch.new_zoom = clamp_zoom(scale * 1.25, fit);

    // Pan: a middle drag, or a left drag in hand mode.
    const bool left_pan = ctx.hand_mode && !blocked && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    if (active && (ImGui::IsMouseDown(ImGuiMouseButton_Middle) || left_pan) &&
        (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
        // Builds on the zoom and pan already asked for this frame, so a drag during a Ctrl+wheel
        // adds to them. The movement is divided by the scale: 10 points at scale 2 shift the pan
        // by 5.
        const double s = ch.new_zoom ? *ch.new_zoom : scale;
        const std::array<float, 2> base = ch.new_pan ? *ch.new_pan : vs.pan;
        ch.new_pan = std::array<float, 2>{static_cast<float>(base[0] + io.MouseDelta.x / s),
                                          static_cast<float>(base[1] + io.MouseDelta.y / s)};
    }
    if (pressed[2]) ch.reset = true;

    // Window by a right drag: right widens, down raises the centre.
    if (active && ImGui::IsMouseDown(ImGuiMouseButton_Right) && (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
        // Each point sideways changes the width by half a percent: 20 points to the right turn 400
        // into 440. The centre then moves by a share of the clamped width, so 10 points down add
        // 8.8, and a narrow window is adjusted more finely.
        const float f = 1.0f + 0.005f * io.MouseDelta.x;
        const double value_scale = slot.study && slot.study->volume ? slot.study->volume->value_scale : 1.0;
        const float widest = value_scale == 1.0 ? 30000.0f : window_width_limit(value_scale);
        const float width = std::clamp(ctx.window.second * f, 1.0f, widest);
        ch.new_window = std::pair{ctx.window.first + width * io.MouseDelta.y * 0.002f, width};
    }

    // The tool in hand takes the left button; the crosshair stays.
    if (ctx.struct_tools.seg_tool != 0 && !ctx.hand_mode) tool_input(app, ws, vi, g, hovered, active, blocked);
    // The prompt tool's box, while live in this view, takes the left button; else the structure
    // editor's axis and hand move take it while no tool is in hand.
    const bool box = box_takes_pointer(ctx, ws, vi);
    // The order of the terms matters: editor_input reads the button only when the earlier tests
    // pass, so the editor cannot act on a press that a tool, the hand or the box takes.
    const bool edit_gesture = ctx.struct_tools.seg_tool == 0 && !ctx.hand_mode && !box &&
                              editor_input(app, ws, vi, g, hovered, active, blocked);
    // Crosshair by a left click or drag.
    if (ctx.struct_tools.seg_tool == 0 && !edit_gesture && !box && active &&
        ImGui::IsMouseDown(ImGuiMouseButton_Left) && !blocked && !ctx.hand_mode && ctx.show_crosshair &&
        !std::any_of(pressed.begin(), pressed.end(), [](bool p) { return p; }))
        ch.new_cursor = g.screen_to_voxel(io.MousePos);
    ImGui::PopID();

    // A reset or slice change takes effect only here, after all input was read against the same
    // layout g.
    apply_changes(ctx, cursors, slot, vs, ws, vi, ch);
    return play_request;
}

}  // namespace qrv::app::views
