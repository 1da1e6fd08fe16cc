// The main window's shell on GLFW: the `Shell` the viewer draws through (clock, repaints, dialogs,
// clipboard, keys, screenshots, textures), the frame bookkeeping its run loop keeps, the wait before
// a frame, the window's saved geometry and GLFW's session with its last error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_NONE
#endif
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/platform/dialogs.hpp"
#include "app/platform/gpu.hpp"
#include "app/platform/shell.hpp"
#include "base/error.hpp"

namespace qrv::app {

class GlfwShell final : public Shell {
public:
    GlfwShell(GLFWwindow* w, Gpu& gpu) : window_(w), gpu_(gpu) {}

    double now() const override { return glfwGetTime(); }
    void repaint_after(double seconds) override {
        const double at = now() + std::max(0.0, seconds);
        if (!repaint_at_ || at < *repaint_at_) repaint_at_ = at;
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
        auto a = pick::desktop_dialog(title, pick::Ask{pick::Ask::Folder{}});
        return a ? std::optional<std::filesystem::path>(a->back()) : std::nullopt;
    }
    std::vector<std::filesystem::path> pick_files(std::string_view title) override {
        auto a = pick::desktop_dialog(title, pick::Ask{pick::Ask::Files{}});
        return a ? std::move(*a) : std::vector<std::filesystem::path>{};
    }
    void set_clipboard(std::string_view text) override { glfwSetClipboardString(window_, std::string(text).c_str()); }
    void close_main_window() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
    void open_url(std::string_view url) override;
    void set_theme(settings::Theme theme) override {
        if (theme == settings::Theme::Light) {
            ImGui::StyleColorsLight();
        } else {
            ImGui::StyleColorsDark();
        }
    }
    const std::vector<int>& key_presses() const override { return frame_keys_; }
    float pixels_per_point() const override {
        float sx = 1.0f, sy = 1.0f;
        glfwGetWindowContentScale(window_, &sx, &sy);
        return sx;
    }
    void request_screenshot() override { shot_requested_ = true; }
    std::shared_ptr<const Screenshot> screenshot() const override { return frame_shot_; }

    ImTextureID create_texture(std::string_view, int width, int height, std::span<const std::uint8_t> rgba) override {
        return gpu_.create_texture(width, height, rgba);
    }
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        gpu_.update_texture(id, width, height, rgba);
    }
    void free_texture(ImTextureID id) override { gpu_.free_texture(id); }

    // Frame bookkeeping of the run loop.
    std::optional<double> repaint_at_;
    std::optional<double> idle_until_;  // a scripted run waiting as an interactive one does
    std::uint64_t idle_frames_ = 0;     // frames drawn during the last such wait
    std::vector<int> queued_keys_;
    std::vector<int> frame_keys_;
    bool shot_requested_ = false;
    std::shared_ptr<const Screenshot> next_shot_;   // read back, for the next frame
    std::shared_ptr<const Screenshot> frame_shot_;  // this frame's

private:
    GLFWwindow* window_;
    Gpu& gpu_;
};

// GLFW's key callback: queues the key presses for the next frame of the window's shell.
void on_key(GLFWwindow* w, int key, int scancode, int action, int mods);
// The window's position and size, kept in the settings folder between runs.
void save_geometry(GLFWwindow* w);
void restore_geometry(GLFWwindow* w);
// The wait before a frame, the same for the interactive viewer and for a scripted run that waits as
// it does: none while frames are due; otherwise until input, the repaint the viewer asked for, or
// `until` (the end of a scripted wait), whichever comes first. False when the wait ran to `until`
// with no repaint due: there is nothing to draw.
bool await_frame(const std::optional<double>& repaint_at, int& frames_due, std::optional<double> until);

// GLFW's last error text (cleared by `clear_glfw_error`), or `fallback` when it reported none.
std::string last_glfw_error(std::string_view fallback);
void clear_glfw_error();

// GLFW for the length of one attempt.
struct GlfwSession {
    Status ready;
    GlfwSession();
    ~GlfwSession();
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
};

}  // namespace qrv::app
