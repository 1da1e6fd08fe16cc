/*
 * Packs undecorated ImGui windows into a shrinking rectangle: each menu, band or side panel sits
 * against an edge of what is left and then moves that edge inwards. The central area fills the
 * remainder without reducing it, so it belongs after the others. Heights, widths and slide
 * positions live in the caller's maps, which carry them from frame to frame. The edge_panel
 * function builds on Layout::side, adding a toggle strip, a slide and a resize grip. Changes that
 * need another frame are announced through the animating callback.
 */
#include "app/panels/layout.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>

namespace qrv::app::panels {

namespace {
// Position and size are set anew every frame, so users cannot move these windows and nothing is
// saved. NoBringToFrontOnFocus keeps a clicked panel from rising over windows that float above it,
// such as the resize grips.
constexpr int kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                            ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                            ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar;
}  // namespace

// The three containers are held by reference: they must outlive the Layout, and must persist
// between frames for measured heights and slides to carry over.
Layout::Layout(ImVec2 origin, ImVec2 size, std::vector<std::string>& drawn, std::map<std::string, float>& heights,
               std::map<std::string, SideState>& sides, std::function<void()> animating)
    : min_(origin),
      max_(ImVec2(origin.x + size.x, origin.y + size.y)),
      drawn_(drawn),
      heights_(heights),
      sides_(sides),
      animating_(std::move(animating)) {}

// Callers must call ImGui::End whatever this returns, as Begin requires. The id is recorded in the
// drawn list even when the content is skipped.
bool Layout::begin_panel(const char* id, ImVec2 pos, ImVec2 size, int extra_flags) {
    drawn_.emplace_back(id);
    ImGui::SetNextWindowPos(pos);
    // ImGui takes a size of 0 as a request to auto-fit that axis, hence the floor of 1 point.
    ImGui::SetNextWindowSize(ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    // The toolkit's least window size (32 points) would make a 20-point bar or the 22-point strip
    // reach over its neighbour.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    const bool open = ImGui::Begin(id, nullptr, kPanelFlags | extra_flags);
    // Only Begin needs the small minimum; popping it here keeps it away from windows the content
    // opens.
    ImGui::PopStyleVar();
    return open;
}

void Layout::menu(const char* id, const std::function<void()>& content) {
    const float h = std::max(20.0f, ImGui::GetFrameHeight());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    if (begin_panel(id, min_, ImVec2(max_.x - min_.x, h), ImGuiWindowFlags_MenuBar)) {
        if (ImGui::BeginMenuBar()) {
            content();
            ImGui::EndMenuBar();
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
    min_.y += h;
}

void Layout::band(const char* id, Edge edge, float min_height, const std::function<void()>& content) {
    auto it = heights_.find(id);
    const float h = std::max(min_height, it == heights_.end() ? min_height : it->second);
    const ImVec2 pos = edge == Edge::Top ? min_ : ImVec2(min_.x, max_.y - h);
    if (begin_panel(id, pos, ImVec2(max_.x - min_.x, h), 0)) {
        content();
        const ImGuiStyle& st = ImGui::GetStyle();
        // The cursor stands one item spacing below the last item, so that gap is removed and the
        // bottom padding added. A cursor at 60 with spacing 4 and padding 8 measures 64.
        const float measured = std::max(min_height, ImGui::GetCursorPosY() - st.ItemSpacing.y + st.WindowPadding.y);
        heights_[id] = measured;
        // This frame was laid out with last frame's height: when the content changed it, the next
        // frame must come even if nothing else asks for one, or the stale layout stays on screen.
        if (measured != h) animating();
    }
    ImGui::End();
    if (edge == Edge::Top) {
        // The edge moves by the height this frame was drawn with, not the new measurement, so the
        // next panel meets this one without a gap or overlap.
        min_.y += h;
    } else {
        max_.y -= h;
    }
}

void Layout::side(const char* id, Edge edge, float width, ImVec2 padding, const std::function<void()>& content) {
    // A panel wider than the space left is cut to it, which keeps the rectangle from turning
    // inside out.
    const float w = std::min(width, std::max(0.0f, max_.x - min_.x));
    const ImVec2 pos = edge == Edge::Left ? min_ : ImVec2(max_.x - w, min_.y);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    if (begin_panel(id, pos, ImVec2(w, max_.y - min_.y), 0)) content();
    ImGui::End();
    ImGui::PopStyleVar();
    if (edge == Edge::Left) {
        min_.x += w;
    } else {
        max_.x -= w;
    }
}

void Layout::central(const char* id, ImVec4 fill, const std::function<void()>& content) {
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    if (begin_panel(id, min_, ImVec2(max_.x - min_.x, max_.y - min_.y), 0)) content();
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
}

void edge_panel(Layout& layout, const char* name, const char* key, const char* id, Edge edge, float width, bool& shown,
                const std::function<void()>& content) {
    const bool left = edge == Edge::Left;
    const std::string strip_id = fmt::format("{}##toggle", id);
    layout.side(strip_id.c_str(), edge, 22.0f, ImVec2(1.0f, 4.0f), [&] {
        // Points towards the edge when a click hides the panel, away from it when a click shows it.
        const ImGuiDir dir = (left == shown) ? ImGuiDir_Left : ImGuiDir_Right;
        if (ImGui::ArrowButtonEx("##edge", dir, ImVec2(20.0f, 22.0f))) shown = !shown;
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", fmt::format("{} the {} panel ({})", shown ? "Hide" : "Show", name, key).c_str());
    });

    SideState& st = layout.side_state(id);
    // Negative values mark a first use: the width takes the caller's default and the openness
    // starts at its end position, so a panel does not slide when first seen.
    if (st.width < 0.0f) st.width = width;
    if (st.openness < 0.0f) st.openness = shown ? 1.0f : 0.0f;
    const float target = shown ? 1.0f : 0.0f;
    if (st.openness != target) {
        const float step = ImGui::GetIO().DeltaTime / kSlideSeconds;
        // At 60 frames a second the step is about 0.11, so a full slide takes about nine frames.
        // The clamps land exactly on 0 or 1, which lets the inequality test above end the
        // animation.
        st.openness = shown ? std::min(1.0f, st.openness + step) : std::max(0.0f, st.openness - step);
        layout.animating();
    }
    // Openness moves linearly and the cubic shapes it: 0.5 gives 0.875, so a 300-point panel is
    // 262 points wide after the floor.
    const float eased = 1.0f - (1.0f - st.openness) * (1.0f - st.openness) * (1.0f - st.openness);
    const float w = std::floor(st.width * eased);
    if (w < 1.0f) return;
    // Filled inside the callback, where the panel is the current window. If the content does not
    // run, both stay zero and the height test below skips the grip.
    ImVec2 panel_min, panel_max;
    layout.side(id, edge, w, ImGui::GetStyle().WindowPadding, [&] {
        content();
        panel_min = ImGui::GetWindowPos();
        panel_max = ImVec2(panel_min.x + ImGui::GetWindowWidth(), panel_min.y + ImGui::GetWindowHeight());
    });
    if (st.openness < 1.0f || panel_max.y <= panel_min.y) return;
    // The resize handle along the inner edge: a window of its own over the panel's content (whose
    // scroll areas would take the pointer from a handle inside the panel), half on each side.
    const float grip = 6.0f;
    const float edge_x = left ? panel_max.x : panel_min.x;
    ImGui::SetNextWindowPos(ImVec2(edge_x - grip / 2.0f, panel_min.y));
    ImGui::SetNextWindowSize(ImVec2(grip, panel_max.y - panel_min.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    const std::string grip_id = fmt::format("##{}_resize", id);
    if (ImGui::Begin(grip_id.c_str(), nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                         ImGuiWindowFlags_NoNav)) {
        ImGui::InvisibleButton("##resize", ImVec2(grip, std::max(1.0f, panel_max.y - panel_min.y)));
        // The button stays active while the mouse is held, so a drag continues when the pointer
        // leaves the 6-point grip.
        const bool active = ImGui::IsItemActive();
        if (ImGui::IsItemHovered() || active) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
            ImGui::GetWindowDrawList()->AddRectFilled(
                ImVec2(edge_x - 1.0f, panel_min.y), ImVec2(edge_x + 1.0f, panel_max.y),
                ImGui::GetColorU32(active ? ImGuiCol_SeparatorActive : ImGuiCol_SeparatorHovered));
        }
        if (active) {
            const float dx = ImGui::GetIO().MouseDelta.x;
            // A right panel grows as the pointer moves left: a delta of -10 adds 10 points. The
            // panel is already drawn, so the new width shows from the next frame.
            st.width = std::max(96.0f, st.width + (left ? dx : -dx));
        }
    }
    ImGui::End();
    ImGui::PopStyleVar(2);
}

}  // namespace qrv::app::panels
