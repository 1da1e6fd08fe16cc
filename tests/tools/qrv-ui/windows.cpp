#include "qrv-ui/windows.hpp"

#include <chrono>
#include <thread>

#include <imgui.h>

#include "app/windows/windows.hpp"

namespace qrv::ui {

void windows_frame(Harness& h, double dt) {
    h.shell.clock += dt;
    h.shell.repaint.reset();
    ImGui::GetIO().DeltaTime = static_cast<float>(dt);
    ImGui::NewFrame();
    app::ViewerApp& a = h.app();
    a.ui(h.shell);  // the dispatcher draws the windows at the end of the frame
    ImGui::Render();
    h.shell.keys.clear();
}

bool windows_until(Harness& h, const std::function<bool()>& done, double timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        windows_frame(h);
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool windows_click(Harness& h, const std::string& name) {
    ImGuiIO& io = ImGui::GetIO();
    // Rest on the item until it stays put (hovering can move a scrolled layout), then click.
    std::array<float, 4> r{};
    for (int i = 0; i < 4; ++i) {
        const auto it = h.app().frame.item_rects.find(name);
        if (it == h.app().frame.item_rects.end()) return false;
        const bool still = i > 0 && it->second == r;
        r = it->second;
        if (still) break;
        io.MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
        windows_frame(h);
    }
    io.MouseDown[0] = true;
    windows_frame(h);
    io.MouseDown[0] = false;
    windows_frame(h);
    io.MousePos = ImVec2(-1.0f, -1.0f);
    return true;
}

}  // namespace qrv::ui
