/*
 * Turns one 3D view state into ImGui draw commands. d3_scene first applies the mouse to the
 * camera, then scene_of gathers the state and this frame's inputs into one scene, scene3d::build
 * fills w.frame from it, and submit copies the projected triangles into the window's draw list.
 * Since input comes first, a drag shows in the same frame. Both submit overloads write through
 * ImGui's internal members, because indices are 16 bits wide and a large mesh must be split or
 * cut. Arrows and labels follow the surfaces in the list, so they lie on top.
 */
#include "app/d3/scene.hpp"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

#include "app/widgets/glyphs.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::d3 {
namespace {

ImU32 grey() { return IM_COL32(160, 160, 160, 255); }

// Measures one unwrapped line at the current UI font size: 1e30 is the width limit and 0 turns
// wrapping off.
ImVec2 text_size(const std::string& s) {
    return ImGui::GetFont()->CalcTextSizeA(ImGui::GetFontSize(), 1e30f, 0.0f, s.c_str());
}

}  // namespace

scene3d::Scene scene_of(const D3Window& w, const SceneInputs& in, const scene3d::Rect& rect) {
    scene3d::Scene s;
    s.rect = rect;
    s.camera = w.camera;
    s.meshes = w.meshes;
    s.seg_meshes = w.seg_meshes;
    s.reg_meshes = w.reg_meshes;
    s.iso_meshes = w.iso_meshes;
    s.show_isodose = w.show_isodose;
    s.mesh_generation = w.mesh_generation;
    s.seg_key = w.seg_key;
    s.reg_key = w.reg_key;
    s.iso_key = w.iso_key;
    s.surface_opacity = w.surface_opacity;
    s.reg_opacity = w.reg_opacity;
    s.iso_opacity = w.iso_opacity;
    s.roi_opacity = w.roi_opacity;
    s.roi_visible = in.roi_visible;
    s.rois = in.rois;
    s.segments = in.segments;
    s.other_visible = in.other_visible;
    s.dose = in.dose;
    s.reference_dose = in.reference_dose;
    s.dose_on_surface = w.dose_on_surface;
    // Framebuffer pixels per GUI point. A zero, negative or non-finite scale leaves the density
    // the scene was constructed with.
    const float density = ImGui::GetIO().DisplayFramebufferScale.x;
    if (density > 0.0f && std::isfinite(density)) s.density = density;
    return s;
}

namespace {

// Writes `nv` vertices and `ni` indices into them (one per vertex when `idx` is null), in a
// command of their own at a fresh vertex offset when the list allows it, so the indices run
// from 0 and fit 16 bits.
void put(ImDrawList* dl, const scene3d::Vertex* v, std::size_t nv, const std::uint16_t* idx, std::size_t ni) {
    if (dl->_VtxCurrentIdx != 0 && (dl->Flags & ImDrawListFlags_AllowVtxOffset)) {
        // The header must hold the new offset before the call below, which starts a command from
        // it if the current one has elements and sets _VtxCurrentIdx back to 0. When the index is
        // already 0 no switch is needed.
        dl->_CmdHeader.VtxOffset = static_cast<unsigned int>(dl->VtxBuffer.Size);
        dl->_OnChangedVtxOffset();
    }
    // Reserving after the switch makes the write pointers and the index base belong to the new
    // command.
    dl->PrimReserve(static_cast<int>(ni), static_cast<int>(nv));
    // The white texel of the font atlas, so that the vertex colour is drawn unchanged.
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    for (std::size_t i = 0; i < nv; ++i) dl->_VtxWritePtr[i] = ImDrawVert{ImVec2(v[i].x, v[i].y), uv, v[i].col};
    for (std::size_t i = 0; i < ni; ++i)
        dl->_IdxWritePtr[i] = static_cast<ImDrawIdx>(base + (idx ? idx[i] : static_cast<std::uint16_t>(i)));
    // PrimReserve does not move these on. Without the three updates the next primitive would
    // overwrite these vertices and index into them.
    dl->_VtxWritePtr += nv;
    dl->_IdxWritePtr += ni;
    dl->_VtxCurrentIdx += static_cast<unsigned int>(nv);
}

// Without vertex offsets the list has one 16-bit index range: how many vertices fit beside what
// it holds, leaving room for the labels drawn after them.
std::size_t room_in(const ImDrawList* dl) {
    const std::size_t used = dl->_VtxCurrentIdx + 8192;
    // Rounded down to whole triangles. With 10,000 vertices in the list, used is 18,192 and 47,343
    // fit; from 57,343 vertices on nothing does.
    return used < 65535 ? (65535 - used) / 3 * 3 : 0;
}

}  // namespace

