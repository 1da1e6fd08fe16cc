// A bare GUI context for widget tests: the viewer's fonts, a fixed display, frames that draw into
// one window, and a pointer that can rest on or click a rectangle drawn in the previous frame.
#pragma once

#include <array>
#include <functional>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/widgets/glyphs.hpp"

namespace qrv::app::testing {

class Gui {
public:
    Gui() {
        previous_ = ImGui::GetCurrentContext();
        ctx_ = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx_);
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1200.0f, 900.0f);
        io.DeltaTime = 0.05f;
        glyphs::install(*ctx_);
    }
    ~Gui() {
        ImGui::DestroyContext(ctx_);
        ImGui::SetCurrentContext(previous_);
    }
    Gui(const Gui&) = delete;
    Gui& operator=(const Gui&) = delete;

    ImGuiContext& ctx() { return *ctx_; }

    // One frame; `draw` runs inside a window covering the display unless `bare`.
    void frame(const std::function<void()>& draw, bool bare = false) {
        ImGui::NewFrame();
        if (bare) {
            draw();
        } else {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
            ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
            ImGui::Begin("test", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            draw();
            ImGui::End();
        }
        ImGui::Render();
    }
    // The rectangle of the last item (call inside `draw`).
    static std::array<float, 4> last_rect() {
        const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
        return {a.x, a.y, b.x, b.y};
    }
    void point_at(const std::array<float, 4>& r) {
        ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) * 0.5f, (r[1] + r[3]) * 0.5f);
    }
    void press(bool down) { ImGui::GetIO().MouseDown[0] = down; }
    // Whether a tooltip window was drawn in the last frame.
    static bool tooltip_shown() {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) return true;
        return false;
    }

private:
    ImGuiContext* previous_ = nullptr;
    ImGuiContext* ctx_ = nullptr;
};

}  // namespace qrv::app::testing
