/*
 * Turns pane input into edits of segments, contours and the structure editor's axis, and draws the
 * matching previews. `tool_input` reads the mouse, builds a `ToolEvent` and passes it to
 * `tool_event`, which routes it by the selected tool to painting, growing or contour drawing.
 * `editor_input` and `editor_event` do the same for axis and hand-move gestures, which need no
 * drawing tool to be selected. State between frames lives in the shared `StructTools`: a press
 * opens a drag, stroke or grow session, drags advance it and a release or commit closes it.
 * `tool_previews` reads that state.
 */
#include "app/views/draw_tools.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "app/structure/section/moves.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/items.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/views/context.hpp"
#include "masks/dicomseg.hpp"

namespace qrv::app::views {

namespace ed = editor;

namespace {

using Kind = ToolEvent::Kind;

// Returns null for a workspace without a volume. `ws` indexes the slots unchecked, so callers must
// pass one in range.
const volume::Volume* volume_of(const Site& app, int ws) {
    const auto ctx = app.view;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    return s.has_volume() ? s.study->volume.get() : nullptr;
}

// ---- Paint and Erase ----

void paint_event(const Site& app, int ws, int plane, std::size_t slice, const ToolEvent& e) {
    const auto ctx = app.view;
    const auto edit = app.edit;
    ed::StructTools& t = ctx.struct_tools;
    const volume::Volume* vol = volume_of(app, ws);
    if (!vol) return;
    // Three things can turn a stroke into erasing: the erase tool, the Alt key of this event and
    // the tool's own erase switch.
    const bool erase = ctx.struct_tools.seg_tool == ed::kErase || e.alt || ctx.struct_tools.erase;
    if (e.kind == Kind::Press || e.kind == Kind::Drag) {
        segmentation::Segmentation* seg = ed::selected_segment(edit, ws);
        // Painting with no segment selected creates one. Erasing does not, since there would be
        // nothing to remove, and the stroke is dropped below.
        if (!seg && !erase) {
            ed::create_seg(edit, ws);
            seg = ed::selected_segment(edit, ws);
        }
        if (!seg) return;
        // A drag continues from the last position of the same workspace. A press starts and ends
        // at one point, which paints a single dab; joining the positions keeps a fast stroke free
        // of gaps.
        const bool own = t.drag && t.drag->ws == ws && e.kind == Kind::Drag;
        const auto from = own ? t.drag->prev : e.voxel;
        seg->paint_capsule(*vol, from, e.voxel, erase,
                           t.brush_3d ? std::uint8_t{255} : static_cast<std::uint8_t>(plane),
                           ctx.struct_tools.brush_radius, slice);
        // Stored after painting, so the next drag starts where this one ended.
        t.drag = ed::ToolDrag{ws, static_cast<std::uint8_t>(plane), slice, e.voxel, false};
    } else if (e.kind == Kind::Release) {
        // The stroke is closed once, at release, however many capsules it was painted from.
        if (auto* seg = ed::selected_segment(edit, ws)) seg->end_stroke();
        t.drag.reset();
    }
}

// ---- Grow ----

std::array<std::size_t, 3> seed_voxel(const volume::Volume& v, const std::array<double, 3>& p) {
    // Rounds to the nearest voxel and then clamps: with 512 columns, 511.6 rounds to 512 and
    // becomes 511.
    std::array<std::size_t, 3> out{};
    for (std::size_t a = 0; a < 3; ++a)
        out[a] = static_cast<std::size_t>(std::clamp(std::round(p[a]), 0.0, static_cast<double>(v.dims[a] - 1)));
    return out;
}

void grow_seed(const Site& app, int ws, const ToolEvent& e) {
    const auto ctx = app.view;
    ed::StructTools& t = ctx.struct_tools;
    const volume::Volume* vol = volume_of(app, ws);
    if (!vol) return;
    const auto voxel = seed_voxel(*vol, e.voxel);
    // The previous preview and grow are dropped before the new session is recorded, so nothing of
    // an older seed is left to commit.
    ed::clear_grow_preview(app.edit);
    ++ctx.struct_tools.stroke_revision;
    ctx.struct_tools.grow.release();
    // The reach starts at ×1, and the pointer's height at the press is kept as the zero point for
    // the drag.
    t.grow_session = ed::GrowSession{ws, 1.0f, e.pointer_y, false};
    ctx.struct_tools.grow_drag = true;
    std::shared_ptr<const std::vector<std::uint8_t>> limit;
    if (t.grow_limit) {
        if (auto item = ed::item_mask_grid(ctx.model.slots, ws, *t.grow_limit)) {
            // The limit mask has to be on the volume's own grid, because it is indexed by the
            // volume's voxels; a mask on another grid is resampled first.
            const volume::Grid grid = vol->grid();
            std::vector<std::uint8_t> mask = item->grid.matches(grid)
                                                 ? std::move(item->mask)
                                                 : dicomseg::resample_mask(item->mask, item->grid, grid);
            // The first axis runs fastest. With dims 4 × 3 × n, voxel (1, 2, 1) gives 1 + 4 · (2 +
            // 3 · 1) = 21.
            const std::size_t at = voxel[0] + vol->dims[0] * (voxel[1] + vol->dims[1] * voxel[2]);
            // The limit is used only if the seed lies inside it. Otherwise `limit` stays null, the
            // user is told and growing goes on without one.
            if (at < mask.size() && mask[at]) {
                limit = std::make_shared<const std::vector<std::uint8_t>>(std::move(mask));
            } else {
                ctx.model.status = fmt::format("The seed is outside '{}' - growing without the limit.", item->name);
            }
        }
    }
    // The limit has to be in place before the seed is set, and null is passed on too.
    ctx.struct_tools.grow.set_limit(std::move(limit));
    if (auto r = ctx.struct_tools.grow.seed(*vol, voxel); !r) ctx.model.status = fmt::format("{:#}", r.error());
    ed::sync_grow_preview(app.edit);
}

void grow_commit(const Site& app, int ws) {
    const auto ctx = app.view;
    const auto edit = app.edit;
    ed::StructTools& t = ctx.struct_tools;
    // A release without a session, or in another workspace than the seed's, commits nothing.
    if (!t.grow_session || t.grow_session->ws != ws) return;
    std::vector<std::uint32_t> grown = ctx.struct_tools.grow.selected();
    // An empty result creates no segment, but the session is still ended below.
    if (!grown.empty()) {
        if (!ed::selected_segment(edit, ws)) ed::create_seg(edit, ws);
        if (auto* seg = ed::selected_segment(edit, ws)) {
            // Holes are filled in the grown voxels alone, before they join the segment, so holes
            // the segment already had are not passed to the fill.
            segmentation::fill_holes_slicewise(grown, seg->dims());
            seg->add_voxels(grown);
            seg->end_stroke();
        }
    }
    ed::end_grow_session(edit);
    ++ctx.struct_tools.stroke_revision;
}

void grow_event(const Site& app, int ws, const ToolEvent& e) {
    const auto ctx = app.view;
    ed::StructTools& t = ctx.struct_tools;
    const volume::Volume* vol = volume_of(app, ws);
    if (!vol) return;
    if (e.kind == Kind::Press) {
        grow_seed(app, ws, e);
    } else if (e.kind == Kind::Drag) {
        auto& s = t.grow_session;
        if (!s || s->ws != ws) return;
        // Screen y grows downwards, so dragging up extends the reach: 100 pixels up give e^1.5 ≈
        // 4.48, 100 down about 0.22. The distance is measured from the press, so returning there
        // restores ×1.
        const float level =
            std::clamp(static_cast<float>(std::exp(0.015 * (s->press_height - e.pointer_y))), 0.02f, 1000.0f);
        // Changes of 1 % or less are skipped to save recomputing. One whole pixel changes the
        // level by about 1.5 % and passes.
        if (std::abs(level / s->level - 1.0f) > 0.01f) {
            s->level = level;
            if (auto r = ctx.struct_tools.grow.set_level(*vol, level); !r)
                ctx.model.status = fmt::format("{:#}", r.error());
            ed::sync_grow_preview(app.edit);
        }
    } else if (e.kind == Kind::Release) {
        grow_commit(app, ws);
    }
}

// ---- contour tools ----

void contour_event(const Site& app, int ws, int plane, std::size_t slice, const ToolEvent& e) {
    const auto ctx = app.view;
    ed::StructTools& t = ctx.struct_tools;
    const int tool = ctx.struct_tools.seg_tool;
    const bool stroke_tool = tool == ed::kPolygon || tool == ed::kSpline || tool == ed::kFree || tool == ed::kLiveWire;
    // For the stroke tools a press with Ctrl picks the structure under the pointer and adds no
    // point. Brush and nudge do not take this path.
    if (stroke_tool && e.ctrl && e.kind == Kind::Press) {
        ed::pick_roi_at(ed::drawing(app.edit), ws, plane, slice, e.voxel);
        return;
    }
    const auto level = slice;
    switch (tool) {
        case ed::kPolygon:
        case ed::kSpline:
            if (e.kind == Kind::Press) ed::draw_point(ed::drawing(app.edit), ws, plane, level, e.voxel);
            // The second press of a double click arrives as `DoubleClick` instead of `Press`, so
            // it closes the contour without adding another point.
            if (e.kind == Kind::RightClick || e.kind == Kind::DoubleClick) ed::commit_draw(ed::drawing(app.edit));
            break;
        case ed::kLiveWire:
            if (e.kind == Kind::Press) ed::wire_click(ed::drawing(app.edit), ws, plane, level, e.voxel);
            if (e.kind == Kind::RightClick || e.kind == Kind::DoubleClick) ed::commit_draw(ed::drawing(app.edit));
            break;
        case ed::kFree:
            // The freehand tool adds a point at the press and at each drag event, and the release
            // commits the contour.
            if (e.kind == Kind::Press || e.kind == Kind::Drag)
                ed::draw_point(ed::drawing(app.edit), ws, plane, level, e.voxel);
            if (e.kind == Kind::Release) ed::commit_draw(ed::drawing(app.edit));
            break;
        case ed::kBrush:
            if (e.kind == Kind::Press || e.kind == Kind::Drag) {
                // A drag with no stored position, or with one from another workspace, counts as a
                // first step and starts at the pointer, so no line is drawn from an unrelated
                // place.
                const bool first = e.kind == Kind::Press || !t.drag || t.drag->ws != ws;
                ed::brush_step(ed::drawing(app.edit), ws, plane, level, first ? e.voxel : t.drag->prev, e.voxel, first,
                               e.alt);
                t.drag = ed::ToolDrag{ws, static_cast<std::uint8_t>(plane), level, e.voxel, false};
            } else if (e.kind == Kind::Release) {
                // The plane recorded during the stroke is preferred to the one of the release
                // event.
                ed::brush_release(ed::drawing(app.edit), t.drag ? t.drag->plane : plane);
                t.drag.reset();
            }
            break;
        case ed::kNudge:
            if (e.kind == Kind::Press) {
                t.drag = ed::ToolDrag{ws, static_cast<std::uint8_t>(plane), level, e.voxel, false};
            } else if (e.kind == Kind::Drag) {
                // The press only records a position, as a nudge needs two. A drag that finds no
                // record for this workspace just stores one and moves nothing.
                if (t.drag && t.drag->ws == ws)
                    ed::nudge_step(ed::drawing(app.edit), ws, plane, level, t.drag->prev, e.voxel);
                t.drag = ed::ToolDrag{ws, static_cast<std::uint8_t>(plane), level, e.voxel, false};
            } else if (e.kind == Kind::Release) {
                t.drag.reset();
            }
            break;
        default: break;
    }
}

void circle_preview(ImDrawList* dl, ImVec2 at, float radius, ImU32 colour) {
    dl->AddCircle(at, radius, colour, 48, 1.5f);
}

ImU32 rgb(const ed::Rgb& c, int alpha) { return IM_COL32(c[0], c[1], c[2], alpha); }

}  // namespace

void tool_event(const Site& app, int ws, int plane, std::size_t slice, const ToolEvent& in) {
    const auto ctx = app.view;
    // Range and volume are checked here, before the tool handlers index anything with `ws` or
    // `plane`.
    if (ws < 0 || ws >= kWorkspaces || plane < 0 || plane > 2 || !volume_of(app, ws)) return;
    ToolEvent e = in;
    // The component along the view's normal is replaced by the slice number, so each tool works
    // exactly on the displayed slice.
    e.voxel[ed::axis_of_plane(plane)] = static_cast<double>(slice);
    if (e.kind == Kind::Press) ctx.model.active_slot = ws;
    switch (ctx.struct_tools.seg_tool) {
        case ed::kPaint:
        case ed::kErase: paint_event(app, ws, plane, slice, e); break;
        case ed::kGrow: grow_event(app, ws, e); break;
        default:
            if (ed::is_contour_tool(ctx.struct_tools.seg_tool)) contour_event(app, ws, plane, slice, e);
            break;
    }
}

EditorGesture editor_gesture(const Site& app, int ws) {
    const auto ctx = app.view;
    const ed::StructTools& t = ctx.struct_tools;
    // `t.ws != ws` is tested before `ws` indexes the slots. Any selected drawing tool takes
    // precedence over the editor's gestures.
    if (!t.shown || t.ws != ws || ctx.struct_tools.seg_tool != ed::kNone ||
        !ctx.model.slots[static_cast<std::size_t>(ws)].has_volume())
        return EditorGesture::None;
    // The order sets the priority: moving ends needs an axis already drawn in this workspace, and
    // without one a request to draw falls through to the later cases. A hand move goes before
    // drawing an axis.
    if ((t.draw_axis || t.keep_axis) && t.axis_hand && t.axis && t.axis->ws == ws) return EditorGesture::MoveEnds;
    if (t.hand_move) return EditorGesture::HandMove;
    if (t.draw_axis) return EditorGesture::DrawAxis;
    return EditorGesture::None;
}

bool editor_event(const Site& app, int ws, int plane, const ToolEvent& e, double grab) {
    const auto ctx = app.view;
    ed::StructTools& t = ctx.struct_tools;
    const volume::Volume* vol = volume_of(app, ws);
    if (!vol) return false;
    // Bound by reference, so the resets below clear the stored drag itself.
    auto& drag = t.gesture_drag;
    if (e.kind == Kind::Press) {
        const EditorGesture g = editor_gesture(app, ws);
        if (g == EditorGesture::None) return false;
        // The gesture is fixed at the press, so changing a switch during the drag does not turn it
        // into another one. 0 means that none is running.
        t.gesture = static_cast<std::uint8_t>(g);
        drag = ed::ToolDrag{ws, static_cast<std::uint8_t>(plane), 0, e.voxel, true};
        if (g == EditorGesture::DrawAxis) {
            // Both ends start at the press, and the drag then moves `b` alone.
            t.axis = structedit::DrawnAxis{ws, e.voxel, e.voxel};
        } else if (g == EditorGesture::MoveEnds) {
            // Measured in the view's plane: the component along its normal is left out.
            const unsigned normal = ed::axis_of_plane(plane);
            auto near = [&](const structedit::Vec3d& end) {
                double d2 = 0.0;
                for (unsigned a = 0; a < 3; ++a)
                    if (a != normal) d2 += (end[a] - e.voxel[a]) * (end[a] - e.voxel[a]);
                return std::sqrt(d2) <= grab;
            };
            // 0 grips end `a`, 1 end `b` and 2 the whole axis. When both ends are within reach,
            // `a` wins because it is tested first.
            t.axis_grip = near(t.axis->a) ? 0 : near(t.axis->b) ? 1 : 2;
        } else if (!structedit::hand_drag_start(app.edit, ws)) {
            // If the hand move cannot start, the gesture is undone at once. The press still counts
            // as taken, so true is returned.
            t.gesture = 0;
            drag.reset();
        }
        return true;
    }
    if (!drag || drag->ws != ws || t.gesture == 0) return false;
    // The step since the last event, in voxels.
    const std::array<double, 3> d{e.voxel[0] - drag->prev[0], e.voxel[1] - drag->prev[1], e.voxel[2] - drag->prev[2]};
    const auto g = static_cast<EditorGesture>(t.gesture);
    if (e.kind == Kind::Drag) {
        if (g == EditorGesture::DrawAxis && t.axis && t.axis->ws == ws) {
            t.axis->b = e.voxel;
        } else if (g == EditorGesture::MoveEnds && t.axis && t.axis->ws == ws) {
            for (unsigned a = 0; a < 3; ++a) {
                if (t.axis_grip != 1) t.axis->a[a] += d[a];
                if (t.axis_grip != 0) t.axis->b[a] += d[a];
            }
        } else if (g == EditorGesture::HandMove) {
            const auto& sp = vol->spacing;
            // Scales the step by the voxel spacing: 4 voxels at a spacing of 0.5 mm move the
            // structure by 2 mm.
            structedit::hand_drag_step(app.edit, ws, {d[0] * sp.x, d[1] * sp.y, d[2] * sp.z});
        }
        // Updated after the step is used. Without this, every drag event would add the whole way
        // from the press again.
        drag->prev = e.voxel;
        return true;
    }
    if (e.kind == Kind::Release) {
        if (g == EditorGesture::HandMove) structedit::hand_drag_end(app.edit);
        t.gesture = 0;
        drag.reset();
        return true;
    }
    return false;
}

bool editor_input(const Site& app, int ws, int vi, const PlaneGeometry& g, bool hovered, bool active, bool blocked) {
    const auto ctx = app.view;
    const ed::StructTools& t = ctx.struct_tools;
    // True while a gesture begun in this very pane is running. It keeps input flowing even if the
    // editor's switches are turned off midway, so the release still arrives.
    const bool own = t.gesture != 0 && t.gesture_drag && t.gesture_drag->ws == ws && t.gesture_drag->plane == vi;
    if (!own && editor_gesture(app, ws) == EditorGesture::None) return false;
    const ImGuiIO& io = ImGui::GetIO();
    ToolEvent e;
    e.voxel = g.screen_to_voxel(io.MousePos);
    // Converts 12 screen pixels to voxels: at 0.5 mm per voxel and 4 pixels per mm, a voxel covers
    // 2 pixels and the reach is 6 voxels. The lower bound avoids dividing by zero.
    const double grab = 12.0 / std::max(g.mm[0] * g.scale, 0.001);
    bool took = false;
    if (hovered && !blocked && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        e.kind = Kind::Press;
        took = editor_event(app, ws, vi, e, grab);
    } else if (own && active && ImGui::IsMouseDown(ImGuiMouseButton_Left) &&
               (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f)) {
        e.kind = Kind::Drag;
        took = editor_event(app, ws, vi, e, grab);
    } else if (own && ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        // The release needs neither hover nor an active pane, since the pointer may have left it
        // during the drag.
        e.kind = Kind::Release;
        took = editor_event(app, ws, vi, e, grab);
    }
    // A running gesture keeps the pointer in frames without an event too, such as when the mouse
    // rests.
    return took || own;
}

void tool_input(const Site& app, int ws, int vi, const PlaneGeometry& g, bool hovered, bool active, bool blocked) {
    const auto ctx = app.view;
    if (ctx.struct_tools.seg_tool == ed::kNone) return;
    const ImGuiIO& io = ImGui::GetIO();
    // `ws` and `vi` are used as indices here without a check, so the caller must pass valid ones.
    const std::size_t slice = ctx.model.slots[static_cast<std::size_t>(ws)].views[static_cast<std::size_t>(vi)].slice;
    ToolEvent e;
    e.voxel = g.screen_to_voxel(io.MousePos);
    e.pointer_y = io.MousePos.y;
    e.alt = io.KeyAlt;
    // The Super key counts as Ctrl, which covers the Command key on macOS.
    e.ctrl = io.KeyCtrl || io.KeySuper;
    auto fire = [&](Kind k) {
        e.kind = k;
        tool_event(app, ws, vi, slice, e);
    };
    const auto& drag = ctx.struct_tools.drag;
    const bool own_drag = drag && drag->ws == ws && drag->plane == vi;
    const bool grow_here = ctx.struct_tools.grow_session && ctx.struct_tools.grow_session->ws == ws;
    if (hovered && !blocked && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        fire(ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) ? Kind::DoubleClick : Kind::Press);
    } else if (active && ImGui::IsMouseDown(ImGuiMouseButton_Left) && !blocked &&
               (io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f) &&
               (own_drag || grow_here || ctx.struct_tools.draw_stroke)) {
        fire(Kind::Drag);
    }
    // Tested apart from the press and drag branch, and without hover, so a stroke that ends
    // outside the pane is still closed. The freehand tool is named because it leaves no drag
    // record.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) &&
        (own_drag || grow_here || ctx.struct_tools.seg_tool == ed::kFree))
        fire(Kind::Release);
    // ImGui gives the squared distance, so 16 means the pointer stayed within 4 pixels. A longer
    // right drag does not commit the contour.
    if (hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right) && io.MouseDragMaxDistanceSqr[1] < 16.0f)
        fire(Kind::RightClick);
}

