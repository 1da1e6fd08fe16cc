// The main window's GPU side on OpenGL 3.3 core.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include "app/platform/gpu.hpp"

namespace qrv::app {

namespace {

// Guards the uploads, where GL would read past a short span: 2 by 3 pixels need 24 bytes. The
// casts come before the product so that it is not computed in int.
bool enough(std::span<const std::uint8_t> rgba, int width, int height) {
    return rgba.size() >= static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

// OpenGL 3.3 core through the packaged renderer of ImGui.
class GlGpu final : public Gpu {
public:
    // The window is borrowed, and its GL context must be current whenever a method here makes GL
    // calls.
    explicit GlGpu(GLFWwindow* w) : window_(w) {}
    void new_frame() override { ImGui_ImplOpenGL3_NewFrame(); }
    void draw(const ImDrawData* data, const ImVec4& clear, Screenshot* shot) override {
        int fw = 0, fh = 0;
        // The size in pixels, which differs from the window's size on some scaled displays.
        glfwGetFramebufferSize(window_, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClearColor(clear.x, clear.y, clear.z, clear.w);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(const_cast<ImDrawData*>(data));
        // The read has to come before the swap, after which the back buffer's content is
        // undefined. With an empty framebuffer, as a minimized window may have, `shot` stays
        // untouched.
        if (shot && fw > 0 && fh > 0) {
            // The back buffer before the swap, bottom row first: turned to rows from the top.
            const std::size_t row = static_cast<std::size_t>(fw) * 4;
            std::vector<std::uint8_t> px(row * static_cast<std::size_t>(fh));
            glPixelStorei(GL_PACK_ALIGNMENT, 1);
            glReadBuffer(GL_BACK);
            glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
            shot->width = fw;
            shot->height = fh;
            shot->rgba.resize(px.size());
            // With fh = 3, output row 0 comes from buffer row 2 and row 2 from row 0.
            for (int y = 0; y < fh; ++y)
                std::copy_n(px.data() + static_cast<std::size_t>(fh - 1 - y) * row, row,
                            shot->rgba.data() + static_cast<std::size_t>(y) * row);
            // Blending can leave any alpha in the framebuffer; bytes 3, 7, 11 and so on are set to
            // opaque.
            for (std::size_t i = 3; i < shot->rgba.size(); i += 4) shot->rgba[i] = 255;
        }
        glfwSwapBuffers(window_);
    }
    // When `rgba` is too short the texture is still allocated, with undefined content, and
    // update_texture can fill it later.
    ImTextureID create_texture(int width, int height, std::span<const std::uint8_t> rgba) override {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        // GL's default minifying filter expects mipmaps; without this line the texture would be
        // incomplete, as only level 0 is uploaded.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                     enough(rgba, width, height) ? rgba.data() : nullptr);
        // The GL name travels inside the pointer-sized id, as ImGui's GL renderer expects;
        // updating and freeing cast it back.
        return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex));
    }
    // Overwrites pixels in place without allocating, so the size must fit the one given at
    // creation. A short span keeps the old picture.
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override {
        if (!enough(rgba, width, height)) return;
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id)));
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    void free_texture(ImTextureID id) override {
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(id));
        glDeleteTextures(1, &tex);
    }
    std::optional<AdapterKind> adapter() const override {
        const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
        if (!renderer) return std::nullopt;
        const std::string r(renderer);
        // Both names are Mesa's software renderers. Any other renderer gives Other, whatever kind
        // of GPU it is.
        if (r.find("llvmpipe") != std::string::npos || r.find("softpipe") != std::string::npos) return AdapterKind::Cpu;
        return AdapterKind::Other;
    }

private:
    GLFWwindow* window_;
};

}  // namespace

std::unique_ptr<Gpu> make_gl_gpu(GLFWwindow* window) { return std::make_unique<GlGpu>(window); }

}  // namespace qrv::app
