// A real GLFW window with an OpenGL 3.3 core context and Dear ImGui's GLFW and OpenGL 3 backends,
// for the frame benchmarks run under Xvfb with Mesa llvmpipe. Declare it before anything that
// draws through the toolkit: it shuts the toolkit down when it goes.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

namespace qrv::bench {

class GlBenchWindow {
public:
    GlBenchWindow() = default;
    GlBenchWindow(const GlBenchWindow&) = delete;
    GlBenchWindow& operator=(const GlBenchWindow&) = delete;
    ~GlBenchWindow() {
        if (imgui_) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        if (ImGui::GetCurrentContext() != nullptr) ImGui::DestroyContext();
        if (window_ != nullptr) glfwDestroyWindow(window_);
        if (glfw_) glfwTerminate();
    }

    // Opens the window without vertical sync; false when GLFW, the window or the toolkit's
    // backends cannot be made.
    bool open(int width, int height, const char* title) {
        glfw_ = glfwInit() == GLFW_TRUE;
        if (!glfw_) return false;
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        window_ = glfwCreateWindow(width, height, title, nullptr, nullptr);
        if (window_ == nullptr) return false;
        glfwMakeContextCurrent(window_);
        glfwSwapInterval(0);
        ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        imgui_ = ImGui_ImplGlfw_InitForOpenGL(window_, false) && ImGui_ImplOpenGL3_Init("#version 330 core");
        return imgui_;
    }

    // One frame: `draw` between the toolkit's new frame and its render, then drawn, swapped and
    // finished. Returns the frame's milliseconds (event polling left out).
    template <class F>
    double frame(F&& draw) {
        glfwPollEvents();
        const auto t = std::chrono::steady_clock::now();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        int fw = 0, fh = 0;
        glfwGetFramebufferSize(window_, &fw, &fh);
        glViewport(0, 0, fw, fh);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
        glFinish();
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }

    // The median of `n` frames, after 20 that are not measured.
    template <class F>
    double median_frames(int n, F&& draw) {
        for (int i = 0; i < 20; ++i) frame(draw);
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) ms.push_back(frame(draw));
        if (ms.empty()) return 0.0;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }

private:
    bool glfw_ = false;
    bool imgui_ = false;
    GLFWwindow* window_ = nullptr;
};

}  // namespace qrv::bench
