/*
 * Edits and draws the box prompt held in the viewer's `medsam2` state, shared by the panes. Each
 * frame `box_view` first asks `box_takes_pointer` whether this pane may handle the left button,
 * then turns pointer positions into image pixels and hands them to `box_seg` as press, drag and
 * release. What changed is left in `changed` and `range` for other code to read. Drawing follows
 * in the same call and does not depend on the pointer test, so the box stays visible while input
 * is refused.
 */
#include "app/views/box_view.hpp"

#include <algorithm>

#include "app/state/autotools/state.hpp"
#include "app/state/views/box_prompt.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/views/context.hpp"

namespace qrv::app::views {

namespace {

bool inside(ImVec2 p, ImVec2 lo, ImVec2 hi) { return p.x >= lo.x && p.x <= hi.x && p.y >= lo.y && p.y <= hi.y; }

}  // namespace

template <bool Const>
bool box_takes_pointer(const ViewingOf<Const>& ctx, int ws, int view_index) {
    // The workspace range is tested before `ws` indexes the slots, and the volume before it is
    // dereferenced for the tool's view.
    const auto& m = ctx.auto_tools.medsam2;
    if (!m.shown || m.workspace != ws || ctx.model.jobs[auto_tools::kMedsam2Job] || ctx.hand_mode ||
        ctx.struct_tools.seg_tool != 0)
        return false;
    if (ws < 0 || ws >= kWorkspaces) return false;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(ws)];
    if (!s.has_volume()) return false;
    return box_seg::tool_view(*s.study->volume) == view_index;
}

// The template body is in this file and the header only declares it, so other units link against
// these two instantiations.
template bool box_takes_pointer(const Viewing& ctx, int ws, int view_index);
template bool box_takes_pointer(const ViewingView& ctx, int ws, int view_index);

void box_view(const Viewing& ctx, ImDrawList* dl, int ws, int view_index, const PlaneGeometry& g, ImVec2 lo,
              ImVec2 hi) {
    auto& m = ctx.auto_tools.medsam2;
    const StudySlot& slot = ctx.model.slots[static_cast<std::size_t>(std::clamp(ws, 0, kWorkspaces - 1))];
    if (!slot.has_volume() || m.workspace != ws) return;
    const std::size_t slice = slot.views[static_cast<std::size_t>(view_index)].slice;
    // An empty plane counts as one pixel, so the release step never receives a zero width or
    // height.
    const unsigned width = static_cast<unsigned>(std::max<std::size_t>(g.size[0], 1));
    const unsigned height = static_cast<unsigned>(std::max<std::size_t>(g.size[1], 1));
    if (box_takes_pointer(ctx, ws, view_index)) {
        const ImGuiIO& io = ImGui::GetIO();
        const auto pixel = [&](ImVec2 p) {
            return box_seg::image_pixel({p.x, p.y}, {g.image_min.x, g.image_min.y}, {g.mm[0], g.mm[1]}, g.scale);
        };
        const float grab = box_seg::grab_radius(g.mm[0], g.scale);
        const auto plane = static_cast<std::uint8_t>(view_index);
        // The pane's own button bar (top band) and slice slider (bottom band) keep their presses.
        const ImVec2 origin = io.MouseClickedPos[0];
        // The test uses where the button went down, not where the pointer is now: 44 pixels at the
        // top and 24 at the bottom are excluded.
        const bool on_image = inside(origin, ImVec2(lo.x, lo.y + 44.0f), ImVec2(hi.x, hi.y - 24.0f));
        if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && on_image &&
            ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) {
            if (box_seg::box_press(m.prompt, m.tool, slice, plane, pixel(origin), grab)) m.changed = true;
            m.dragging_view = view_index;
        }
        // The gesture belongs to the view it began in, so its pixels keep that view's geometry
        // when the pointer crosses into another pane.
        if (m.dragging_view == view_index) {
            if (ImGui::IsMouseDown(ImGuiMouseButton_Left)) box_seg::box_drag(m.prompt, m.tool, pixel(io.MousePos));
            if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
                m.dragging_view.reset();
                // The button no longer counts as down in the release frame, so the final pointer
                // position is applied here.
                if (m.tool == box_seg::BoxTool::Box && m.prompt)
                    box_seg::box_drag(m.prompt, m.tool, pixel(io.MousePos));
                const auto r = box_seg::box_release(m.prompt, m.tool, width, height, m.range_touched);
                if (r.changed) m.changed = true;
                if (r.range) m.range = r.range;
            }
        }
    }
    // Only the view whose plane matches the prompt draws it.
    if (!m.prompt || m.prompt->plane != view_index) return;
    const auto& p = *m.prompt;
    const auto [x0, y0, x1, y1] = p.normalised();
    const ImVec2 a = g.plane_to_screen(x0, y0), b = g.plane_to_screen(x1, y1);
    const bool here = p.slice == slice;
    dl->PushClipRect(lo, hi, true);
    // On other slices the outline is faint and thin, without handles or clicks.
    const ImU32 outline = here ? IM_COL32(255, 205, 60, 255) : IM_COL32(255, 205, 60, 70);
    dl->AddRect(a, b, outline, 0.0f, 0, here ? 2.0f : 1.0f);
    if (here) {
        for (const ImVec2 c : {a, ImVec2(b.x, a.y), b, ImVec2(a.x, b.y)})
            dl->AddRectFilled(ImVec2(c.x - 3.5f, c.y - 3.5f), ImVec2(c.x + 3.5f, c.y + 3.5f),
                              IM_COL32(255, 205, 60, 255));
        for (const auto& k : p.clicks) {
            const ImVec2 c = g.plane_to_screen(k.x, k.y);
            dl->AddCircleFilled(c, 5.5f, IM_COL32(0, 0, 0, 255));
            dl->AddCircleFilled(c, 4.5f, k.include ? IM_COL32(90, 220, 130, 255) : IM_COL32(240, 95, 95, 255));
        }
    }
    dl->PopClipRect();
}

}  // namespace qrv::app::views
