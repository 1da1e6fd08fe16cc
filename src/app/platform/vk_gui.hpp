// Dear ImGui drawn with Vulkan by a renderer of our own: it binds the texture of every draw command
// (ImDrawCmd::TextureId) and honours vertex offsets, which the packaged Vulkan backend of ImGui
// 1.86 does not. One VkGui holds the instance, the device, the pipeline and the textures; every
// GLFW window drawn with it has a VkTarget with its surface and swapchain. The Vulkan functions
// are reached through GLFW's loader, so nothing links the Vulkan library.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <imgui.h>

#include "app/platform/shell.hpp"
#include "base/error.hpp"

struct GLFWwindow;

namespace qrv::app::platform {

class VkGui;

// The swapchain of one window.
class VkTarget {
public:
    ~VkTarget();
    VkTarget(const VkTarget&) = delete;
    VkTarget& operator=(const VkTarget&) = delete;

    // Draws `data` over the clear colour and presents it; with `shot`, the drawn picture is read
    // back into it before it is presented. The swapchain is made anew when the window's size
    // changed or the surface reports it out of date; nothing is drawn while the window has no area.
    Status draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot);
    // Whether the last draw's picture did not reach the window although it has an area: the
    // swapchain could not be made, or went out of date before the present (a window manager that
    // resizes a window right after mapping it). The window shows no picture until it is drawn again.
    bool lost() const;

    struct State;

private:
    friend class VkGui;
    explicit VkTarget(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

class VkGui {
public:
    // An instance and a device that can present to GLFW windows (GLFW initialised); an error when
    // there is no Vulkan loader, no device, or none that can draw to this window system.
    static Result<std::unique_ptr<VkGui>> open();
    ~VkGui();
    VkGui(const VkGui&) = delete;
    VkGui& operator=(const VkGui&) = delete;

    // The surface and swapchain of a window made with GLFW_NO_API. With `paced`, presenting waits
    // for the display (FIFO, as the OpenGL main window's swap interval 1); without, a mode that
    // does not wait is taken where the surface offers one (the tool windows drawn in the same pass).
    Result<std::unique_ptr<VkTarget>> attach(GLFWwindow* window, bool paced = true);

    // The font atlas of the current GUI context as a texture; sets the atlas's TexID.
    Status upload_fonts();

    // Textures for ImGui::Image: RGBA8 rows, linear filtering, clamped edges.
    ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba);
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba);
    void free_texture(ImTextureID id);

    // The device's type as Vulkan reports it (VkPhysicalDeviceType).
    int device_type() const;

    struct State;

private:
    explicit VkGui(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

}  // namespace qrv::app::platform