std::size_t submit(ImDrawList* dl, std::span<const scene3d::Vertex> painter) {
    static_assert(sizeof(ImDrawVert) == sizeof(scene3d::Vertex), "painter vertices are laid out as the GUI's");
    auto parts = scene3d::chunks(painter.size(), 65535);
    if (!(dl->Flags & ImDrawListFlags_AllowVtxOffset)) {
        // A trailing incomplete triangle is not counted, here and in the start position below.
        const std::size_t take = std::min(room_in(dl), painter.size() / 3 * 3);
        parts.clear();
        // The input runs far to near, so the nearest triangles are its tail. With 100,000 vertices
        // and room for 47,343, the part starts at 52,656 and ends at 99,999.
        if (take > 0) parts.emplace_back(painter.size() / 3 * 3 - take, take);
    }
    for (const auto& [first, count] : parts) put(dl, painter.data() + first, count, nullptr, count);
    return parts.size();
}

std::size_t submit(ImDrawList* dl, const scene3d::Frame& f) {
    static_assert(sizeof(ImDrawIdx) == sizeof(std::uint16_t), "chunks carry 16-bit indices");
    if (dl->Flags & ImDrawListFlags_AllowVtxOffset) {
        for (const auto& c : f.draw_chunks)
            put(dl, f.draw_vertices.data() + c.first_vertex, c.vertices, f.draw_indices.data() + c.first_index,
                c.indices);
        return f.draw_chunks.size();
    }
    // The nearest triangles that fit, unshared, from the last chunks.
    const std::size_t take = std::min(room_in(dl), f.draw_indices.size());
    // Nothing has been reserved yet, so returning here leaves the draw list untouched.
    if (take == 0) return 0;
    dl->PrimReserve(static_cast<int>(take), static_cast<int>(take));
    const ImVec2 uv = dl->_Data->TexUvWhitePixel;
    const auto base = static_cast<ImDrawIdx>(dl->_VtxCurrentIdx);
    // The reserved block is filled from its end backwards. With chunks of 60,000 and 30,000
    // indices and a take of 47,343, the last chunk goes to slots 17,343 and up, then the tail of
    // the one before it fills slots 0 to 17,342. The far-to-near order is kept.
    std::size_t left = take, at = 0;
    std::size_t c = f.draw_chunks.size();
    while (left > 0 && c-- > 0) {
        const auto& ch = f.draw_chunks[c];
        const std::size_t n = std::min(left, ch.indices);
        left -= n;
        at = left;  // this chunk's tail lands before what nearer chunks wrote
        for (std::size_t i = ch.indices - n; i < ch.indices; ++i, ++at) {
            // Chunk indices count from the chunk's first vertex. Each corner gets its own copy, so
            // vertex and index slots run in step.
            const auto& v = f.draw_vertices[ch.first_vertex + f.draw_indices[ch.first_index + i]];
            dl->_VtxWritePtr[at] = ImDrawVert{ImVec2(v.x, v.y), uv, v.col};
            dl->_IdxWritePtr[at] = static_cast<ImDrawIdx>(base + at);
        }
    }
    dl->_VtxWritePtr += take;
    dl->_IdxWritePtr += take;
    dl->_VtxCurrentIdx += static_cast<unsigned int>(take);
    return 1;
}

// At the limits the steps no longer undo each other: zooming in from 35 stops at 40, and zooming
// out again gives 32.
void zoom_step(D3Window& w, bool in) {
    w.camera.zoom =
        std::clamp(in ? w.camera.zoom * 1.25f : w.camera.zoom / 1.25f, scene3d::kZoomMin, scene3d::kZoomMax);
}

