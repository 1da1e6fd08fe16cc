// The extra OS windows of the GLFW shell (OpenGL): one GLFW window per tool window, sharing the
// main window's GL objects (share list), each with a GUI context over the main context's font
// atlas and font texture, drawn inside the main window's frame with its own input.
#pragma once

#include <map>
#include <memory>

#include "app/platform/extra_windows.hpp"

struct GLFWwindow;

namespace qrv::app::platform {

class GlfwWindows final : public ExtraWindows {
public:
    GlfwWindows(GLFWwindow* main, ImGuiContext* main_ctx);
    ~GlfwWindows() override;
    GlfwWindows(const GlfwWindows&) = delete;
    GlfwWindows& operator=(const GlfwWindows&) = delete;

    OsWindowReport show(ImGuiID id, const OsWindowSettings& settings, const std::function<void()>& content) override;
    void set_on_top(ImGuiID id, bool on_top) override;
    // After the main window's pass: closes the windows that were not shown in it.
    void end_pass();
    bool empty() const { return windows_.empty(); }

    struct Window;

private:
    void close(Window& w);

    GLFWwindow* main_;
    ImGuiContext* main_ctx_;
    std::map<ImGuiID, std::unique_ptr<Window>> windows_;
};

}  // namespace qrv::app::platform
