// The GPU side of the main window behind one interface: OpenGL 3.3 core through ImGui's packaged
// renderer, or Vulkan through vk_gui's. The window's run loop draws through it and the shell makes
// its textures with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <imgui.h>

#include "app/platform/adapter.hpp"
#include "app/platform/shell.hpp"
#include "app/platform/vk_gui.hpp"

struct GLFWwindow;

namespace qrv::app {

// The GPU side of the main window: the GUI's draw lists, the textures of ImGui::Image and the
// read-back of a drawn frame.
class Gpu {
public:
    virtual ~Gpu() = default;
    virtual void new_frame() = 0;
    // Draws the frame over `clear` and shows it; with `shot`, the picture is read back first.
    virtual void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) = 0;
    virtual ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) = 0;
    virtual void free_texture(ImTextureID id) = 0;
    virtual std::optional<AdapterKind> adapter() const = 0;
};

// OpenGL on the current context of `window`.
std::unique_ptr<Gpu> make_gl_gpu(GLFWwindow* window);
// Vulkan on `gui`'s device, drawing into the window's `target`.
std::unique_ptr<Gpu> make_vulkan_gpu(platform::VkGui& gui, std::unique_ptr<platform::VkTarget> target);

}  // namespace qrv::app
