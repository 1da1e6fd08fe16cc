// The extra OS windows of the GLFW shell: one GLFW window per tool window, each with a GUI context
// over the main context's font atlas and font texture, drawn inside the main window's frame with
// its own input. With OpenGL they share the main window's GL objects (share list); with Vulkan
// each has a swapchain of the main window's renderer.
#pragma once

#include <map>
#include <memory>

#include "app/platform/extra_windows.hpp"

struct GLFWwindow;

namespace qrv::app::platform {

class VkGui;

// GLFW's window hints reset, then those of a window drawn with Vulkan (no client API) or with an
// OpenGL 3.3 core context.
void window_api_hints(bool vulkan);

class GlfwWindows final : public ExtraWindows {
public:
    // OpenGL windows, or Vulkan windows drawn by `vk`.
    GlfwWindows(GLFWwindow* main, ImGuiContext* main_ctx, VkGui* vk = nullptr);
    ~GlfwWindows() override;
    GlfwWindows(const GlfwWindows&) = delete;
    GlfwWindows& operator=(const GlfwWindows&) = delete;

    OsWindowReport show(ImGuiID id, const OsWindowSettings& settings, const std::function<void()>& content) override;
    void set_on_top(ImGuiID id, bool on_top) override;
    // After the main window's pass: closes the windows that were not shown in it.
    void end_pass();
    // Takes every window off the screen (they stay until destroyed): the viewer closing.
    void hide_all();
    bool empty() const { return windows_.empty(); }

    struct Window;

private:
    void close(Window& w);

    GLFWwindow* main_;
    ImGuiContext* main_ctx_;
    VkGui* vk_;
    std::map<ImGuiID, std::unique_ptr<Window>> windows_;
};

}  // namespace qrv::app::platform
