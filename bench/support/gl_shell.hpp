// The viewer's window shell for benchmarks in a real GLFW + OpenGL window: GL textures for the
// viewer's pictures, the GLFW clock, no dialogs and no keys.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>

#include "app/platform/shell.hpp"

namespace qrv::bench {

// Backs the viewer's pictures with OpenGL textures and answers the rest of the shell interface
// with fixed or empty results. A picture's id is its GL texture name cast to ImTextureID:
// create_texture packs it, and update_texture and free_texture unpack it. These calls need a
// current GL context, so the window must be open first and outlive the textures.
inline GLuint make_texture(int w, int h, const std::uint8_t* rgba) {
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // GL's default minifying filter expects mipmaps; with none uploaded, the texture would be
    // incomplete and not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    return tex;
}

// Overwrites the pixels from the corner (0, 0) and keeps the storage, so w and h must not exceed
// the size given to make_texture.
inline void upload(GLuint tex, int w, int h, const std::uint8_t* rgba) {
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

// The shell the viewer needs, with GL textures; no dialogs.
class BenchShell final : public qrv::app::Shell {
public:
    double now() const override { return glfwGetTime(); }
    // Ignored, since the benchmark's own loop decides when a frame is drawn.
    void repaint_after(double) override {}
    std::optional<std::filesystem::path> pick_folder(std::string_view) override { return std::nullopt; }
    std::vector<std::filesystem::path> pick_files(std::string_view) override { return {}; }
    void set_clipboard(std::string_view) override {}
    void open_url(std::string_view) override {}
    void set_theme(qrv::settings::Theme) override {}
    const std::vector<int>& key_presses() const override { return keys_; }
    float pixels_per_point() const override { return 1.0f; }
    // rgba must hold w × h × 4 bytes, as only its pointer reaches GL: a 256 × 256 picture takes
    // 262144.
    ImTextureID create_texture(std::string_view, int w, int h, std::span<const std::uint8_t> rgba) override {
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(make_texture(w, h, rgba.data())));
    }
    void update_texture(ImTextureID id, int w, int h, std::span<const std::uint8_t> rgba) override {
        upload(static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id)), w, h, rgba.data());
    }
    void free_texture(ImTextureID id) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
        glDeleteTextures(1, &tex);
    }

private:
    // Stays empty; it exists so that key_presses can return a reference that lives as long as the
    // shell.
    std::vector<int> keys_;
};

}  // namespace qrv::bench