std::string grow_label(double cm3, float level, bool capped) {
    return fmt::format("grow {:.1f} cm³ · reach ×{:.2f}{}", cm3, level, capped ? " · CAPPED" : "");
}

void tool_previews(const Site& app, ImDrawList* dl, int ws, int vi, const PlaneGeometry& g, ImVec2 lo, ImVec2 hi) {
    const auto ctx = app.view;
    const StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!slot.has_volume()) return;
    const ed::StructTools& t = ctx.struct_tools;
    const std::size_t slice = slot.views[static_cast<std::size_t>(vi)].slice;
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovering =
        io.MousePos.x >= lo.x && io.MousePos.x < hi.x && io.MousePos.y >= lo.y && io.MousePos.y < hi.y;
    const auto target = ed::edit_roi_name(ed::drawing(app.edit), ws);
    // Previews take the colour of the structure being edited, or yellow when there is none.
    const ImU32 edit_colour = target ? rgb(target->second, 220) : IM_COL32(255, 235, 60, 255);
    const ImU32 stroke_colour = target ? rgb(target->second, 255) : IM_COL32(255, 235, 60, 255);

    // The user axis of the structure editor.
    if (t.shown && t.ws == ws && (t.draw_axis || t.keep_axis) && t.axis && t.axis->ws == ws) {
        const auto& sp = slot.study->volume->spacing;
        const std::array<double, 3> s3{sp.x, sp.y, sp.z};
        // The axis is drawn as wide as one voxel along the view's normal: 3 mm at 2 pixels per mm
        // gives 6 pixels, and never less than 1.5.
        const float width = std::max(1.5f, static_cast<float>(s3[ed::axis_of_plane(vi)] * g.scale));
        const ImVec2 a = g.voxel_to_screen(t.axis->a), b = g.voxel_to_screen(t.axis->b);
        dl->AddLine(a, b, IM_COL32(255, 255, 255, 255), width);
        if (t.axis_hand) {
            dl->AddCircle(a, 6.0f, IM_COL32(255, 255, 255, 255), 0, 1.0f);
            dl->AddCircle(b, 6.0f, IM_COL32(255, 255, 255, 255), 0, 1.0f);
        }
    }

    // The interpolation preview: the whole ring, dashed by length.
    for (const auto& ring : ed::interp_preview_at(ed::drawing(app.edit), ws, vi, slice))
        for (const auto& [a, b] : ring_dashes(g.voxels_to_screen(ring), 6.0f, 4.0f))
            dl->AddLine(a, b, edit_colour, 1.5f);

    // The stroke in progress.
    const ed::StrokeKey key{ws, slice, static_cast<std::uint8_t>(vi)};
    // The stroke appears only in the workspace, plane and slice it was begun on.
    if (ctx.struct_tools.draw_stroke && t.stroke && *t.stroke == key && !ctx.struct_tools.draw_stroke->empty()) {
        const auto pts = ed::draw_preview(ed::drawing(app.edit));
        std::vector<ImVec2> screen = g.voxels_to_screen(pts);
        // A spline is shown closed from its third point on; the other tools' strokes stay open
        // while being drawn.
        const bool closed = ctx.struct_tools.seg_tool == ed::kSpline && ctx.struct_tools.draw_stroke->size() >= 3;
        dl->AddPolyline(screen.data(), static_cast<int>(screen.size()), stroke_colour,
                        closed ? ImDrawFlags_Closed : ImDrawFlags_None, 1.8f);
        if (ctx.struct_tools.seg_tool != ed::kFree)
            for (const auto& p : g.voxels_to_screen(*ctx.struct_tools.draw_stroke))
                dl->AddCircleFilled(p, 2.5f, stroke_colour);
        if (hovering) {
            const ImVec2 last = g.voxel_to_screen(ctx.struct_tools.draw_stroke->back());
            const ImVec2 first = g.voxel_to_screen(ctx.struct_tools.draw_stroke->front());
            bool wire_drawn = false;
            // With a path tree ready, the line to the pointer follows the wire's path. If there is
            // no tree, or the pointer maps to no pixel, the straight line below is used.
            if (ctx.struct_tools.seg_tool == ed::kLiveWire && t.wire && t.wire->tree) {
                const auto px = ed::wire_pixel(*slot.study->volume, vi, g.screen_to_voxel(io.MousePos));
                if (px) {
                    std::vector<ImVec2> path;
                    for (const auto& q : t.wire->tree->path_to(*px))
                        path.push_back(g.voxel_to_screen(ed::wire_voxels(*slot.study->volume, vi, slice, q)));
                    dl->AddPolyline(path.data(), static_cast<int>(path.size()), stroke_colour, ImDrawFlags_None, 1.4f);
                    wire_drawn = true;
                }
            }
            if (!wire_drawn) dl->AddLine(last, io.MousePos, stroke_colour, 1.4f);
            // Keeps the stroke's colour but replaces its alpha with 110, so the line that would
            // close the contour looks fainter.
            dl->AddLine(io.MousePos, first, (stroke_colour & ~IM_COL32_A_MASK) | IM_COL32(0, 0, 0, 110), 1.0f);
        }
    }

    // The grow label of a running grow.
    if (t.grow_session && t.grow_session->ws == ws) {
        const auto& sp = slot.study->volume->spacing;
        // Voxel count times voxel volume in mm³, divided by 1000: 50000 voxels of 1 × 1 × 2 mm are
        // 100 cm³.
        const double cm3 = static_cast<double>(ctx.struct_tools.stroke_voxels.size()) * sp.x * sp.y * sp.z / 1000.0;
        const std::string label = grow_label(cm3, t.grow_session->level, t.grow_session->capped);
        ImFont* font = ImGui::GetFont();
        const float size = ImGui::GetFontSize();  // the UI font's, as every label of the pane
        const ImVec2 ext = font->CalcTextSizeA(size, 1.0e9f, 0.0f, label.c_str());
        dl->AddText(font, size, ImVec2(lo.x + 6.0f, hi.y - 22.0f - ext.y), IM_COL32(255, 220, 0, 255), label.c_str());
    }

    // What follows marks the pointer itself, so it needs the mouse over the pane and a selected
    // tool.
    if (!hovering || ctx.struct_tools.seg_tool == ed::kNone) return;
    const ImVec2 m = io.MousePos;
    const float radius = static_cast<float>(ctx.struct_tools.brush_radius * g.scale);
    switch (ctx.struct_tools.seg_tool) {
        case ed::kPaint:
        case ed::kErase: {
            const bool erasing = ctx.struct_tools.seg_tool == ed::kErase || io.KeyAlt;
            const auto* seg = [&]() -> const segmentation::Segmentation* {
                const auto segs = slot.segs();
                // The stored segment number can lie past the end, for example when the list is
                // empty; null then selects the light green below.
                return slot.segment < segs.size() ? &segs[slot.segment] : nullptr;
            }();
            const ImU32 c = erasing ? IM_COL32(255, 90, 90, 200)
                            : seg   ? rgb(seg->color, 220)
                                    : IM_COL32(140, 255, 140, 255);
            circle_preview(dl, m, radius, c);
            break;
        }
        case ed::kBrush:
        case ed::kNudge:
            circle_preview(
                dl, m, radius,
                ctx.struct_tools.seg_tool == ed::kBrush && io.KeyAlt ? IM_COL32(255, 90, 90, 200) : edit_colour);
            break;
        case ed::kGrow:
            dl->AddLine(ImVec2(m.x - 6.0f, m.y), ImVec2(m.x + 6.0f, m.y), IM_COL32(255, 220, 0, 220), 1.5f);
            dl->AddLine(ImVec2(m.x, m.y - 6.0f), ImVec2(m.x, m.y + 6.0f), IM_COL32(255, 220, 0, 220), 1.5f);
            break;
        default:
            dl->AddLine(ImVec2(m.x - 7.0f, m.y), ImVec2(m.x + 7.0f, m.y), edit_colour, 1.5f);
            dl->AddLine(ImVec2(m.x, m.y - 7.0f), ImVec2(m.x, m.y + 7.0f), edit_colour, 1.5f);
            break;
    }
}

