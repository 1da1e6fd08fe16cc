// The main window's GPU side on Vulkan.
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#define GLFW_INCLUDE_NONE
#include <vulkan/vulkan.h>  // before GLFW (a block of its own): declares its Vulkan entry points

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/platform/gpu.hpp"

namespace qrv::app {

namespace {

// Vulkan through the renderer of vk_gui.
class VulkanGpu final : public Gpu {
public:
    VulkanGpu(platform::VkGui& gui, std::unique_ptr<platform::VkTarget> target)
        : gui_(gui), target_(std::move(target)) {}
    void new_frame() override {
        // The font atlas as a texture: at the first frame and whenever the atlas lost it.
        ImFontAtlas* atlas = ImGui::GetIO().Fonts;
        if (!font_ || atlas->TexID != font_) {
            if (gui_.upload_fonts()) font_ = atlas->TexID;
        }
    }
    void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) override {
        if (auto r = target_->draw(data, clear, shot); !r) {
            // A lost device or surface: the frame is dropped and the message kept for the next one.
            if (!warned_) std::fputs(fmt::format("quorvia: {:#}\n", r.error()).c_str(), stderr);
            warned_ = true;
            return;
        }
        // A swapchain out of date at the present: the picture is drawn again at once (a few times
        // in a row at most, so a surface that cannot be drawn to is no busy loop).
        lost_ = target_->lost() ? lost_ + 1 : 0;
        if (lost_ > 0 && lost_ <= 3) glfwPostEmptyEvent();
    }
    ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) override {
        return gui_.create_texture(width, height, rgba);
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        gui_.update_texture(id, width, height, rgba);
    }
    void free_texture(ImTextureID id) override { gui_.free_texture(id); }
    std::optional<AdapterKind> adapter() const override {
        // Vulkan's enum: a driver may report a value newer than these headers, so the rest share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (gui_.device_type()) {
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return AdapterKind::Integrated;
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return AdapterKind::Discrete;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return AdapterKind::Virtual;
            case VK_PHYSICAL_DEVICE_TYPE_CPU: return AdapterKind::Cpu;
            default: return AdapterKind::Other;
        }
#pragma GCC diagnostic pop
    }

private:
    platform::VkGui& gui_;
    std::unique_ptr<platform::VkTarget> target_;
    ImTextureID font_ = nullptr;
    bool warned_ = false;
    int lost_ = 0;  // pictures in a row that did not reach the window
};

}  // namespace

std::unique_ptr<Gpu> make_vulkan_gpu(platform::VkGui& gui, std::unique_ptr<platform::VkTarget> target) {
    return std::make_unique<VulkanGpu>(gui, std::move(target));
}

}  // namespace qrv::app