void d3_scene(D3Window& w, ImVec2 pos, ImVec2 size, const SceneInputs& in) {
    ImGui::PushID("d3_scene");
    // The workspace in the ID keeps the buttons of several views in one window apart.
    ImGui::PushID(static_cast<int>(w.workspace));
    ImGui::SetCursorScreenPos(pos);
    // ImGui refuses an invisible button of zero size, hence the floor of 1. The button takes the
    // left and middle press, so dragging in the scene does not move the window.
    ImGui::InvisibleButton("##scene", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)),
                           ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonMiddle);
    // Both queries refer to the last item, so they must directly follow the button. It stays
    // active while held, so a drag goes on outside the rectangle.
    const bool active = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImGui::PopID();
    const ImGuiIO& io = ImGui::GetIO();
    if (active && !in.drag_disabled) {
        const ImVec2 d = io.MouseDelta;
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) scene3d::drag(w.camera, d.x, d.y);
        // The threshold of 0 pans from the first movement. Pan adds up over frames, so one
        // non-finite delta would spoil it until the camera is reset.
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Middle, 0.0f) && std::isfinite(d.x) && std::isfinite(d.y)) {
            w.camera.pan[0] += d.x;
            w.camera.pan[1] += d.y;
        }
    }
    // The wheel needs only hovering, and drag_disabled does not stop it.
    if (hovered && io.MouseWheel != 0.0f) scene3d::wheel(w.camera, io.MouseWheel);

    const ImVec2 lo = pos, hi(pos.x + size.x, pos.y + size.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(lo, hi, true);
    dl->AddRectFilled(lo, hi, IM_COL32(0, 0, 0, 255));
    const scene3d::Rect rect{lo.x, lo.y, hi.x, hi.y};
    const auto scene = scene_of(w, in, rect);
    switch (scene3d::content(scene)) {
        case scene3d::Content::Nothing: break;
        case scene3d::Content::NoSurfaces: {
            const std::string t = in.segments_meshing ? "Meshing segmentation" : "No meshable structures";
            const ImVec2 ts = text_size(t);
            const float room = std::max(hi.x - lo.x - 12.0f, 1.0f);
            // Centred, but never starting left of the 6 point margin. In a pane 100 wide, a text
            // of 140 starts at 6 and is shortened to 88.
            pane_label(dl, ImVec2(std::max((lo.x + hi.x - ts.x) * 0.5f, lo.x + 6.0f), (lo.y + hi.y - ts.y) * 0.5f),
                       room, grey(), t);
            break;
        }
        case scene3d::Content::Surfaces: {
            // Must come before submit and summary, which both read the frame it fills.
            scene3d::build(w.frame, scene);
            submit(dl, w.frame);
            // Uses the same camera and rectangle as the surfaces, so the arrows line up with them.
            const auto proj = scene3d::Projection::of(w.camera, rect);
            // The arrows' label at the right of the bottom row, the summary in the room it leaves.
            float right = hi.x - 6.0f;
            if (w.show_arrows && in.field) {
                const auto arrows = scene3d::arrows(*in.field, proj);
                for (const auto& a : arrows.arrows) {
                    const ImU32 col = IM_COL32(a.color[0], a.color[1], a.color[2], 220);
                    dl->AddLine(ImVec2(a.from[0], a.from[1]), ImVec2(a.to[0], a.to[1]), col, 1.2f);
                    dl->AddCircleFilled(ImVec2(a.to[0], a.to[1]), 1.6f, col);
                }
                const std::string label = scene3d::arrows_label(arrows, in.field_label);
                const ImVec2 ts = text_size(label);
                const float x = std::max(hi.x - 6.0f - ts.x, lo.x + 6.0f);
                pane_label(dl, ImVec2(x, hi.y - 6.0f - ts.y), std::max(hi.x - 6.0f - x, 1.0f), grey(), label);
                // Leaves 8 points between the two labels. In a pane from 0 to 400 with a label 120
                // wide, x is 274, right is 266 and the summary gets 260.
                right = x - 8.0f;
            }
            const std::string sum = scene3d::summary(scene, w.frame);
            pane_label(dl, ImVec2(lo.x + 6.0f, hi.y - 6.0f - text_size(sum).y), std::max(right - lo.x - 6.0f, 1.0f),
                       grey(), sum);
            break;
        }
    }
    dl->PopClipRect();
}

float pane_label(ImDrawList* dl, ImVec2 at, float room, ImU32 colour, const std::string& s) {
    const float size = ImGui::GetFontSize();
    // Glyphs are mapped before fitting, so the width is measured on the text that is drawn.
    const std::string whole = glyphs::map(s);
    const std::string shown = widgets::fit_end(whole, room, size);
    const ImVec2 ext = ImGui::GetFont()->CalcTextSizeA(size, 1e30f, 0.0f, shown.c_str());
    dl->AddText(ImGui::GetFont(), size, at, colour, shown.c_str());
    // The rectangle test knows nothing of windows lying above, so the window must be hovered too.
    // The flag keeps the tip available while an item such as the scene button is held.
    if (shown != whole && ImGui::IsMouseHoveringRect(at, ImVec2(at.x + ext.x, at.y + ext.y)) &&
        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem))
        widgets::show_tip(s);
    return ext.x;
}

}  // namespace qrv::app::d3