// Walks the closed ring and returns its visible pieces, measuring dashes along the outline and not
// per segment, so rings with many short edges are dashed evenly too.
std::vector<std::pair<ImVec2, ImVec2>> ring_dashes(const std::vector<ImVec2>& ring, float on, float off) {
    std::vector<std::pair<ImVec2, ImVec2>> out;
    // These tests also reject NaN and make the period positive, without which the inner loop could
    // stop advancing.
    if (ring.size() < 2 || !(on > 0.0f) || !(off >= 0.0f)) return out;
    const float period = on + off;
    float phase = 0.0f;  // distance into the current dash period
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // The modulo joins the last point to the first.
        const ImVec2 a = ring[i], b = ring[(i + 1) % ring.size()];
        const float dx = b.x - a.x, dy = b.y - a.y;
        const float len = std::sqrt(dx * dx + dy * dy);
        float at = 0.0f;
        // Coinciding points give a length of 0 and skip the loop, so `len` is never 0 where it
        // divides.
        while (at < len) {
            const bool drawing = phase < on;
            // The phase carries over corners. With 6 on, 4 off and sides of 8, the first side has
            // a dash from 0 to 6 and a gap to 8; the second finishes the gap at 2 and draws from
            // there to 8.
            const float left = drawing ? on - phase : period - phase;
            const float step = std::min(left, len - at);
            if (drawing) {
                const ImVec2 p(a.x + dx * at / len, a.y + dy * at / len);
                const ImVec2 q(a.x + dx * (at + step) / len, a.y + dy * (at + step) / len);
                out.push_back({p, q});  // a dash round a corner goes on in the next segment
            }
            at += step;
            phase += step;
            // Brings the phase back to the start of the period, where the next dash begins.
            if (phase >= period) phase -= period;
        }
    }
    return out;
}

}  // namespace qrv::app::views
